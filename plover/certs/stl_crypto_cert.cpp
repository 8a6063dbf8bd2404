/*
 * Wraps one X.509 certificate: init accepts DER or base64, keeps a private copy of just the first
 * DER element in m_der and parses it into m_x509, and each getter reads one or the other. Getters
 * that go through OpenSSL call requireParsed and throw kNotCertificate on an empty object, while
 * those walking m_der with findDerPath return empty values instead. Most public getters run inside
 * runSlot and return its int; the list readers return bool and report OpenSSL failures through
 * opensslFailure. Free helpers turn X509 names into key/value maps and decide whether a
 * certificate may sign or act as a timestamping unit.
 */
#include "certs/stl_crypto_cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "certs/extension_values.h"
#include "der/der_path.h"
#include "der/tlv.h"
#include "util/diag_log.h"
#include "util/codec.h"
#include "util/files.h"
#include "util/ossl_helpers.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

struct NameKey {
    const char16_t* key;
    int nid;
};

// Short keys for common name attributes; nameToMap stores only the first entry of each under these
// keys.
const NameKey kNameKeys[] = {
    {u"O", NID_organizationName},     {u"OU", NID_organizationalUnitName}, {u"C", NID_countryName},
    {u"L", NID_localityName},         {u"E", NID_pkcs9_emailAddress},      {u"CN", NID_commonName},
    {u"ST", NID_stateOrProvinceName}, {u"SN", NID_surname},                {u"GN", NID_givenName},
    {u"T", NID_title},                {u"Street", NID_streetAddress},
};

// The UTF-8 form of an entry's value; false when OpenSSL cannot convert it.
bool entryUtf8(const ASN1_STRING* value, std::string* out) {
    // ASN1_STRING_to_UTF8 allocates the converted buffer, so it is freed after copying; a negative
    // length leaves no buffer to free.
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
        opensslFailure();
        return false;
    }
    out->assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return true;
}

void toFields(DatePoint date, DateFields* out) {
    int f[6];
    dateToFields(date, f);
    *out = DateFields{f[0], f[1], f[2], f[3], f[4], f[5]};
}

template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

// The decoded extension with that NID, freed by its own free function; empty when absent.
template <typename T>
Owned<T> readExtension(X509* cert, int nid, void (*release)(T*)) {
    // Null covers both an absent extension and one that does not decode.
    return Owned<T>(static_cast<T*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr)), release);
}

}  // namespace

void nameToMap(X509_NAME* name, std::map<std::u16string, std::u16string>* out) {
    out->clear();
    if (!name) return;
    for (const NameKey& k : kNameKeys) {
        int index = X509_NAME_get_index_by_NID(name, k.nid, -1);
        if (index < 0) continue;
        std::string text;
        if (!entryUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)), &text)) continue;
        out->emplace(k.key, utf8ToU16Strict(text.data(), text.size()));
    }
    int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        char oid[129];
        // OBJ_obj2txt returns the full text length even when it truncates, so n above 128 means
        // the OID did not fit and the entry is skipped.
        int n = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
        if (n <= 0 || n > 128) continue;
        std::string key = std::string("OID") + oid;
        for (char& c : key)
            if (c == '.') c = '_';
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        std::string text;
        // NumericString bytes are taken as they stand, other types are converted to UTF-8, and
        // either form over 128 bytes is skipped.
        if (ASN1_STRING_type(value) == V_ASN1_NUMERICSTRING) {
            if (ASN1_STRING_length(value) > 128) continue;
            text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value)));
        } else if (!entryUtf8(value, &text) || text.size() > 128) {
            continue;
        }
        out->emplace(utf8ToU16(key.c_str()), utf8ToU16Strict(text.data(), text.size()));
    }
}

bool asn1StringToUtf8(const ASN1_STRING* text, std::string* out) {
    // The listed string types are converted to UTF-8; every other type, UTF8String included, is
    // copied byte for byte.
    switch (ASN1_STRING_type(text)) {
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING:
        return entryUtf8(text, out);
    default:
        out->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                    static_cast<size_t>(ASN1_STRING_length(text)));
        return true;
    }
}

// A copy re-runs init on the other object's DER, so it gets its own buffer and X509; init throws
// kNotCertificate when the source holds no DER.
StlCryptoCert::StlCryptoCert(const StlCryptoCert& other) : IStlCryptoCert() {
    init(other.m_der, other.m_derLength, other.m_version);
}

