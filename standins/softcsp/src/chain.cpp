// Chain engine and revocation: issuers are looked up by name in the caller's
// stores and the system stores, signatures checked with OpenSSL, roots
// trusted when they sit in a "ROOT" store, and revocation decided by the CRLs
// the stores hold (no network).
#include "internal.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>

using namespace softcsp;

namespace {

// Holds the store handles copied from the configuration without duplicating or closing them. The
// object's address serves as the HCERTCHAINENGINE handle.
struct Engine {
  std::vector<HCERTSTORE> stores;  // additional stores of the configuration
};

// Owns all the storage that a returned chain context points into: ctx points to chains, chains to
// simple, simple to ptrs, and ptrs to elems, while elems point into revs. It lives on the heap
// behind a unique_ptr, so these inner pointers stay valid when the owning map rebalances.
struct ChainHolder {
  CERT_CHAIN_CONTEXT ctx{};
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN chains[1] = {nullptr};
  std::vector<CERT_CHAIN_ELEMENT> elems;
  std::vector<PCERT_CHAIN_ELEMENT> ptrs;
  std::vector<CERT_REVOCATION_INFO> revs;
};

// Guards both handle maps. Chain building itself runs outside the lock.
std::mutex g_chainMutex;
// Handle tables: never destroyed (see processLifetime).
auto& g_chains = processLifetime<std::map<const void*, std::unique_ptr<ChainHolder>>>();
// Keyed by the Engine's own address, which is the handle given to the caller.
auto& g_engines = processLifetime<std::map<HCERTCHAINENGINE, std::unique_ptr<Engine>>>();

// Compares raw encoded bytes, so two names that are equal but encoded differently do not match.
// Two empty blobs are equal without their pbData being read.
bool same(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
  return a.cbData == b.cbData && (!a.cbData || !memcmp(a.pbData, b.pbData, a.cbData));
}

// Compares the whole DER encoding, so it detects the identical certificate rather than a matching
// name.
bool sameCert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded &&
         !memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded);
}

// Stores searched for issuers and CRLs; opened ones are closed by the owner.
struct StoreSet {
  // Every store that is searched for issuers and CRLs, in insertion order. The order matters
  // because findIssuer keeps the first candidate among equal scores.
  std::vector<HCERTSTORE> all;
  // Only the system "ROOT" stores go here, so a certificate in a caller's store never becomes a
  // trusted root.
  std::vector<HCERTSTORE> roots;
  std::vector<HCERTSTORE> opened;
  // Null handles are skipped. Added handles are not closed by the destructor.
  void add(HCERTSTORE h) {
    if (h) all.push_back(h);
  }
  // Opens ROOT, CA and MY for the current user first and then for the local machine, six stores at
  // most. A store that cannot be opened is skipped, and setError(0) then clears the error that the
  // failed open left behind.
  void openSystem() {
    const char* names[] = {"ROOT", "CA", "MY"};
    for (DWORD loc : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE})
      for (const char* n : names) {
        HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     loc | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, n);
        if (!h) continue;
        opened.push_back(h);
        all.push_back(h);
        if (!strcmp(n, "ROOT")) roots.push_back(h);
      }
    setError(0);
  }
  ~StoreSet() {
    for (HCERTSTORE h : opened) CertCloseStore(h, 0);
  }
};

// Returns a new X509 that the caller must free, or null when the encoding does not parse.
X509* x509Of(PCCERT_CONTEXT c) {
  const unsigned char* q = c->pbCertEncoded;
  return d2i_X509(nullptr, &q, c->cbCertEncoded);
}

// Any parse or verify failure gives false. X509_get0_pubkey does not pass ownership, so freeing i
// also releases k. Clearing the OpenSSL error queue keeps failed checks from showing up in later
// OpenSSL calls.
bool signedBy(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
  gostEngine();
  X509* s = x509Of(subject);
  X509* i = x509Of(issuer);
  EVP_PKEY* k = i ? X509_get0_pubkey(i) : nullptr;
  bool good = s && k && X509_verify(s, k) == 1;
  X509_free(s);
  X509_free(i);
  ERR_clear_error();
  return good;
}

