// Path building, the path check, the searches, CRL times and the result cache, over openssl-made
// GOST certificates and the soft provider's stores. Every path verdict is also asked of
// `openssl verify` on the same files.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cms/der_build.h"
#include "net/http_cache.h"
#include "host/writer.h"
#include "path/cert_search.h"
#include "path/path_validator.h"
#include "provider/crypto_services.h"
#include "provider/tests/softcsp_fixture.h"
#include "revocation/ocsp_client.h"
#include "util/diag_log.h"
#include "path/tests/status_cache_seam.h"
#include "util/tests/log_sink_seam.h"

using namespace plover;
using testing_support::SoftcspFixture;

namespace {

// Filled by captureLine once it is installed as the log sink; a test clears it first, so an empty
// vector afterwards means the code under test wrote no log line at all.
std::vector<std::string> g_lines;

// The program's standard output and error together, as openssl writes its verdicts to the latter.
std::string runMerged(const std::vector<std::string>& args, int* exitCode) {
    // One pipe serves both output streams, so the child's stdout and stderr arrive interleaved in
    // the order they were written, and a verdict printed on either stream is found.
    int out[2];
    if (pipe(out)) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end is duplicated onto descriptors 1 and 2 in the child, and the read end is
    // closed there so that only the parent holds it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up on PATH (the callers pass "env"), and passing environ keeps
    // the test's own environment for the child.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed before reading: while any writer stays
    // open, read never returns end-of-file and the loop below would block after the child exits.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads until end-of-file (0) or an error (-1); nothing is read when the spawn failed, so the
    // text stays empty.
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Reaps the child; exitCode becomes -1 when the spawn failed or the child did not exit
    // normally, for example when a signal ended it.
    if (spawned == 0) waitpid(pid, &status, 0);
    *exitCode = spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}
// Log sink matching setLogSink's callback shape; the first argument is ignored and each line is
// kept whole.
void captureLine(int, const char* line) { g_lines.emplace_back(line); }

// Adapters from std::string to the pointer and unsigned length pairs the library takes; size
// narrows to unsigned.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
unsigned size(const std::string& s) { return static_cast<unsigned>(s.size()); }

// timegm reads the fields as UTC, so the result does not depend on the test machine's time zone:
// utc(2030, 6, 1, 0, 0, 0) is midnight UTC on 1 June 2030.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Tag 0x17 is UTCTime and 0x18 GeneralizedTime; the text is wrapped as given and never checked,
// which lets a case feed an unreadable value such as "30".
std::string utcTime(const char* text) { return derb::tlv(0x17, text); }
std::string generalizedTime(const char* text) { return derb::tlv(0x18, text); }

// A CertificateList whose tbsCertList holds the given times after version, algorithm and issuer.
std::string crlWithTimes(const std::string& times) {
    // The issuer is one RDN, CN=CA as a UTF8String (tag 0x0C); the tbsCertList has version INTEGER
    // 1, an algorithm, this issuer, then whatever times the case supplies.
    std::string name = derb::sequence(derb::tlv(0x31, derb::sequence(derb::oid("2.5.4.3") + derb::tlv(0x0C, "CA"))));
    std::string tbs = derb::sequence(std::string("\x02\x01\x01", 3) + derb::algorithm("1.2.643.7.1.1.3.2") + name + times);
    // The signature is a BIT STRING of one byte after the unused-bits octet; checkCrlTime's
    // verdicts here depend only on the time fields the cases vary.
    return derb::sequence(tbs + derb::algorithm("1.2.643.7.1.1.3.2") + derb::tlv(0x03, std::string("\x00\x01", 2)));
}

// A SignedData ContentInfo with these certificates, CRLs and encapsulated content.
std::string signedData(const std::string& certificates, const std::string& crls = "", const std::string& content = "") {
    // The encapsulated content type is id-data; an eContent [0] OCTET STRING is added only for
    // non-empty content, so signedData(a) and signedData(a, "", "x") differ only there.
    std::string encap = derb::sequence(derb::oid("1.2.840.113549.1.7.1") +
                                       (content.empty() ? "" : derb::tlv(0xA0, derb::octets(bytes(content), content.size()))));
    // Version 1, an empty digestAlgorithms SET, the content, the certificates as one [0] field of
    // the concatenated encodings, an optional [1] CRL field, and an empty signerInfos SET.
    std::string body = std::string("\x02\x01\x01", 3) + derb::tlv(0x31, "") + encap + derb::tlv(0xA0, certificates) +
                       (crls.empty() ? "" : derb::tlv(0xA1, crls)) + derb::tlv(0x31, "");
    // The ContentInfo carries the signedData type OID with the body under an explicit [0] tag.
    return derb::sequence(derb::oid("1.2.840.113549.1.7.2") + derb::tlv(0xA0, derb::sequence(body)));
}

}  // namespace

// Expected values are -1 for "not a CRL", 0 for "not current" and 1 for "current"; every case is
// checked at midnight UTC on 1 June 2030 unless it names another moment.
TEST(CrlTime, NextUpdateDecidesWhateverTheTimeTypes) {
    const time_t at = utc(2030, 6, 1, 0, 0, 0);
    struct Case {
        const char* name;
        std::string times;
        time_t checkTime;
        int expected;
    };
    // Boundaries traced: thisUpdate at 23:00 the day before is one hour old and current;
    // thisUpdate exactly 24 h earlier is not, so the day limit excludes its end. A check at
    // nextUpdate itself is not current, one second before it is. A SEQUENCE after thisUpdate is
    // the revoked list, not a nextUpdate, so the one-day rule applies: 12 h old is current, five
    // months old is not. An unreadable nextUpdate after a five-month-old thisUpdate still gives 1,
    // so it is counted neither as passed nor as absent.
    const Case cases[] = {
        {"no time at all: not a CRL", "", at, -1},
        // Without a nextUpdate: current for a day after thisUpdate, not for ever.
        {"thisUpdate only, five months old", utcTime("300101000000Z"), at, 0},
        {"thisUpdate only, an hour old", utcTime("300531230000Z"), at, 1},
        {"thisUpdate only, exactly a day old", utcTime("300531000000Z"), at, 0},
        {"nextUpdate ahead", utcTime("300101000000Z") + utcTime("300701000000Z"), at, 1},
        {"nextUpdate passed", utcTime("300101000000Z") + utcTime("300501000000Z"), at, 0},
        {"exactly at nextUpdate", utcTime("300101000000Z") + utcTime("300601000000Z"), at, 0},
        {"one second before nextUpdate", utcTime("300101000000Z") + utcTime("300601000000Z"), at - 1, 1},
        {"generalized times", generalizedTime("20300101000000Z") + generalizedTime("20300501000000Z"), at, 0},
        // A passed nextUpdate of the other type than thisUpdate still counts.
        {"UTCTime then a passed GeneralizedTime", utcTime("300101000000Z") + generalizedTime("20300501000000Z"), at, 0},
        {"GeneralizedTime then a passed UTCTime", generalizedTime("20300101000000Z") + utcTime("300501000000Z"), at, 0},
        {"revoked entries after thisUpdate, no nextUpdate", utcTime("300101000000Z") + derb::sequence(""), at, 0},
        {"revoked entries after a recent thisUpdate", utcTime("300531120000Z") + derb::sequence(""), at, 1},
        {"unreadable nextUpdate", utcTime("300101000000Z") + utcTime("30"), at, 1},
    };
    // Each case builds a fresh CRL; the case name is streamed into any failure so the row that
    // broke is visible.
    for (const auto& c : cases) {
        std::string crl = crlWithTimes(c.times);
        EXPECT_EQ(checkCrlTime(bytes(crl), size(crl), c.checkTime), c.expected) << c.name;
    }
    // An empty OCTET STRING is not a SEQUENCE at all, so it is rejected as no CRL.
    EXPECT_EQ(checkCrlTime(reinterpret_cast<const uint8_t*>("\x04\x00"), 2, at), -1);
}

