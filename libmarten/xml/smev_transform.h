#pragma once

#include <string>

// The SMEV normalising transform: generated prefixes ("ns1", "ns2", ...)
// declared where they are first used (the XML namespace keeps its own "xml"),
// attributes sorted, whitespace-only text and text before a child element
// dropped, text and CDATA sections otherwise in document order, empty
// elements written as start and end tags, no declaration.
// The text must not carry its own XML declaration. Unparsable text:
// XMLDocException 5; a failed serialisation gives an empty text.
std::u16string ApplySmevTransform(const std::u16string& text);

// The escaping of element text that the transform applies (exposed for tests).
std::string escapeSmevText(const std::string& text);
