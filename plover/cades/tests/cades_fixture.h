/*
 * Test helpers that make CMS signatures with the openssl command line and then edit their DER to
 * produce altered or malformed cases. LogCapture sends the diagnostic trace into one process-wide
 * string while it lives, then puts the previous sink and level back. CadesFixture adds an
 * untrusted root and a signer under it. Its signing and verifying helpers run openssl on files
 * named with a running serial. Its edit helpers split a ContentInfo into SignedData fields and
 * SignerInfo fields, let a callback change them, and rebuild the whole structure through derb, so
 * every rebuilt level gets definite lengths.
 */
#pragma once

#include <gtest/gtest.h>

#include "cms/tests/cms_fixture.h"  // OpenSSL's X509_NAME before the provider's headers

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cms/cms_verifier.h"
#include "cms/der_build.h"
#include "cms/signed_data.h"
#include "host/writer.h"
#include "util/diag_log.h"
#include "util/tests/log_sink_seam.h"

namespace plover::testing_support {

// Collects the diagnostic trace written while it lives, every category on.
class LogCapture {
public:
    // Saves the current level before raising it. Clearing the shared buffer means contains() only
    // sees lines written since this capture began; a nested capture would also wipe what an outer
    // one had gathered.
    LogCapture() : m_level(g_logLevel) {
        lines().clear();
        g_logLevel = 0xFF;
        // The lambda captures nothing and appends through the static lines(), so it can be passed
        // as a plain sink; the sink it replaces is kept for the destructor.
        m_old = setLogSink([](int, const char* line) { lines() += line; });
    }
    // Undoes the constructor in reverse order: first the sink, then the level.
    ~LogCapture() {
        setLogSink(m_old);
        g_logLevel = m_level;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool contains(const std::string& text) const { return lines().find(text) != std::string::npos; }
    const std::string& text() const { return lines(); }

private:
    // A function-local static, so the buffer exists before the first sink call and outlives every
    // LogCapture; all instances share it.
    static std::string& lines() {
        static std::string all;
        return all;
    }
    uint32_t m_level;
    LogSink m_old;
};

// The CMS fixture's GOST path, plus a signer under a root nobody trusts, signatures made by
// openssl and small DER edits of them.
class CadesFixture : public CmsFixture {
protected:
    // The outsider root is a self-signed GOST 2012-256 certificate (paramset A) with a key left
    // unencrypted by -nodes. The ASSERT stops SetUp before the stranger is issued under that root
    // if openssl failed.
    void SetUp() override {
        CmsFixture::SetUp();
        openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                 file("outsider.key"), "-out", file("outsider.pem"), "-subj", "/CN=Outsider Root", "-days", "30"});
        ASSERT_EQ(lastCode, 0);
        issue("stranger", "outsider", "/CN=Stranger", "leaf", "0x3003");
    }

    // Built lazily on first use. The providers must exist first because the verifier is handed a
    // raw pointer to them; m_providers is declared before m_verifier, so the verifier is destroyed
    // first.
    CmsVerifier& verifier() {
        if (!m_verifier) {
            m_providers = std::make_unique<CProviderManager>(manager->proxy());
            m_verifier = std::make_unique<CmsVerifier>(manager->proxy(), m_providers.get());
        }
        return *m_verifier;
    }

    // openssl cms -sign over the data as DER; the fixture's signer unless extra names its own.
    std::string signData(const std::string& data, std::vector<std::string> extra, bool defaultSigner = true) {
        // The serial keeps each call's files apart, so repeated signing in one test never
        // overwrites an earlier input or output.
        std::string name = "sign-" + std::to_string(++m_serial);
        write(name + ".in", data);
        std::vector<std::string> args{"cms", "-sign", "-binary", "-outform", "DER", "-in", file(name + ".in"), "-out",
                                      file(name + ".der")};
        // Extra arguments come after the default signer, so an extra -signer/-inkey pair adds a
        // second SignerInfo rather than replacing the first.
        if (defaultSigner) args.insert(args.end(), {"-signer", file("signer.pem"), "-inkey", file("signer.key")});
        args.insert(args.end(), extra.begin(), extra.end());
        openssl(args);
        // EXPECT rather than ASSERT: a failed run is reported, and whatever is in the output file
        // is still returned.
        EXPECT_EQ(lastCode, 0) << "openssl cms -sign";
        return read(name + ".der");
    }

