// The Debian gost engine, shared by the stand-ins that do GOST cryptography through OpenSSL.
#pragma once

#include <openssl/engine.h>

namespace standins {

// Loaded, initialised and registered in OpenSSL's tables once for the process (never freed:
// objects made with it may outlive any exit-time clean-up); null when the engine is missing.
ENGINE* gostEngine();

}  // namespace standins