// Paths are slash-separated tag hex steps from the outermost TLV; "[n]" picks the n-th sibling of
// that tag counting from 1, so "30/30[2]" is the second inner SEQUENCE, and "30/30[3]" names
// nothing because there are only two.
TEST(DerPath, NewTlvAtPathCopiesTheTlvThePathNames) {
    // SEQUENCE { INTEGER 5, SEQUENCE { OID 1.2.3 }, SEQUENCE { OID 2.5.4.3, NULL } }
    const std::string second = derb::oid("2.5.4.3") + derb::tlv(0x05, "");
    const std::string der =
        derb::sequence(derb::tlv(0x02, "\x05") + derb::sequence(derb::oid("1.2.3")) + derb::sequence(second));
    struct Case {
        const char* path;
        std::string want;  // the whole TLV; empty: none found
    };
    const Case cases[] = {
        {"30", der},
        {"30/02", derb::tlv(0x02, "\x05")},
        {"30/30/06", derb::oid("1.2.3")},
        {"30/30[2]/06", derb::oid("2.5.4.3")},
        {"30/30[2]/05", derb::tlv(0x05, "")},
        {"30/30[3]", ""},
        {"30/04", ""},
        {"31", ""},
    };
    for (const Case& c : cases) {
        // newTlvAtPath takes the length before the pointer, the reverse of the other calls here;
        // the caller owns and deletes the returned object.
        std::unique_ptr<CTlv> tlv(newTlvAtPath(size(der), bytes(der), c.path));
        if (c.want.empty()) {
            EXPECT_EQ(tlv, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(tlv, nullptr) << c.path;
        unsigned n = 0;
        // encode hands back a new[] buffer and writes its length to n; the array unique_ptr frees
        // it.
        std::unique_ptr<uint8_t[]> encoded(tlv->encode(&n));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded.get()), n), c.want) << c.path;
    }
    // A TLV cut short by the buffer is not one.
    EXPECT_EQ(std::unique_ptr<CTlv>(newTlvAtPath(size(der) - 1, bytes(der), "30/30[2]/05")), nullptr);
}

// Services a checker never reaches before it has an answer to judge.
class NoServices : public CryptoServices {
public:
    // Every service throws, so any hash or signature check reached by a call surfaces as a
    // StlCryptoException instead of a quiet false; a test that finishes shows the checker never
    // got that far.
    void hashImpl(HCRYPTPROV, const std::vector<uint8_t>&, const std::string&, std::vector<uint8_t>*) override {
        throw StlCryptoException(status::kInvalidParameter);
    }
    void verifySignature(const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string&,
                         StlCryptoCert*) override {
        throw StlCryptoException(status::kInvalidParameter);
    }
    // No proxy is offered; the checker calls in this test run without one.
    CryptoProxy* proxy() const override { return nullptr; }
};

// The candidate gatherer counts its calls; the test needs that count to stay at zero when there is
// nothing to judge and to reach one, not two, for two answers.
TEST(EmbeddedOcsp, ResponderCandidatesAreGatheredOnceAndOnlyForAnswersToJudge) {
    NoServices services;
    OcspStatusChecker checker(services);
    StlCryptoCert cert, issuer;
    int gathered = 0;
    const OcspStatusChecker::ResponderCandidates responders = [&] {
        ++gathered;
        return std::vector<const StlCryptoCert*>();
    };
    std::string basic;
    // A signature and a SignerInfo without OCSP answers: the signature's certificates are not read.
    const std::string bare = derb::sequence(derb::tlv(0x02, "\x01"));
    EXPECT_FALSE(checker.findOcspInSignature(cert, &issuer, bare, 0, &basic, responders));
    EXPECT_FALSE(checker.findOcspInRevocationValues(cert, &issuer, bare, 0, &basic, responders));
    EXPECT_EQ(gathered, 0);
    // Two answers (neither usable) in the revocation values: read once for both.
    const std::string answers = derb::sequence(derb::sequence(derb::tlv(0x05, "")) + derb::sequence(derb::tlv(0x05, "")));
    // An attribute with OID 1.2.840.113549.1.9.16.2.24 whose SET holds one value whose [1] field
    // lists the two answers; the SignerInfo puts it in a [1] attribute block after an INTEGER
    // version.
    const std::string attribute = derb::sequence(derb::oid("1.2.840.113549.1.9.16.2.24") +
                                                 derb::tlv(0x31, derb::sequence(derb::tlv(0xA1, answers))));
    const std::string signerInfo = derb::sequence(derb::tlv(0x02, "\x01") + derb::tlv(0xA1, attribute));
    // Confirms the structure yields exactly two answers, so the later count of one shows a single
    // gathering shared by both.
    ASSERT_EQ(revocationValuesOcsp(signerInfo).size(), 2u);
    EXPECT_FALSE(checker.findOcspInRevocationValues(cert, &issuer, signerInfo, 0, &basic, responders));
    EXPECT_EQ(gathered, 1);
}

