/*
 * Wraps tinyxml2 nodes in handles that hold a shared private record with a kind, the raw node
 * pointer and a shared pointer to the owning tinyxml2 document. Each handle made from another
 * handle passes that document pointer on, so the document lives as long as any handle into it.
 * Navigation returns a fresh handle, and a missing node yields an invalid handle instead of a
 * failure, so calls can be chained. XmlDocument creates its document with a declaration already
 * inserted, and setContent parses text into it, reporting failure as a bool and an optional error
 * text.
 */
#include "player/shared/xml_nodes.h"

#include "error_capture.h"

#include <tinyxml2.h>

namespace player::shared {

namespace {

constexpr const char* kUnit = "PXmlNodes";

std::string utf8(const String& s)
{
    return s.toUtf8();
}

} // namespace

XmlNode::XmlNode() : d_(std::make_shared<XmlNodePrivate>()) {}

// Handles made this way are GenericNode, so firstChildElement refuses them even when they point at
// an element.
XmlNode::XmlNode(tinyxml2::XMLNode* node, std::shared_ptr<tinyxml2::XMLDocument> document)
    : XmlNode(GenericNode, node, std::move(document))
{
}

XmlNode::XmlNode(int kind, tinyxml2::XMLNode* node, std::shared_ptr<tinyxml2::XMLDocument> document)
    : d_(std::make_shared<XmlNodePrivate>())
{
    d_->kind = kind;
    d_->node = node;
    d_->document = std::move(document);
}

XmlNode::~XmlNode() = default;

int XmlNode::kind() const
{
    return d_->kind;
}

bool XmlNode::isValid() const
{
    // A handle is valid only when it has both a non-null kind and a node pointer.
    return d_->kind != NullNode && d_->node;
}

tinyxml2::XMLNode* XmlNode::node() const
{
    return isValid() ? d_->node : nullptr;
}

const std::shared_ptr<tinyxml2::XMLDocument>& XmlNode::document() const
{
    return d_->document;
}

XmlNode XmlNode::parentNode() const
{
    // The parent of the root element is the document itself, wrapped here as a GenericNode.
    return node() ? XmlNode(node()->Parent(), document()) : XmlNode();
}

XmlNode XmlNode::previousSibling() const
{
    return node() && node()->PreviousSibling() ? XmlNode(node()->PreviousSibling(), document()) : XmlNode();
}

XmlNode XmlNode::nextSibling() const
{
    return node() && node()->NextSibling() ? XmlNode(node()->NextSibling(), document()) : XmlNode();
}

XmlNode XmlNode::appendChild(const XmlNode& child)
{
    if (!node() || !child.node())
        return XmlNode();
    node()->InsertEndChild(child.node());
    // The returned handle keeps the child's document pointer, not this node's.
    return XmlNode(child.node(), child.document());
}

XmlElement XmlNode::firstChildElement(const String& name) const
{
    // Child elements can be looked up only from element and document handles.
    if (!node() || (d_->kind != ElementNode && d_->kind != DocumentNode))
        return XmlElement();
    const std::string tag = utf8(name);
    // An empty name passes null, which makes tinyxml2 take the first child element of any tag.
    tinyxml2::XMLElement* e = node()->FirstChildElement(tag.empty() ? nullptr : tag.c_str());
    return e ? XmlElement(e, document()) : XmlElement();
}

XmlElement XmlNode::elementByPath(const String& path) const
{
    if (!isValid())
        return XmlElement();
    // For example, "Settings/Locales" finds the first Settings child and then its first Locales
    // child. The walk stops at the first missing step and returns that invalid handle.
    const std::vector<String> pieces = path.split(u'/');
    if (pieces.empty())
        return XmlElement();
    XmlElement current = firstChildElement(pieces.front());
    for (size_t i = 1; i < pieces.size() && current.isValid(); ++i)
        current = current.firstChildElement(pieces[i]);
    return current;
}

String XmlNode::toString() const
{
    // Only a document handle prints; an element handle gives an empty string.
    tinyxml2::XMLDocument* doc = node() ? node()->ToDocument() : nullptr;
    if (!doc)
        return String();
    // The printer is in compact mode, with no indentation or line breaks.
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc->Print(&printer);
    // CStrSize counts the terminating 0, which is dropped, so a size of 5 gives 4 characters.
    return String(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

XmlElement::XmlElement() : XmlNode(ElementNode, nullptr, nullptr) {}

XmlElement::XmlElement(tinyxml2::XMLNode* node, std::shared_ptr<tinyxml2::XMLDocument> document)
    : XmlNode(ElementNode, node, std::move(document))
{
}

XmlElement XmlElement::parentElement() const
{
    // The parent is wrapped as an element even when it is the document node.
    return node() && node()->Parent() ? XmlElement(node()->Parent(), document()) : XmlElement();
}

XmlElement XmlElement::previousSiblingElement() const
{
    tinyxml2::XMLElement* e = node() ? node()->PreviousSiblingElement() : nullptr;
    return e ? XmlElement(e, document()) : XmlElement();
}

XmlElement XmlElement::nextSiblingElement() const
{
    tinyxml2::XMLElement* e = node() ? node()->NextSiblingElement() : nullptr;
    return e ? XmlElement(e, document()) : XmlElement();
}

String XmlElement::nodeName() const
{
    const char* v = node() ? node()->Value() : nullptr;
    return v ? String(std::string(v)) : String();
}

Variant XmlElement::nodeNameVariant() const
{
    const char* v = node() ? node()->Value() : nullptr;
    return v ? Variant(std::string(v)) : Variant();
}

String XmlElement::text() const
{
    tinyxml2::XMLElement* e = node() ? node()->ToElement() : nullptr;
    const char* t = e ? e->GetText() : nullptr;
    return t ? String(std::string(t)) : String();
}

void XmlElement::setText(const String& text)
{
    if (tinyxml2::XMLElement* e = node() ? node()->ToElement() : nullptr)
        e->SetText(utf8(text).c_str());
}

Variant XmlElement::attribute(const String& name, const Variant& defaultValue) const
{
    tinyxml2::XMLElement* e = node() ? node()->ToElement() : nullptr;
    if (!e)
        return defaultValue;
    const char* v = e->Attribute(utf8(name).c_str());
    // A missing attribute gives an empty string, not defaultValue. defaultValue is used only when
    // this handle is not an element.
    return Variant(String(std::string(v ? v : "")));
}

void XmlElement::setAttribute(const String& name, const Variant& value)
{
    if (tinyxml2::XMLElement* e = node() ? node()->ToElement() : nullptr)
        e->SetAttribute(utf8(name).c_str(), value.toStdString().c_str());
}

std::vector<String> XmlElement::attributeNames() const
{
    std::vector<String> names;
    tinyxml2::XMLElement* e = node() ? node()->ToElement() : nullptr;
    for (const tinyxml2::XMLAttribute* a = e ? e->FirstAttribute() : nullptr; a; a = a->Next())
        names.emplace_back(std::string(a->Name()));
    return names;
}

XmlDocument::XmlDocument() : XmlNode(DocumentNode, nullptr, nullptr)
{
    // Entities are processed and whitespace is preserved, so text() returns element text as it was
    // written.
    auto doc = std::make_shared<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    doc->InsertFirstChild(doc->NewDeclaration());
    // The raw pointer is set before the shared pointer is moved in, and both point at the same
    // document.
    d_->node = doc.get();
    d_->document = std::move(doc);
}

XmlElement XmlDocument::createElement(const String& name)
{
    tinyxml2::XMLDocument* doc = node() ? node()->ToDocument() : nullptr;
    return doc ? XmlElement(doc->NewElement(utf8(name).c_str()), document()) : XmlElement();
}

bool XmlDocument::setContent(const std::string& text, String* errorText)
{
    Error error = detail::capture(kUnit, "setContent", __LINE__, [&] {
        tinyxml2::XMLDocument* doc = node() ? node()->ToDocument() : nullptr;
        // Every parse failure is reported with the same fixed text rather than tinyxml2's own
        // message.
        if (!doc || doc->Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
            throw detail::raised(100, kUnit, "setContent", __LINE__, String("xml format error"));
    });
    // errorText is optional and is filled only when parsing fails.
    if (error.isError() && errorText)
        *errorText = error.toText();
    return !error.isError();
}

bool XmlDocument::setContent(const String& text, String* errorText)
{
    return setContent(text.toUtf8(), errorText);
}

String documentText(const tinyxml2::XMLDocument& document)
{
    // Unlike toString, this uses the printer's default, indented output.
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    return String(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

} // namespace player::shared