StlCryptoCert& StlCryptoCert::operator=(const StlCryptoCert& other) {
    if (this != &other) {
        // reset runs before init, so if init throws this object is left empty rather than holding
        // its old certificate.
        reset();
        init(other.m_der, other.m_derLength, other.m_version);
    }
    return *this;
}

StlCryptoCert::~StlCryptoCert() { reset(); }

void StlCryptoCert::reset() {
    X509_free(m_x509);
    m_x509 = nullptr;
    delete[] m_der;
    m_der = nullptr;
    m_derLength = 0;
}

void StlCryptoCert::init(const void* bytes, size_t length, int compatibilityVersion) {
    // Both checks throw before reset, so a rejected input leaves the current certificate in place.
    if (length > status::kMaxCertSize) throw StlCryptoException(status::kCertTooLarge);
    if (length == 0 || !bytes) throw StlCryptoException(status::kNotCertificate);
    reset();
    const auto* input = static_cast<const uint8_t*>(bytes);
    std::unique_ptr<uint8_t[]> decoded;
    size_t size = length;
    // Input that is not a DER SEQUENCE is taken as base64 text; when that does not decode either,
    // the object stays empty without throwing, and later getters that call requireParsed throw
    // kNotCertificate.
    if (!isDerTlv(input, static_cast<unsigned>(length), 0x30)) {
        unsigned n = 0;
        decoded.reset(base64DecodeText(reinterpret_cast<const char*>(input), static_cast<int>(length), &n));
        if (!decoded) {
            m_version = compatibilityVersion;
            return;
        }
        input = decoded.get();
        size = n;
    }
    // Only the certificate itself is held: bytes after it must not reach the thumbprint, an
    // export or a store lookup.
    size_t contentOffset, contentLength;
    size_t first = parseTlvHeader(reinterpret_cast<const char*>(input), 0, size, &contentOffset, &contentLength);
    // first is the size of the leading TLV; when its header does not parse, the whole input is
    // kept and d2i_X509 decides.
    if (first > 0) size = first;
    // At least one byte is allocated so m_der is non-null even for a zero-length decode.
    m_der = new uint8_t[size ? size : 1];
    if (size) std::memcpy(m_der, input, size);
    m_derLength = static_cast<uint32_t>(size);
    const unsigned char* p = m_der;
    m_x509 = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (!m_x509) {
        opensslFailure();
        throw StlCryptoException(status::kNotCertificate);
    }
    X509_check_purpose(m_x509, 0, 0);  // makes OpenSSL cache the parsed extensions
    m_version = compatibilityVersion;
}

void StlCryptoCert::initFromString(const std::string& bytes, int version) {
    init(bytes.data(), bytes.size(), version);
}

void StlCryptoCert::initFromFile(const std::u16string& path, int version) {
    std::string bytes;
    readFile(path, &bytes, status::kMaxCertSize, status::kCertTooLarge);
    init(bytes.data(), bytes.size(), version);
}

void StlCryptoCert::initFromBytes(const std::vector<uint8_t>& bytes, int version) {
    init(bytes.data(), bytes.size(), version);
}

void StlCryptoCert::initFromX509(X509* cert, int version) {
    std::vector<uint8_t> der;
    if (!encodeX509(cert, &der)) throw StlCryptoException(status::kNotCertificate);
    init(der.data(), der.size(), version);
}

void StlCryptoCert::requireParsed() const {
    if (!m_x509) throw StlCryptoException(status::kNotCertificate);
}

int StlCryptoCert::getVersion(std::u16string* out) {
    return runSlot([&] {
        requireParsed();
        switch (X509_get_version(m_x509)) {
        case 0: *out = u"V1"; break;
        case 1: *out = u"V2"; break;
        case 2: *out = u"V3"; break;
        default: out->clear(); break;
        }
        return 0;
    });
}

int StlCryptoCert::getSerialNumber(std::string* out) {
    return runSlot([&] {
        requireParsed();
        const ASN1_INTEGER* serial = X509_get0_serialNumber(m_x509);
        out->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                    static_cast<size_t>(ASN1_STRING_length(serial)));
        // OpenSSL keeps an INTEGER's magnitude with the sign in its type; a positive serial whose
        // first byte has the high bit set gets a leading zero from kSerialSignByteVersion on, so
        // 80 01 becomes 00 80 01.
        bool negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER;
        if (!negative && !out->empty() && (static_cast<uint8_t>((*out)[0]) & 0x80) &&
            m_version >= kSerialSignByteVersion)
            out->insert(out->begin(), '\0');
        return 0;
    });
}