// Same pattern as signedBy, applied to a CRL: an unparsable CRL or issuer counts as not signed.
bool crlSignedBy(PCCRL_CONTEXT crl, PCCERT_CONTEXT issuer) {
  gostEngine();
  const unsigned char* q = crl->pbCrlEncoded;
  X509_CRL* c = d2i_X509_CRL(nullptr, &q, crl->cbCrlEncoded);
  X509* i = x509Of(issuer);
  EVP_PKEY* k = i ? X509_get0_pubkey(i) : nullptr;
  bool good = c && k && X509_CRL_verify(c, k) == 1;
  X509_CRL_free(c);
  X509_free(i);
  ERR_clear_error();
  return good;
}

// Both bounds are inclusive, so a certificate is still valid at exactly NotAfter.
bool timeValid(PCCERT_CONTEXT c, uint64_t t) {
  return t >= fromFileTime(c->pCertInfo->NotBefore) && t <= fromFileTime(c->pCertInfo->NotAfter);
}

// Checks the names only. The loop in CertGetCertificateChain checks the self-signature separately.
bool selfIssued(PCCERT_CONTEXT c) { return same(c->pCertInfo->Issuer, c->pCertInfo->Subject); }

// The best issuer of `c` among the stores: a signature that verifies first,
// then one valid at `t`. Null when no certificate has the issuer's name.
PCCERT_CONTEXT findIssuer(const StoreSet& set, PCCERT_CONTEXT c, uint64_t t) {
  // Each candidate scores 2 for a verifying signature and 1 for being valid at t. A verified but
  // expired issuer (2) therefore beats an unverified one that is current (1). Because the
  // comparison is strict, the first candidate in set.all order wins a tie.
  PCCERT_CONTEXT best = nullptr;
  int bestScore = -1;
  for (HCERTSTORE h : set.all) {
    PCCERT_CONTEXT cand = nullptr;
    // Passing the previous context to CertEnumCertificatesInStore frees it, so only the kept best
    // needs its own duplicate, which the caller must free.
    while ((cand = CertEnumCertificatesInStore(h, cand)) != nullptr) {
      if (!same(cand->pCertInfo->Subject, c->pCertInfo->Issuer)) continue;
      int score = (signedBy(c, cand) ? 2 : 0) + (timeValid(cand, t) ? 1 : 0);
      if (score > bestScore) {
        if (best) CertFreeCertificateContext(best);
        best = CertDuplicateCertificateContext(cand);
        bestScore = score;
      }
    }
  }
  return best;
}

// A certificate counts as trusted only when an identical encoding sits in a system ROOT store.
bool inRoots(const StoreSet& set, PCCERT_CONTEXT c) {
  for (HCERTSTORE h : set.roots) {
    PCCERT_CONTEXT cand = nullptr;
    while ((cand = CertEnumCertificatesInStore(h, cand)) != nullptr)
      if (sameCert(cand, c)) {
        // Leaving the enumeration early means the current context is not released by a further
        // enum call, so it is freed here.
        CertFreeCertificateContext(cand);
        return true;
      }
  }
  return false;
}