// Traces makeKey's layout: 20 bytes of SHA-1 of the certificate, 4 option bytes least significant
// first, 8 day-number bytes, all as 64 hex characters, then "@now" or "@" and the time, then "-"
// and a SHA-256 only when the signature or SignerInfo has some material.
TEST(StatusCacheKey, DayOptionsAndSignatureMaterial) {
    const std::string cert = "\x30\x03\x02\x01\x05";
    // An empty signature string stands for no signature and is passed as a null pointer, so
    // makeKey gets no material from it.
    const auto key = [&](time_t t, uint32_t options = 0x73, const std::string& signature = "") {
        return statuscache::makeKey(bytes(cert), size(cert), options, t, signature.empty() ? nullptr : bytes(signature),
                                    size(signature), nullptr, 0);
    };
    // SHA-1, options and day number: 32 bytes in hexadecimal, then the check time itself.
    EXPECT_EQ(key(0), key(0).substr(0, 64) + "@0");
    // Hex characters 40 to 47 are the option bytes: 0x73 least significant first reads "73000000".
    EXPECT_EQ(key(0).substr(40, 8), "73000000");
    // The day changes at noon UTC; two moments of one day still have keys of their own.
    const auto day = [&](time_t t) { return key(t).substr(0, 64); };
    // dayNumber is (t + 43200) / 86400, so days run from noon to noon UTC: 11:59:59 and 12:00:00
    // land in different days, while 23:59 and 00:01 the next day share one.
    EXPECT_NE(day(utc(2026, 3, 1, 11, 59, 59)), day(utc(2026, 3, 1, 12, 0, 0)));
    EXPECT_EQ(day(utc(2026, 3, 1, 23, 59, 0)), day(utc(2026, 3, 2, 0, 1, 0)));
    // Same day number, but the exact-time suffix still tells the two moments apart.
    EXPECT_NE(key(utc(2026, 3, 1, 23, 59, 0)), key(utc(2026, 3, 2, 0, 1, 0)));
    EXPECT_EQ(key(utc(2026, 3, 1, 23, 59, 0)), key(utc(2026, 3, 1, 23, 59, 0)));
    // The top bit of the options is part of the key, so the same certificate and moment under
    // other options never share a result.
    EXPECT_NE(key(1000, 0x73), key(1000, 0x73 | 0x80000000u));
    // Checks of the present share one key whenever they are made; a moment minutes ago has its own.
    const time_t present = time(nullptr);
    EXPECT_EQ(key(present).substr(64), "@now");
    EXPECT_EQ(key(present), key(present - 1));
    EXPECT_NE(key(present), key(present - 300));

    // Bare SEQUENCE { OID } values stand in for certificates here; the key digests whatever the
    // signature's fields hold without parsing certificates.
    const std::string a = derb::sequence(derb::oid("2.5.4.3")), b = derb::sequence(derb::oid("2.5.4.6"));
    const std::string crl = crlWithTimes(utcTime("300101000000Z"));
    // Signatures carrying the same certificates and CRLs share results, whatever they sign.
    EXPECT_EQ(key(1000, 0x73, signedData(a, "", "one")), key(1000, 0x73, signedData(a, "", "two")));
    EXPECT_NE(key(1000, 0x73, signedData(a)), key(1000, 0x73, signedData(b)));
    EXPECT_NE(key(1000, 0x73, signedData(a)), key(1000, 0x73, signedData(a, crl)));
    EXPECT_NE(key(1000, 0x73, signedData(a)), key(1000));
    // Material cannot move between the certificates and the CRLs unnoticed.
    EXPECT_NE(key(1000, 0x73, signedData(a + b)), key(1000, 0x73, signedData(a, b)));
}

namespace {
// A clock of the test's own, driven by the tests below once installed through setClock; it starts
// high enough that subtracting 2701 does not wrap.
uint32_t g_clock = 100000;
uint32_t testClock() { return g_clock; }
}  // namespace

// Pruning first drops results older than kPruneAge, then, if the map is still too big, erases from
// the start of the map until it reaches the target; in-progress markers survive both passes.
TEST(StatusCache, PruningDropsOldResultsThenTheSmallestKeysButNotRunningValidations) {
    statuscache::Clock previous = statuscache::setClock(testClock);
    g_certStatusCache.clear();
    // Keys are the prefix plus a six-digit index; values pack the stamp into the high 32 bits and
    // result 0 into the low ones, the same layout checkChainCached stores.
    const auto fill = [](int count, uint32_t stamp, const char* prefix) {
        for (int i = 0; i < count; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "%s%06d", prefix, i);
            g_certStatusCache[key] = (static_cast<uint64_t>(stamp) << 32) | 0;
        }
    };
    // 5000 entries 100 s old and 8400 entries 2701 s old: 13401 in all with the marker, enough to
    // trigger pruning, and only the older group is past the age limit.
    fill(5000, g_clock - 100, "B");   // fresh
    fill(8400, g_clock - 2701, "C");  // older than 270 s
    g_certStatusCache["A-running"] = statuscache::kInProgress;
    statuscache::prune();
    // All 8400 old entries went; the 5000 fresh ones and the marker remain.
    EXPECT_EQ(g_certStatusCache.size(), 5001u);
    EXPECT_EQ(g_certStatusCache.count("A-running"), 1u);

    // 9000 more at the current stamp make 14001 with nothing old, so only the size pass acts: it
    // erases 4001 entries from the front, all among the "B" keys, skipping "A-running" even though
    // it comes first.
    fill(9000, g_clock, "D");  // 14001 entries, none old
    statuscache::prune();
    EXPECT_EQ(g_certStatusCache.size(), 10000u);
    EXPECT_EQ(g_certStatusCache.count("A-running"), 1u);
    EXPECT_EQ(g_certStatusCache.count("B000000"), 0u);  // smallest keys go first
    EXPECT_EQ(g_certStatusCache.count("D008999"), 1u);
    g_certStatusCache.clear();
    // The previous clock is put back so later tests see real time.
    statuscache::setClock(previous);
}

