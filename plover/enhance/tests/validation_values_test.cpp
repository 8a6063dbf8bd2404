/*
 * Tests the encoding and decoding of certificate-values and revocation-values against exact DER
 * and openssl's asn1parse output, using the certificates, CRLs and OCSP answers of the PKI that
 * PeersFixture runs. The ValidationValues helpers load PKI files into the program's certificate,
 * CRL and OCSP objects, so each test can build inputs, encode them, decode the result and compare
 * the bytes. The last test points a certificate store's CRL refresh at the fixture's file server
 * and changes which file is served at the issuer's CRL URL before each call.
 */
#include "enhance/tests/peers_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cades/timestamp_info.h"
#include "cms/der_build.h"
#include "enhance/validation_values.h"
#include "managers/cert_store.h"
#include "net/http_client.h"
#include "util/tests/test_support.h"

using namespace plover;
using testing_support::PeersFixture;


class ValidationValues : public PeersFixture {
protected:
    // Loads a certificate of the PKI directory by its base name, from the .cer file.
    std::unique_ptr<StlCryptoCert> pkiCert(const std::string& name) {
        auto cert = std::make_unique<StlCryptoCert>();
        cert->initFromString(read("pki/" + name + ".cer"), kInternalCertVersion);
        return cert;
    }
    // A fresh OCSP answer about the PKI's signer from its responder, as openssl's client gets it.
    std::string ocspAnswer() {
        // -noverify skips openssl's own check of the answer, since only its bytes are needed here.
        openssl({"ocsp", "-issuer", pki + "/inter.pem", "-cert", pki + "/leaf.pem", "-url", server->url("/ocsp"),
                 "-respout", file("answer.der"), "-noverify"});
        EXPECT_EQ(lastCode, 0);
        return read("answer.der");
    }
    // An empty name or DER leaves that half of the record null. The caller owns the returned
    // record and frees it through deleteRevocationPairs.
    RevocationPair* pairOf(const std::string& crlName, const std::string& ocspDer) {
        auto pair = std::make_unique<RevocationPair>();
        if (!crlName.empty()) {
            std::string der = read("pki/" + crlName + ".crl");
            WinCRL crl(manager->proxy());
            EXPECT_TRUE(crl.load(der.data(), static_cast<unsigned>(der.size())));
            pair->crl = std::make_unique<CRLRevocationData>(std::move(crl), bytes(der));
        }
        if (!ocspDer.empty()) {
            OcspResponseHolder holder;
            EXPECT_TRUE(holder.loadResponse(ocspDer));
            pair->ocsp = std::make_unique<OCSPRevocationData>(std::move(holder));
        }
        return pair.release();
    }
    // openssl's structure dump of DER bytes.
    std::string asn1parse(const Bytes& der) {
        // openssl reads files only, so the bytes go through a scratch file first.
        write("parse.der", text(der));
        std::string out = openssl({"asn1parse", "-inform", "DER", "-in", file("parse.der"), "-i"});
        EXPECT_EQ(lastCode, 0) << out;
        return out;
    }
};

