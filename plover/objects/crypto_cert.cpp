/*
 * Backs the page's CryptoCert object with a static method table and a static property table. The
 * methods export the certificate as base64 text, or export it to a file once the user has
 * confirmed. Each property getter reads one field of the held library certificate into JSON. The
 * template helpers bind a getter member pointer to a converter, so each row stays short, and they
 * record the library's return code in status. newCryptoCert takes ownership of a library
 * certificate and wraps it in a new object; describeNewCerts does the same for every holder in a
 * list.
 */
#include "objects/crypto_cert.h"

#include "managers/cert_store.h"

namespace plover {

namespace {

// Every table entry reaches the library certificate through this one accessor.
IStlCryptoCert& held(CryptoCert& o) { return heldObject(o.certificate()); }

// Produces one mapValue entry per attribute, in std::map key order.
Json::Value nameValue(const std::map<std::u16string, std::u16string>& name) {
    Json::Value out(Json::arrayValue);
    for (const auto& entry : name) out.append(mapValue(stringValue(entry.first), stringValue(entry.second)));
    return out;
}

void keyPeriodValue(CryptoCert& o, Json::Value& v, bool notBefore) {
    DateFields fields;
    IStlCryptoCert& cert = held(o);
    libraryCall(o, [&] { return notBefore ? cert.getKeyNotBefore(&fields) : cert.getKeyNotAfter(&fields); });
    // An all-zero date means the certificate has no key period, so the property reads as JSON null
    // rather than as a date of year 0.
    if (fields.year == 0 && fields.month == 0 && fields.day == 0) {
        v = Json::Value();
        return;
    }
    v = dateValue(fields);
}

// raw chooses between each extension's raw base64 text and its toJson form.
void extensionsValue(CryptoCert& o, Json::Value& v, bool raw) {
    ExtensionMap map;
    held(o).getCertificateExtensions(&map, raw);
    Json::Value out(Json::arrayValue);
    // The catch makes sure the map's entries are cleared before the exception goes on to the
    // caller.
    try {
        for (const auto& entry : map) {
            // Null entries, empty raw text and null JSON are all skipped, so the array lists only
            // the extensions that have a value.
            if (!entry.second) continue;
            Json::Value value;
            if (raw) {
                // The raw value is already one line of base64.
                if (entry.second->text().empty()) continue;
                value = entry.second->text();
            } else {
                entry.second->toJson(&value);
                if (value.isNull()) continue;
            }
            out.append(mapValue(Json::Value(entry.first), value));
        }
    } catch (...) {
        clearExtensionMap(map);
        throw;
    }
    // The success path clears the entries as well, once every value has been copied into out.
    clearExtensionMap(map);
    v = std::move(out);
}

}  // namespace

CryptoCert::CryptoCert() : ObjectFrame("CryptoCert") {}

CryptoCert::~CryptoCert() = default;

void CryptoCert::setCertificate(IStlCryptoCert* certificate) {
    // Resetting a unique_ptr to the pointer it already holds would delete the object while it is
    // still in use; the check leaves it alone.
    if (certificate != m_cert.get()) m_cert.reset(certificate);
}

const std::vector<CryptoCert::MethodEntry>& CryptoCert::methods() {
    static const std::vector<MethodEntry> table = {
        {"doExport",
         [](CryptoCert& o, const Json::Value&, Json::Value& result) {
             U16Buffer text;
             IStlCryptoCert& cert = held(o);
             // The library fills the buffer's data and count, and toJson turns them into the
             // result.
             libraryCall(o, [&] { return cert.doExportBase64(&text.data, &text.count); });
             result = text.toJson();
         }},
        {"doExportFile",
         [](CryptoCert& o, const Json::Value& params, Json::Value& result) {
             ArgString path = objargs::text(params, 0);
             // The user has to confirm writing to the path; if they refuse, the library is never
             // called and result is left untouched.
             if (!confirmOutput(o, kPromptDoExportFile, path)) {
                 o.status = 0;  // a refused export leaves no failure behind
                 return;
             }
             IStlCryptoCert& cert = held(o);
             libraryCall(o, [&] { return cert.doExportFile(path.get()); });
             result = Json::Value();
         }},
    };
    return table;
}

namespace {

template <int (IStlCryptoCert::*Op)(std::u16string*)>
void textProperty(CryptoCert& o, Json::Value& v) {
    std::u16string text;
    // status keeps the library's code, and whatever the getter left behind is converted even when
    // it failed.
    o.status = (held(o).*Op)(&text);
    v = stringValue(text);
}

template <int (IStlCryptoCert::*Op)(std::string*)>
void bytesProperty(CryptoCert& o, Json::Value& v) {
    std::string bytes;
    o.status = (held(o).*Op)(&bytes);
    v = base64Value(bytes);
}

template <int (IStlCryptoCert::*Op)(std::map<std::u16string, std::u16string>*)>
void nameProperty(CryptoCert& o, Json::Value& v) {
    std::map<std::u16string, std::u16string> name;
    o.status = (held(o).*Op)(&name);
    v = nameValue(name);
}

// A validity time that cannot be converted raises out of the library: the property is then
// unreadable rather than a made-up date.
template <int (IStlCryptoCert::*Op)(DateFields*)>
void dateProperty(CryptoCert& o, Json::Value& v) {
    DateFields fields;
    o.status = (held(o).*Op)(&fields);
    v = dateValue(fields);
}

template <int (IStlCryptoCert::*Op)(bool*)>
void flagProperty(CryptoCert& o, Json::Value& v) {
    // flag starts out false, so the value is defined even if the getter never writes it.
    bool flag = false;
    o.status = (held(o).*Op)(&flag);
    v = flag;
}

}  // namespace

// Each row holds a name, a getter and a setter. Every setter slot is nullptr, so page writes have
// no handler.
const std::vector<CryptoCert::PropertyEntry>& CryptoCert::properties() {
    static const std::vector<PropertyEntry> table = {
        {"Version", textProperty<&IStlCryptoCert::getVersion>, nullptr},
        {"SerialNumber", bytesProperty<&IStlCryptoCert::getSerialNumber>, nullptr},
        {"Issuer", nameProperty<&IStlCryptoCert::getIssuer>, nullptr},
        {"NotBefore", dateProperty<&IStlCryptoCert::getNotBefore>, nullptr},
        {"NotAfter", dateProperty<&IStlCryptoCert::getNotAfter>, nullptr},
        {"Subject", nameProperty<&IStlCryptoCert::getSubject>, nullptr},
        {"PublicKeyAlgorithm", textProperty<&IStlCryptoCert::getPublicKeyAlgorithm>, nullptr},
        {"PublicKey", bytesProperty<&IStlCryptoCert::getPublicKey>, nullptr},
        {"SignatureAlgorithm", textProperty<&IStlCryptoCert::getSignatureAlgorithm>, nullptr},
        {"SignatureValue", bytesProperty<&IStlCryptoCert::getSignatureValue>, nullptr},
        {"Thumbprint", bytesProperty<&IStlCryptoCert::getThumbprint>, nullptr},
        {"SignAllowed", flagProperty<&IStlCryptoCert::getSignAllowed>, nullptr},
        {"CryptAllowed", flagProperty<&IStlCryptoCert::getCryptAllowed>, nullptr},
        {"Extensions",
         [](CryptoCert& o, Json::Value& v) {
             std::map<std::u16string, std::vector<std::u16string>> map;
             // Each key and its list of strings become one entry of the array.
             o.status = held(o).getExtensions(&map);
             Json::Value out(Json::arrayValue);
             for (const auto& entry : map) out.append(mapValue(stringValue(entry.first), stringList(entry.second)));
             v = std::move(out);
         },
         nullptr},
        {"CertificateExtensions", [](CryptoCert& o, Json::Value& v) { extensionsValue(o, v, false); }, nullptr},
        {"CertificateExtensionsAsRawData", [](CryptoCert& o, Json::Value& v) { extensionsValue(o, v, true); },
         nullptr},
        {"KeyNotBefore", [](CryptoCert& o, Json::Value& v) { keyPeriodValue(o, v, true); }, nullptr},
        {"KeyNotAfter", [](CryptoCert& o, Json::Value& v) { keyPeriodValue(o, v, false); }, nullptr},
    };
    return table;
}

CryptoCert* newCryptoCert(IStlCryptoCert* certificate) {
    // Holding the certificate here frees it if new throws before ownership moves into the object.
    std::unique_ptr<IStlCryptoCert> owned(certificate);
    auto* object = new CryptoCert();  // the registry owns it from here on
    object->setCertificate(owned.release());
    return object;
}

// Only the description of the new object is returned.
Json::Value describeNewCert(IStlCryptoCert* certificate) { return newCryptoCert(certificate)->describe(); }

Json::Value describeNewCerts(CertHolderList& list) {
    Json::Value out(Json::arrayValue);
    for (CertHolder& holder : list) {
        // Each holder gives its certificate up to a new object; empty holders add no entry.
        IStlCryptoCert* cert = holder.release();
        if (cert) out.append(describeNewCert(cert));
    }
    return out;
}

}  // namespace plover
