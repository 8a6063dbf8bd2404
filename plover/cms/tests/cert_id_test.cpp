/*
 * Checks makeOcspCertId against openssl: for SHA-1 and SHA-256, the CertID it builds from the
 * signer and the intermediate must equal the one openssl ocsp writes into a request with the same
 * digest option, and certificate bytes that do not parse must throw.
 */
#include <gtest/gtest.h>

#include <string>

#include "cms/cert_id.h"
#include "cms/signed_data.h"
#include "cms/tests/cms_fixture.h"
#include "util/status.h"

using namespace plover;
using testing_support::CmsFixture;

TEST_F(CmsFixture, OcspCertIdsEqualOpensslRequests) {
    openssl({"x509", "-in", file("signer.pem"), "-outform", "DER", "-out", file("signer.der")});
    openssl({"x509", "-in", file("inter.pem"), "-outform", "DER", "-out", file("inter.der")});
    const std::string cert = read("signer.der"), issuer = read("inter.der");
    struct Case {
        const char* option;
        const char* oid;
    };
    const Case cases[] = {{"-sha1", "1.3.14.3.2.26"}, {"-sha256", "2.16.840.1.101.3.4.2.1"}};
    for (const auto& c : cases) {
        openssl({"ocsp", c.option, "-issuer", file("inter.pem"), "-cert", file("signer.pem"), "-no_nonce", "-reqout",
                 file("req.der")});
        ASSERT_EQ(lastCode, 0) << c.option;
        std::string request = read("req.der");
        DerSpan theirs;
        // The tag path leads from the request down to its CertID.
        ASSERT_TRUE(findSpan(request, "30/30/30/30/30", &theirs));
        EXPECT_EQ(makeOcspCertId(*manager, cert, issuer, c.oid), tlvBytes(request, theirs)) << c.option;
    }
    EXPECT_THROW(makeOcspCertId(*manager, "junk", issuer, "1.3.14.3.2.26"), StlCryptoException);
}