    // cades: openssl's signing-certificate-v2 check, which needs the path checked too.
    bool opensslVerifies(const std::string& der, const std::string* content, bool cades = false) {
        std::string name = "verify-" + std::to_string(++m_serial);
        write(name + ".der", der);
        std::vector<std::string> args{"cms", "-verify", "-binary", "-inform", "DER", "-in", file(name + ".der"),
                                      "-out", "/dev/null"};
        if (cades) {
            write("bundle.pem", read("root.pem") + read("inter.pem"));
            args.insert(args.end(), {"-cades", "-CAfile", file("bundle.pem")});
        }
        else args.push_back("-noverify");
        if (content) {
            write(name + ".data", *content);
            args.insert(args.end(), {"-content", file(name + ".data")});
        }
        openssl(args);
        return lastCode == 0;
    }

    // The DER is openssl's standard output, not a file.
    std::string readDer(const std::string& pem) {
        return openssl({"x509", "-in", file(pem), "-outform", "DER"});
    }

    // Signs the bytes with the fixture signer's key as a CMS signer would (GOST R 34.11-2012).
    std::string signBytes(const std::string& bytes) {
        std::string name = "tbs-" + std::to_string(++m_serial);
        write(name, bytes);
        return openssl({"dgst", "-md_gost12_256", "-sign", file("signer.key"), "-binary", file(name)});
    }

    // --- DER edits: whatever is rebuilt comes out with definite lengths ---

    static std::vector<std::string> childTlvs(const std::string& tlv) {
        DerSpan whole;
        std::vector<std::string> out;
        if (!findSpan(tlv, "*", &whole)) return out;
        for (const DerSpan& c : childrenOf(tlv, whole)) out.push_back(tlvBytes(tlv, c));
        return out;
    }
    static std::string join(const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += p;
        return out;
    }
    static std::vector<std::string> signedDataParts(const std::string& der) {
        DerSpan sd;
        // Path: ContentInfo SEQUENCE, then explicit [0], then the SignedData SEQUENCE.
        if (!findSpan(der, "30/A0/30", &sd)) return {};
        std::vector<std::string> out;
        for (const DerSpan& c : childrenOf(der, sd)) out.push_back(tlvBytes(der, c));
        return out;
    }
    static std::string fromSignedDataParts(const std::vector<std::string>& parts) {
        // Rewraps the fields as SignedData inside a ContentInfo with the id-signedData OID; any
        // indefinite lengths in the input are gone after this.
        return derb::sequence(derb::oid("1.2.840.113549.1.7.2") + derb::tlv(0xA0, derb::sequence(join(parts))));
    }
    // signerInfos is the last SignedData field, the SET OF SignerInfo.
    static std::vector<std::string> signerInfos(const std::string& der) { return childTlvs(signedDataParts(der).back()); }
    static std::string withSignerInfos(const std::string& der, const std::vector<std::string>& infos) {
        auto parts = signedDataParts(der);
        // 0x31 is the SET tag the SignerInfos carry.
        parts.back() = derb::tlv(0x31, join(infos));
        return fromSignedDataParts(parts);
    }
    // Edits the parts (version, sid, digest algorithm, [0] attributes, ...) of one SignerInfo.
    static std::string editSignerInfo(const std::string& der, size_t index,
                                      const std::function<void(std::vector<std::string>&)>& edit) {
        auto infos = signerInfos(der);
        auto parts = childTlvs(infos.at(index));
        edit(parts);
        // The edited fields are rewrapped as a SEQUENCE, and the SignerInfo's signature is left
        // untouched.
        infos[index] = derb::sequence(join(parts));
        return withSignerInfos(der, infos);
    }
    // Returns parts.size() when the tag is absent. Callers index with at(), so a missing field
    // throws out_of_range instead of reading past the end.
    static size_t partIndex(const std::vector<std::string>& parts, uint8_t tag) {
        for (size_t i = 0; i < parts.size(); ++i)
            if (static_cast<uint8_t>(parts[i][0]) == tag) return i;
        return parts.size();
    }
    static bool attributeIs(const std::string& attribute, const std::string& oid) {
        // The OID must start right after a two-byte SEQUENCE header (short-form length). An
        // attribute whose header is longer, or whose OID only appears deeper inside, does not
        // match.
        return attribute.find(derb::oid(oid)) == 2;
    }
    static void removeAttribute(std::vector<std::string>& attributes, const std::string& oid) {
        for (size_t i = 0; i < attributes.size(); ++i)
            if (attributeIs(attributes[i], oid)) attributes.erase(attributes.begin() + static_cast<long>(i--));
    }
    // In the signing-certificate-v2 attribute, follows SET, SigningCertificateV2, its certs
    // SEQUENCE and the first ESSCertIDv2 to the certHash OCTET STRING. It then flips the low bit
    // of that hash's last byte.
    static void flipCertHash(std::vector<std::string>& attributes) {
        for (auto& a : attributes) {
            DerSpan hash;
            if (attributeIs(a, "1.2.840.113549.1.9.16.2.47") && findSpan(a, "30/31/30/30/30/04", &hash))
                a[hash.end - 1] ^= 0x01;
        }
    }

