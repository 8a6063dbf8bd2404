#pragma once

#include <libxml/c14n.h>
#include <libxml/tree.h>

#include <cstdint>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "text_buffer.h"
#include "xml_doc_holder.h"

// Canonical forms in libxml2's numbering of the modes: 0 Canonical XML 1.0,
// 1 Exclusive XML Canonicalization 1.0, 2 Canonical XML 1.1. Exclusive
// canonicalization always uses an empty inclusive-prefix list.

// Canonical form of a whole document given as UTF-16 text (which must not
// carry its own XML declaration). Empty or malformed text: XMLDocException 5.
// An unknown mode or a failed canonicalization gives an empty text. The text
// is read in place; the UTF-8 form is the canonicalizer's own output.
std::u16string CanonicalizeDocument(std::u16string_view text, int mode, int withComments);
std::string CanonicalizeDocumentUtf8(std::u16string_view text, int mode, int withComments);
// The same written into `out` (emptied first), for outputs of many megabytes.
void CanonicalizeDocumentInto(std::u16string_view text, int mode, int withComments, marten_xml::TextBuffer& out);

// Exclusive canonical form (without comments) of the nodes that an XPath
// expression selects. Malformed text: XMLDocException 5; a selection past
// its bounds (EvaluateSelection): XMLDocException 3; a form the
// canonicalizer refuses or one past the output's bound: XMLDocException 4
// with the reason; an expression that cannot be read gives an empty text.
std::u16string CanonicalizeElement(std::u16string_view text, const std::u16string& expression);
// The same in UTF-8, written into `out` (emptied first), for outputs of many
// megabytes.
void CanonicalizeElementInto(std::u16string_view text, const std::u16string& expression,
                             marten_xml::TextBuffer& out);

// Exclusive canonical form of the node set an expression selects in a parsed
// document; prefixes of the document's element namespaces are usable in the
// expression. An expression whose value is not a node set canonicalizes the
// whole document. Empty when nothing is selected or the expression fails; a
// selection past its bounds raises XMLDocException 3, a form the
// canonicalizer refuses or one past the output's bound XMLDocException 4
// with the reason.
std::string CanonicalizeNodeSet(const XMLDocHolder& holder, const std::string& expression);

// Exclusive canonical form of every element whose local name is `name`
// (whatever its namespace) with its subtree, in document order; an element
// inside another match is written once, as part of the outer one.
// No such element, or a failed canonicalization: XMLDocException 4.
std::string CanonicalizeElementByName(const XMLDocHolder& holder, const char* name);

// Exclusive canonical form (without comments) of the nodes `visible` accepts
// (the whole document when it is null) of a parsed document, through the same
// canonicalizer and output as the forms above: a failure raises
// XMLDocException 4 with the canonicalizer's complaint, a form past `limit`
// bytes XMLDocException 4 with that reason, as soon as it passes it.
std::string ExclusiveCanonicalForm(xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data, size_t limit);

// The mode named by the document's first CanonicalizationMethod element;
// (1, false) when there is none or it names something else.
std::pair<int, bool> SelectC14nMode(xmlDocPtr doc);

// CanonicalizeElement over 32-bit wide texts.
std::wstring CanonicalizeElementWide(const std::wstring& text, const std::wstring& expression);

// Gathers the namespace records of the elements from `node`, its following
// siblings and all their descendants.
void collectElementNamespaces(xmlNodePtr node, std::set<xmlNsPtr>& set);