// 0 (good), CRYPT_E_REVOKED, CRYPT_E_NO_REVOCATION_CHECK (no CRL of the issuer)
// or CRYPT_E_REVOCATION_OFFLINE (only CRLs past their next update).
DWORD revocationOf(const std::vector<HCERTSTORE>& stores, PCCERT_CONTEXT c, PCCERT_CONTEXT issuer,
                   uint64_t t) {
  // current means some matching CRL is within its NextUpdate, and stale means one is past it. A
  // single current CRL outweighs any number of stale ones. For example, one stale and one current
  // CRL give a result of 0.
  bool current = false, stale = false;
  for (HCERTSTORE h : stores) {
    PCCRL_CONTEXT crl = nullptr;
    while ((crl = CertEnumCRLsInStore(h, crl)) != nullptr) {
      // CRLs are matched to the certificate by the issuer name in encoded form.
      if (!same(crl->pCrlInfo->Issuer, c->pCertInfo->Issuer)) continue;
      // When an issuer is known, a CRL whose signature does not verify under that issuer's key is
      // ignored entirely.
      if (issuer && !crlSignedBy(crl, issuer)) continue;
      PCRL_ENTRY entry = nullptr;
      // An entry with a revocation date after t does not revoke. That CRL then counts toward
      // current or stale like one without an entry.
      if (CertFindCertificateInCRL(c, crl, 0, nullptr, &entry) && entry &&
          fromFileTime(entry->RevocationDate) <= t) {
        CertFreeCRLContext(crl);
        return CRYPT_E_REVOKED;
      }
      uint64_t next = fromFileTime(crl->pCrlInfo->NextUpdate);
      // A NextUpdate of zero is treated as having no expiry, so such a CRL is always current.
      if (next && t > next)
        stale = true;
      else
        current = true;
    }
  }
  if (current) return 0;
  return stale ? CRYPT_E_REVOCATION_OFFLINE : CRYPT_E_NO_REVOCATION_CHECK;
}

}  // namespace

extern "C" {

BOOL CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                      HCERTCHAINENGINE* phChainEngine) {
  // The output is cleared first, so every failure path leaves it null.
  if (phChainEngine) *phChainEngine = nullptr;
  // cbSize must cover every field before dwUrlRetrievalTimeout, which includes cAdditionalStore
  // and rghAdditionalStore.
  if (!pConfig || !phChainEngine || pConfig->cbSize < offsetof(CERT_CHAIN_ENGINE_CONFIG, dwUrlRetrievalTimeout))
    return fail(E_INVALIDARG);
  auto e = std::make_unique<Engine>();
  for (DWORD i = 0; i < pConfig->cAdditionalStore; ++i) e->stores.push_back(pConfig->rghAdditionalStore[i]);
  std::lock_guard<std::mutex> l(g_chainMutex);
  HCERTCHAINENGINE h = e.get();
  g_engines[h] = std::move(e);
  *phChainEngine = h;
  return TRUE;
}