int StlCryptoCert::getIssuer(std::map<std::u16string, std::u16string>* out) {
    return runSlot([&] {
        requireParsed();
        nameToMap(X509_get_issuer_name(m_x509), out);
        return 0;
    });
}

int StlCryptoCert::getSubject(std::map<std::u16string, std::u16string>* out) {
    return runSlot([&] {
        requireParsed();
        nameToMap(X509_get_subject_name(m_x509), out);
        return 0;
    });
}

int StlCryptoCert::readValidity(const ASN1_TIME* time, DateFields* out) const {
    DatePoint date = 0;
    // A time that does not convert throws kBadTime instead of returning a code.
    if (!asn1TimeToDate(time, &date)) throw StlCryptoException(status::kBadTime);
    toFields(date, out);
    return 0;
}

// The validity readers raise their failure to the caller instead of returning it.
int StlCryptoCert::getNotBefore(DateFields* out) {
    requireParsed();
    return readValidity(X509_get0_notBefore(m_x509), out);
}

int StlCryptoCert::getNotAfter(DateFields* out) {
    requireParsed();
    return readValidity(X509_get0_notAfter(m_x509), out);
}

std::u16string StlCryptoCert::oidAt(const char* path) const {
    size_t t, co, cl;
    // Returns empty text when there is no DER or the path is not found; no parsed X509 is needed.
    if (!m_der || !findDerPath(reinterpret_cast<const char*>(m_der), 0, m_derLength, path, &t, &co, &cl))
        return {};
    std::string text;
    derOidToText(m_der + co, static_cast<unsigned>(cl), &text);
    return utf8ToU16(text.c_str());
}

int StlCryptoCert::getPublicKeyAlgorithm(std::u16string* out) {
    return runSlot([&] {
        *out = oidAt("30/30/30[5]/30/06");
        return 0;
    });
}

int StlCryptoCert::getSignatureAlgorithm(std::u16string* out) {
    return runSlot([&] {
        *out = oidAt("30/30[2]/06");
        return 0;
    });
}

int StlCryptoCert::getPublicKey(std::string* out) {
    return runSlot([&] {
        requireParsed();
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(m_x509);
        if (bits) out->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                              static_cast<size_t>(ASN1_STRING_length(bits)));
        else out->clear();
        return 0;
    });
}

int StlCryptoCert::getSignatureValue(std::string* out) {
    return runSlot([&] {
        out->clear();
        size_t t, co, cl;
        // The content of the certificate's signature BIT STRING is returned as found, its leading
        // unused-bits byte included; without DER the result is empty.
        if (m_der && findDerPath(reinterpret_cast<const char*>(m_der), 0, m_derLength, "30/03", &t, &co, &cl))
            out->assign(reinterpret_cast<const char*>(m_der + co), cl);
        return 0;
    });
}

int StlCryptoCert::getThumbprint(std::string* out) {
    return runSlot([&] {
        requireParsed();
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(m_der, m_derLength, digest);
        out->assign(reinterpret_cast<const char*>(digest), sizeof digest);
        return 0;
    });
}

int StlCryptoCert::getSignAllowed(bool* out) {
    return runSlot([&] {
        requireParsed();
        *out = (X509_get_key_usage(m_x509) & KU_DIGITAL_SIGNATURE) != 0;
        return 0;
    });
}

int StlCryptoCert::getCryptAllowed(bool* out) {
    return runSlot([&] {
        requireParsed();
        *out = (X509_get_key_usage(m_x509) & KU_DATA_ENCIPHERMENT) != 0;
        return 0;
    });
}

int StlCryptoCert::getExtensions(std::map<std::u16string, std::vector<std::u16string>>* out) {
    return runSlot([&] {
        requireParsed();
        out->clear();
        auto eku = readExtension(m_x509, NID_ext_key_usage, EXTENDED_KEY_USAGE_free);
        // Only extended key usage is reported, under "EKU"; when that extension is absent or does
        // not decode, the map stays empty and the queued error is dropped.
        if (!eku) {
            ERR_clear_error();
            return 0;
        }
        std::vector<std::u16string> purposes;
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
            ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(eku.get(), i);
            char dotted[256], name[256];
            int nd = OBJ_obj2txt(dotted, sizeof dotted, purpose, 1);
            // Each purpose is first written as dotted text; one that does not fit 256 bytes is
            // skipped.
            if (nd <= 0 || nd >= static_cast<int>(sizeof dotted)) continue;
            int nn = OBJ_obj2txt(name, sizeof name, purpose, 0);
            std::string text = dotted;
            // When OpenSSL knows a name for the OID, the text becomes that name with the dotted
            // form in parentheses; otherwise the dotted form alone.
            if (nn > 0 && nn < static_cast<int>(sizeof name) && std::strcmp(name, dotted) != 0)
                text = std::string(name) + " (" + dotted + ")";
            purposes.push_back(utf8ToU16(text.c_str()));
        }
        (*out)[u"EKU"] = purposes;
        return 0;
    });
}

