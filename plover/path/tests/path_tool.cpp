// Drives path validation the way a caller does, one command a line on standard input:
//   validate CERT.der OPTIONS_HEX TIME [SIGNATURE.der]   prints the status as 8 hex digits
//   clock N                                               sets the result cache's clock
//   flush                                                 empties the download cache
//   ocsp-urls [URL...]                                    responders asked in place of the certificates'
//   checks                                                signature checks made so far judging answers' signers
//   issuer-checks                                         signature checks made so far of issuer candidates
//   examined                                              candidates read so far for answers' signers
// argv[1] names the provider library. PLOVER_PATH_LOG=1 writes the diagnostic lines to stderr.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/http_cache.h"
#include "host/writer.h"
#include "managers/crypto_manager.h"
#include "managers/tools_manager.h"
#include "path/ocsp_source.h"
#include "path/path_validator.h"
#include "path/tests/status_cache_seam.h"
#include "revocation/ocsp_revocation.h"
#include "revocation/tests/ocsp_checker_seam.h"
#include "util/diag_log.h"
#include "util/tests/log_sink_seam.h"
#include "util/text.h"

using namespace plover;

namespace {

// Starts at 1000 and changes only through the clock command; fakeClock returns it on every read,
// so a new value applies from the next validation on.
uint32_t g_fakeClock = 1000;
uint32_t fakeClock() { return g_fakeClock; }

// The level argument is ignored, so every line handed to the sink is printed once logging is
// switched on.
void toStderr(int, const char* line) { std::fprintf(stderr, "%s\n", line); }

// A file that cannot be opened reads as an empty string, so validate passes zero bytes rather than
// failing here.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: plover-path-tool PROVIDER_LIBRARY < commands\n");
        return 2;
    }
    const char* log = std::getenv("PLOVER_PATH_LOG");
    // Only a value whose first character is '1' turns logging on: "10" does, while "0" or an empty
    // value does not.
    if (log && *log == '1') {
        g_logLevel = 0xFF;
        setLogSink(toStderr);
    }
    IStlCryptoManager* created = nullptr;
    // Binds the provider library named by argv[1]; any nonzero status ends the tool with exit code
    // 2 before a command is read.
    if (toolsManager()->ctorCryptoManager(u"", utf8ToU16(argv[1]), 80, 0, 80320, &created) != 0) {
        std::fprintf(stderr, "cannot bind %s\n", argv[1]);
        return 2;
    }
    // The manager comes back through an interface pointer and is owned from here, so it is
    // destroyed only after the inner block's objects, which use its proxy, are gone.
    std::unique_ptr<StlCryptoManager> manager(static_cast<StlCryptoManager*>(created));
    // Set before any command so cached results age by the fake clock from the first validation.
    statuscache::setClock(fakeClock);
    {
        CProviderManager providers(manager->proxy());
        CertPathValidator validator(manager->proxy(), &providers);
        OcspCheckerSource ocsp(validator, *manager);
        validator.setOcspSource(&ocsp);
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            if (command == "validate") {
                std::string certPath, optionsText, timeText, signaturePath;
                // A missing signature path leaves signaturePath empty, and the validator then gets
                // a null signature of size 0.
                words >> certPath >> optionsText >> timeText >> signaturePath;
                std::string cert = readFile(certPath), signature = signaturePath.empty() ? "" : readFile(signaturePath);
                // The options are hex, so "1F" gives 31; text that std::stoul cannot parse throws
                // and ends the tool.
                auto options = static_cast<uint32_t>(std::stoul(optionsText, nullptr, 16));
                // "now" takes the wall clock; any other text is read as a number and passed
                // straight on as the time_t.
                time_t when = timeText == "now" ? time(nullptr) : static_cast<time_t>(std::stoll(timeText));
                int result = validator.validateCertificate(
                    reinterpret_cast<const uint8_t*>(cert.data()), static_cast<unsigned>(cert.size()),
                    signature.empty() ? nullptr : reinterpret_cast<const uint8_t*>(signature.data()),
                    static_cast<unsigned>(signature.size()), nullptr, 0, when, options);
                // The status is printed as eight uppercase hex digits, so 0 prints as 00000000.
                std::printf("%08X\n", static_cast<unsigned>(result));
            } else if (command == "clock") {
                words >> g_fakeClock;
                std::printf("ok\n");
            } else if (command == "ocsp-urls") {
                std::vector<std::string> urls;
                // Every remaining word becomes one URL; with no words, the list passed on is
                // empty.
                for (std::string url; words >> url;) urls.push_back(url);
                OcspCheckerSeam::setSourceResponderUrls(ocsp, urls);
                std::printf("ok\n");
            } else if (command == "checks") {
                std::printf("%llu\n", static_cast<unsigned long long>(responderSignatureChecks()));
            } else if (command == "examined") {
                std::printf("%llu\n", static_cast<unsigned long long>(responderCandidatesExamined()));
            } else if (command == "issuer-checks") {
                std::printf("%llu\n", static_cast<unsigned long long>(issuerSignatureChecks()));
            } else if (command == "flush") {
                g_httpCache.clear();
                std::printf("ok\n");
            } else if (!command.empty()) {
                std::printf("unknown command\n");
            }
            // Flushing after every command lets a driver on a pipe read each reply before it
            // writes the next line.
            std::fflush(stdout);
        }
    }
    return 0;
}