// Erasing an unknown or null handle does nothing.
void CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine) {
  std::lock_guard<std::mutex> l(g_chainMutex);
  g_engines.erase(hChainEngine);
}

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                             LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                             PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext) *ppChainContext = nullptr;
  // Only cbSize of pChainPara is checked, and none of its other fields are read.
  if (!pCertContext || !ppChainContext || !pChainPara || pChainPara->cbSize < sizeof(DWORD))
    return fail(E_INVALIDARG);
  // Stores are added in this order: hAdditionalStore, the engine's stores, the certificate's own
  // store, then the system stores. findIssuer breaks ties by this order.
  StoreSet set;
  set.add(hAdditionalStore);
  {
    std::lock_guard<std::mutex> l(g_chainMutex);
    auto it = g_engines.find(hChainEngine);
    // A null engine means the default engine with no extra stores. A non-null handle that is not
    // registered is rejected.
    if (hChainEngine && it == g_engines.end()) return fail(E_INVALIDARG);
    if (it != g_engines.end())
      for (HCERTSTORE h : it->second->stores) set.add(h);
  }
  set.add(pCertContext->hCertStore);
  set.openSystem();
  uint64_t t = pTime ? fromFileTime(*pTime) : nowFileTime();

  // The end certificate is duplicated so that every element, including this one, can be released
  // the same way in CertFreeCertificateChain.
  std::vector<PCCERT_CONTEXT> certs{CertDuplicateCertificateContext(pCertContext)};
  bool complete = false, cyclic = false;
  // At most 32 issuers are appended, so a chain holds at most 33 certificates. Reaching the cap
  // without finding a self-signed certificate leaves the chain partial.
  for (int depth = 0; depth < 32; ++depth) {
    PCCERT_CONTEXT cur = certs.back();
    // A self-issued certificate whose self-signature fails keeps being extended. findIssuer may
    // then return the certificate itself, which is caught below as a cycle.
    if (selfIssued(cur) && signedBy(cur, cur)) {
      complete = true;
      break;
    }
    PCCERT_CONTEXT issuer = findIssuer(set, cur, t);
    if (!issuer) break;
    bool repeat = false;
    // Repeats are detected by the full encoding, so the same name under a different key is not
    // treated as a cycle.
    for (PCCERT_CONTEXT c : certs) repeat = repeat || sameCert(c, issuer);
    if (repeat) {
      CertFreeCertificateContext(issuer);
      cyclic = true;
      break;
    }
    certs.push_back(issuer);
  }

  auto h = std::make_unique<ChainHolder>();
  size_t n = certs.size();
  h->elems.resize(n);
  h->ptrs.resize(n);
  h->revs.resize(n);
  DWORD revMask = dwFlags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                             CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
  DWORD chainError = 0;
  for (size_t i = 0; i < n; ++i) {
    CERT_CHAIN_ELEMENT& e = h->elems[i];
    e.cbSize = sizeof e;
    e.pCertContext = certs[i];
    bool last = i + 1 == n;
    // The issuer of the last element is the element itself when the chain is complete, and
    // otherwise null. A null issuer means no signature check and no name-match flag.
    PCCERT_CONTEXT issuer = last ? (complete ? certs[i] : nullptr) : certs[i + 1];
    if (!timeValid(certs[i], t)) e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_TIME_VALID;
    if (issuer) {
      e.TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
      if (!signedBy(certs[i], issuer)) e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
    if (last && complete) {
      e.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
      // The root of a complete chain is untrusted unless its exact encoding is found in a system
      // ROOT store.
      if (!inRoots(set, certs[i])) e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
    bool rootElem = last && complete;
    // CHECK_CHAIN covers every element, EXCLUDE_ROOT covers all elements except the self-signed
    // root, and END_CERT covers only index 0. For example, with END_CERT alone on a
    // three-certificate chain, only element 0 gets pRevocationInfo. An unchecked element keeps a
    // null pRevocationInfo.
    bool check = (revMask & CERT_CHAIN_REVOCATION_CHECK_CHAIN) ||
                 ((revMask & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) && !rootElem) ||
                 ((revMask & CERT_CHAIN_REVOCATION_CHECK_END_CERT) && i == 0);
    if (check) {
      // An element without a known issuer cannot be matched to a verified CRL, so it reports that
      // no check was possible.
      DWORD r = issuer ? revocationOf(set.all, certs[i], issuer, t) : CRYPT_E_NO_REVOCATION_CHECK;
      CERT_REVOCATION_INFO& ri = h->revs[i];
      ri.cbSize = sizeof ri;
      ri.dwRevocationResult = r;
      e.pRevocationInfo = &ri;
      if (r == CRYPT_E_REVOKED)
        e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_REVOKED;
      else if (r == CRYPT_E_REVOCATION_OFFLINE)
        e.TrustStatus.dwErrorStatus |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
      else if (r)
        e.TrustStatus.dwErrorStatus |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    }
    // The chain status is the OR of all element errors. Partial and cyclic status is added only at
    // chain level below, never on an element.
    chainError |= e.TrustStatus.dwErrorStatus;
    h->ptrs[i] = &e;
  }
  if (!complete) chainError |= CERT_TRUST_IS_PARTIAL_CHAIN;
  if (cyclic) chainError |= CERT_TRUST_IS_CYCLIC;
  h->simple.cbSize = sizeof h->simple;
  h->simple.TrustStatus.dwErrorStatus = chainError;
  h->simple.TrustStatus.dwInfoStatus = complete ? CERT_TRUST_HAS_PREFERRED_ISSUER : 0;
  h->simple.cElement = static_cast<DWORD>(n);
  h->simple.rgpElement = h->ptrs.data();
  h->chains[0] = &h->simple;
  h->ctx.cbSize = sizeof h->ctx;
  h->ctx.TrustStatus = h->simple.TrustStatus;
  h->ctx.cChain = 1;
  // Every pointer in ctx refers to memory owned by h, so the context stays valid until
  // CertFreeCertificateChain removes h.
  h->ctx.rgpChain = h->chains;
  *ppChainContext = &h->ctx;
  std::lock_guard<std::mutex> l(g_chainMutex);
  // The holder is registered under the address the caller received. Moving the unique_ptr does not
  // move the holder itself.
  g_chains[&h->ctx] = std::move(h);
  return TRUE;
}

// An unknown pointer is ignored. The holder is taken out under the lock, its certificate contexts
// are freed after the lock is released, and the holder is destroyed when h goes out of scope.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  std::unique_ptr<ChainHolder> h;
  {
    std::lock_guard<std::mutex> l(g_chainMutex);
    auto it = g_chains.find(pChainContext);
    if (it == g_chains.end()) return;
    h = std::move(it->second);
    g_chains.erase(it);
  }
  for (auto& e : h->elems) CertFreeCertificateContext(e.pCertContext);
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                      PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
  if (!pChainContext || !pPolicyStatus || pPolicyStatus->cbSize < offsetof(CERT_CHAIN_POLICY_STATUS, pvExtraPolicyStatus))
    return fail(E_INVALIDARG);
  // This compares the pointer itself, so only the predefined constant matches and a text OID
  // string does not.
  if (pszPolicyOID != CERT_CHAIN_POLICY_BASE) return fail(CRYPT_E_NOT_FOUND);
  // A cbSize of 8 covers cbSize and dwFlags, the two leading DWORDs. Anything shorter is read as
  // having no flags.
  DWORD flags = pPolicyPara && pPolicyPara->cbSize >= 8 ? pPolicyPara->dwFlags : 0;
  // Defaults mean success: no error and indices of -1. The function returns TRUE even when a
  // policy fails, and the failure is carried in dwError.
  pPolicyStatus->dwError = 0;
  pPolicyStatus->lChainIndex = -1;
  pPolicyStatus->lElementIndex = -1;
  struct Rule {
    DWORD bit;
    DWORD error;
  };
  // In order of importance: the first failure found is reported.
  const Rule rules[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
      {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK},
  };
  // Rules are tried in order over all chains, and the first hit wins. An element that is both
  // untrusted and expired therefore reports CERT_E_UNTRUSTEDROOT.
  for (const Rule& r : rules) {
    if (r.bit == CERT_TRUST_IS_UNTRUSTED_ROOT && (flags & CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG)) continue;
    if (r.bit == CERT_TRUST_IS_NOT_TIME_VALID && (flags & CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG)) continue;
    for (DWORD c = 0; c < pChainContext->cChain; ++c) {
      const CERT_SIMPLE_CHAIN* sc = pChainContext->rgpChain[c];
      // Partial and cyclic status is reported per chain, so lElementIndex stays -1.
      // ALLOW_UNKNOWN_CA suppresses both.
      if ((r.bit & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) && (sc->TrustStatus.dwErrorStatus & r.bit)) {
        if (flags & CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG) continue;
        pPolicyStatus->dwError = r.error;
        pPolicyStatus->lChainIndex = static_cast<LONG>(c);
        return TRUE;
      }
      for (DWORD i = 0; i < sc->cElement; ++i) {
        const CERT_CHAIN_ELEMENT* e = sc->rgpElement[i];
        if (!(e->TrustStatus.dwErrorStatus & r.bit)) continue;
        DWORD error = r.error;
        if (r.bit == CERT_TRUST_REVOCATION_STATUS_UNKNOWN) {
          // Index 0 is the end certificate, even in a one-element chain. The last element of a
          // longer chain counts as the root, and every other element counts as a CA. Each kind has
          // its own ignore flag, and an ignored element lets the search go on to the next one.
          bool end = i == 0, root = i + 1 == sc->cElement && i > 0;
          DWORD ignore = end ? CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG
                             : root ? CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG
                                    : CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG;
          if (flags & ignore) continue;
          if (e->TrustStatus.dwErrorStatus & CERT_TRUST_IS_OFFLINE_REVOCATION) error = CRYPT_E_REVOCATION_OFFLINE;
        }
        pPolicyStatus->dwError = error;
        pPolicyStatus->lChainIndex = static_cast<LONG>(c);
        pPolicyStatus->lElementIndex = static_cast<LONG>(i);
        return TRUE;
      }
    }
  }
  return TRUE;
}

