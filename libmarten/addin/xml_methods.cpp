// The XML methods that canonicalize, transform or build XML through the XML
// layer. Each converts its parameters, calls one layer operation and writes
// the text; an empty text cannot be written and is reported as such.

#include "addin/method_support.h"
#include "xml/utf16.h"
#include "xml/xml_layer.h"

namespace {

// Writes UTF-8 text as the UTF-16 result straight into a block of the
// component's memory manager, giving back the text's memory a slice at a
// time as it is converted; what WriteText does for the same text in UTF-16.
void WriteUtf8AsText(CTollund& c, _tVariant* result, marten_xml::TextBuffer& utf8) {
    bool written = false;
    if (result && c.memory()) {
        result->vt = VTYPE_PWSTR;
        result->value.wstr.len = 0;
        result->value.wstr.ptr = nullptr;
        size_t units = marten_xml::Utf16LengthOfUtf8(utf8.data(), utf8.size());
        void* block = nullptr;
        if (units > 0 && units < UINT32_MAX &&
            c.memory()->AllocateBlock(&block, static_cast<unsigned long>((units + 1) * sizeof(char16_t))) &&
            block) {
            char16_t* end = marten_xml::MoveUtf8IntoUtf16(utf8, static_cast<char16_t*>(block));
            *end = u'\0';
            result->value.wstr.ptr = static_cast<char16_t*>(block);
            result->value.wstr.len = static_cast<uint32_t>(units);
            written = true;
        }
    }
    if (!written) {
        c.recordInternal(3);
        SetVoid(result);
    }
}

}  // namespace

bool CTollund::MethC14N(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    marten_xml::TextBuffer canonical;
    // As c14n_body: the document is read in place and the UTF-8 form goes
    // into the result block a slice at a time, so that the method holds
    // about the document and its form, not copies of both in UTF-16.
    if (Guarded(*this, result, [&] {
            std::u16string storage;
            std::u16string_view document = VariantToU16View(p.at(0), storage);
            std::u16string expression = VariantToU16String(p.at(1));
            CanonicalizeElementInto(document, expression, canonical);
        }))
        WriteUtf8AsText(*this, result, canonical);
    return true;
}

bool CTollund::Methc14n_body(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    marten_xml::TextBuffer canonical;
    // The document is read where the host put it, and the canonical form
    // goes from the canonicalizer's output into the result block.
    if (Guarded(*this, result, [&] {
            std::u16string storage;
            std::u16string_view document = VariantToU16View(p.at(0), storage);
            int32_t mode = VariantToInt(p.at(1));
            int32_t withComments = VariantToInt(p.at(2));
            CanonicalizeDocumentInto(document, mode, withComments, canonical);
        }))
        WriteUtf8AsText(*this, result, canonical);
    return true;
}

bool CTollund::MethTransformSMEV(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return TextMethod(*this, result,
                      [&] { return ApplySmevTransform(VariantToU16String(p.at(0))); });
}

bool CTollund::MethSignedInfo(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return TextMethod(*this, result,
                      [&] { return BuildSignedInfo(VariantToU16String(p.at(0))); });
}
