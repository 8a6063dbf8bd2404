/*
 * A CAdES fixture that adds a GOST time-stamping authority, issued under the test intermediate,
 * and a leaf without the time-stamping usage, plus an openssl ts configuration for them. stamp()
 * sends a query and a reply through openssl and keeps the bare token. opensslTokenVerifies() is
 * openssl's verdict on that token. reference() runs the Python reference script and hex-decodes
 * what it prints. imprintOf() takes the hash OID and imprint out of a token's TSTInfo. Tests
 * decode messages with open() and compare their inputs and checks against these.
 */
#pragma once

// A CAdES fixture with a time-stamping authority: tokens from `openssl ts -reply` and openssl's
// own reading of them.

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cades/cades_message.h"
#include "cades/tests/cades_fixture.h"
#include "cms/der_build.h"
#include "util/codec.h"
#include "util/status.h"

using namespace plover;
using testing_support::CadesFixture;

namespace cades_test {

// Byte-for-byte conversions between std::string and byte vectors, used to move DER between openssl
// files and CAdESMessage.
inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

const std::string kGost256 = "1.2.643.7.1.1.2.2";
// The SHA-256 OID, used as the second archive digest next to the signature's own.
const std::string kSha256 = "2.16.840.1.101.3.4.2.1";

// Stand-in values where only the attribute's presence or its bytes matter.
inline std::string filler(const std::string& name) { return derb::sequence(derb::octets(reinterpret_cast<const uint8_t*>(name.data()), name.size())); }

// An ATSHashIndexV3-shaped value: SEQUENCE { AlgorithmIdentifier, three SEQUENCE OF OCTET STRING }.
inline std::string hashIndex(const std::string& seed) {
    // The seed is the single hash in the first and third lists, and the middle list is empty;
    // different seeds give different index bytes.
    std::string hashes = derb::octets(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    return derb::sequence(derb::algorithm(kGost256) + derb::sequence(hashes) + derb::sequence("") +
                          derb::sequence(hashes));
}

}  // namespace cades_test

using namespace cades_test;

class CadesMessageTest : public CadesFixture {
protected:
    void SetUp() override {
        CadesFixture::SetUp();
        // The [tsa] extension section is appended to ext.cnf before the TSA certificate is issued:
        // end entity, signature key usages, and a critical timeStamping extended usage.
        std::ofstream(file("ext.cnf"), std::ios::app)
            << "[tsa]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
               "extendedKeyUsage=critical,timeStamping\n";
        issue("tsa", "inter", "/CN=Test TSA", "tsa", "0x4004");
        issue("notsa", "inter", "/CN=Not a TSA", "leaf", "0x4005");
        std::ofstream conf(file("tsa.cnf"));
        // The ts config starts from gost.cnf so openssl ts loads the same GOST setup. Queries are
        // accepted only for md_gost12_256 and sha256. The ESS certificate ID uses SHA-256, and the
        // intermediate is carried in the token.
        conf << read("gost.cnf") << "[tsa]\ndefault_tsa = tsa_default\n[tsa_default]\nserial = " << file("tsa_serial")
             << "\nsigner_cert = " << file("tsa.pem") << "\ncerts = " << file("inter.pem")
             << "\nsigner_key = " << file("tsa.key")
             << "\nsigner_digest = md_gost12_256\ndefault_policy = 1.2.643.100.1.1\n"
                "digests = md_gost12_256, sha256\naccuracy = secs:1\ness_cert_id_alg = sha256\n";
        conf.close();
        // Root plus intermediate, so ts -verify can build the TSA's path.
        write("bundle.pem", read("root.pem") + read("inter.pem"));
    }

    std::unique_ptr<CAdESMessage> open(const std::string& der) {
        // Each call decodes a fresh message, so tests that edit the DER compare independent
        // instances.
        auto message = std::make_unique<CAdESMessage>(*manager->proxy(), manager.get());
        message->decode(bytes(der));
        return message;
    }

    // A token from `openssl ts -reply` over the bytes.
    std::string stamp(const std::vector<uint8_t>& input, const std::string& md = "md_gost12_256") {
        std::string name = "stamp-" + std::to_string(++m_serial);
        write(name + ".in", text(input));
        // -cert asks the TSA to put its certificate in the token, which later lets the TSA
        // certificate be read back from the token itself.
        openssl({"ts", "-query", "-data", file(name + ".in"), "-" + md, "-cert", "-out", file(name + ".tsq")});
        EXPECT_EQ(lastCode, 0);
        // -token_out keeps only the token ContentInfo rather than the whole TimeStampResp, so it
        // can go straight into an attribute.
        openssl({"ts", "-reply", "-config", file("tsa.cnf"), "-queryfile", file(name + ".tsq"), "-token_out", "-out",
                 file(name + ".tok")});
        EXPECT_EQ(lastCode, 0);
        return read(name + ".tok");
    }
    // openssl's own judgement of a token over the bytes.
    bool opensslTokenVerifies(const std::string& token, const std::vector<uint8_t>& input) {
        std::string name = "tsv-" + std::to_string(++m_serial);
        write(name + ".tok", token);
        write(name + ".in", text(input));
        // openssl checks the imprint against the data and the TSA's signature and path against the
        // bundle.
        openssl({"ts", "-verify", "-token_in", "-in", file(name + ".tok"), "-data", file(name + ".in"), "-CAfile",
                 file("bundle.pem")});
        return lastCode == 0;
    }

