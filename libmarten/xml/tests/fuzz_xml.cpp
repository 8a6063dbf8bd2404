// Fuzz target: arbitrary text through the parser-driven entry points, and as
// an XPath expression selecting nodes to canonicalize. Every outcome must be
// a result or the layer's exception, never a crash.
#include <libxml/c14n.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "c14n_stream.h"
#include "canonicalize.h"
#include "smev_transform.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::u16string text = marten_xml::Utf8ToUtf16(input);
    try {
        ApplySmevTransform(text);
    } catch (const addon_exception::AddonException&) {
    }
    try {
        CanonicalizeDocument(text, data[0] % 4, data[0] & 0x10);
    } catch (const addon_exception::AddonException&) {
    }
    // Whatever the stream vouches for is the tree's canonical form, byte for byte.
    {
        int mode = data[0] % 3;
        int comments = (data[0] & 0x10) ? 1 : 0;
        marten_xml::TextBuffer streamed;
        if (marten_xml::StreamCanonicalize(text, mode,
                                           comments != 0, streamed)) {
            XMLDocHolder tree;
            if (!tree.parseUtf16Document(text)) abort();
            xmlChar* mem = nullptr;
            int n = xmlC14NDocDumpMemory(tree.doc(), nullptr, mode, nullptr, comments, &mem);
            bool same = n >= 0 && streamed.view() == std::string_view(reinterpret_cast<const char*>(mem), static_cast<size_t>(n));
            xmlFree(mem);
            if (!same) abort();
        }
    }
    XMLDocHolder h;
    if (h.parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + text)) {
        try {
            CanonicalizeElementByName(h, "a");
        } catch (const addon_exception::AddonException&) {
        }
        try {
            CanonicalizeNodeSet(h, "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='b']]");
        } catch (const addon_exception::AddonException&) {
        }
        h.findByName("a");
        serializeNodeUtf16(h, h.root());
    }
    escapeSmevText(input);
    // The input as a selection over a small document with namespaces,
    // attributes, text, a comment and an instruction.
    static XMLDocHolder* fixed = [] {
        auto* d = new XMLDocHolder;
        d->parseUtf16(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r xmlns=\"urn:d\" xmlns:p=\"urn:p\">"
                      u"<p:a k=\"1\">t<!--c--><?pi x?></p:a><b p:n=\"2\"><p:a/></b></r>");
        return d;
    }();
    try {
        CanonicalizeNodeSet(*fixed, input);
    } catch (const addon_exception::AddonException&) {
        // A selection past its bounds.
    }
    return 0;
}