void StlCryptoCert::getCertificateExtensions(ExtensionMap* out, bool raw) {
    // Decoding works from the DER rather than m_x509; an object with no DER adds nothing to out.
    if (m_der) decodeCertificateExtensions(reinterpret_cast<const char*>(m_der), m_derLength, raw, out);
}

void StlCryptoCert::readUsagePeriod(const char* path, DateFields* out) const {
    *out = DateFields{};
    size_t t, co, cl;
    // On a missing path or a time that gmtime_r cannot convert, out stays zeroed.
    if (!m_der || !findDerPath(reinterpret_cast<const char*>(m_der), 0, m_derLength, path, &t, &co, &cl)) return;
    time_t when = parseAsn1Time(reinterpret_cast<const char*>(m_der + co), static_cast<unsigned>(cl), false);
    struct tm tm {};
    if (!gmtime_r(&when, &tm)) return;
    toFields(dateFromTm(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec), out);
}

int StlCryptoCert::getKeyNotBefore(DateFields* out) {
    return runSlot([&] {
        // The path picks the extension matched in the brackets and reads the 30/80 field, the same
        // step decodeUsagePeriod takes inside the value; getKeyNotAfter reads the 30/81 field.
        readUsagePeriod("30/30/A3/30/30[06=551D10]/04/30/80", out);
        return 0;
    });
}

int StlCryptoCert::getKeyNotAfter(DateFields* out) {
    return runSlot([&] {
        readUsagePeriod("30/30/A3/30/30[06=551D10]/04/30/81", out);
        return 0;
    });
}

int StlCryptoCert::doExport(std::string* out) {
    return runSlot([&] {
        logLine("StlCryptoCert::doExport");
        // Exports whatever m_der holds without requiring a parsed certificate; with no DER the
        // result is empty.
        out->assign(reinterpret_cast<const char*>(m_der), m_der ? m_derLength : 0);
        return 0;
    });
}

int StlCryptoCert::doExportBase64(char16_t** buffer, size_t* count) {
    return runSlot([&] {
        logLine("StlCryptoCert::doExport");
        base64EncodeU16Buffer(m_der, static_cast<int>(m_derLength), buffer, count);
        return 0;
    });
}

int StlCryptoCert::doExportFile(const std::u16string& path) {
    return runSlot([&] {
        writeFile(m_der, m_der ? m_derLength : 0, path);
        return 0;
    });
}

bool StlCryptoCert::hasData() { return m_der && m_derLength != 0; }

int StlCryptoCert::doExportToVector(std::vector<uint8_t>* out) const {
    logLine("StlCryptoCert::doExport");
    out->assign(m_der, m_der + (m_der ? m_derLength : 0));
    return 0;
}

int StlCryptoCert::compare(const StlCryptoCert* other) const {
    // Orders by DER length first: a null or shorter other gives -1, a longer one 1, e.g. 900 bytes
    // against 950 gives 1; only equal lengths compare bytes with memcmp.
    if (!other || other->m_derLength < m_derLength) return -1;
    if (other->m_derLength > m_derLength) return 1;
    if (m_derLength == 0) return 0;
    return std::memcmp(m_der, other->m_der, m_derLength);
}

bool StlCryptoCert::getOcspUrls(std::list<std::string>* out) const {
    return getAccessLocations(NID_ad_OCSP, out);
}

