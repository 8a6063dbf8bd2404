/*
 * Presents the library's analysed container, its signatures and their timestamps to the page as
 * registered objects with read-only properties. describeNew* builds each object, hands it the
 * library object, and returns its description. Reading a property that yields signatures,
 * timestamps or certificates builds new registered objects for them each time. The container is
 * owned alone by its object, while signatures and timestamps are shared, so a child object stays
 * usable after its parent or the caller lets go.
 */
#include "objects/signature_descriptions.h"

#include "objects/crypto_cert.h"

namespace plover {

namespace {

// Null entries are skipped, so the array can be shorter than the library's list.
Json::Value signatureList(const std::vector<std::shared_ptr<ICryptoSignature>>& list) {
    Json::Value out(Json::arrayValue);
    for (const auto& signature : list)
        if (signature) out.append(describeNewSignature(signature));
    return out;
}

// The member pointer lets the two single-timestamp properties share this code.
void timestampProperty(CryptoSignatureChr& o, Json::Value& v,
                       int (ICryptoSignature::*op)(std::shared_ptr<ICryptoTimestamp>*)) {
    std::shared_ptr<ICryptoTimestamp> timestamp;
    ICryptoSignature& sig = heldObject(o.signature());
    // Through libraryCall, a thrown library exception or a non-zero status becomes an error reply,
    // not a null property.
    libraryCall(o, [&] { return (sig.*op)(&timestamp); });
    // A getter that leaves the timestamp empty yields JSON null.
    v = timestamp ? describeNewTimestamp(timestamp) : Json::Value();
}

}  // namespace

CryptoSignaturesContainerChr::CryptoSignaturesContainerChr() : ObjectFrame("CryptoSignaturesContainerChr") {}
CryptoSignaturesContainerChr::~CryptoSignaturesContainerChr() = default;

void CryptoSignaturesContainerChr::setContainer(ICryptoSignaturesContainer* container) {
    // The equality check keeps reset from deleting the container that is being kept.
    if (container != m_container.get()) m_container.reset(container);
}

const std::vector<CryptoSignaturesContainerChr::PropertyEntry>& CryptoSignaturesContainerChr::properties() {
    // Every entry has a null setter, which is why the description lists no writable properties.
    static const std::vector<PropertyEntry> table = {
        {"Signatures",
         [](CryptoSignaturesContainerChr& o, Json::Value& v) {
             std::vector<std::shared_ptr<ICryptoSignature>> list;
             // The status is stored without libraryCall, so a failure here does not throw. The
             // array is built from whatever the getter filled in.
             o.status = heldObject(o.container()).getSignatures(&list);
             v = signatureList(list);
         },
         nullptr},
    };
    return table;
}

CryptoSignatureChr::CryptoSignatureChr() : ObjectFrame("CryptoSignatureChr") {}
CryptoSignatureChr::~CryptoSignatureChr() = default;

const std::vector<CryptoSignatureChr::PropertyEntry>& CryptoSignatureChr::properties() {
    static const std::vector<PropertyEntry> table = {
        {"Index",
         [](CryptoSignatureChr& o, Json::Value& v) {
             int index = 0;
             // The simple getters store their status directly, so a failure leaves the value they
             // started with, such as 0, rather than an error.
             o.status = heldObject(o.signature()).getIndex(&index);
             v = index;
         },
         nullptr},
        {"SignatureType",
         [](CryptoSignatureChr& o, Json::Value& v) {
             int type = 0;
             o.status = heldObject(o.signature()).getSignatureType(&type);
             v = type;
         },
         nullptr},
        {"HashAlgorithm",
         [](CryptoSignatureChr& o, Json::Value& v) {
             std::u16string oid;
             o.status = heldObject(o.signature()).getHashAlgorithm(&oid);
             v = stringValue(oid);
         },
         nullptr},
        {"SignAlgorithm",
         [](CryptoSignatureChr& o, Json::Value& v) {
             std::u16string oid;
             o.status = heldObject(o.signature()).getSignAlgorithm(&oid);
             v = stringValue(oid);
         },
         nullptr},
        {"SignCertificate",
         [](CryptoSignatureChr& o, Json::Value& v) {
             IStlCryptoCert* cert = nullptr;
             ICryptoSignature& sig = heldObject(o.signature());
             // Unlike Index, a failing certificate getter throws "Runtime error" and leaves its
             // code in the status word.
             libraryCall(o, [&] { return sig.getSignCertificate(&cert); });
             v = cert ? describeNewCert(cert) : Json::Value();
         },
         nullptr},
        {"CertificatesForVerifySignature",
         [](CryptoSignatureChr& o, Json::Value& v) {
             CertHolderList list;
             ICryptoSignature& sig = heldObject(o.signature());
             libraryCall(o, [&] { return sig.getCertificatesForVerifySignature(&list); });
             // Each certificate in the list becomes its own registered object.
             v = describeNewCerts(list);
         },
         nullptr},
        {"UnverifiedSignatureTime",
         [](CryptoSignatureChr& o, Json::Value& v) {
             DateFields fields;
             o.status = heldObject(o.signature()).getUnverifiedSignatureTime(&fields);
             v = dateValue(fields);
         },
         nullptr},
        {"SignatureTimestamp",
         [](CryptoSignatureChr& o, Json::Value& v) {
             timestampProperty(o, v, &ICryptoSignature::getSignatureTimestamp);
         },
         nullptr},
        {"SignatureVerificationDataTimestamp",
         [](CryptoSignatureChr& o, Json::Value& v) {
             timestampProperty(o, v, &ICryptoSignature::getSignatureVerificationDataTimestamp);
         },
         nullptr},
        {"ArchiveTimestamps",
         [](CryptoSignatureChr& o, Json::Value& v) {
             std::vector<std::shared_ptr<ICryptoTimestamp>> list;
             // Duplicates are kept: the same token listed twice gives two separate timestamp
             // objects.
             o.status = heldObject(o.signature()).getArchiveTimestamps(&list);
             Json::Value out(Json::arrayValue);
             for (const auto& timestamp : list)
                 if (timestamp) out.append(describeNewTimestamp(timestamp));
             v = std::move(out);
         },
         nullptr},
        {"Data",
         [](CryptoSignatureChr& o, Json::Value& v) {
             std::string text;
             o.status = heldObject(o.signature()).getDataText(&text);
             // The text is kept only on success, and a non-zero status gives null. keptString
             // keeps the possibly very long text for the reply rather than copying it.
             v = o.status == 0 ? keptString(std::move(text)) : Json::Value();
         },
         nullptr},
    };
    return table;
}

CryptoTimestampChr::CryptoTimestampChr() : ObjectFrame("CryptoTimestampChr") {}
CryptoTimestampChr::~CryptoTimestampChr() = default;

const std::vector<CryptoTimestampChr::PropertyEntry>& CryptoTimestampChr::properties() {
    static const std::vector<PropertyEntry> table = {
        {"Signatures",
         [](CryptoTimestampChr& o, Json::Value& v) {
             std::vector<std::shared_ptr<ICryptoSignature>> list;
             o.status = heldObject(o.timestamp()).getSignatures(&list);
             v = signatureList(list);
         },
         nullptr},
        {"Date",
         [](CryptoTimestampChr& o, Json::Value& v) {
             DateFields fields;
             o.status = heldObject(o.timestamp()).getDate(&fields);
             v = dateValue(fields);
         },
         nullptr},
    };
    return table;
}

Json::Value describeNewContainer(ICryptoSignaturesContainer* container) {
    // The unique_ptr deletes the container if building the object throws, before ownership passes
    // to the object.
    std::unique_ptr<ICryptoSignaturesContainer> owned(container);
    auto* object = new CryptoSignaturesContainerChr();
    object->setContainer(owned.release());
    return object->describe();
}

Json::Value describeNewSignature(std::shared_ptr<ICryptoSignature> signature) {
    auto* object = new CryptoSignatureChr();
    // The object shares the signature, so the caller's reference can be dropped without harm.
    object->setSignature(std::move(signature));
    return object->describe();
}

Json::Value describeNewTimestamp(std::shared_ptr<ICryptoTimestamp> timestamp) {
    auto* object = new CryptoTimestampChr();
    object->setTimestamp(std::move(timestamp));
    return object->describe();
}

}  // namespace plover
