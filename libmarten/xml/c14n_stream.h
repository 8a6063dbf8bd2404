#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text_buffer.h"

namespace marten_xml {

// What sorting attributes by their namespace URIs may read of those URIs in
// one document: a few seconds; an honest document reads a small part of it.
constexpr uint64_t kSortedBytesAllowed = uint64_t(4) << 30;

// Canonical form of a whole document written while libxml2 parses it, with
// no tree: the bytes libxml2's canonicalizer would write for the parsed
// document, in modes 0, 1 and 2 (libxml2's numbering), with or without
// comments. The text (UTF-16, host order, without an XML declaration: it is
// read as if one stood before it) is read in place.
//
// Only documents the stream can vouch for are written: anything else (a
// document type declaration the document uses, by a reference to an entity
// or by the attribute defaults it gives, any message from the parser, a
// namespace URI the canonicalizer would refuse, very deep nesting, an unknown
// mode) returns false with `out` in an unspecified state, and the caller
// canonicalizes the tree instead, which decides what the result or the
// failure is. A namespace declaration means its value with the parser's
// "&#38;" read as the ampersand it stands for.
bool StreamCanonicalize(std::u16string_view body, int mode, bool withComments, TextBuffer& out);

// A selection made of whole subtrees: a node belongs to it when, for every
// condition, the node or one of its ancestors is an element that passes
// every test of that condition, and for every negated condition none of
// them does (an attribute's or a namespace node's ancestors begin with its
// element). No condition: every node.
struct SubtreeSelection {
    struct Test {
        enum Kind {
            LocalName,     // the element's local name is `value`
            Name,          // its qualified name, as written, is `value`
            NamespaceUri,  // its namespace URI ("" for none) is `value`
            Attribute,     // it has an attribute `name` whose value is `value`: in no namespace when
                           // `prefix` is empty, else in the namespace of `prefix`
            AnyAttribute,  // it has an attribute of local name `name`, any namespace, whose value is `value`
            Element,       // its local name is `name` and its namespace that of `prefix` (none when empty)
        } kind;
        std::string name;
        std::string value;
        // A prefix stands for the namespace the document's elements bind it
        // to: a document whose elements bind it to several, or never use it,
        // is the tree's to read.
        std::string prefix;
    };
    struct Condition {
        std::vector<Test> tests;
        bool negated = false;
    };
    std::vector<Condition> conditions;
    // Only the elements of the subtrees: no text, attribute, namespace,
    // comment or instruction node belongs to the selection.
    bool elementsOnly = false;
};

// Exclusive canonical form, without comments, of the nodes a subtree
// selection holds (for elements alone, each start tag without namespace
// declarations or attributes, as no namespace node is selected), written while libxml2 parses the document, with no tree:
// the bytes libxml2's canonicalizer writes for that node set. The same
// refusals as StreamCanonicalize: false leaves the decision to the tree.
bool StreamCanonicalizeSubtrees(std::u16string_view body, const SubtreeSelection& selection, TextBuffer& out);

}  // namespace marten_xml
