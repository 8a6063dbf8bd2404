// softcsp-tool: sets up fixtures for the soft provider.
//
//   softcsp-tool container --name N --key key.pem [--cert cert.pem] [--type 80]
//                [--spec exchange|signature] [--pin PIN] [--machine] [--exportable]
//   softcsp-tool add-cert --store MY --cert cert.pem [--machine]
//                [--container N --type 80 --spec exchange|signature]
//   softcsp-tool add-crl --store CA --crl crl.pem [--machine]
//   softcsp-tool list --store MY [--machine]
//   softcsp-tool containers [--type 80] [--machine]
//
// The PIN may also come from the SOFTCSP_TOOL_PIN environment variable, so it
// need not appear on a command line.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cryptoapi/capi.h"
#include "../src/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using softcsp::Bytes;

namespace {

// Prints a short usage text and gives exit status 2, which main also returns for a malformed
// option list or an unknown command.
int usage() {
  fprintf(stderr,
          "usage: softcsp-tool container|add-cert|add-crl|list|containers [options]\n"
          "see the header of tool/softcsp_tool.cpp for the options\n");
  return 2;
}

// The whole file goes into out; false when softcsp::readFile cannot read it.
bool readAll(const std::string& path, Bytes& out) { return softcsp::readFile(path, out); }

// DER of the first certificate (or CRL) in a DER or PEM file.
bool toDer(const Bytes& in, bool crl, Bytes& out) {
  // A leading 0x30 byte (an ASN.1 SEQUENCE tag) is taken as DER and passed through unchecked.
  // Anything else is parsed as PEM, so a PEM file with several blocks yields only its first
  // certificate or CRL.
  if (!in.empty() && in[0] == 0x30) {
    out = in;
    return true;
  }
  // The memory BIO reads the caller's buffer directly, so in must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
  unsigned char* der = nullptr;
  int n = -1;
  if (crl) {
    auto* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    // i2d with a null *der allocates the output, which is copied into out and then released with
    // OPENSSL_free. n stays -1 when no PEM block of the wanted kind was found.
    if (c) n = i2d_X509_CRL(c, &der), X509_CRL_free(c);
  } else {
    X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (c) n = i2d_X509(c, &der), X509_free(c);
  }
  BIO_free(bio);
  // Covers both a failed PEM read and a failed re-encoding.
  if (n <= 0) return false;
  out.assign(der, der + n);
  OPENSSL_free(der);
  return true;
}

// Anything but "signature" selects the key-exchange key, including an absent --spec, which
// o["spec"] turns into an empty string.
DWORD specOf(const std::string& s) { return s == "signature" ? AT_SIGNATURE : AT_KEYEXCHANGE; }

// Opens the named system store, MY by default, in the current-user location unless --machine was
// given. Callers treat a null result as failure and report it through fail.
HCERTSTORE openStore(const std::map<std::string, std::string>& o) {
  auto it = o.find("store");
  std::wstring name = softcsp::fromUtf8(it == o.end() ? "MY" : it->second);
  DWORD loc = o.count("machine") ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, loc, name.c_str());
}