TEST_F(ValidationValues, CertificateValuesRoundTripAndStopAtANonCertificate) {
    auto leaf = pkiCert("leaf"), inter = pkiCert("inter");
    Bytes value;
    ASSERT_TRUE(encodeCertificateValues({}, &value));
    // An empty list still yields a SEQUENCE, with length zero.
    EXPECT_EQ(value, (Bytes{0x30, 0x00}));
    std::vector<IStlCryptoCert*> certs;
    EXPECT_TRUE(decodeCertificateValues(value, &certs));
    EXPECT_TRUE(certs.empty());

    ASSERT_TRUE(encodeCertificateValues({leaf.get(), inter.get()}, &value));
    // Exactly the two certificates' DER, in order, inside one SEQUENCE.
    EXPECT_EQ(text(value), derb::sequence(read("pki/leaf.cer") + read("pki/inter.cer")));
    std::string dump = asn1parse(value);
    // The dump must show the PKI's name text, so the bytes really are certificates as openssl sees
    // them.
    EXPECT_NE(dump.find("Tandril"), std::string::npos) << dump;
    ASSERT_TRUE(decodeCertificateValues(value, &certs));
    ASSERT_EQ(certs.size(), 2u);
    std::string der;
    // Index 1 must be the intermediate, which shows that decoding keeps the order of encoding.
    certs[1]->doExport(&der);
    EXPECT_EQ(der, read("pki/inter.cer"));
    deleteCertificates(&certs);

    // An INTEGER after a certificate: false, the certificate before it kept.
    Bytes broken = bytes(derb::sequence(read("pki/leaf.cer") + std::string("\x02\x01\x05", 3)));
    EXPECT_FALSE(decodeCertificateValues(broken, &certs));
    EXPECT_EQ(certs.size(), 1u);
    deleteCertificates(&certs);
    // 04 01 00 is an OCTET STRING, not a SEQUENCE, so the outer parse fails; the empty vector
    // fails before any parse.
    EXPECT_FALSE(decodeCertificateValues(Bytes{0x04, 0x01, 0x00}, &certs));
    EXPECT_FALSE(decodeCertificateValues(Bytes{}, &certs));
}

TEST_F(ValidationValues, RevocationValuesCarryCrlsAndBasicResponses) {
    Bytes value;
    std::vector<RevocationPair*> pairs;
    ASSERT_TRUE(encodeRevocationValues(pairs, &value));
    // Outer SEQUENCE of length 8 holding [0] and [1], each wrapping an empty SEQUENCE: both fields
    // are written even with no records.
    EXPECT_EQ(value, (Bytes{0x30, 0x08, 0xA0, 0x02, 0x30, 0x00, 0xA1, 0x02, 0x30, 0x00}));
    std::vector<OCSPRevocationData*> ocsps;
    std::vector<CRLRevocationData*> crls;
    EXPECT_TRUE(decodeRevocationValues(*manager->proxy(), value, &ocsps, &crls));
    EXPECT_TRUE(ocsps.empty() && crls.empty());

    std::string answer = ocspAnswer();
    // Three records give two CRLs (inter, root) and two OCSP responses, the last record carrying
    // both.
    pairs.push_back(pairOf("inter", ""));
    pairs.push_back(pairOf("", answer));
    pairs.push_back(pairOf("root", answer));
    ASSERT_TRUE(encodeRevocationValues(pairs, &value));
    // The pairs can go at once, as the encoded value holds its own copies.
    deleteRevocationPairs(&pairs);
    std::string dump = asn1parse(value);
    EXPECT_NE(dump.find("cont [ 0 ]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("cont [ 1 ]"), std::string::npos) << dump;

    // CRLs come back in record order, so crls[0] is inter and crls[1] is root.
    ASSERT_TRUE(decodeRevocationValues(*manager->proxy(), value, &ocsps, &crls));
    ASSERT_EQ(crls.size(), 2u);
    ASSERT_EQ(ocsps.size(), 2u);
    EXPECT_EQ(text(crls[0]->bytes()), read("pki/inter.crl"));
    EXPECT_EQ(text(crls[1]->bytes()), read("pki/root.crl"));
    // The basic responses are the ones inside the responder's answer.
    std::string basic;
    {
        OcspResponseHolder holder;
        ASSERT_TRUE(holder.loadResponse(answer));
        unsigned char* p = nullptr;
        // With a null output pointer, i2d allocates the buffer, which OPENSSL_free releases.
        int n = i2d_OCSP_BASICRESP(holder.getBasic(), &p);
        basic.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
        OPENSSL_free(p);
    }
    for (OCSPRevocationData* o : ocsps) {
        unsigned char* p = nullptr;
        int n = i2d_OCSP_BASICRESP(o->holder().getBasic(), &p);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n)), basic);
        OPENSSL_free(p);
        delete o;
    }
    for (CRLRevocationData* c : crls) delete c;
    ocsps.clear();
    crls.clear();

    // Other producers leave out an empty field; either one alone is read.
    Bytes onlyOcsp = bytes(derb::sequence(derb::tlv(0xA1, derb::sequence(basic))));
    ASSERT_TRUE(decodeRevocationValues(*manager->proxy(), onlyOcsp, &ocsps, &crls));
    EXPECT_EQ(ocsps.size(), 1u);
    EXPECT_TRUE(crls.empty());
    for (OCSPRevocationData* o : ocsps) delete o;
    ocsps.clear();
    Bytes onlyCrl = bytes(derb::sequence(derb::tlv(0xA0, derb::sequence(read("pki/inter.crl")))));
    ASSERT_TRUE(decodeRevocationValues(*manager->proxy(), onlyCrl, &ocsps, &crls));
    EXPECT_EQ(crls.size(), 1u);
    for (CRLRevocationData* c : crls) delete c;
    crls.clear();

    // The bad values are a SEQUENCE holding a bare INTEGER, a SET (tag 0x31) in place of the
    // SEQUENCE, and a [0] field whose only CRL is an empty SEQUENCE.
    for (const Bytes& bad : {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, Bytes{0x31, 0x00},
                             bytes(derb::sequence(derb::tlv(0xA0, derb::sequence(std::string("\x30\x00", 2)))))}) {
        EXPECT_FALSE(decodeRevocationValues(*manager->proxy(), bad, &ocsps, &crls));
        // A failed decode may already have appended entries, so each case deletes and clears both
        // lists.
        for (OCSPRevocationData* o : ocsps) delete o;
        for (CRLRevocationData* c : crls) delete c;
        ocsps.clear();
        crls.clear();
    }
}

