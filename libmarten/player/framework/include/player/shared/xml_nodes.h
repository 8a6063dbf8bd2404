#pragma once

#include "player/error.h"
#include "player/shared/variant.h"

#include <memory>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLNode;
} // namespace tinyxml2

namespace player::shared {

enum XmlNodeKind { NullNode = 0, GenericNode = 1, ElementNode = 2, DocumentNode = 10 };

// The record behind a wrapper: the node it shows and the document that owns it. Every
// wrapper taken from a document shares the document's ownership, so the document lives as
// long as any wrapper of it.
struct XmlNodePrivate {
    int kind = NullNode;
    tinyxml2::XMLNode* node = nullptr;
    std::shared_ptr<tinyxml2::XMLDocument> document;
};

class XmlElement;

// A light view of one node of a tinyxml2 tree; an invalid wrapper answers every question
// with an invalid wrapper, an empty text or the given default.
class XmlNode {
public:
    XmlNode();
    XmlNode(tinyxml2::XMLNode* node, std::shared_ptr<tinyxml2::XMLDocument> document);
    virtual ~XmlNode();

    int kind() const;
    bool isValid() const;
    XmlNode parentNode() const;
    XmlNode previousSibling() const;
    XmlNode nextSibling() const;
    // Appends the child's node as last child (refused for a node of another document) and
    // answers a view of the child.
    XmlNode appendChild(const XmlNode& child);
    // The first child element with that tag (any tag for an empty name); only elements and
    // documents have children.
    XmlElement firstChildElement(const String& name = String()) const;
    // Elements along a path of tags separated by "/"; an empty piece takes any element.
    XmlElement elementByPath(const String& path) const;
    // A document printed compactly, declaration first; empty for other nodes.
    String toString() const;

protected:
    XmlNode(int kind, tinyxml2::XMLNode* node, std::shared_ptr<tinyxml2::XMLDocument> document);
    tinyxml2::XMLNode* node() const;
    const std::shared_ptr<tinyxml2::XMLDocument>& document() const;

    std::shared_ptr<XmlNodePrivate> d_;
};

class XmlElement : public XmlNode {
public:
    XmlElement();
    XmlElement(tinyxml2::XMLNode* node, std::shared_ptr<tinyxml2::XMLDocument> document);

    XmlElement parentElement() const;
    XmlElement previousSiblingElement() const;
    XmlElement nextSiblingElement() const;
    String nodeName() const;
    Variant nodeNameVariant() const;
    String text() const;
    void setText(const String& text);
    // The attribute's text as a wide-text value, empty text when the element lacks it; the
    // default only for an invalid wrapper.
    Variant attribute(const String& name, const Variant& defaultValue = Variant()) const;
    void setAttribute(const String& name, const Variant& value);
    std::vector<String> attributeNames() const;
};

class XmlDocument : public XmlNode {
public:
    // A new document holding only the declaration (version 1.0, UTF-8).
    XmlDocument();

    XmlElement createElement(const String& name);
    // Parses the text, replacing what the document held. On failure the error text, when
    // asked for, receives the error's text form ("xml format error", code 100).
    bool setContent(const std::string& utf8, String* errorText = nullptr);
    bool setContent(const String& text, String* errorText = nullptr);
};

// The document printed with line breaks and indentation.
String documentText(const tinyxml2::XMLDocument& document);

} // namespace player::shared
