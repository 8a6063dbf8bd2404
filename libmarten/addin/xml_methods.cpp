// The XML methods that canonicalize, transform or build XML through the XML
// layer. Each converts its parameters, calls one layer operation and writes
// the text; an empty text cannot be written and is reported as such.

#include "addin/method_support.h"
#include "xml/xml_layer.h"

bool CTollund::MethC14N(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return TextMethod(*this, result, [&] {
        std::u16string document = VariantToU16String(p.at(0));
        std::u16string expression = VariantToU16String(p.at(1));
        return CanonicalizeElement(document, expression);
    });
}

bool CTollund::Methc14n_body(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return TextMethod(*this, result, [&] {
        std::u16string document = VariantToU16String(p.at(0));
        int32_t mode = VariantToInt(p.at(1));
        int32_t withComments = VariantToInt(p.at(2));
        return CanonicalizeDocument(document, mode, withComments);
    });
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