TEST_F(ValidationValues, StoreRefreshKeepsOnlyTheIssuersCrl) {
    IStlCryptoCertStore* raw = nullptr;
    ASSERT_EQ(manager->getCertStore(1, 1, &raw), 0);
    std::unique_ptr<IStlCryptoCertStore> store(raw);
    auto leaf = pkiCert("leaf");
    CertHolderList list;
    list.emplace_back(leaf.get(), false);
    bool obtained = false;

    // The issuer is not in any store yet: its signature cannot be checked, the CRL is not kept.
    EXPECT_EQ(store->updateCertificateRevocationList(list, true, &obtained), 0);
    EXPECT_FALSE(obtained);

    // From here the issuer is in the CA store, so a served CRL's signature can be checked against
    // it.
    tool({"add-cert", "--store", "CA", "--cert", pki + "/inter.pem"});
    struct Case {
        const char* what;
        std::string served;  // file served at inter.crl's URL ("" : the distribution point answers 404)
        bool kept;
    } cases[] = {
        {"a CRL with a broken signature", "inter_badsig.crl", false},
        {"another CA's CRL", "other.crl", false},
        {"the distribution point answers 404", "", false},
        {"the issuer's CRL", "inter.crl", true},
    };
    std::string original = read("pki/inter.crl");
    for (const Case& c : cases) {
        // Each case overwrites the file served at inter.crl's URL; the 404 case puts the original
        // back and makes the server refuse it instead.
        write("pki/inter.crl", c.served.empty() ? original : read("pki/" + c.served));
        if (c.served.empty()) {
            CHttpClient client;
            // The file server's test endpoint takes a script that answers status 404 for requests
            // matching the CRL's path.
            client.fetch(files->url("/_test/script").c_str(), CHttpClient::POST, "application/json",
                         "[{\"match\": \"/files/inter.crl\", \"fault\": \"status\", \"code\": 404}]");
            ASSERT_EQ(client.status, 200);
        }
        // Starting from the opposite of the expected result shows that the call itself sets the
        // flag.
        obtained = !c.kept;
        EXPECT_EQ(store->updateCertificateRevocationList(list, true, &obtained), 0) << c.what;
        EXPECT_EQ(obtained, c.kept) << c.what;
    }
}