    // The first signer's signed attributes edited and signed again with the signer's key.
    std::string resignAttributes(const std::string& der, const std::function<void(std::vector<std::string>&)>& edit) {
        return editSignerInfo(der, 0, [&](std::vector<std::string>& parts) {
            size_t a = partIndex(parts, 0xA0);
            auto attributes = childTlvs(parts.at(a));
            edit(attributes);
            parts[a] = derb::tlv(0xA0, join(attributes));
            // Among the SignerInfo's top-level fields, the OCTET STRING (0x04) is the signature
            // value.
            size_t s = partIndex(parts, 0x04);
            parts.at(s) = derb::tlv(0x04, signBytes(derb::tlv(0x31, join(attributes))));
        });
    }
    static std::string flipSignatureValue(const std::string& der, size_t signer) {
        return editSignerInfo(der, signer, [](std::vector<std::string>& parts) {
            // Flipping the last byte's low bit leaves the length unchanged, so only the signature
            // check can notice.
            std::string& value = parts.at(partIndex(parts, 0x04));
            value.back() ^= 0x01;
        });
    }
    // Example: a seconds digit '7' (0x37) becomes '6' (0x36). An ASCII digit with its low bit
    // flipped is still a digit, so the time stays well formed while the signed bytes differ.
    static std::string flipSigningTime(const std::string& der) {
        std::string out = der;
        std::string marker = derb::oid("1.2.840.113549.1.9.5");
        size_t at = out.find(marker);
        EXPECT_NE(at, std::string::npos);
        // SET, UTCTime headers, then YYMMDDHHMMSSZ: the units of the seconds.
        if (at != std::string::npos) out[at + marker.size() + 4 + 11] ^= 0x01;
        return out;
    }
    // An empty SET: SignedData with no signers at all.
    static std::string emptySignerInfos(const std::string& der) { return withSignerInfos(der, {}); }
    // The eContent as a constructed OCTET STRING cut at the given offsets.
    static std::string chunkContent(const std::string& der, const std::vector<size_t>& cuts) {
        std::string content;
        EXPECT_TRUE(embeddedContent(der, &content));
        std::string chunks;
        size_t from = 0;
        for (size_t cut : cuts) {
            chunks += derb::tlv(0x04, content.substr(from, cut - from));
            from = cut;
        }
        chunks += derb::tlv(0x04, content.substr(from));
        auto parts = signedDataParts(der);
        // version, digestAlgorithms, encapContentInfo
        parts.at(2) = derb::sequence(derb::oid("1.2.840.113549.1.7.1") + derb::tlv(0xA0, derb::tlv(0x24, chunks)));
        return fromSignedDataParts(parts);
    }
    // An Attribute: SEQUENCE { OID, SET { value } }.
    static std::string attribute(const std::string& oid, const std::string& value) {
        return derb::sequence(derb::oid(oid) + derb::tlv(0x31, value));
    }
    // Appends an unsigned attribute with one value to a signer.
    static std::string addUnsignedAttribute(const std::string& der, const std::string& oid, const std::string& value,
                                            size_t signer = 0) {
        // Without an [1] field, unsignedAttrs is appended as the last SignerInfo field. Otherwise
        // the existing attributes keep their order and the new one goes at the end.
        return editSignerInfo(der, signer, [&](std::vector<std::string>& parts) {
            size_t u = partIndex(parts, 0xA1);
            if (u == parts.size()) parts.push_back(derb::tlv(0xA1, attribute(oid, value)));
            else parts[u] = derb::tlv(0xA1, join(childTlvs(parts[u])) + attribute(oid, value));
        });
    }

    // One counter shared by every helper that writes files.
    int m_serial = 0;
    std::unique_ptr<CProviderManager> m_providers;
    std::unique_ptr<CmsVerifier> m_verifier;
};

}  // namespace plover::testing_support
