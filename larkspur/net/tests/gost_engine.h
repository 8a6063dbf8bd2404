#pragma once

namespace nettest {

// Loads the GOST engine and makes it OpenSSL's default for everything it implements, as the host
// does at start-up.
bool loadGostEngine();

}  // namespace nettest
