/*
 * Makes the gost engine OpenSSL's default for all it implements; false if any step fails.
 */
#include "gost_engine.h"

#include <openssl/engine.h>

namespace nettest {

bool loadGostEngine()
{
    ENGINE* e = ENGINE_by_id("gost");
    if (!e)
        return false;
    const bool ok = ENGINE_init(e) == 1 && ENGINE_set_default_string(e, "ALL") == 1;
    ENGINE_free(e);
    return ok;
}

}  // namespace nettest