namespace {

// root -> inter -> leaf, plus certificates that break one rule each. The root is in the Root
// store; the intermediate only where a test puts it.
class PathFixture : public SoftcspFixture {
protected:
    // Each test gets the root, intermediate and leaf built afresh, the root in the provider's Root
    // store, and an empty result cache, since the cache is global and shared between tests.
    void SetUp() override {
        SoftcspFixture::SetUp();
        // ext.cnf begins with a copy of gost.cnf so every openssl call that uses it keeps the GOST
        // algorithm setup; the [req] and [dn] sections let req run with -subj.
        std::ofstream ext(file("ext.cnf"));
        {
            std::ifstream gost(file("gost.cnf"));
            ext << gost.rdbuf() << "[req]\ndistinguished_name=dn\n[dn]\n";
        }
        // ca_ku_first lists keyUsage before basicConstraints and adds decipherOnly, which needs a
        // second key usage byte; leaf_critical adds an unknown critical extension; responder
        // carries OCSPSigning and noCheck.
        ext << "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
               "[ca_pathlen0]\nbasicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "[ca_ku_first]\nkeyUsage=critical,keyCertSign,cRLSign,decipherOnly\n"
               "basicConstraints=critical,CA:TRUE,pathlen:1\n"
               "[ca_nocertsign]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,cRLSign\n"
               "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
               "[leaf_critical]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n1.2.3.4.5=critical,ASN1:NULL\n"
               "[responder]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=OCSPSigning\n"
               "noCheck=ignored\n";
        // Closed here so the file is complete before the first openssl req reads it.
        ext.close();
        selfSigned("root", "/CN=Path Root", "ca");
        issue("inter", "root", "/CN=Path Intermediate", "ca", "0x1001");
        issue("leaf", "inter", "/CN=Path Leaf", "leaf", "0x2001");
        // Only the root is trusted; the intermediate is in no store until a test adds it.
        tool({"add-cert", "--store", "Root", "--cert", file("root.pem")});
        validator.reset(new CertPathValidator(&m_proxy, &providers));
        // Cleared after the validator is made, so no result from an earlier test can answer for
        // this one.
        g_certStatusCache.clear();
    }
    // The log sink is removed as well, since a test may have pointed it at captureLine.
    void TearDown() override {
        g_certStatusCache.clear();
        setLogSink(nullptr);
        SoftcspFixture::TearDown();
    }

    // Self-signed GOST 2012 256-bit certificate on parameter set A, valid 30 days, with the named
    // extension section; its DER is loaded into ders.
    void selfSigned(const std::string& name, const std::string& subject, const std::string& section) {
        openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                 file(name + ".key"), "-out", file(name + ".pem"), "-subj", subject, "-days", "30", "-config",
                 file("ext.cnf"), "-extensions", section});
        derOf(name);
    }
    // A CSR with a new key, then a certificate signed by the CA's key with a fixed hex serial, so
    // serial lookups and revocations can name it.
    void issue(const std::string& name, const std::string& ca, const std::string& subject, const std::string& section,
               const std::string& serial) {
        openssl({"req", "-new", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
                 file(name + ".key"), "-out", file(name + ".csr"), "-subj", subject});
        openssl({"x509", "-req", "-in", file(name + ".csr"), "-CA", file(ca + ".pem"), "-CAkey", file(ca + ".key"),
                 "-set_serial", serial, "-days", "30", "-extfile", file("ext.cnf"), "-extensions", section, "-out",
                 file(name + ".pem")});
        derOf(name);
    }
    // The ASSERT leaves only this helper on failure; the caller continues with ders[name] possibly
    // stale or empty.
    void derOf(const std::string& name) {
        openssl({"x509", "-in", file(name + ".pem"), "-outform", "DER", "-out", file(name + ".der")});
        ASSERT_EQ(lastCode, 0) << name;
        std::ifstream in(file(name + ".der"), std::ios::binary);
        ders[name] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The provider tool is put in front; args[1] is its subcommand, named in the failure message.
    void tool(std::vector<std::string> args) {
        args.insert(args.begin(), SOFTCSP_TOOL);
        testing_support::run(args, "", &lastCode);
        ASSERT_EQ(lastCode, 0) << args[1];
    }
    void openssl(std::vector<std::string> args) { SoftcspFixture::openssl(std::move(args), "", &lastCode); }

    // openssl's error number for the certificate with the root trusted and the CAs untrusted.
    int opensslVerify(const std::string& leaf, const std::vector<std::string>& untrusted) {
        std::ofstream chain(file("untrusted.pem"));
        for (const auto& name : untrusted) {
            std::ifstream in(file(name + ".pem"));
            chain << in.rdbuf();
        }
        chain.close();
        // OPENSSL_CONF points openssl at the GOST setup; -CAfile is root.pem, so only the roots
        // written into that file are trusted.
        std::vector<std::string> args{"env", "OPENSSL_CONF=" + file("gost.cnf"), "openssl", "verify", "-CAfile",
                                      file("root.pem")};
        if (!untrusted.empty()) args.insert(args.end(), {"-untrusted", file("untrusted.pem")});
        args.push_back(file(leaf + ".pem"));
        std::string out = runMerged(args, &lastCode);
        if (lastCode == 0) return 0;
        size_t at = out.find("error ");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
    }

    // The CA's openssl database, made on first use.
    std::string caConfig(const std::string& ca) {
        std::string db = file(ca + "_db"), config = file(ca + "_ca.cnf");
        if (!std::ifstream(config)) {
            testing_support::run({"mkdir", "-p", db});
            std::ofstream(db + "/index.txt").close();
            std::ofstream(db + "/crlnumber") << "01\n";
            // The CA signs CRLs with md_gost12_256 and gives them 30 days before nextUpdate.
            std::ofstream(config) << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << db << "/index.txt\ncrlnumber=" << db
                                  << "/crlnumber\ncertificate=" << file(ca + ".pem") << "\nprivate_key=" << file(ca + ".key")
                                  << "\ndefault_md=md_gost12_256\ndefault_crl_days=30\n";
        }
        return config;
    }
    // Marks the certificate revoked in the CA's index; it appears in CRLs generated after this
    // call.
    void revoke(const std::string& ca, const std::string& name) {
        openssl({"ca", "-config", caConfig(ca), "-revoke", file(name + ".pem"), "-crl_reason", "keyCompromise"});
        ASSERT_EQ(lastCode, 0);
    }
    // A new CRL of the CA (PEM file name); its DER in ders[ca + ".crl"].
    std::string crlOf(const std::string& ca) {
        std::string out = file(ca + ".crl");
        openssl({"ca", "-gencrl", "-config", caConfig(ca), "-out", out});
        EXPECT_EQ(lastCode, 0);
        openssl({"crl", "-in", out, "-outform", "DER", "-out", out + ".der"});
        std::ifstream in(out + ".der", std::ios::binary);
        ders[ca + ".crl"] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return out;
    }

    // A new context from the stored DER; the caller frees it with CertFreeCertificateContext.
    PCCERT_CONTEXT context(const std::string& name) {
        return m_proxy.CertCreateCertificateContext(X509_ASN_ENCODING, bytes(ders[name]), size(ders[name]));
    }
    // A chain entry for the named certificate, owned by the returned pointer.
    std::unique_ptr<CCertStatusInfo> entry(const std::string& name) {
        return std::make_unique<CCertStatusInfo>(&m_proxy, bytes(ders[name]), size(ders[name]));
    }
    // buildChain then checkChain with the signature carrying the given certificates.
    int judge(const std::string& owner, const std::vector<std::string>& carried, uint32_t options,
              CertStatusChain* chain, time_t when = time(nullptr)) {
        std::string certs;
        for (const auto& name : carried) certs += ders[name];
        std::string signature = carried.empty() ? "" : signedData(certs);
        PCCERT_CONTEXT cert = context(owner);
        int result = validator->buildChain(cert, signature.empty() ? nullptr : bytes(signature), size(signature),
                                           nullptr, 0, chain, when, options);
        m_proxy.CertFreeCertificateContext(cert);
        return result ? result : validator->checkChain(chain, when, options);
    }

    // Exit code of the last openssl or tool run, read by the ASSERTs after each.
    int lastCode = 0;
    std::map<std::string, std::string> ders;
    CProviderManager providers{&m_proxy};
    std::unique_ptr<CertPathValidator> validator;
};

