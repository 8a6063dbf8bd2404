// Opens one kind of provider handle, uses it, and returns from main with the
// handle still open, as a host that exits without clean-up does. The exit
// test runs it once per kind and expects a plain exit with status 0.
//
//   softcsp_exit_probe KIND CERT_DER
//
// SOFTCSP_HOME must hold the container "exit-probe" (type 80, exchange key)
// whose certificate CERT_DER is, also in the "MY" store.
#include "cryptoapi/capi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kContainer[] = "exit-probe";

Bytes g_cert;
const Bytes kData(1000, 'x');

// Setup failures exit with 3, so they are not taken for a crash-free run.
bool check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed: 0x%x\n", what, GetLastError());
    std::exit(3);
  }
  return ok;
}

PCCERT_CONTEXT certificate() {
  PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, g_cert.data(), static_cast<DWORD>(g_cert.size()));
  check(c != nullptr, "CertCreateCertificateContext");
  return c;
}

HCRYPTPROV containerContext() {
  HCRYPTPROV p = 0;
  check(CryptAcquireContextA(&p, kContainer, nullptr, PROV_GOST_2012_256, 0), "CryptAcquireContext");
  return p;
}

HCRYPTHASH hashOf(HCRYPTPROV p) {
  HCRYPTHASH h = 0;
  check(CryptCreateHash(p, CALG_GR3411_2012_256, 0, 0, &h), "CryptCreateHash");
  check(CryptHashData(h, kData.data(), static_cast<DWORD>(kData.size()), 0), "CryptHashData");
  return h;
}

void signWith(HCRYPTPROV p) {
  HCRYPTHASH h = hashOf(p);
  BYTE sig[64];
  DWORD n = sizeof sig;
  check(CryptSignHashA(h, AT_KEYEXCHANGE, nullptr, 0, sig, &n), "CryptSignHash");
}

void contextKind() {
  HCRYPTPROV verify = 0;
  check(CryptAcquireContextA(&verify, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT),
        "CryptAcquireContext(verify)");
  // A context that has signed keeps what it needs for the next signature.
  signWith(containerContext());
}

void hashKind() {
  HCRYPTPROV p = containerContext();
  hashOf(p);  // still open for more data
  HCRYPTHASH done = hashOf(p);
  BYTE v[32];
  DWORD n = sizeof v;
  check(CryptGetHashParam(done, HP_HASHVAL, v, &n, 0), "CryptGetHashParam");
}

void keyKind() {
  HCRYPTPROV p = containerContext();
  HCRYPTKEY user = 0;
  check(CryptGetUserKey(p, AT_KEYEXCHANGE, &user), "CryptGetUserKey");
  PCCERT_CONTEXT c = certificate();
  HCRYPTKEY imported = 0;
  check(CryptImportPublicKeyInfo(p, kEnc, &c->pCertInfo->SubjectPublicKeyInfo, &imported),
        "CryptImportPublicKeyInfo");
  // A session key with its cipher state in use.
  HCRYPTKEY session = 0;
  check(CryptGenKey(p, CALG_G28147, 0, &session), "CryptGenKey");
  Bytes buf = kData;
  DWORD n = static_cast<DWORD>(buf.size());
  check(CryptEncrypt(session, 0, FALSE, 0, buf.data(), &n, n), "CryptEncrypt");
}

void storeKind() {
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  check(mem != nullptr, "CertOpenStore");
  PCCERT_CONTEXT added = nullptr;
  check(CertAddEncodedCertificateToStore(mem, kEnc, g_cert.data(), static_cast<DWORD>(g_cert.size()),
                                         CERT_STORE_ADD_USE_EXISTING, &added),
        "CertAddEncodedCertificateToStore");
  HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
  check(my != nullptr, "CertOpenSystemStore");
  check(CertEnumCertificatesInStore(my, nullptr) != nullptr, "CertEnumCertificatesInStore");
  certificate();
}

void encodeMessageKind() {
  PCCERT_CONTEXT c = certificate();
  CMSG_SIGNER_ENCODE_INFO si{};
  si.cbSize = sizeof si;
  si.pCertInfo = c->pCertInfo;
  si.hCryptProv = containerContext();
  si.dwKeySpec = AT_KEYEXCHANGE;
  si.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.7.1.1.2.2");
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &si;
  HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, CMSG_DETACHED_FLAG, CMSG_SIGNED, &info, nullptr, nullptr);
  check(h != nullptr, "CryptMsgOpenToEncode");
  // Content given, the message not finished: its digest is still running.
  check(CryptMsgUpdate(h, kData.data(), static_cast<DWORD>(kData.size()), FALSE), "CryptMsgUpdate");
}

void decodeMessageKind() {
  PCCERT_CONTEXT c = certificate();
  CRYPT_ENCRYPT_MESSAGE_PARA ep{};
  ep.cbSize = sizeof ep;
  ep.dwMsgEncodingType = kEnc;
  ep.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.2.2.21");
  DWORD n = 0;
  check(CryptEncryptMessage(&ep, 1, &c, kData.data(), static_cast<DWORD>(kData.size()), nullptr, &n),
        "CryptEncryptMessage");
  Bytes enc(n);
  check(CryptEncryptMessage(&ep, 1, &c, kData.data(), static_cast<DWORD>(kData.size()), enc.data(), &n),
        "CryptEncryptMessage");
  // An enveloped message read whole (parsed by OpenSSL), and a signed one
  // only half read.
  HCRYPTMSG env = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  check(env && CryptMsgUpdate(env, enc.data(), n, TRUE), "CryptMsgUpdate(enveloped)");
  HCRYPTMSG half = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  check(half && CryptMsgUpdate(half, enc.data(), n / 2, FALSE), "CryptMsgUpdate(half)");
}

void chainKind() {
  CERT_CHAIN_ENGINE_CONFIG cfg{};
  cfg.cbSize = sizeof cfg;
  HCERTCHAINENGINE engine = nullptr;
  check(CertCreateCertificateChainEngine(&cfg, &engine), "CertCreateCertificateChainEngine");
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  check(CertGetCertificateChain(engine, certificate(), nullptr, nullptr, &para, 0, nullptr, &chain),
        "CertGetCertificateChain");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: softcsp_exit_probe context|hash|key|store|encode-message|"
                         "decode-message|chain CERT_DER\n");
    return 2;
  }
  std::ifstream f(argv[2], std::ios::binary);
  g_cert.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  check(!g_cert.empty(), "reading the certificate");
  const struct {
    const char* name;
    void (*run)();
  } kinds[] = {{"context", contextKind},       {"hash", hashKind},
               {"key", keyKind},               {"store", storeKind},
               {"encode-message", encodeMessageKind}, {"decode-message", decodeMessageKind},
               {"chain", chainKind}};
  for (const auto& k : kinds) {
    if (std::strcmp(argv[1], k.name) == 0) {
      k.run();
      return 0;
    }
  }
  std::fprintf(stderr, "unknown kind %s\n", argv[1]);
  return 2;
}
