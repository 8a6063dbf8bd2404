// A key for timing SignedSignatureTag's builder on the benchmark's documents:
// a GOST 2012-256 key and certificate made by openssl go into a throw-away
// soft provider home, and the provider is bound.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/crypto_api.h"
#include "player/encoding.h"
#include "signature_builder.h"

extern char** environ;

namespace {

bool Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

namespace {
std::string g_home;
}  // namespace

// Binds the soft provider of the build to a new home holding one key and its
// certificate (base64 of DER into `certificate`). False when any step fails.
bool PrepareSigningKey(std::u16string& certificate) {
    char home[] = "/tmp/xml_sign_bench-XXXXXX";
    if (!mkdtemp(home)) return false;
    g_home = home;
    const std::string key = g_home + "/key.pem", cert = g_home + "/cert.pem",
                      der = g_home + "/cert.der", tool = SOFTCSP_DIR "/softcsp-tool";
    setenv("SOFTCSP_HOME", home, 1);
    // The provider is named as a page names it: its folder must be one the library setting lists.
    setenv("TANDRIL_LIBRARY_DIRS", SOFTCSP_DIR, 1);
    if (!(Run({"openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt",
               "paramset:A", "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=Bench", "-days", "2"}) &&
          Run({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der}) &&
          Run({tool, "container", "--name", "bench", "--key", key, "--cert", cert, "--type", "80",
               "--spec", "exchange"}) &&
          Run({tool, "add-cert", "--store", "MY", "--cert", cert, "--container", "bench", "--type",
               "80", "--spec", "exchange"}) &&
          LoadCspLibrary(u"" SOFTCSP_DIR "/libcapi20.so")))
        return false;
    std::ifstream in(der, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string b64 = player::Base64Encode(bytes);
    certificate.assign(b64.begin(), b64.end());
    return !bytes.empty();
}

// One SignedSignatureTag build over the document's Body: parse, canonical
// form, digest, SignedInfo and its signature.
bool SignBody(const std::u16string& document, const std::u16string& certificate) {
    try {
        Tollund builder(document, u"Body", certificate, u"", 0, 0, 1);
        return !builder.buildSignature().empty();
    } catch (...) {
        return false;
    }
}

void ForgetSigningKey() {
    if (!g_home.empty()) Run({"rm", "-rf", "--", g_home});
    g_home.clear();
}