// Signatures, validity, issuers from stores and a trusted root: the structural checks alone, with
// no revocation options.
constexpr uint32_t kStructure = valopt::kCheckSignatures | valopt::kCheckValidity | valopt::kIssuersFromStores |
                                valopt::kRequireTrustedRoot;

}  // namespace

// Each row is judged twice, by buildChain and checkChain and by openssl verify on the same PEM
// files, and both verdicts plus the chain length must match the row.
TEST_F(PathFixture, PathVerdictsAgreeWithOpensslVerify) {
    selfSigned("root0", "/CN=Path Root Zero", "ca_pathlen0");
    // root0 has pathlen 0 yet issues an intermediate, so the leaf below that intermediate breaks
    // the path length limit.
    tool({"add-cert", "--store", "Root", "--cert", file("root0.pem")});
    issue("inter0", "root0", "/CN=Path Intermediate Zero", "ca", "0x1101");
    issue("below", "inter0", "/CN=Path Too Deep", "leaf", "0x2101");
    issue("critical", "inter", "/CN=Path Critical", "leaf_critical", "0x2002");
    issue("nocertsign", "root", "/CN=Path CA without keyCertSign", "ca_nocertsign", "0x1002");
    issue("under_nocertsign", "nocertsign", "/CN=Path Leaf of a Signing-less CA", "leaf", "0x2003");
    issue("ee_child", "leaf", "/CN=Path Child of a Leaf", "leaf", "0x2004");
    issue("kufirst", "root", "/CN=Path CA with Key Usage First", "ca_ku_first", "0x1003");
    issue("under_kufirst", "kufirst", "/CN=Path Leaf of that CA", "leaf", "0x2005");
    // Appending root0 to root.pem makes openssl trust the same two roots the Root store now holds.
    std::ofstream(file("root.pem"), std::ios::app) << std::ifstream(file("root0.pem")).rdbuf();
    struct Case {
        const char* name;
        std::string owner;
        std::vector<std::string> carried;
        int expected;
        size_t chainLength;
        int opensslError;
    };
    const Case cases[] = {
        {"good", "leaf", {"inter"}, 0, 3, 0},
        {"pathLenConstraint 0 above an intermediate", "below", {"inter0"}, status::kPathLengthExceeded, 3, 25},
        {"unknown critical extension", "critical", {"inter"}, status::kUnknownCriticalExtension, 3, 34},
        // openssl counts a CA whose keyUsage lacks keyCertSign as no CA at all, as for basicConstraints.
        {"issuer without keyCertSign", "under_nocertsign", {"nocertsign"}, status::kIssuerNotAllowed, 3, 79},
        {"end-entity certificate as issuer", "ee_child", {"leaf", "inter"}, status::kNotACa, 4, 79},
        // Two key usage bytes, and keyUsage ahead of basicConstraints in the certificate.
        {"CA with key usage first", "under_kufirst", {"kufirst"}, 0, 3, 0},
        {"issuer nowhere", "leaf", {}, status::kNoIssuer, 1, 20},
    };
    // SCOPED_TRACE attaches the case name to every failure inside the loop body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertStatusChain chain;
        EXPECT_EQ(static_cast<unsigned>(judge(c.owner, c.carried, kStructure, &chain)), static_cast<unsigned>(c.expected));
        EXPECT_EQ(chain.size(), c.chainLength);
        EXPECT_EQ(opensslVerify(c.owner, c.carried), c.opensslError);
    }
}

// With the intermediate in the CA store and nothing carried, the chain is leaf, intermediate,
// root; the owner has no origin flag, each issuer pointer equals the next entry's certificate, and
// the root's is null.
TEST_F(PathFixture, BuildingMarksOriginsAndSignatureChecks) {
    tool({"add-cert", "--store", "CA", "--cert", file("inter.pem")});
    CertStatusChain chain;
    ASSERT_EQ(judge("leaf", {}, kStructure, &chain), 0);
    ASSERT_EQ(chain.size(), 3u);
    auto it = chain.begin();
    EXPECT_EQ((*it)->flags & (certflag::kFromSignature | certflag::kFromStore | certflag::kFromAia), 0u);
    EXPECT_EQ((*it)->issuer, (*std::next(it))->certificate);
    EXPECT_TRUE((*++it)->flags & certflag::kFromStore);
    EXPECT_TRUE((*++it)->flags & certflag::kFromStore);
    EXPECT_EQ((*it)->issuer, nullptr);
    // Every entry, the self-signed root included, has its signature both checked and found valid.
    for (const auto* e : chain)
        EXPECT_EQ(e->flags & (certflag::kSignatureChecked | certflag::kSignatureValid),
                  certflag::kSignatureChecked | certflag::kSignatureValid);

    // The signature's copy comes before the store's.
    CertStatusChain carried;
    // With the intermediate both carried and in the store, the carried copy is the one in the
    // chain.
    ASSERT_EQ(judge("leaf", {"inter"}, kStructure, &carried), 0);
    EXPECT_TRUE((*std::next(carried.begin()))->flags & certflag::kFromSignature);

    // A self-signed owner is a path of one.
    CertStatusChain alone;
    ASSERT_EQ(judge("root", {}, kStructure, &alone), 0);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone.front()->flags & 0x101u, 0x101u);
}

