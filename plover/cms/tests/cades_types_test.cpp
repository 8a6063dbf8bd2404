/*
 * Tests the CAdES ASN.1 types. Fixed encodings and refused layouts are checked against literal
 * bytes. A suite fixture builds a GOST PKI once, then round-trips certificate references,
 * revocation references and values, CertIDs, hash indexes and a whole SignedData. Each check
 * builds an OpenSSL structure, encodes it with encodeItem, compares it with what openssl's command
 * line produces (digests, asn1parse, ocsp, cms), and decodes it back with decodeItem to re-encode
 * it or read its fields. The suite's PKI directory is shared by all its tests, while scratch files
 * such as the OCSP request and response are rewritten by each call that makes them.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/ocsp.h>

#include <memory>
#include <string>
#include <vector>

#include "cms/cades_types.h"
#include "cms/signed_data.h"
#include "cms/tests/cms_fixture.h"
#include "util/ossl_helpers.h"
#include "util/tests/test_support.h"

using namespace plover;
using testing_support::CmsFixture;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads pairs of hex digits, skipping spaces before each pair, and the loop bound drops a single
// digit left at the end. For "30 2F" the pair at 0 gives 0x30, the space at 2 is skipped and the
// pair at 3 gives 0x2F.
Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        while (i < hex.size() && hex[i] == ' ') ++i;
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}
Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// a is taken by value, so the caller's bytes stay unchanged and the joined copy is returned.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Asn1Free<Free>>;

// The BasicOCSPResponse's ResponderID, read from its DER (OpenSSL keeps the field private).
OCSP_RESPID* responderIdOf(const Bytes& basicDer) {
    const unsigned char* p = basicDer.data();
    long length = 0;
    int tag = 0, cls = 0;
    // Each ASN1_get_object call reads only a header and, for a constructed value, leaves p at the
    // start of its contents, so two calls step into BasicOCSPResponse and then into
    // tbsResponseData; OpenSSL sets 0x80 in the result when a header is bad.
    for (int depth = 0; depth < 2; ++depth)  // BasicOCSPResponse, then tbsResponseData
        if (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(basicDer.size())) & 0x80) return nullptr;
    // The version is optional; when present, its header and contents are skipped so that p lands
    // on the ResponderID, the next field.
    if (*p == 0xA0) {  // an explicit version
        ASN1_get_object(&p, &length, &tag, &cls, 16);
        p += length;
    }
    return d2i_OCSP_RESPID(nullptr, &p, static_cast<long>(basicDer.size()));
}

}  // namespace

// Fixed encodings and the layouts that must (not) decode.
TEST(CadesTypes, EncodingsAndRefusedLayouts) {
    // The lengths equal the digest sizes, so the hash bytes in the expected encodings follow their
    // headers directly.
    const Bytes sha256(32, 0xAB), sha1(20, 0x11);
    {
        // With an algorithm OID, newOtherHash makes the algorithm-and-value form; decoding it back
        // must give the same OID text and the same 32 bytes.
        Owned<OTHER_HASH, OTHER_HASH_free> hash(newOtherHash("2.16.840.1.101.3.4.2.1", sha256));
        Bytes der;
        ASSERT_TRUE(encodeItem(hash.get(), i2d_OTHER_HASH, &der));
        EXPECT_EQ(der, concat(hexBytes("30 2F 30 0B 06 09 60 86 48 01 65 03 04 02 01 04 20"), sha256));
        Owned<OTHER_HASH, OTHER_HASH_free> back(decodeItem(der, d2i_OTHER_HASH, OTHER_HASH_free));
        std::string oid;
        Bytes value;
        ASSERT_TRUE(otherHashValue(back.get(), &oid, &value));
        EXPECT_EQ(oid, "2.16.840.1.101.3.4.2.1");
        EXPECT_EQ(value, sha256);
    }
    {
        // The bare choice is built by hand from the type and an octet string of the 20 SHA-1
        // bytes, with no algorithm.
        Owned<OTHER_HASH, OTHER_HASH_free> bare(OTHER_HASH_new());
        bare->type = kOtherHashValue;
        bare->value.otherHashValue = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(bare->value.otherHashValue, sha1.data(), 20);
        Bytes der;
        ASSERT_TRUE(encodeItem(bare.get(), i2d_OTHER_HASH, &der));
        EXPECT_EQ(der, concat(hexBytes("80 14"), sha1));
        Owned<OTHER_HASH, OTHER_HASH_free> back(decodeItem(der, d2i_OTHER_HASH, OTHER_HASH_free));
        // The OID starts non-empty, so the check shows that otherHashValue clears it for the bare
        // form rather than leaving it as it was.
        std::string oid = "x";
        Bytes value;
        ASSERT_TRUE(otherHashValue(back.get(), &oid, &value));
        EXPECT_EQ(oid, "");
        EXPECT_EQ(value, sha1);
    }
    {
        // With both stacks null the optional fields are left out; once they are set to empty
        // stacks they are written, so the second encoding is longer even though it holds no CRL
        // and no response.
        Owned<REVOCATION_VALUES, REVOCATION_VALUES_free> values(REVOCATION_VALUES_new());
        Bytes der;
        ASSERT_TRUE(encodeItem(values.get(), i2d_REVOCATION_VALUES, &der));
        EXPECT_EQ(der, hexBytes("30 00"));
        values->crlVals = sk_X509_CRL_new_null();
        values->ocspVals = sk_OCSP_BASICRESP_new_null();
        ASSERT_TRUE(encodeItem(values.get(), i2d_REVOCATION_VALUES, &der));
        EXPECT_EQ(der, hexBytes("30 08 A0 02 30 00 A1 02 30 00"));
    }
    {
        // A CRL without a number: the identifier is its issuer and time alone, and reads back so.
        Owned<CRL_IDENTIFIER, CRL_IDENTIFIER_free> id(CRL_IDENTIFIER_new());
        X509_NAME_add_entry_by_txt(id->crlIssuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("A"), -1,
                                   -1, 0);
        // 86400 seconds is one day past the epoch.
        ASN1_TIME_set(id->crlIssuedTime, 86400);
        // The number made with the structure is freed and nulled, so the optional number is left
        // out of the encoding and reads back as null.
        ASN1_INTEGER_free(id->crlNumber);
        id->crlNumber = nullptr;
        Bytes der;
        ASSERT_TRUE(encodeItem(id.get(), i2d_CRL_IDENTIFIER, &der));
        EXPECT_EQ(der, hexBytes("30 1D 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 41 17 0D 37 30 30 31 30 32 30 30 30 30 30 30 5A"));
        Owned<CRL_IDENTIFIER, CRL_IDENTIFIER_free> back(decodeItem(der, d2i_CRL_IDENTIFIER, CRL_IDENTIFIER_free));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->crlNumber, nullptr);
        // The time is compared by value rather than by bytes; ASN1_TIME_compare returns 0 for
        // equal instants.
        EXPECT_EQ(ASN1_TIME_compare(back->crlIssuedTime, id->crlIssuedTime), 0);
    }

    // Layouts of RFC 5126 / ETSI that this format does not take.
    const Bytes crlHash = concat(hexBytes("80 14"), sha1);
    // Each refused layout pairs a label and its DER with a captureless lambda, which converts to
    // the plain function pointer and tells whether the matching decoder accepts the bytes.
    struct Refused {
        const char* what;
        Bytes der;
        bool (*decodes)(const Bytes&);
    } refused[] = {
        {"untagged bare hash", concat(hexBytes("04 14"), sha1),
         [](const Bytes& d) { return decodeItem(d, d2i_OTHER_HASH, OTHER_HASH_free) != nullptr; }},
        {"CRL reference without its identifier", concat(hexBytes("30 16"), crlHash),
         [](const Bytes& d) { return decodeItem(d, d2i_CRL_VALIDATED_ID, CRL_VALIDATED_ID_free) != nullptr; }},
        {"OCSP reference without its hash",
         hexBytes("30 18 30 16 A2 03 04 01 07 18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A"),
         [](const Bytes& d) { return decodeItem(d, d2i_OCSP_RESPONSES_ID, OCSP_RESPONSES_ID_free) != nullptr; }},
        {"hash index relying on the DEFAULT algorithm", hexBytes("30 08 30 02 04 00 30 00 30 00"),
         [](const Bytes& d) { return decodeItem(d, d2i_ATS_HASH_INDEX_V3, ATS_HASH_INDEX_V3_free) != nullptr; }},
    };
    // The label is streamed into the failure message, so a layout that decodes when it should not
    // is named.
    for (const auto& r : refused) EXPECT_FALSE(r.decodes(r.der)) << r.what;
    // The same layouts with the fields that this format requires do decode.
    EXPECT_NE(decodeItem(hexBytes("30 1B 30 16 A2 03 04 01 07 18 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A 80 01 AA"),
                         d2i_OCSP_RESPONSES_ID, OCSP_RESPONSES_ID_free),
              nullptr);
    EXPECT_NE(decodeItem(hexBytes("30 13 30 0B 06 09 60 86 48 01 65 03 04 02 01 30 00 30 00 30 00"), d2i_ATS_HASH_INDEX_V3,
                         ATS_HASH_INDEX_V3_free),
              nullptr);
}

// An "other" revocation choice is read in both forms and written in RFC 5652's.
TEST(CadesTypes, OtherRevocationChoiceReadsBothFormsWritesTheStandardOne) {
    // OCSPResponse {successful, no bytes}: the smallest response OpenSSL parses.
    const Bytes response = hexBytes("30 03 0A 01 01");
    // The OID is kept as bytes so that the expected encodings can be assembled around it.
    const Bytes oid = hexBytes("06 08 2B 06 01 05 05 07 10 02");
    // The written form is a header, then the format OID, then the OCSPResponse bytes, with no
    // inner sequence around the pair.
    Owned<CMS_REVOCATION_INFO_CHOICE_Velmora, CMS_REVOCATION_INFO_CHOICE_Velmora_free> made(
        newOcspRevocationChoice(response));
    ASSERT_TRUE(made);
    Bytes der;
    ASSERT_TRUE(encodeItem(made.get(), i2d_CMS_REVOCATION_INFO_CHOICE_Velmora, &der));
    EXPECT_EQ(der, concat(concat(hexBytes("A1 0F"), oid), response));

    // The legacy form wraps the OID and the response in one more sequence, so its outer length is
    // two greater.
    const Bytes legacy = concat(concat(hexBytes("A1 11 30 0F"), oid), response);
    // Both forms must decode to the same format OID and to info of SEQUENCE type whose stored
    // bytes are the whole response, header included.
    for (const Bytes* form : std::vector<const Bytes*>{&der, &legacy}) {
        Owned<CMS_REVOCATION_INFO_CHOICE_Velmora, CMS_REVOCATION_INFO_CHOICE_Velmora_free> read(decodeItem(
            *form, d2i_CMS_REVOCATION_INFO_CHOICE_Velmora, CMS_REVOCATION_INFO_CHOICE_Velmora_free));
        ASSERT_TRUE(read);
        const ASN1_OBJECT* format = nullptr;
        const ASN1_TYPE* info = nullptr;
        ASSERT_TRUE(otherRevocationInfo(read.get(), &format, &info));
        char text[64];
        // With no_name set to 1, OBJ_obj2txt writes dotted numbers, the same form as the constant.
        OBJ_obj2txt(text, sizeof text, format, 1);
        EXPECT_STREQ(text, kOidOcspRevocationInfo);
        ASSERT_EQ(ASN1_TYPE_get(info), V_ASN1_SEQUENCE);
        const ASN1_STRING* s = info->value.sequence;
        EXPECT_EQ(Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s)), response);
    }
    EXPECT_EQ(newOcspRevocationChoice(hexBytes("30 03 02 01 01")), nullptr);  // no OCSPResponse
}

// References and values over a real GOST PKI: the hashes equal openssl dgst's, the encodings
// parse with openssl asn1parse and decode back to the same bytes.
class CadesReferences : public CmsFixture {
protected:
    // Runs once for the suite. mkdtemp rewrites tmpl in place, and s_pki copies the path before
    // tmpl goes out of scope; pki.py then fills the directory, and a nonzero exit fails the setup.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/plover-cades-pki-XXXXXX";
        s_pki = ::mkdtemp(tmpl);
        int code = 0;
        testing_support::run({"/usr/bin/python3", TANDRIL_SOURCE_DIR "/tests/peers/pki.py", s_pki}, "", &code);
        ASSERT_EQ(code, 0);
    }
    // Removes the shared PKI after the suite's last test.
    static void TearDownTestSuite() { testing_support::run({"rm", "-rf", s_pki}); }

    std::string pki(const std::string& name) { return s_pki + "/" + name; }
    Bytes readBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Hashes through the provider's manager, the path under test, so the result can be set against
    // openssl dgst.
    Bytes gostHash(const Bytes& data) {
        Bytes out;
        manager->hashImpl(0, data, kGost256, &out);
        return out;
    }
    // -binary gives the raw digest bytes, which compare directly with gostHash and with the
    // decoded hash fields.
    Bytes dgst(const std::string& path) {
        std::string out = openssl({"dgst", "-md_gost12_256", "-binary", path});
        EXPECT_EQ(lastCode, 0);
        return toBytes(out);
    }
    // openssl asn1parse reads the whole encoding; its text is returned.
    std::string asn1parse(const Bytes& der) {
        write("parse.der", std::string(der.begin(), der.end()));
        std::string text = openssl({"asn1parse", "-inform", "DER", "-in", file("parse.der")});
        EXPECT_EQ(lastCode, 0) << text;
        EXPECT_EQ(text.find("Error"), std::string::npos) << text;
        return text;
    }
    // An OCSP response about the leaf signed by the responder, made offline by openssl.
    Bytes ocspResponse() {
        openssl({"ocsp", "-issuer", pki("inter.pem"), "-cert", pki("leaf.pem"), "-no_nonce", "-reqout", file("q.der")});
        openssl({"ocsp", "-index", pki("inter_db/index.txt"), "-CA", pki("inter.pem"), "-rsigner", pki("ocsp.pem"),
                 "-rkey", pki("ocsp.key"), "-rmd", "md_gost12_256", "-reqin", file("q.der"), "-respout",
                 file("r.der")});
        EXPECT_EQ(lastCode, 0);
        return readBytes(file("r.der"));
    }

    // The hash algorithm OID used for every hash in these tests.
    static constexpr const char* kGost256 = "1.2.643.7.1.1.2.2";
    static std::string s_pki;
};
std::string CadesReferences::s_pki;

TEST_F(CadesReferences, CertificateReferencesCarryTheCertificatesHashesAndIssuerSerials) {
    // Each OTHER_CERT_ID pushed below is held by refs afterwards.
    Owned<STACK_OF_OTHER_CERT_ID, STACK_OF_OTHER_CERT_ID_free> refs(sk_OTHER_CERT_ID_new_null());
    const char* names[] = {"leaf", "inter"};
    for (const char* name : names) {
        Bytes der = readBytes(pki(std::string(name) + ".cer"));
        const unsigned char* p = der.data();
        Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(cert);
        OTHER_CERT_ID* id = OTHER_CERT_ID_new();
        // The hash made with the structure is freed before a GOST hash of the whole certificate
        // DER replaces it.
        OTHER_HASH_free(id->otherCertHash);
        id->otherCertHash = newOtherHash(kGost256, gostHash(der));
        id->issuerSerial = ISSUER_SERIAL_new();
        // The issuer goes in as a directory-name GeneralName holding a copy of the certificate's
        // issuer; set0 hands that copy to the GeneralName. The serial is copied the same way.
        GENERAL_NAME* issuer = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(issuer, GEN_DIRNAME, X509_NAME_dup(X509_get_issuer_name(cert.get())));
        sk_GENERAL_NAME_push(id->issuerSerial->issuer, issuer);
        ASN1_INTEGER_free(id->issuerSerial->serial);
        id->issuerSerial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert.get()));
        sk_OTHER_CERT_ID_push(refs.get(), id);
    }
    Bytes der;
    ASSERT_TRUE(encodeItem(refs.get(), i2d_STACK_OF_OTHER_CERT_ID, &der));
    std::string text = asn1parse(der);
    EXPECT_NE(text.find("Tandril Test Root"), std::string::npos) << text;  // the intermediate's issuer

    // Decoded into a raw pointer, which is freed at the end of the test.
    auto* back = decodeItem(der, d2i_STACK_OF_OTHER_CERT_ID, STACK_OF_OTHER_CERT_ID_free);
    ASSERT_TRUE(back);
    ASSERT_EQ(sk_OTHER_CERT_ID_num(back), 2);
    // The decoded hashes must match openssl's digests of the same files, in the order the names
    // were pushed.
    for (int i = 0; i < 2; ++i) {
        std::string oid;
        Bytes hash;
        ASSERT_TRUE(otherHashValue(sk_OTHER_CERT_ID_value(back, i)->otherCertHash, &oid, &hash));
        EXPECT_EQ(oid, kGost256);
        EXPECT_EQ(hash, dgst(pki(std::string(names[i]) + ".cer"))) << names[i];
    }
    // Re-encoding the decoded stack must reproduce the first encoding byte for byte.
    Bytes again;
    ASSERT_TRUE(encodeItem(back, i2d_STACK_OF_OTHER_CERT_ID, &again));
    EXPECT_EQ(again, der);
    STACK_OF_OTHER_CERT_ID_free(back);
}

TEST_F(CadesReferences, RevocationReferencesAndValuesOfACrlAndAnOcspResponse) {
    Bytes crlDer = readBytes(pki("inter.crl"));
    const unsigned char* p = crlDer.data();
    // crl and basic are never freed on their own, because both are later pushed into values.
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size()));
    ASSERT_TRUE(crl);
    Bytes responseDer = ocspResponse();
    p = responseDer.data();
    Owned<OCSP_RESPONSE, OCSP_RESPONSE_free> response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(responseDer.size())));
    ASSERT_TRUE(response);
    // get1 returns a basic response that the caller holds, separate from response.
    OCSP_BASICRESP* basic = OCSP_response_get1_basic(response.get());
    ASSERT_TRUE(basic);
    Bytes basicDer;
    // The basic response's DER feeds responderIdOf and is compared with the value read back at the
    // end.
    ASSERT_TRUE(encodeItem(basic, i2d_OCSP_BASICRESP, &basicDer));

    // complete-revocation-references: one entry with the CRL and one with the OCSP response.
    CRL_VALIDATED_ID* crlRef = CRL_VALIDATED_ID_new();
    // Each field made with the structure is freed before its replacement: a hash of the whole CRL
    // DER, then copies of the CRL's issuer and lastUpdate, then the CRL-number extension, which
    // X509_CRL_get_ext_d2i returns as a new integer or as null when it is absent.
    OTHER_HASH_free(crlRef->crlHash);
    crlRef->crlHash = newOtherHash(kGost256, gostHash(crlDer));
    X509_NAME_free(crlRef->crlIdentifier->crlIssuer);
    crlRef->crlIdentifier->crlIssuer = X509_NAME_dup(X509_CRL_get_issuer(crl));
    ASN1_TIME_free(crlRef->crlIdentifier->crlIssuedTime);
    crlRef->crlIdentifier->crlIssuedTime = ASN1_TIME_dup(X509_CRL_get0_lastUpdate(crl));
    ASN1_INTEGER_free(crlRef->crlIdentifier->crlNumber);
    crlRef->crlIdentifier->crlNumber =
        static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
    ASSERT_TRUE(crlRef->crlIdentifier->crlNumber);

    OCSP_RESPONSES_ID* ocspRef = OCSP_RESPONSES_ID_new();
    OCSP_RESPID_free(ocspRef->ocspIdentifier->responderId);
    // Read from the DER because the field has no accessor; the hash below covers the whole
    // OCSPResponse, not only its basic part.
    ocspRef->ocspIdentifier->responderId = responderIdOf(basicDer);
    ASSERT_TRUE(ocspRef->ocspIdentifier->responderId);
    ASN1_GENERALIZEDTIME_free(ocspRef->ocspIdentifier->producedAt);
    ocspRef->ocspIdentifier->producedAt =
        static_cast<ASN1_GENERALIZEDTIME*>(ASN1_STRING_dup(OCSP_resp_get0_produced_at(basic)));
    OTHER_HASH_free(ocspRef->ocspRepHash);
    ocspRef->ocspRepHash = newOtherHash(kGost256, gostHash(responseDer));

    // One reference holds the CRL list and the other the OCSP list; release hands both to refs,
    // which is freed right after encoding.
    Owned<CRL_OCSP_REF, CRL_OCSP_REF_free> withCrl(CRL_OCSP_REF_new()), withOcsp(CRL_OCSP_REF_new());
    withCrl->crlids = CRL_LIST_ID_new();
    sk_CRL_VALIDATED_ID_push(withCrl->crlids->crls, crlRef);
    withOcsp->ocspids = OCSP_LIST_ID_new();
    sk_OCSP_RESPONSES_ID_push(withOcsp->ocspids->ocspResponses, ocspRef);
    STACK_OF_CRL_OCSP_REF* refs = sk_CRL_OCSP_REF_new_null();
    sk_CRL_OCSP_REF_push(refs, withCrl.release());
    sk_CRL_OCSP_REF_push(refs, withOcsp.release());
    Bytes refsDer;
    ASSERT_TRUE(encodeItem(refs, i2d_STACK_OF_CRL_OCSP_REF, &refsDer));
    STACK_OF_CRL_OCSP_REF_free(refs);
    std::string text = asn1parse(refsDer);
    // openssl's parse must show both context-specific choice tags and the GeneralizedTime of
    // producedAt.
    EXPECT_NE(text.find("cont [ 0 ]"), std::string::npos) << text;
    EXPECT_NE(text.find("cont [ 1 ]"), std::string::npos) << text;
    EXPECT_NE(text.find("GENERALIZEDTIME"), std::string::npos) << text;

    // refs is reused for the decoded stack, where entry 0 holds the CRL reference and entry 1 the
    // OCSP reference, in the order they were pushed.
    refs = decodeItem(refsDer, d2i_STACK_OF_CRL_OCSP_REF, STACK_OF_CRL_OCSP_REF_free);
    ASSERT_TRUE(refs);
    ASSERT_EQ(sk_CRL_OCSP_REF_num(refs), 2);
    std::string oid;
    Bytes hash;
    const CRL_VALIDATED_ID* crlBack = sk_CRL_VALIDATED_ID_value(sk_CRL_OCSP_REF_value(refs, 0)->crlids->crls, 0);
    ASSERT_TRUE(otherHashValue(crlBack->crlHash, &oid, &hash));
    // r.der is rewritten with exactly the bytes that were hashed into the reference, so the dgst
    // below reads the same input.
    write("r.der", std::string(responseDer.begin(), responseDer.end()));
    EXPECT_EQ(hash, dgst(pki("inter.crl")));
    // The number the CRL itself carries (the test PKI may have reissued it).
    ASN1_INTEGER* crlNumber = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
    ASSERT_TRUE(crlNumber);
    // The numbers are compared as long values; the issuers are compared with X509_NAME_cmp, where
    // 0 means equal.
    EXPECT_EQ(ASN1_INTEGER_get(crlBack->crlIdentifier->crlNumber), ASN1_INTEGER_get(crlNumber));
    ASN1_INTEGER_free(crlNumber);
    EXPECT_EQ(X509_NAME_cmp(crlBack->crlIdentifier->crlIssuer, X509_CRL_get_issuer(crl)), 0);
    const OCSP_RESPONSES_ID* ocspBack =
        sk_OCSP_RESPONSES_ID_value(sk_CRL_OCSP_REF_value(refs, 1)->ocspids->ocspResponses, 0);
    ASSERT_TRUE(otherHashValue(ocspBack->ocspRepHash, &oid, &hash));
    EXPECT_EQ(hash, dgst(file("r.der")));
    // The responder is named by the responder certificate's subject.
    Bytes ocspCertDer = readBytes(pki("ocsp.cer"));
    p = ocspCertDer.data();
    Owned<X509, X509_free> ocspCert(d2i_X509(nullptr, &p, static_cast<long>(ocspCertDer.size())));
    // OCSP_RESPID_match returns 1 when the responder ID names this certificate.
    EXPECT_EQ(OCSP_RESPID_match(ocspBack->ocspIdentifier->responderId, ocspCert.get()), 1);
    STACK_OF_CRL_OCSP_REF_free(refs);

    // revocation-values: the CRL and the basic response themselves.
    Owned<REVOCATION_VALUES, REVOCATION_VALUES_free> values(REVOCATION_VALUES_new());
    values->crlVals = sk_X509_CRL_new_null();
    sk_X509_CRL_push(values->crlVals, crl);
    values->ocspVals = sk_OCSP_BASICRESP_new_null();
    sk_OCSP_BASICRESP_push(values->ocspVals, basic);
    Bytes valuesDer;
    ASSERT_TRUE(encodeItem(values.get(), i2d_REVOCATION_VALUES, &valuesDer));
    asn1parse(valuesDer);
    Owned<REVOCATION_VALUES, REVOCATION_VALUES_free> read(
        decodeItem(valuesDer, d2i_REVOCATION_VALUES, REVOCATION_VALUES_free));
    ASSERT_TRUE(read);
    Bytes crlAgain, basicAgain;
    // Each decoded entry, re-encoded, must equal the original CRL DER and basic response DER.
    ASSERT_TRUE(encodeItem(sk_X509_CRL_value(read->crlVals, 0), i2d_X509_CRL, &crlAgain));
    ASSERT_TRUE(encodeItem(sk_OCSP_BASICRESP_value(read->ocspVals, 0), i2d_OCSP_BASICRESP, &basicAgain));
    EXPECT_EQ(crlAgain, crlDer);
    EXPECT_EQ(basicAgain, basicDer);
}

TEST_F(CadesReferences, CertIdAndHashIndexRoundTrip) {
    // OpenSSL's own CertID (from an OCSP request) reads and writes identically through the copy.
    openssl({"ocsp", "-issuer", pki("inter.pem"), "-cert", pki("leaf.pem"), "-no_nonce", "-reqout", file("q.der")});
    // The request comes from openssl, so the CertID it holds is openssl's encoding rather than
    // this code's.
    Bytes request = readBytes(file("q.der"));
    const unsigned char* p = request.data();
    Owned<OCSP_REQUEST, OCSP_REQUEST_free> req(d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(request.size())));
    ASSERT_TRUE(req);
    Bytes certIdDer;
    // The CertID of the first single request, encoded through OpenSSL's own type.
    ASSERT_TRUE(encodeItem(OCSP_onereq_get0_id(OCSP_request_onereq_get0(req.get(), 0)), i2d_OCSP_CERTID, &certIdDer));
    Owned<OCSP_CERTID_Velmora, OCSP_CERTID_Velmora_free> copy(
        decodeItem(certIdDer, d2i_OCSP_CERTID_Velmora, OCSP_CERTID_Velmora_free));
    ASSERT_TRUE(copy);
    // issuerKeyHash is held as a member in place, so its address is passed; it is 20 bytes long
    // for this request.
    EXPECT_EQ(ASN1_STRING_length(&copy->issuerKeyHash), 20);
    Bytes again;
    ASSERT_TRUE(encodeItem(copy.get(), i2d_OCSP_CERTID_Velmora, &again));
    EXPECT_EQ(again, certIdDer);

    Owned<ATS_HASH_INDEX_V3, ATS_HASH_INDEX_V3_free> index(ATS_HASH_INDEX_V3_new());
    // The algorithm is set explicitly, since a hash index that relies on the default algorithm is
    // refused above.
    setAlgorithmOid(index->hashIndAlgorithm, kGost256);
    for (const char* name : {"leaf.cer", "inter.cer"}) {
        Bytes h = gostHash(readBytes(pki(name)));
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, h.data(), static_cast<int>(h.size()));
        sk_ASN1_OCTET_STRING_push(index->certificatesHashIndex, s);
    }
    Bytes der;
    ASSERT_TRUE(encodeItem(index.get(), i2d_ATS_HASH_INDEX_V3, &der));
    std::string text = asn1parse(der);
    Owned<ATS_HASH_INDEX_V3, ATS_HASH_INDEX_V3_free> back(decodeItem(der, d2i_ATS_HASH_INDEX_V3, ATS_HASH_INDEX_V3_free));
    ASSERT_TRUE(back);
    ASSERT_EQ(sk_ASN1_OCTET_STRING_num(back->certificatesHashIndex), 2);
    const ASN1_OCTET_STRING* first = sk_ASN1_OCTET_STRING_value(back->certificatesHashIndex, 0);
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(first), ASN1_STRING_get0_data(first) + ASN1_STRING_length(first)),
              dgst(pki("leaf.cer")));
    // crlsHashIndex is never filled, so it reads back empty.
    EXPECT_EQ(sk_ASN1_OCTET_STRING_num(back->crlsHashIndex), 0);
}

// The SignedData description: openssl's signatures come back byte for byte, signers in their
// order, and an OCSP response appended to the revocation information leaves a signature that
// openssl still verifies and reads.
TEST_F(CadesReferences, SignedDataKeepsItsBytesAndTakesAnOcspResponse) {
    write("data.txt", "signed twice");
    // Two signers plus the intermediate through -certfile, so the message carries three
    // certificates: second, signer and intermediate.
    openssl({"cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-in", file("data.txt"), "-signer",
             file("second.pem"), "-inkey", file("second.key"), "-signer", file("signer.pem"), "-inkey",
             file("signer.key"), "-certfile", file("inter.pem"), "-outform", "DER", "-out", file("two.der")});
    ASSERT_EQ(lastCode, 0);
    // -stream produces the indefinite-length form that is decoded at the end.
    openssl({"cms", "-sign", "-binary", "-nodetach", "-stream", "-in", file("data.txt"), "-signer", file("signer.pem"),
             "-inkey", file("signer.key"), "-outform", "DER", "-out", file("streamed.der")});
    ASSERT_EQ(lastCode, 0);

    // openssl writes its signers in DER order; swapped, they are in the order another producer may
    // use, and each signature stays valid.
    std::string twoText = read("two.der");
    DerSpan signedData;
    // findSpan follows the tag path from the ContentInfo down to the SignedData, whose last child
    // is the signerInfos set.
    ASSERT_TRUE(findSpan(twoText, "30/A0/30", &signedData));
    DerSpan signerSet = childrenOf(twoText, signedData).back();
    std::vector<DerSpan> signers = childrenOf(twoText, signerSet);
    ASSERT_EQ(signers.size(), 2u);
    // The message is rebuilt from the bytes before the first signer, then the second signer, the
    // first signer and the rest. The total length is unchanged, so every enclosing header stays
    // valid.
    twoText = twoText.substr(0, signers[0].offset) + tlvBytes(twoText, signers[1]) + tlvBytes(twoText, signers[0]) +
              twoText.substr(signers[1].end);
    write("two.der", twoText);
    Bytes two = toBytes(twoText);
    Owned<CMS_SIGNED_CONTENT_INFO_Velmora, CMS_SIGNED_CONTENT_INFO_Velmora_free> info(
        decodeItem(two, d2i_CMS_SIGNED_CONTENT_INFO_Velmora, CMS_SIGNED_CONTENT_INFO_Velmora_free));
    ASSERT_TRUE(info);
    CMS_SIGNED_DATA_Velmora* sd = info->signedData;
    // Version 1 matches signers identified by issuer and serial; crls is null because openssl
    // wrote no revocation data.
    EXPECT_EQ(sd->version, 1);
    ASSERT_EQ(sk_CMS_SIGNER_INFO_Velmora_num(sd->signerInfos), 2);
    ASSERT_EQ(sk_CMS_CERTIFICATE_CHOICES_Velmora_num(sd->certificates), 3);
    EXPECT_EQ(sd->crls, nullptr);
    // Signers in the order they were read.
    const char* serials[] = {"2003", "2002"};
    for (int i = 0; i < 2; ++i) {
        const CMS_SIGNER_INFO_Velmora* si = sk_CMS_SIGNER_INFO_Velmora_value(sd->signerInfos, i);
        // Choice 0 is the issuerAndSerialNumber form read on the next lines.
        ASSERT_EQ(si->sid->type, 0);
        BIGNUM* bn = ASN1_INTEGER_to_BN(si->sid->d.issuerAndSerialNumber->serialNumber, nullptr);
        char* hex = BN_bn2hex(bn);
        EXPECT_STREQ(hex, serials[i]);
        OPENSSL_free(hex);
        BN_free(bn);
        EXPECT_NE(si->signedAttrs, nullptr);
    }
    Bytes again;
    ASSERT_TRUE(encodeItem(info.get(), i2d_CMS_SIGNED_CONTENT_INFO_Velmora, &again));
    // Equal bytes show that the decoder keeps the signers in file order and does not re-sort the
    // set.
    EXPECT_EQ(again, two);

    // Append the OCSP response and let openssl check and print the result.
    Bytes response = ocspResponse();
    // crls was null, so a new stack is made. The revocation data lies outside the signatures, so
    // openssl must still verify them.
    sd->crls = sk_CMS_REVOCATION_INFO_CHOICE_Velmora_new_null();
    sk_CMS_REVOCATION_INFO_CHOICE_Velmora_push(sd->crls, newOcspRevocationChoice(response));
    Bytes withOcsp;
    ASSERT_TRUE(encodeItem(info.get(), i2d_CMS_SIGNED_CONTENT_INFO_Velmora, &withOcsp));
    write("with_ocsp.der", std::string(withOcsp.begin(), withOcsp.end()));
    // -CAfile trusts the root, and verify prints the content, which must equal the signed text.
    std::string data = openssl({"cms", "-verify", "-inform", "DER", "-in", file("with_ocsp.der"), "-CAfile",
                                file("root.pem"), "-purpose", "any"});
    EXPECT_EQ(lastCode, 0);
    EXPECT_EQ(data, "signed twice");
    std::string printed = openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", file("with_ocsp.der")});
    EXPECT_NE(printed.find(kOidOcspRevocationInfo), std::string::npos) << printed;
    std::string asText(withOcsp.begin(), withOcsp.end());
    // ocspResponsesOf must find exactly the one appended response.
    EXPECT_EQ(ocspResponsesOf(asText), std::vector<std::string>{std::string(response.begin(), response.end())});

    // Indefinite-length input (openssl -stream) decodes, its content joined from the chunks.
    Bytes streamed = readBytes(file("streamed.der"));
    // The second byte is the outer length octet, and 0x80 there marks indefinite length.
    ASSERT_EQ(streamed[1], 0x80);
    Owned<CMS_SIGNED_CONTENT_INFO_Velmora, CMS_SIGNED_CONTENT_INFO_Velmora_free> ber(
        decodeItem(streamed, d2i_CMS_SIGNED_CONTENT_INFO_Velmora, CMS_SIGNED_CONTENT_INFO_Velmora_free));
    ASSERT_TRUE(ber);
    // eContent holds the chunks joined together, so it equals the whole text.
    const ASN1_OCTET_STRING* content = ber->signedData->encapContentInfo->eContent;
    ASSERT_TRUE(content);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(content)),
                          static_cast<size_t>(ASN1_STRING_length(content))),
              "signed twice");
}