// Reports GetLastError, so it has to run right after the failing API call, before another call can
// overwrite the thread's last error.
int fail(const char* what) {
  fprintf(stderr, "softcsp-tool: %s failed: 0x%08X\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> o;
  // Every argument must start with "--". machine and exportable are flags stored as "1"; every
  // other option takes the next argument as its value, and a repeated option keeps its last value.
  // Example: "--store CA --machine" gives {store: CA, machine: 1}, while "--store" with nothing
  // after it prints the usage.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.compare(0, 2, "--") != 0) return usage();
    a = a.substr(2);
    if (a == "machine" || a == "exportable") {
      o[a] = "1";
    } else if (i + 1 < argc) {
      o[a] = argv[++i];
    } else {
      return usage();
    }
  }
  // atoi turns a non-numeric --type into 0 instead of reporting an error.
  DWORD type = o.count("type") ? static_cast<DWORD>(std::atoi(o["type"].c_str())) : PROV_GOST_2012_256;
  bool machine = o.count("machine");

  if (cmd == "container") {
    if (!o.count("name") || !o.count("key")) return usage();
    Bytes key, cert, certDer;
    if (!readAll(o["key"], key)) return fail("reading the key");
    if (o.count("cert") && (!readAll(o["cert"], cert) || !toDer(cert, false, certDer)))
      return fail("reading the certificate");
    // An explicit non-empty --pin wins; the environment variable is read only when --pin is absent
    // or empty.
    std::string pin = o.count("pin") ? o["pin"] : "";
    if (pin.empty() && getenv("SOFTCSP_TOOL_PIN")) pin = getenv("SOFTCSP_TOOL_PIN");
    // certDer stays empty when no --cert was given. A non-zero result is the import's own error
    // code, printed in hex.
    DWORD r = softcsp::importContainerKey(o["name"], type, machine, specOf(o["spec"]), key, pin,
                                          certDer, o.count("exportable"));
    if (r) {
      fprintf(stderr, "softcsp-tool: container failed: 0x%08X\n", r);
      return 1;
    }
    return 0;
  }

  if (cmd == "add-cert" || cmd == "add-crl") {
    bool crl = cmd == "add-crl";
    // o[] inserts an empty value for a missing option, which the file.empty() check then reports
    // as a read failure.
    std::string file = o[crl ? "crl" : "cert"];
    Bytes in, der;
    if (file.empty() || !readAll(file, in) || !toDer(in, crl, der)) return fail("reading the file");
    HCERTSTORE s = openStore(o);
    if (!s) return fail("opening the store");
    if (crl) {
      // With CERT_STORE_ADD_REPLACE_EXISTING, adding the same CRL or certificate again replaces
      // the stored copy instead of failing.
      if (!CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                    CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return fail("adding the CRL");
      CertCloseStore(s, 0);
      return 0;
    }
    PCCERT_CONTEXT c = nullptr;
    // c receives the context of the certificate as stored, so the key-provider property set below
    // goes onto the store's copy.
    if (!CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &c))
      return fail("adding the certificate");
    // Binding happens only with --container; the provider type and key spec come from --type and
    // --spec, or from the defaults chosen above.
    if (o.count("container")) {
      std::wstring cont = softcsp::fromUtf8(o["container"]);
      CRYPT_KEY_PROV_INFO info{};
      // info points into cont's buffer, so cont has to outlive the property call. A null provider
      // name leaves the provider to be chosen by dwProvType.
      info.pwszContainerName = &cont[0];
      info.pwszProvName = nullptr;
      info.dwProvType = type;
      info.dwFlags = machine ? CRYPT_MACHINE_KEYSET : 0;
      info.dwKeySpec = specOf(o["spec"]);
      if (!CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
        return fail("binding the certificate to its container");
    }
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    return 0;
  }

  if (cmd == "list") {
    HCERTSTORE s = openStore(o);
    if (!s) return fail("opening the store");
    PCCERT_CONTEXT c = nullptr;
    // Passing the previous context back lets CertEnumCertificatesInStore release it and return the
    // next one, ending with null after the last.
    while ((c = CertEnumCertificatesInStore(s, c))) {
      // Each output line holds the SHA-1 thumbprint in hex, the subject, and "key" when a
      // key-provider property is bound, otherwise "-".
      BYTE hash[20];
      DWORD n = sizeof hash;
      CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n);
      // The first call, with a null buffer, returns the length needed including the terminator;
      // the second call fills the buffer.
      DWORD len = CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
      std::vector<wchar_t> name(len);
      CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, name.data(), len);
      DWORD size = 0;
      // This is a size query only: a true result means the certificate carries the key-provider
      // property.
      bool key = CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
      printf("%s\t%s\t%s\n", softcsp::hex(hash, 20).c_str(), softcsp::toUtf8(name.data()).c_str(),
             key ? "key" : "-");
    }
    PCCRL_CONTEXT r = nullptr;
    while ((r = CertEnumCRLsInStore(s, r))) {
      DWORD len = CertNameToStrW(X509_ASN_ENCODING, &r->pCrlInfo->Issuer, CERT_X500_NAME_STR, nullptr, 0);
      std::vector<wchar_t> name(len);
      CertNameToStrW(X509_ASN_ENCODING, &r->pCrlInfo->Issuer, CERT_X500_NAME_STR, name.data(), len);
      // A CRL line holds "crl", the issuer name, and the number of revoked entries.
      printf("crl\t%s\t%u\n", softcsp::toUtf8(name.data()).c_str(), r->pCrlInfo->cCRLEntry);
    }
    CertCloseStore(s, 0);
    return 0;
  }

  if (cmd == "containers") {
    HCRYPTPROV h = 0;
    // A verify context opens the provider without choosing a key container, which is all that
    // enumerating container names needs.
    if (!CryptAcquireContextW(&h, nullptr, nullptr, type,
                              CRYPT_VERIFYCONTEXT | (machine ? CRYPT_MACHINE_KEYSET : 0)))
      return fail("opening the provider");
    char buf[1024];
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      DWORD n = sizeof buf;
      // n is reset on every pass because the call overwrites it with the returned length. The
      // first call uses CRYPT_FIRST and later calls CRYPT_NEXT, and the loop stops at the first
      // failure.
      if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buf), &n, flags)) break;
      printf("%s\n", buf);
      flags = CRYPT_NEXT;
    }
    // ERROR_NO_MORE_ITEMS is the normal end of the enumeration; any other error gives exit status
    // 1.
    DWORD e = GetLastError();
    CryptReleaseContext(h, 0);
    return e == ERROR_NO_MORE_ITEMS ? 0 : 1;
  }
  return usage();
}
