#pragma once

#include <string_view>

#include "text_buffer.h"

namespace marten_xml {

// Canonical form of a whole document written while libxml2 parses it, with
// no tree: the bytes libxml2's canonicalizer would write for the parsed
// document, in modes 0, 1 and 2 (libxml2's numbering), with or without
// comments. The text (UTF-16, host order, without an XML declaration: it is
// read as if one stood before it) is read in place.
//
// Only documents the stream can vouch for are written: anything else (a
// document type declaration, any message from the parser, a namespace URI the
// canonicalizer would refuse, very deep nesting, an unknown mode) returns
// false with `out` in an unspecified state, and the caller canonicalizes the
// tree instead, which decides what the result or the failure is.
bool StreamCanonicalize(std::u16string_view body, int mode, bool withComments, TextBuffer& out);

}  // namespace marten_xml