// The stranger root ends its own path and is carried by the signature, yet it is in no trusted
// store, so the strict check refuses it.
TEST_F(PathFixture, RootsAreTrustedByTheirBytesOrKeyNeverBecauseTheSignatureCarriesThem) {
    selfSigned("stranger", "/CN=Path Stranger Root", "ca");
    issue("stranger_leaf", "stranger", "/CN=Path Stranger Leaf", "leaf", "0x3001");
    CertStatusChain chain;
    EXPECT_EQ(judge("stranger_leaf", {"stranger"}, kStructure, &chain), status::kUntrustedRoot);
    EXPECT_TRUE(chain.back()->flags & certflag::kFromSignature);
    // Without the trust requirement the same path passes.
    CertStatusChain loose;
    // Dropping kRequireTrustedRoot alone lets the same chain pass, so the refusal above came only
    // from trust.
    EXPECT_EQ(judge("stranger_leaf", {"stranger"}, kStructure & ~valopt::kRequireTrustedRoot, &loose), 0);
}

// notBefore counts as valid and notAfter does not: one second before notBefore is not yet valid,
// notAfter itself is expired.
TEST_F(PathFixture, ValidityBoundaries) {
    const std::string& der = ders["leaf"];
    const unsigned char* p = bytes(der);
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    ASSERT_TRUE(x);
    struct tm nb {}, na {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x.get()), &nb), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &na), 1);
    const time_t notBefore = timegm(&nb), notAfter = timegm(&na);
    const struct {
        time_t when;
        int expected;
    } cases[] = {{notBefore - 1, status::kCertNotYetValid},
                 {notBefore, 0},
                 {notAfter - 1, 0},
                 {notAfter, status::kCertExpired}};
    for (const auto& c : cases)
        EXPECT_EQ(validator->checkCertificate(bytes(der), size(der), nullptr, 0, c.when, 2), c.expected) << c.when;
    // A signature checked with the wrong key, and a structure without a signature.
    EXPECT_EQ(validator->checkCertificate(bytes(der), size(der), bytes(ders["root"]), size(ders["root"]), 0, 1),
              status::kCertSignatureInvalid);
    EXPECT_EQ(validator->checkCertificate(bytes(der), size(der), bytes(ders["inter"]), size(ders["inter"]), 0, 1), 0);
    const std::string truncated = derb::sequence(derb::sequence(""));
    // SEQUENCE { SEQUENCE {} } cannot be read as a certificate, which gives kCertUncheckable
    // rather than a signature or validity verdict.
    EXPECT_EQ(validator->checkCertificate(bytes(truncated), size(truncated), nullptr, 0, 0, 3), status::kCertUncheckable);
}

// An impostor with the intermediate's subject but another key comes first in the signature, so a
// name match alone would pick it.
TEST_F(PathFixture, SignatureSearchesTakeTheFirstCopyThatSignedTheChild) {
    // The intermediate's name on another key, first in the signature.
    openssl({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-keyout",
             file("impostor.key"), "-out", file("impostor.pem"), "-subj", "/CN=Path Intermediate", "-days", "30"});
    derOf("impostor");
    const std::string signature = signedData(ders["impostor"] + ders["inter"]);
    auto child = entry("leaf");
    // With kCheckSignatures the search skips the impostor, whose key does not verify the leaf,
    // returns the real intermediate, and marks the child's signature checked and valid.
    PCCERT_CONTEXT found = validator->findIssuerInSignature(child.get(), bytes(signature), size(signature),
                                                            valopt::kCheckSignatures);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded), ders["inter"]);
    EXPECT_EQ(child->flags, certflag::kSignatureChecked | certflag::kSignatureValid);
    m_proxy.CertFreeCertificateContext(found);

    auto unchecked = entry("leaf");
    // Without the option the first name match wins, the impostor, and the child's flags stay
    // untouched.
    found = validator->findIssuerInSignature(unchecked.get(), bytes(signature), size(signature), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded), ders["impostor"]);
    EXPECT_EQ(unchecked->flags, 0u);
    m_proxy.CertFreeCertificateContext(found);

    // Names match byte for byte: the same text as a PrintableString is another name.
    const std::string& name = std::string(reinterpret_cast<const char*>(child->certificate->pCertInfo->Issuer.pbData),
                                          child->certificate->pCertInfo->Issuer.cbData);
    // The same text in a PrintableString (tag 0x13) differs from the leaf's issuer bytes, and the
    // search compares bytes, so it finds nothing.
    std::string printable = derb::sequence(
        derb::tlv(0x31, derb::sequence(derb::oid("2.5.4.3") + derb::tlv(0x13, "Path Intermediate"))));
    ASSERT_NE(printable, name);
    EXPECT_EQ(findCertificateBySubjectInSignature(&m_proxy, bytes(signature), size(signature), bytes(printable),
                                                  size(printable)),
              nullptr);
    found = findCertificateBySubjectInSignature(&m_proxy, bytes(signature), size(signature), bytes(name), size(name));
    ASSERT_TRUE(found);
    m_proxy.CertFreeCertificateContext(found);

    // No signature: nothing is looked at and nothing is written.
    uint32_t level = g_logLevel;
    g_logLevel = 0xFF;
    g_lines.clear();
    setLogSink(captureLine);
    EXPECT_EQ(validator->findIssuerInSignature(child.get(), nullptr, 0, valopt::kCheckSignatures), nullptr);
    EXPECT_EQ(findCertificateBySubjectInCertValues(&m_proxy, nullptr, 0, bytes(name), size(name)), nullptr);
    EXPECT_TRUE(g_lines.empty());
    setLogSink(nullptr);
    g_logLevel = level;
}