BOOL CertVerifyRevocation(DWORD dwEncodingType, DWORD dwRevType, DWORD cContext, void* rgpvContext[],
                          DWORD dwFlags, PCERT_REVOCATION_PARA pRevPara,
                          PCERT_REVOCATION_STATUS pRevStatus) {
  (void)dwEncodingType;
  (void)dwFlags;
  // The fields up to fHasFreshnessTime must fit, and a nonzero count needs an array.
  if (!pRevStatus || pRevStatus->cbSize < offsetof(CERT_REVOCATION_STATUS, fHasFreshnessTime) ||
      (cContext && !rgpvContext))
    return fail(E_INVALIDARG);
  pRevStatus->dwIndex = 0;
  pRevStatus->dwError = 0;
  pRevStatus->dwReason = 0;
  if (dwRevType != CERT_CONTEXT_REVOCATION_TYPE) {
    pRevStatus->dwError = CRYPT_E_NO_REVOCATION_CHECK;
    return fail(CRYPT_E_NO_REVOCATION_CHECK);
  }
  StoreSet set;
  uint64_t t = nowFileTime();
  PCCERT_CONTEXT givenIssuer = nullptr;
  // Each part of the parameters is read only when cbSize covers it. Issuer and cert stores need
  // everything before hCrlStore, hCrlStore needs everything before pftTimeToUse, and the time
  // needs the full structure.
  if (pRevPara && pRevPara->cbSize >= offsetof(CERT_REVOCATION_PARA, hCrlStore)) {
    givenIssuer = pRevPara->pIssuerCert;
    for (DWORD i = 0; i < pRevPara->cCertStore; ++i) set.add(pRevPara->rgCertStore[i]);
    if (pRevPara->cbSize >= offsetof(CERT_REVOCATION_PARA, pftTimeToUse)) set.add(pRevPara->hCrlStore);
    if (pRevPara->cbSize >= sizeof(CERT_REVOCATION_PARA) && pRevPara->pftTimeToUse)
      t = fromFileTime(*pRevPara->pftTimeToUse);
  }
  set.openSystem();
  for (DWORD i = 0; i < cContext; ++i) {
    auto c = static_cast<PCCERT_CONTEXT>(rgpvContext[i]);
    if (!c) return fail(E_INVALIDARG);
    // Each certificate's own store is added and stays in the set for the certificates after it.
    set.add(c->hCertStore);
    // A caller-supplied issuer applies only to the first context. Later contexts have their issuer
    // looked up in the stores.
    PCCERT_CONTEXT issuer = givenIssuer && i == 0 ? CertDuplicateCertificateContext(givenIssuer)
                                                  : findIssuer(set, c, t);
    DWORD r = issuer ? revocationOf(set.all, c, issuer, t) : CRYPT_E_NO_REVOCATION_CHECK;
    if (issuer) CertFreeCertificateContext(issuer);
    // Checking stops at the first nonzero result, which includes no-check and offline results as
    // well as revocation. dwIndex then names that context. An empty array succeeds.
    if (r) {
      pRevStatus->dwIndex = i;
      pRevStatus->dwError = r;
      return fail(r);
    }
  }
  return TRUE;
}

}  // extern "C"
