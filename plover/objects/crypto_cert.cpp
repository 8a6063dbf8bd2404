#include "objects/crypto_cert.h"

#include "managers/cert_store.h"

namespace plover {

namespace {

IStlCryptoCert& held(CryptoCert& o) {
    // Every certificate object receives its certificate as it is made; an empty one is a fault.
    if (!o.certificate()) throw lib_exception("Runtime error", 0);
    return *o.certificate();
}

Json::Value nameValue(const std::map<std::u16string, std::u16string>& name) {
    Json::Value out(Json::arrayValue);
    for (const auto& entry : name) out.append(mapValue(stringValue(entry.first), stringValue(entry.second)));
    return out;
}

void keyPeriodValue(CryptoCert& o, Json::Value& v, bool notBefore) {
    DateFields fields;
    IStlCryptoCert& cert = held(o);
    libraryCall(o, [&] { return notBefore ? cert.getKeyNotBefore(&fields) : cert.getKeyNotAfter(&fields); });
    if (fields.year == 0 && fields.month == 0 && fields.day == 0) {
        v = Json::Value();
        return;
    }
    v = dateValue(fields);
}

void extensionsValue(CryptoCert& o, Json::Value& v, bool raw) {
    ExtensionMap map;
    held(o).getCertificateExtensions(&map, raw);
    Json::Value out(Json::arrayValue);
    try {
        for (const auto& entry : map) {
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
    clearExtensionMap(map);
    v = std::move(out);
}

}  // namespace

CryptoCert::CryptoCert() : ObjectFrame("CryptoCert") {}

CryptoCert::~CryptoCert() = default;

void CryptoCert::setCertificate(IStlCryptoCert* certificate) {
    if (certificate != m_cert.get()) m_cert.reset(certificate);
}

const std::vector<CryptoCert::MethodEntry>& CryptoCert::methods() {
    static const std::vector<MethodEntry> table = {
        {"doExport",
         [](CryptoCert& o, const Json::Value&, Json::Value& result) {
             U16Buffer text;
             IStlCryptoCert& cert = held(o);
             libraryCall(o, [&] { return cert.doExportBase64(&text.data, &text.count); });
             result = text.toJson();
         }},
        {"doExportFile",
         [](CryptoCert& o, const Json::Value& params, Json::Value& result) {
             ArgString path = objargs::text(params, 0);
             if (!confirmFiles(o, kPromptDoExportFile, path)) {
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

const std::vector<CryptoCert::PropertyEntry>& CryptoCert::properties() {
    static const std::vector<PropertyEntry> table = {
        {"Version",
         [](CryptoCert& o, Json::Value& v) {
             std::u16string text;
             o.status = held(o).getVersion(&text);
             v = stringValue(text);
         },
         nullptr},
        {"SerialNumber",
         [](CryptoCert& o, Json::Value& v) {
             std::string bytes;
             o.status = held(o).getSerialNumber(&bytes);
             v = base64Value(bytes);
         },
         nullptr},
        {"Issuer",
         [](CryptoCert& o, Json::Value& v) {
             std::map<std::u16string, std::u16string> name;
             o.status = held(o).getIssuer(&name);
             v = nameValue(name);
         },
         nullptr},
        {"NotBefore",
         [](CryptoCert& o, Json::Value& v) {
             DateFields fields;
             o.status = held(o).getNotBefore(&fields);
             v = dateValue(fields);
         },
         nullptr},
        {"NotAfter",
         [](CryptoCert& o, Json::Value& v) {
             DateFields fields;
             o.status = held(o).getNotAfter(&fields);
             v = dateValue(fields);
         },
         nullptr},
        {"Subject",
         [](CryptoCert& o, Json::Value& v) {
             std::map<std::u16string, std::u16string> name;
             o.status = held(o).getSubject(&name);
             v = nameValue(name);
         },
         nullptr},
        {"PublicKeyAlgorithm",
         [](CryptoCert& o, Json::Value& v) {
             std::u16string text;
             o.status = held(o).getPublicKeyAlgorithm(&text);
             v = stringValue(text);
         },
         nullptr},
        {"PublicKey",
         [](CryptoCert& o, Json::Value& v) {
             std::string bytes;
             o.status = held(o).getPublicKey(&bytes);
             v = base64Value(bytes);
         },
         nullptr},
        {"SignatureAlgorithm",
         [](CryptoCert& o, Json::Value& v) {
             std::u16string text;
             o.status = held(o).getSignatureAlgorithm(&text);
             v = stringValue(text);
         },
         nullptr},
        {"SignatureValue",
         [](CryptoCert& o, Json::Value& v) {
             std::string bytes;
             o.status = held(o).getSignatureValue(&bytes);
             v = base64Value(bytes);
         },
         nullptr},
        {"Thumbprint",
         [](CryptoCert& o, Json::Value& v) {
             std::string bytes;
             o.status = held(o).getThumbprint(&bytes);
             v = base64Value(bytes);
         },
         nullptr},
        {"SignAllowed",
         [](CryptoCert& o, Json::Value& v) {
             bool flag = false;
             o.status = held(o).getSignAllowed(&flag);
             v = flag;
         },
         nullptr},
        {"CryptAllowed",
         [](CryptoCert& o, Json::Value& v) {
             bool flag = false;
             o.status = held(o).getCryptAllowed(&flag);
             v = flag;
         },
         nullptr},
        {"Extensions",
         [](CryptoCert& o, Json::Value& v) {
             std::map<std::u16string, std::vector<std::u16string>> map;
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
    std::unique_ptr<IStlCryptoCert> owned(certificate);
    auto* object = new CryptoCert();  // the registry owns it from here on
    object->setCertificate(owned.release());
    return object;
}

Json::Value describeNewCert(IStlCryptoCert* certificate) { return newCryptoCert(certificate)->describe(); }

Json::Value describeNewCerts(CertHolderList& list) {
    Json::Value out(Json::arrayValue);
    for (CertHolder& holder : list) {
        IStlCryptoCert* cert = holder.release();
        if (cert) out.append(describeNewCert(cert));
    }
    return out;
}

}  // namespace plover