// -set_serial 0x8A01 gives the DER INTEGER 00 8A 01, the leading zero because the high bit is set;
// the search takes those bytes as they appear in the certificate.
TEST_F(PathFixture, IssuerAndSerialLookupReversesTheSerialAndHonoursTheMask) {
    issue("odd", "root", "/CN=Path Odd Serial", "leaf", "0x8A01");
    tool({"add-cert", "--store", "Root", "--cert", file("odd.pem")});
    auto odd = entry("odd");
    const CERT_NAME_BLOB& issuer = odd->certificate->pCertInfo->Issuer;
    const uint8_t serial[] = {0x00, 0x8A, 0x01};
    struct {
        unsigned mask;
        bool found;
    } cases[] = {{storemask::kRoot, true}, {storemask::kCa, false}, {0xF, true}};
    for (const auto& c : cases) {
        PCCERT_CONTEXT found = findCertificateByIssuerSerial(&m_proxy, issuer.pbData, issuer.cbData, serial, 3, c.mask);
        EXPECT_EQ(found != nullptr, c.found) << c.mask;
        if (found) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded), ders["odd"]);
            m_proxy.CertFreeCertificateContext(found);
        }
    }
    // Bytes already reversed find nothing, so the search does its own reversal and a caller must
    // pass big-endian order.
    const uint8_t reversed[] = {0x01, 0x8A, 0x00};
    EXPECT_EQ(findCertificateByIssuerSerial(&m_proxy, issuer.pbData, issuer.cbData, reversed, 3, 0xF), nullptr);
}