bool StlCryptoCert::getAccessLocations(int accessMethodNid, std::list<std::string>* out) const {
    // Without a parsed certificate this returns false without touching out.
    if (!m_x509) return false;
    logLine("X509_get_ext_d2i");
    auto aia = readExtension(m_x509, NID_info_access, AUTHORITY_INFO_ACCESS_free);
    // A missing or undecodable AIA extension returns opensslFailure's result.
    if (!aia) return opensslFailure();
    out->clear();
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
        ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
        // Other methods and non-URI locations are skipped; a URI that fails to convert fails the
        // whole call, leaving out partly filled.
        if (OBJ_obj2nid(ad->method) != accessMethodNid || ad->location->type != GEN_URI) continue;
        std::string text;
        if (!asn1StringToUtf8(ad->location->d.uniformResourceIdentifier, &text)) return false;
        out->push_back(text);
    }
    return true;
}

bool StlCryptoCert::getCrlDistributionPoints(std::list<std::string>* out) const {
    if (!m_x509) return false;
    logLine("X509_get_ext_d2i");
    auto points = readExtension(m_x509, NID_crl_distribution_points, CRL_DIST_POINTS_free);
    if (!points) return opensslFailure();
    out->clear();
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        // A DistributionPoint without a distributionPoint field ends the call with false, keeping
        // what was already added.
        if (!point->distpoint) return false;
        if (point->distpoint->type != 0) continue;  // relative to the CRL issuer
        GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI || !name->d.uniformResourceIdentifier) continue;
            std::string text;
            if (!asn1StringToUtf8(name->d.uniformResourceIdentifier, &text)) return false;
            out->push_back(text);
        }
    }
    return true;
}

bool StlCryptoCert::getAuthorityKeyId(std::vector<uint8_t>* out) const {
    if (!m_x509) return false;
    logLine("X509_get_ext_d2i");
    auto akid = readExtension(m_x509, NID_authority_key_identifier, AUTHORITY_KEYID_free);
    // An AKID that names the issuer only by name and serial has no keyid and fails like a missing
    // extension.
    if (!akid || !akid->keyid) return opensslFailure();
    const uint8_t* p = ASN1_STRING_get0_data(akid->keyid);
    out->assign(p, p + ASN1_STRING_length(akid->keyid));
    return true;
}

bool StlCryptoCert::getSubjectKeyId(std::vector<uint8_t>* out) const {
    if (!m_x509) return false;
    logLine("X509_get_ext_d2i");
    auto skid = readExtension(m_x509, NID_subject_key_identifier, ASN1_OCTET_STRING_free);
    if (skid) {
        const uint8_t* p = ASN1_STRING_get0_data(skid.get());
        out->assign(p, p + ASN1_STRING_length(skid.get()));
        return true;
    }
    // The failed lookup may leave an error queued; it is cleared before the fallback.
    ERR_clear_error();
    // No identifier in the certificate: the usual one, SHA-1 of the public-key bits.
    logLine("ASN1_OCTET_STRING_new");
    logLine("X509_get0_pubkey_bitstr");
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(m_x509);
    if (!bits) return opensslFailure();
    logLine("EVP_sha1;EVP_Digest");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), digest,
                    &size, EVP_sha1(), nullptr))
        return opensslFailure();
    // With SHA-1, size comes back as 20, so out holds 20 bytes.
    out->assign(digest, digest + size);
    return true;
}

bool keyUsageAllowsSigning(X509* cert) {
    if (!cert) return false;
    bool present = false;
    const ASN1_OCTET_STRING* value = singleExtensionValue(cert, NID_key_usage, &present);
    // No keyUsage extension places no limit; a repeated or undecodable one refuses signing.
    if (!present) return true;
    uint32_t flags = 0;
    if (!value || !readKeyUsage(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)), &flags))
        return false;
    // Either digitalSignature or nonRepudiation suffices, e.g. flags 0x2 pass while 0x4 alone
    // fails.
    return (flags & (keyusage::kDigitalSignature | keyusage::kNonRepudiation)) != 0;
}

bool isTimeStampingUnit(X509* cert) {
    bool present = false, critical = false;
    const ASN1_OCTET_STRING* value = singleExtensionValue(cert, NID_ext_key_usage, &present, &critical);
    std::vector<std::string> purposes;
    // The EKU extension must appear exactly once, be marked critical and decode; otherwise the
    // certificate is not a timestamping unit.
    if (!value || !critical ||
        !readExtendedKeyUsage(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)), &purposes))
        return false;
    // The timestamping purpose is matched as dotted text against each listed purpose, and a match
    // still needs key usage that allows signing.
    const std::string timeStamping = oidText(OBJ_nid2obj(NID_time_stamp));
    for (const std::string& purpose : purposes)
        if (purpose == timeStamping) return keyUsageAllowsSigning(cert);
    return false;
}

}  // namespace plover