    // The Python reference's input for the signature as it stands in a file.
    std::vector<uint8_t> reference(const std::string& kind, const std::string& der, int signer = 0,
                                   const std::string& index = "", const std::string& hash = "md_gost12_256") {
        std::string name = "ref-" + std::to_string(++m_serial);
        write(name + ".der", der);
        // The index file is written even when empty, so the script always gets a path.
        write(name + ".idx", index);
        std::string out = testing_support::run({"/usr/bin/python3", CADES_REFERENCE_SCRIPT, "--signature",
                                                file(name + ".der"), "--signer", std::to_string(signer), "--kind", kind,
                                                "--index", file(name + ".idx"), "--hash", hash, "--openssl-conf",
                                                file("gost.cnf")},
                                               "", &lastCode);
        EXPECT_EQ(lastCode, 0) << "reference " << kind;
        unsigned length = 0;
        while (!out.empty() && (out.back() == '\n')) out.pop_back();
        std::unique_ptr<uint8_t[]> decoded(hexToBytes(out.c_str(), static_cast<int>(out.size()), &length));
        // If decoding yields nothing, an empty vector comes back, so a bad run shows up as a
        // mismatch in the caller's comparison.
        return decoded ? std::vector<uint8_t>(decoded.get(), decoded.get() + length) : std::vector<uint8_t>();
    }

    static std::vector<uint8_t> signatureValue(const std::string& der, size_t signer) {
        // The content of the SignerInfo's OCTET STRING, the signature value, which is what a
        // signature time-stamp covers.
        auto parts = childTlvs(signerInfos(der).at(signer));
        return bytes(contentOf(parts.at(partIndex(parts, 0x04))));
    }
    // Value bytes only, without tag and length.
    static std::string contentOf(const std::string& tlv) {
        DerSpan s;
        findSpan(tlv, "*", &s);
        return contentBytes(tlv, s);
    }
    static std::pair<std::string, std::vector<uint8_t>> imprintOf(const std::string& token);

    // The same TSTInfo signed as a token by a certificate not meant for time-stamping.
    std::string signedByNonTsa(const std::string& token) {
        DerSpan tst;
        EXPECT_TRUE(findSpan(token, "30/A0/30/30/A0/04", &tst));
        write("tstinfo.der", contentBytes(token, tst));
        openssl({"cms", "-sign", "-binary", "-nodetach", "-cades", "-econtent_type", "1.2.840.113549.1.9.16.1.4", "-in",
                 file("tstinfo.der"), "-signer", file("notsa.pem"), "-inkey", file("notsa.key"), "-outform", "DER",
                 "-out", file("notsa.tok")});
        EXPECT_EQ(lastCode, 0);
        return read("notsa.tok");
    }
};

// hashOid and imprint of a token, read by openssl.
inline std::pair<std::string, std::vector<uint8_t>> CadesMessageTest::imprintOf(const std::string& token) {
    // imprint is never filled; hashOid and the imprint come from algorithm and hashed.
    DerSpan imprint, algorithm, hashed, tst;
    // ContentInfo / SignedData / encapContentInfo / [0] / OCTET STRING (TSTInfo)
    EXPECT_TRUE(findSpan(token, "30/A0/30/30/A0/04", &tst));
    std::string info = contentBytes(token, tst);
    // The first SEQUENCE inside TSTInfo is messageImprint, because version and policy are not
    // SEQUENCEs; its first SEQUENCE is the AlgorithmIdentifier, whose OID is read here.
    EXPECT_TRUE(findSpan(info, "30/30/30/06", &algorithm));
    // hashedMessage, the OCTET STRING directly inside messageImprint.
    EXPECT_TRUE(findSpan(info, "30/30/04", &hashed));
    std::string oid;
    derOidToText(reinterpret_cast<const uint8_t*>(info.data()) + algorithm.contentOffset,
                 static_cast<unsigned>(algorithm.contentLength), &oid);
    (void)imprint;
    return {oid, bytes(contentBytes(info, hashed))};
}