TEST_F(PathFixture, RevocationDateDecidesAgainstTheCheckTime) {
    // A CRL of the intermediate revoking the leaf, and an empty one of the root.
    revoke("inter", "leaf");
    // The loop variable is a copy of each name; the root's CRL is empty, the intermediate's lists
    // the leaf.
    for (const std::string ca : {"root", "inter"}) tool({"add-crl", "--store", "CA", "--crl", crlOf(ca)});
    CertStatusChain chain;
    const uint32_t options = kStructure | valopt::kUseCrls | valopt::kCrlsFromStores;
    tool({"add-cert", "--store", "CA", "--cert", file("inter.pem")});
    PCCERT_CONTEXT leaf = context("leaf");
    ASSERT_EQ(validator->buildChain(leaf, nullptr, 0, nullptr, 0, &chain, time(nullptr), options), 0);
    m_proxy.CertFreeCertificateContext(leaf);
    ASSERT_EQ(validator->gatherStatusData(&chain, nullptr, 0, nullptr, 0, time(nullptr), options), 0);
    CCertStatusInfo* owner = chain.front();
    ASSERT_TRUE(owner->crl);
    ASSERT_EQ(owner->crl->pCrlInfo->cCRLEntry, 1u);
    // FILETIME counts 100 ns ticks since 1601; subtracting the 1601 to 1970 offset and dividing by
    // ten million gives Unix seconds.
    const FILETIME& ft = owner->crl->pCrlInfo->rgCRLEntry[0].RevocationDate;
    const time_t revokedAt =
        static_cast<time_t>(((static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000LL) /
                            10000000LL);
    // Only the CRL step is judged here: the certificates' own validity begins just now.
    const uint32_t crlsOnly = valopt::kUseCrls;
    // One second before the revocation the leaf passes, with flags showing its CRL was read and
    // the revocation lies after the check time; at the revocation second itself it is revoked.
    EXPECT_EQ(validator->checkChain(&chain, revokedAt - 1, crlsOnly), 0);
    EXPECT_TRUE(owner->flags & certflag::kRevokedAfterCheckTime);
    EXPECT_TRUE(owner->flags & certflag::kCrlChecked);
    EXPECT_EQ(validator->checkChain(&chain, revokedAt, crlsOnly), status::kCertRevoked);
    // An entry with OCSP evidence is not judged by its CRL.
    owner->setOcsp(new CBuffer(reinterpret_cast<const uint8_t*>("\x30\x00"), 2));
    EXPECT_EQ(validator->checkChain(&chain, revokedAt, crlsOnly), 0);
    // A CRL of another issuer's name is no evidence for the entry.
    owner->setOcsp(nullptr);
    // The owner gets a copy of the root's CRL, or the intermediate's when the root entry has none,
    // so its CRL names the wrong issuer and counts as no usable CRL.
    owner->setCrl(m_proxy.CertDuplicateCRLContext(chain.back()->crl ? chain.back()->crl : (*std::next(chain.begin()))->crl));
    EXPECT_EQ(validator->checkChain(&chain, revokedAt, crlsOnly), status::kNoUsableCrl);
}

// The leaf was revoked just before the test, so "now" is revoked while an hour earlier it was
// good; each moment gets its own cache key.
TEST_F(PathFixture, AResultForOneMomentDoesNotAnswerForAnotherOfTheSameDay) {
    revoke("inter", "leaf");
    for (const std::string ca : {"root", "inter"}) tool({"add-crl", "--store", "CA", "--crl", crlOf(ca)});
    tool({"add-cert", "--store", "CA", "--cert", file("inter.pem")});
    // Without the validity check: the certificates themselves begin just now.
    const uint32_t options = (kStructure & ~valopt::kCheckValidity) | valopt::kUseCrls | valopt::kCrlsFromStores;
    const time_t now = time(nullptr);
    PCCERT_CONTEXT cert = context("leaf");
    const auto judgeAt = [&](time_t when) {
        ChainCheckRecord record{when, options, ""};
        return validator->checkChainCached(cert, nullptr, 0, nullptr, 0, record);
    };
    EXPECT_EQ(judgeAt(now), status::kCertRevoked);
    // An hour before the revocation (same day) the certificate was good, and stays so for a second ask.
    EXPECT_EQ(judgeAt(now - 3600), 0);
    // The second ask at the same earlier moment uses the same "@" time key and must not be
    // answered by the "@now" revocation.
    EXPECT_EQ(judgeAt(now - 3600), 0);
    // now + 1 is within kPresentSlack of the wall clock, so it shares the "@now" key with the
    // first call and gets the same revocation.
    EXPECT_EQ(judgeAt(now + 1), status::kCertRevoked);
    m_proxy.CertFreeCertificateContext(cert);
}

// A marker placed by hand under the key checkChainCached will compute acts like an outer
// validation of the same certificate still running.
TEST_F(PathFixture, NestedValidationOfACertificateInProgress) {
    issue("responder", "inter", "/CN=Path Responder", "responder", "0x4001");
    issue("plain", "inter", "/CN=Path Plain", "leaf", "0x4002");
    for (const auto& [name, expected] : {std::pair<std::string, int>{"responder", 0}, {"plain", status::kRevocationFailure}}) {
        ChainCheckRecord record{time(nullptr), valopt::kFull, " OCSP службы"};
        // The key must be made with the same options, time and null signature the call below uses,
        // or the marker would not be found.
        std::string key = statuscache::makeKey(bytes(ders[name]), size(ders[name]), record.options, record.checkTime,
                                               nullptr, 0, nullptr, 0);
        g_certStatusCache[key] = statuscache::kInProgress;
        PCCERT_CONTEXT cert = context(name);
        // Only a responder exempt from revocation checking (ocsp-nocheck) may vouch for itself.
        EXPECT_EQ(validator->checkChainCached(cert, nullptr, 0, nullptr, 0, record), expected) << name;
        m_proxy.CertFreeCertificateContext(cert);
        // The in-progress branch writes nothing, so the marker is still there for the outer
        // validation to replace.
        EXPECT_EQ(g_certStatusCache[key], statuscache::kInProgress) << name;
    }
}

// The test clock lets the test step exactly to the edge of the reuse window.
TEST_F(PathFixture, OnlyTheReusedResultsAreReusedWithinTheWindow) {
    statuscache::Clock previous = statuscache::setClock(testClock);
    tool({"add-cert", "--store", "CA", "--cert", file("inter.pem")});
    const uint32_t options = kStructure | valopt::kUseCrls;  // no CRL to be had: 0x11200006
    ChainCheckRecord record{time(nullptr), options, ""};
    PCCERT_CONTEXT cert = context("leaf");
    std::string key = statuscache::makeKey(bytes(ders["leaf"]), size(ders["leaf"]), options, record.checkTime, nullptr,
                                           0, nullptr, 0);
    // No CRL can be had, so the first call fails with kNoUsableCrl and stores it stamped with the
    // current test clock.
    EXPECT_EQ(validator->checkChainCached(cert, nullptr, 0, nullptr, 0, record), status::kNoUsableCrl);
    EXPECT_EQ(g_certStatusCache[key], (static_cast<uint64_t>(g_clock) << 32) | static_cast<uint32_t>(status::kNoUsableCrl));
    // A stored revocation within the window answers; 0x11200006 never does, nor anything older.
    g_certStatusCache[key] = (static_cast<uint64_t>(g_clock) << 32) | static_cast<uint32_t>(status::kCertRevoked);
    g_clock += statuscache::kReuseWindow;
    EXPECT_EQ(validator->checkChainCached(cert, nullptr, 0, nullptr, 0, record), status::kCertRevoked);
    // One second past the window the chain is judged again and gives kNoUsableCrl, and the next
    // call repeats the work because that result is never reused.
    g_clock += 1;
    EXPECT_EQ(validator->checkChainCached(cert, nullptr, 0, nullptr, 0, record), status::kNoUsableCrl);
    EXPECT_EQ(validator->checkChainCached(cert, nullptr, 0, nullptr, 0, record), status::kNoUsableCrl);
    m_proxy.CertFreeCertificateContext(cert);
    statuscache::setClock(previous);
}

// The SignerInfo alone supplies the intermediate (certificate values, OID ...2.23) and the
// intermediate's CRL (revocation values, OID ...2.24, CRLs under [0]); only the root's CRL is in a
// store.
TEST_F(PathFixture, SignerInfoValuesServeAsIssuersAndCrls) {
    crlOf("inter");
    tool({"add-crl", "--store", "CA", "--crl", crlOf("root")});
    const auto attribute = [](const char* oid, const std::string& value) {
        return derb::sequence(derb::oid(oid) + derb::tlv(0x31, value));
    };
    const std::string certValues = attribute("1.2.840.113549.1.9.16.2.23", derb::sequence(ders["inter"]));
    const std::string revocationValues =
        attribute("1.2.840.113549.1.9.16.2.24", derb::sequence(derb::tlv(0xA0, derb::sequence(ders["inter.crl"]))));
    // The SignerInfo holds version 1, an empty identifier, a digest and a signature algorithm, a
    // three-byte signature value, then [1] attributes; nothing checks its signature here.
    const std::string signerInfo = derb::sequence(std::string("\x02\x01\x01", 3) + derb::sequence("") +
                                                  derb::algorithm("1.2.643.7.1.1.2.2") +
                                                  derb::algorithm("1.2.643.7.1.1.1.1") + derb::tlv(0x04, "sig") +
                                                  derb::tlv(0xA1, certValues + revocationValues));
    const uint32_t options = kStructure | valopt::kUseCrls | valopt::kCrlsFromStores;
    CertStatusChain chain;
    PCCERT_CONTEXT leaf = context("leaf");
    ASSERT_EQ(validator->buildChain(leaf, nullptr, 0, bytes(signerInfo), size(signerInfo), &chain, time(nullptr), options),
              0);
    m_proxy.CertFreeCertificateContext(leaf);
    ASSERT_EQ(chain.size(), 3u);
    // The intermediate taken from the SignerInfo is flagged as coming from the signature, the same
    // as a certificate carried in SignedData.
    EXPECT_TRUE((*std::next(chain.begin()))->flags & certflag::kFromSignature);
    EXPECT_EQ(validator->gatherStatusData(&chain, nullptr, 0, bytes(signerInfo), size(signerInfo), time(nullptr), options), 0);
    ASSERT_TRUE(chain.front()->crl);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chain.front()->crl->pbCrlEncoded), chain.front()->crl->cbCrlEncoded),
              ders["inter.crl"]);
    EXPECT_EQ(validator->checkChain(&chain, time(nullptr), options), 0);

    // The intermediate's CRL nowhere else: without the attribute there is nothing to judge by.
    CertStatusChain bare;
    leaf = context("leaf");
    // For the second chain the intermediate goes into the CA store so the path still builds
    // without the attribute; its CRL is in no store, so gathering fails with kNoUsableCrl.
    tool({"add-cert", "--store", "CA", "--cert", file("inter.pem")});
    ASSERT_EQ(validator->buildChain(leaf, nullptr, 0, nullptr, 0, &bare, time(nullptr), options), 0);
    m_proxy.CertFreeCertificateContext(leaf);
    EXPECT_EQ(validator->gatherStatusData(&bare, nullptr, 0, nullptr, 0, time(nullptr), options), status::kNoUsableCrl);
}
