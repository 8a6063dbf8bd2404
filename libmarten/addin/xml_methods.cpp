// The XML methods that only canonicalize, transform or build XML: each
// converts its parameters, calls the XML layer and writes the text result.
// Failures are recorded by the standard handlers and leave the result VOID.

#include "addin/method_support.h"
#include "xml/xml_layer.h"

bool CTollund::MethC14N(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string out;
    if (Guarded(*this, result, [&] {
            std::u16string document = VariantToU16String(p.at(0));
            std::u16string expression = VariantToU16String(p.at(1));
            out = CanonicalizeElement(document, expression);
        }))
        WriteText(*this, result, out);
    return true;
}

bool CTollund::Methc14n_body(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string out;
    if (Guarded(*this, result, [&] {
            std::u16string document = VariantToU16String(p.at(0));
            int mode = VariantToInt(p.at(1));
            int withComments = VariantToInt(p.at(2));
            out = CanonicalizeDocument(document, mode, withComments);
        }))
        WriteText(*this, result, out);
    return true;
}

bool CTollund::MethTransformSMEV(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string out;
    if (Guarded(*this, result, [&] { out = ApplySmevTransform(VariantToU16String(p.at(0))); }))
        WriteText(*this, result, out);
    return true;
}

bool CTollund::MethSignedInfo(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string out;
    if (Guarded(*this, result, [&] { out = BuildSignedInfo(VariantToU16String(p.at(0))); }))
        WriteText(*this, result, out);
    return true;
}
