#include "gost_engine.h"

#include <openssl/crypto.h>

namespace standins {

ENGINE* gostEngine() {
  static ENGINE* engine = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) return static_cast<ENGINE*>(nullptr);
    if (!ENGINE_init(e)) {
      ENGINE_free(e);
      return static_cast<ENGINE*>(nullptr);
    }
    // Key parsing, certificates, requests and CMS find the GOST methods only through the
    // engine tables.
    ENGINE_register_pkey_asn1_meths(e);
    ENGINE_register_pkey_meths(e);
    ENGINE_register_digests(e);
    ENGINE_register_ciphers(e);
    return e;
  }();
  return engine;
}

}  // namespace standins
