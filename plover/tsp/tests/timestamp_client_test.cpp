/*
 * Exercises the timestamp client from both ends. Requests it builds are read back with the openssl
 * command line and compared with openssl's own queries. Tokens it obtains from a Python TSA peer
 * process are checked by `openssl ts -verify` and by the client's own parser. CmsFixture supplies
 * the working folder, the openssl and tool runners and the crypto manager. Each test writes
 * data.txt first, so digests, requests and verification all see the same bytes, and status codes
 * the client raises become plain ints through `raised`, with 0 when the call returns normally.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// The provider's header names a message parameter so too.
#undef CMSG_DATA
#include <openssl/ts.h>

#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cms/tests/cms_fixture.h"
#include "tsp/timestamp_client.h"
#include "util/ossl_helpers.h"
#include "util/tests/peer_process.h"
#include "util/tests/test_support.h"

using namespace plover;
using testing_support::CmsFixture;
// Short alias so the tests can compare the status code a call raises with the constants in
// `status::`, as in the kTimestampTokenInvalid and server-list checks below.
const auto raised = &testing_support::raisedCode;

namespace {

using Bytes = std::vector<uint8_t>;

// tests/peers/pki_server.py over a PKI of its own.
std::vector<std::string> tsaServer(const std::string& folder) {
    // Command line for the PKI-backed TSA peer; `opensslVerifies` and `trust` later read root.pem
    // and chain.pem from the same folder.
    return {"/usr/bin/python3", TANDRIL_SOURCE_DIR "/tests/peers/pki_server.py", "--pki", folder};
}

// A port on 127.0.0.1 that nothing listens on.
int deadPort() {
    // Binding to port 0 with a zeroed address lets the kernel pick a free loopback port.
    // getsockname reads it back and the socket is closed at once, so connections to that port find
    // no listener and take the no-answer path.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Digest OID passed to makeTimestampRequest and expected back from parseTimestampToken; digestOf
// computes the matching digest with openssl so imprints can be compared byte for byte.
constexpr const char* kGost256 = "1.2.643.7.1.1.2.2";

}  // namespace

class TimestampClient : public CmsFixture {
protected:
    // Reference digest of a working file, computed by openssl rather than the manager, so the
    // imprint check does not test the client against itself.
    Bytes digestOf(const std::string& name) {
        std::string d = openssl({"dgst", "-md_gost12_256", "-binary", file(name)});
        return Bytes(d.begin(), d.end());
    }
    // Writes data.txt first because digestOf and opensslVerifies read that file. A failed EXPECT
    // is recorded, but the possibly empty request is still returned.
    Bytes request(const std::string& data) {
        write("data.txt", data);
        Bytes req;
        EXPECT_TRUE(makeTimestampRequest(*manager, Bytes(data.begin(), data.end()), kGost256, req));
        return req;
    }
    // openssl's own check of a token over data.txt against the PKI's root.
    void opensslVerifies(const Bytes& token, const std::string& pki) {
        // The token goes through a file because `openssl ts` reads its input from disk;
        // `-untrusted` supplies the intermediate for path building.
        write("token.der", std::string(token.begin(), token.end()));
        std::string out = openssl({"ts", "-verify", "-token_in", "-in", file("token.der"), "-data", file("data.txt"),
                                   "-CAfile", pki + "/root.pem", "-untrusted", pki + "/chain.pem"});
        // lastCode holds the exit status of the last openssl run, and the output is printed when
        // it is not 0.
        EXPECT_EQ(lastCode, 0) << out;
    }
    void trust(const std::string& pki) {
        // Only the root: the token carries the intermediate.
        tool({"add-cert", "--store", "Root", "--cert", pki + "/root.pem"});
    }
};

TEST_F(TimestampClient, RequestCarriesTheDigestAFreshNonceAndCertReq) {
    Bytes first = request("timestamp me");
    write("q1.der", std::string(first.begin(), first.end()));
    // `-text` prints the parsed request so its version, certReq, policy and nonce fields can be
    // matched as strings.
    std::string text = openssl({"ts", "-query", "-in", file("q1.der"), "-text"});
    ASSERT_EQ(lastCode, 0) << text;
    EXPECT_NE(text.find("Version: 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
    // makeTimestampRequest sets no policy OID, so openssl reports it as unspecified.
    EXPECT_NE(text.find("Policy OID: unspecified"), std::string::npos) << text;
    size_t nonce = text.find("Nonce: ");
    ASSERT_NE(nonce, std::string::npos) << text;
    // The imprint is openssl's digest of the same bytes.
    std::string reference = openssl({"ts", "-query", "-data", file("data.txt"), "-md_gost12_256", "-no_nonce", "-cert"});
    const unsigned char* p = first.data();
    // d2i_TS_REQ advances `p`, which is why `p` is reset before each parse.
    std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> ours(d2i_TS_REQ(nullptr, &p, static_cast<long>(first.size())), TS_REQ_free);
    p = reinterpret_cast<const unsigned char*>(reference.data());
    std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> theirs(d2i_TS_REQ(nullptr, &p, static_cast<long>(reference.size())),
                                                           TS_REQ_free);
    ASSERT_TRUE(ours && theirs);
    const ASN1_OCTET_STRING* hash = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(ours.get()));
    // The hash must equal openssl's dgst output and the reference query's imprint, and both
    // algorithm OIDs must match.
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(hash), ASN1_STRING_get0_data(hash) + ASN1_STRING_length(hash)),
              digestOf("data.txt"));
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(hash, TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(theirs.get()))), 0);
    EXPECT_EQ(OBJ_cmp(TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(ours.get()))->algorithm,
                      TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(theirs.get()))->algorithm),
              0);

    // Every request has its own nonce.
    Bytes second = request("timestamp me");
    // A second request over the same data differs only by its random nonce, so unequal nonces show
    // the nonce is not derived from the data.
    p = second.data();
    std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> again(d2i_TS_REQ(nullptr, &p, static_cast<long>(second.size())),
                                                          TS_REQ_free);
    ASSERT_TRUE(again);
    EXPECT_NE(ASN1_INTEGER_cmp(TS_REQ_get_nonce(ours.get()), TS_REQ_get_nonce(again.get())), 0);

    // Both failing calls, one with empty data and one with an OID no provider hashes, must leave
    // the output vector exactly as it was.
    Bytes untouched = {1, 2, 3};
    EXPECT_FALSE(makeTimestampRequest(*manager, Bytes(), kGost256, untouched));
    EXPECT_FALSE(makeTimestampRequest(*manager, Bytes{1}, "1.2.3.4.5", untouched));
    EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

TEST_F(TimestampClient, TokenFromTheTsaIsCheckedReadAndVerifiedByOpenssl) {
    std::string pki = file("pki");
    testing_support::PeerProcess tsa(tsaServer(pki));
    // PeerProcess starts the server; a port of 0 or less means it did not come up.
    ASSERT_GT(tsa.port, 0);
    trust(pki);
    Bytes req = request("the document");
    std::list<std::string> urls = {tsa.url("/tsa")};
    Bytes token;
    IStlCryptoCert* tsaCert = nullptr;
    // The client allocates the TSA certificate and hands ownership to the caller, hence the
    // unique_ptr right after.
    ASSERT_TRUE(requestTimestamp(*manager, req, urls, token, tsaCert));
    std::unique_ptr<IStlCryptoCert> owned(tsaCert);
    ASSERT_TRUE(tsaCert);
    EXPECT_EQ(testing_support::commonName(tsaCert), "Tandril Test TSA");
    opensslVerifies(token, pki);

    // Parses the same token twice: once with full verification and once read-only, where the
    // signer certificate is taken unchecked. Both passes must yield the same fields.
    for (bool readOnly : {false, true}) {
        std::string hashOid;
        Bytes imprint;
        DatePoint made = 0;
        IStlCryptoCert* signer = nullptr;
        ASSERT_TRUE(parseTimestampToken(*manager, token, hashOid, imprint, made, signer, readOnly));
        std::unique_ptr<IStlCryptoCert> ownedSigner(signer);
        EXPECT_EQ(hashOid, kGost256);
        EXPECT_EQ(imprint, digestOf("data.txt"));
        // genTime must lie within 300 seconds of the local clock, which allows for skew between
        // the test and the server.
        EXPECT_LT(std::llabs(static_cast<long long>(dateToTimeT(made) - std::time(nullptr))), 300);
        EXPECT_EQ(testing_support::commonName(signer), "Tandril Test TSA");
    }

    // An answer to another request is refused; the same answer passes for its own request.
    Bytes response, again;
    // One raw answer is fetched directly, so checkTimestampResponse can be tried against its own
    // request and against a request for other data, whose imprint and nonce differ.
    ASSERT_TRUE(sendTimestampRequest(req, tsa.url("/tsa").c_str(), response));
    IStlCryptoCert* answerCert = nullptr;
    EXPECT_TRUE(checkTimestampResponse(*manager, req, response, again, answerCert));
    EXPECT_FALSE(checkTimestampResponse(*manager, request("another document"), response, again, answerCert));
    // Only the first check can replace answerCert. The second returns false at the imprint
    // comparison, before the token check, so one delete frees whatever is held.
    delete answerCert;

    // A token whose signature no longer matches its TSTInfo does not verify.
    Bytes broken = token;
    // Flips the low bit of the fifth byte from the end, which the test relies on lying in the
    // signature value, so the DER still parses but verification fails.
    broken[broken.size() - 5] ^= 0x01;
    std::string hashOid;
    Bytes imprint;
    DatePoint made = 0;
    IStlCryptoCert* signer = nullptr;
    // Full verification must raise kTimestampTokenInvalid rather than return false.
    EXPECT_EQ(raised([&] { parseTimestampToken(*manager, broken, hashOid, imprint, made, signer, false); }),
              status::kTimestampTokenInvalid);
    delete signer;
}

// Which server lists give a token, and which code the others end in.
TEST_F(TimestampClient, ServerListsEndAsDecided) {
    std::string pki = file("pki");
    testing_support::PeerProcess tsa(tsaServer(pki));
    ASSERT_GT(tsa.port, 0);
    const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort()) + "/tsa";
    Bytes req = request("listed");

    // Turns requestTimestamp into a status code and frees whatever certificate the call left.
    // `urls` is taken by value because requestTimestamp reorders the list it is given.
    auto ask = [&](std::list<std::string> urls, Bytes* token) {
        IStlCryptoCert* cert = nullptr;
        int code = raised([&] { requestTimestamp(*manager, req, urls, *token, cert); });
        delete cert;
        return code;
    };
    Bytes token;
    // Before the PKI's root is trusted, a well-formed token is still refused.
    EXPECT_EQ(ask({tsa.url("/tsa")}, &token), status::kTimestampUnusable);
    trust(pki);

    // Each case names a path on the peer or an unusable URL, together with the expected code; 0
    // means a token was obtained.
    struct Case {
        const char* what;
        std::list<std::string> urls;
        int code;
    } cases[] = {
        {"good server", {tsa.url("/tsa")}, 0},
        {"answer with another nonce", {tsa.url("/tsa/wrongnonce")}, status::kTimestampUnusable},
        {"TSA certificate without the timeStamping usage", {tsa.url("/tsa/noeku")}, status::kTimestampUnusable},
        {"bad answers, then a good one", {tsa.url("/tsa/wrongnonce"), tsa.url("/tsa/noeku"), tsa.url("/tsa")}, 0},
        {"only a dead server", {dead}, status::kNoTimestampAnswer},
        {"not found", {tsa.url("/nothing")}, status::kNoTimestampAnswer},
        {"a scheme that is not fetched", {"ftp://127.0.0.1/tsa"}, status::kNoTimestampAnswer},
        {"no servers", {}, status::kNoTimestampAnswer},
    };
    for (const Case& c : cases) {
        // Clearing before each case stops a token from the previous case from hiding a failure.
        token.clear();
        EXPECT_EQ(ask(c.urls, &token), c.code) << c.what;
        // Only successful cases leave a token to verify with openssl.
        if (c.code == 0) opensslVerifies(token, pki);
    }
    // The history puts servers that answered first, so a dead first server needs a manager without
    // history: it is asked first, recorded as failed, and the next server gives the token.
    IStlCryptoManager* fresh = nullptr;
    // A fresh manager has no URL history, so the dead server keeps its place at the front of the
    // list.
    ASSERT_EQ(toolsManager()->ctorCryptoManager(u"", utf8ToU16(SOFTCSP_LIBRARY), 80, 0, 80320, &fresh), 0);
    std::unique_ptr<StlCryptoManager> second(static_cast<StlCryptoManager*>(fresh));
    std::list<std::string> urls = {dead, tsa.url("/tsa")};
    IStlCryptoCert* cert = nullptr;
    token.clear();
    ASSERT_TRUE(requestTimestamp(*second, req, urls, token, cert));
    delete cert;
    opensslVerifies(token, pki);
    // A server that gave no answer is recorded with 0xFFFFFFFF, the value requestTimestamp uses
    // for a failed send; the answering server gets its elapsed time instead.
    EXPECT_EQ(static_cast<uint32_t>(second->proxy()->urlRegistry().at(dead)), 0xFFFFFFFFu);
    EXPECT_NE(static_cast<uint32_t>(second->proxy()->urlRegistry().at(tsa.url("/tsa"))), 0xFFFFFFFFu);
    std::list<std::string> order = {dead, tsa.url("/tsa")};
    // Sorting by that history now moves the answering server ahead of the dead one.
    second->proxy()->sortUrlsByHistory(order);
    EXPECT_EQ(order.front(), tsa.url("/tsa"));
}
