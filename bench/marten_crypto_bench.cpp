// GOST R 34.10/34.11-2012 (256) through the component, round trip included:
// martenhost with libmarten.so bound to the soft provider hashes a text of
// SIZE MiB REPEAT times and signs short texts for SECONDS, and the same work is
// done by the gost engine through OpenSSL's EVP calls, in the same run.
//
// Each host call is timed from the first byte of its request to the last byte
// of its reply, as a browser sees it: the request is serialised before the
// clock starts, the reply is read into memory touched beforehand and parsed
// after the clock stops. The first hash call meets fresh memory in the host
// and is printed apart; the warm ratio is the best of the calls after it over the engine's best. The
// reference signature reads its key for each call, as the component does.
// Ratios are times, ours over the reference's (below 1 is faster). The digest
// and the last signature are checked against the engine.
//
//   marten_crypto_bench --martenhost PATH --softcsp DIR [--size MiB] [--seconds N] [--repeat N]

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "addin/exports.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void Run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

std::string Base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<unsigned char> Unbase64(const std::string& text) {
    std::vector<unsigned char> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("bad base64");
    size_t pad = text.size() >= 2 ? (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=') : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// martenhost over its stdin/stdout, speaking native-messaging frames.
class Host {
public:
    Host(const std::string& path, const std::string& home) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const char* libraryDirs = std::getenv("TANDRIL_LIBRARY_DIRS");
        std::vector<std::string> env = {"SOFTCSP_HOME=" + home, "PATH=/usr/bin:/bin", "DISPLAY=",
                                        std::string("TANDRIL_LIBRARY_DIRS=") + (libraryDirs ? libraryDirs : "")};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string origin = "chrome-extension://bench/";
        char* argv[] = {const_cast<char*>(path.c_str()), &origin[0], nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            throw std::runtime_error("cannot start martenhost");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Host() {
        Send(json{{"type", 12}}.dump());
        close(to_);
        close(from_);
        waitpid(pid_, nullptr, 0);
    }
    void Send(const std::string& body) {
        uint32_t n = static_cast<uint32_t>(body.size());
        WriteAll(&n, 4);
        WriteAll(body.data(), body.size());
    }
    json Receive() {
        while (true) {
            json m = json::parse(ReadFrame());
            if (m.value("type", -1) == 17) {
                // A long message comes in numbered pieces of its text.
                std::string text = m["chunk"].get<std::string>();
                for (int i = 1, count = m["count"]; i < count; ++i)
                    text += json::parse(ReadFrame())["chunk"].get<std::string>();
                m = json::parse(text);
            }
            if (m.value("type", -1) != 15) return m;  // events are skipped
        }
    }
    // A call's whole frame, serialised before any clock starts: encoding a text of many
    // megabytes takes this process longer than the host takes to answer it.
    std::string Prepare(int cls, const std::string& method, const json& params) {
        std::string body = json{{"type", 2}, {"cls_id", cls}, {"method", method}, {"params", params},
                                {"query_id", ++query_}}
                               .dump();
        uint32_t n = static_cast<uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + body;
    }
    // Memory for the reply's frames, touched now: fresh memory is slow to touch on some virtual
    // machines, and the host, not this reader, is being measured.
    void Reserve(size_t n) {
        if (kept_.size() < n) kept_.assign(n, 1);
    }
    // Seconds from the first byte of the prepared request to the last byte of its reply, which is
    // kept raw; Kept() parses it afterwards.
    double Timed(const std::string& frame) {
        spans_.clear();
        const auto start = Clock::now();
        WriteAll(frame.data(), frame.size());
        size_t at = 0;
        while (true) {
            spans_.clear();
            at = 0;
            size_t n = Take(at);
            const char* first = &kept_[spans_[0].first];
            if (IsChunk(first, n)) {
                for (int i = 1, count = ChunkCount(first, n); i < count; ++i) Take(at);
                break;
            }
            // An event comes in one short frame before the reply; it is not the reply.
            if (n < 4096 && json::parse(first, first + n).value("type", -1) == 15) continue;
            break;
        }
        return Seconds(start, Clock::now());
    }
    json Kept() {
        if (spans_.size() == 1) return json::parse(kept_.begin() + spans_[0].first,
                                                   kept_.begin() + spans_[0].first + spans_[0].second);
        std::string text;
        for (auto& [at, n] : spans_)
            text += json::parse(kept_.begin() + at, kept_.begin() + at + n)["chunk"].get<std::string>();
        return json::parse(text);
    }
    json KeptValue(const std::string& method) {
        json r = Kept();
        if (r.value("type", -1) != 3) throw std::runtime_error(method + " failed: " + r.dump().substr(0, 300));
        return r["retVal"];
    }
    json Call(int cls, const std::string& method, const json& params) {
        Send(json{{"type", 2}, {"cls_id", cls}, {"method", method}, {"params", params},
                  {"query_id", ++query_}}
                 .dump());
        return Receive();
    }
    json Value(int cls, const std::string& method, const json& params) {
        json r = Call(cls, method, params);
        if (r.value("type", -1) != 3) throw std::runtime_error(method + " failed: " + r.dump().substr(0, 300));
        return r["retVal"];
    }

private:
    std::string ReadFrame() {
        uint32_t n = 0;
        ReadAll(&n, 4);
        std::string body(n, '\0');
        ReadAll(&body[0], n);
        return body;
    }
    void WriteAll(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n) {
            ssize_t w = write(to_, c, n);
            if (w <= 0) throw std::runtime_error("write to martenhost");
            c += w;
            n -= static_cast<size_t>(w);
        }
    }
    void ReadAll(void* p, size_t n) {
        char* c = static_cast<char*>(p);
        while (n) {
            ssize_t r = read(from_, c, n);
            if (r <= 0) throw std::runtime_error("martenhost closed its output");
            c += r;
            n -= static_cast<size_t>(r);
        }
    }
    // Reads the next frame's body into the kept memory at `at`; its length.
    size_t Take(size_t& at) {
        uint32_t n = 0;
        ReadAll(&n, 4);
        if (kept_.size() < at + n) kept_.resize(at + n);
        ReadAll(&kept_[at], n);
        spans_.emplace_back(at, n);
        at += n;
        return n;
    }
    // A piece of a long message, written compact or pretty.
    static bool IsChunk(const char* frame, size_t n) {
        static const std::string kCompact = "{\"chunk\":\"", kPretty = "{\n\t\"chunk\" : \"";
        return (n >= kCompact.size() && std::memcmp(frame, kCompact.data(), kCompact.size()) == 0) ||
               (n >= kPretty.size() && std::memcmp(frame, kPretty.data(), kPretty.size()) == 0);
    }
    // The piece count a chunk frame carries after its text.
    static int ChunkCount(const char* frame, size_t n) {
        static const char kCount[] = "\"count\"";
        const char* tail = frame + (n > 200 ? n - 200 : 0);
        const char* hit = static_cast<const char*>(memmem(tail, frame + n - tail, kCount, sizeof kCount - 1));
        if (!hit) throw std::runtime_error("a chunk frame without its count");
        hit += sizeof kCount - 1;
        while (*hit == ' ' || *hit == ':') ++hit;
        return std::atoi(hit);
    }
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1, query_ = 100;
    std::vector<char> kept_;
    std::vector<std::pair<size_t, size_t>> spans_;
};

// libmarten's component called in this process through the add-in
// interface, as a host calls it, without the native-messaging round trip.
class InProcess {
public:
    explicit InProcess(const std::string& library) {
        handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto create = handle_ ? reinterpret_cast<GetClassObjectPtr>(dlsym(handle_, "GetClassObject")) : nullptr;
        if (!create || !create(u"Marten", &object_) || !object_)
            throw std::runtime_error("cannot create the component from " + library);
        object_->SetMemoryManager(&memory_);
        object_->Initialize(&connection_);
    }
    ~InProcess() {
        object_->Shutdown();
        reinterpret_cast<DestroyObjectPtr>(dlsym(handle_, "DestroyObject"))(&object_);
    }
    // An argument, converted before any timing starts.
    struct Arg {
        Arg(const std::string& utf8) : text(Utf16(utf8)) {}
        Arg(const char* utf8) : text(Utf16(utf8)) {}
        Arg(int32_t n) : number(n), isText(false) {}
        std::u16string text;
        int32_t number = 0;
        bool isText = true;
    };
    // Calls a method; its text result, if any.
    std::string Call(const char16_t* method, std::vector<Arg>& args, bool textResult = true) {
        std::vector<_tVariant> params(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            tVarInit(&params[i]);
            if (args[i].isText) {
                params[i].value.wstr.ptr = &args[i].text[0];
                params[i].value.wstr.len = static_cast<uint32_t>(args[i].text.size());
                params[i].vt = VTYPE_PWSTR;
            } else {
                params[i].value.i32 = args[i].number;
                params[i].vt = VTYPE_I4;
            }
        }
        _tVariant result;
        tVarInit(&result);
        long index = object_->LookupMethod(method);
        const long count = static_cast<long>(params.size());
        // A method without a result is a procedure.
        bool ok = textResult ? object_->CallAsFunc(index, &result, params.data(), count) && result.vt == VTYPE_PWSTR
                             : object_->CallAsProc(index, params.data(), count);
        if (!ok) throw std::runtime_error("the component's method failed");
        if (!textResult) return {};
        std::string out;
        for (uint32_t i = 0; i < result.value.wstr.len; ++i) out.push_back(static_cast<char>(result.value.wstr.ptr[i]));
        void* block = result.value.wstr.ptr;
        memory_.FreeBlock(&block);
        return out;
    }

    // Byte texts of the benchmark are ASCII or short Cyrillic: a plain UTF-8 decoder.
    static std::u16string Utf16(const std::string& s) {
        std::u16string out;
        out.reserve(s.size());
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                out.push_back(c);
                i += 1;
            } else {
                out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
                i += 2;
            }
        }
        return out;
    }
private:
    struct Memory : IMemoryManager {
        bool AllocateBlock(void** block, unsigned long size) override {
            *block = std::malloc(size ? size : 1);
            return *block != nullptr;
        }
        void FreeBlock(void** block) override {
            std::free(*block);
            *block = nullptr;
        }
    } memory_;
    struct Connection : IAddInDefBaseEx {
        bool AddError(unsigned short, const char16_t*, const char16_t*, long) override { return false; }
        bool ReadValue(const char16_t*, _tVariant*, long*) override { return false; }
        bool WriteValue(const char16_t*, _tVariant*) override { return false; }
        bool RegisterProfileAs(const char16_t*) override { return false; }
        bool SetEventQueueDepth(long) override { return false; }
        long GetEventQueueDepth() override { return 0; }
        bool ExternalEvent(const char16_t*, const char16_t*, const char16_t*) override { return false; }
        void ClearEventQueue() override {}
        bool SetStatusLine(const char16_t*) override { return false; }
        void ResetStatusLine() override {}
        IInterface* GetInterfaceById(int) override { return nullptr; }
    } connection_;
    void* handle_ = nullptr;
    IComponentBase* object_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    std::string martenhost, softcsp;
    size_t mib = 100;
    double seconds = 3;
    int repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--martenhost") martenhost = argv[i + 1];
        else if (a == "--softcsp") softcsp = argv[i + 1];
        else if (a == "--size") mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
        else if (a == "--repeat") repeat = std::max(2, std::atoi(argv[i + 1]));
    }
    if (martenhost.empty() || softcsp.empty()) {
        std::fprintf(stderr, "usage: %s --martenhost PATH --softcsp DIR [--size MiB] [--seconds N] [--repeat N]\n", argv[0]);
        return 2;
    }
    try {
        // The provider is named by an absolute path, as the component requires.
        char resolved[PATH_MAX];
        if (!realpath(softcsp.c_str(), resolved)) throw std::runtime_error("no folder " + softcsp);
        softcsp = resolved;
        // The provider is named as a page names it: its folder must be one the library setting lists.
        setenv("TANDRIL_LIBRARY_DIRS", softcsp.c_str(), 1);
        char tmpl[] = "/tmp/marten-bench-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        const std::string dir = tmpl, home = dir + "/home";
        Run({"openssl", "req", "-x509", "-engine", "gost", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
             "-nodes", "-keyout", dir + "/k.pem", "-out", dir + "/c.pem", "-subj", "/CN=Bench", "-days", "2"});
        setenv("SOFTCSP_HOME", home.c_str(), 1);
        Run({softcsp + "/softcsp-tool", "container", "--name", "bench", "--key", dir + "/k.pem", "--cert",
             dir + "/c.pem", "--type", "80"});
        Run({softcsp + "/softcsp-tool", "add-cert", "--store", "MY", "--cert", dir + "/c.pem", "--container",
             "bench", "--type", "80", "--spec", "exchange"});

        // The reference: the gost engine through EVP in a loop.
        ENGINE* gost = ENGINE_by_id("gost");
        if (!gost || !ENGINE_init(gost)) throw std::runtime_error("no gost engine");
        ENGINE_set_default(gost, ENGINE_METHOD_ALL);
        const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
        FILE* f = std::fopen((dir + "/k.pem").c_str(), "r");
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        f = std::fopen((dir + "/c.pem").c_str(), "r");
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!md || !key || !cert) throw std::runtime_error("gost digest or key not available");
        std::vector<unsigned char> der(static_cast<size_t>(i2d_X509(cert, nullptr)));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);

        const std::string data(mib << 20, 'a');
        const std::string text = "Подписываемый текст";
        const std::string certificate = Base64(der);
        const std::string keyFile = dir + "/k.pem";

        // The reference's hash, timed right before each of the host's calls so that both see the
        // machine in the same state (its speed drifts within minutes on shared machines).
        unsigned char digest[64];
        unsigned int digestLength = 0;
        auto evpHashSeconds = [&] {
            double best = 1e9;
            for (int i = 0; i < 2; ++i) {
                auto t = Clock::now();
                EVP_Digest(data.data(), data.size(), digest, &digestLength, md, nullptr);
                best = std::min(best, Seconds(t, Clock::now()));
            }
            return best;
        };

        // The reference's signature does what the component does for each call: it takes the
        // certificate from the call, reads the private key from where it is kept, checks that
        // they belong together and signs. The component reads its key from the provider's store
        // on every call; the reference reads it from its file on every call.
        auto evpSignOnce = [&] {
            std::vector<unsigned char> named = Unbase64(certificate);
            const unsigned char* q = named.data();
            X509* signer = d2i_X509(nullptr, &q, static_cast<long>(named.size()));
            FILE* kf = std::fopen(keyFile.c_str(), "r");
            EVP_PKEY* k = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
            if (kf) std::fclose(kf);
            if (!signer || !k || X509_check_private_key(signer, k) != 1)
                throw std::runtime_error("the reference cannot read its key");
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            unsigned char sig[128];
            size_t sigLength = sizeof sig;
            EVP_DigestSignInit(ctx, nullptr, md, nullptr, k);
            EVP_DigestSign(ctx, sig, &sigLength, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            EVP_MD_CTX_free(ctx);
            EVP_PKEY_free(k);
            X509_free(signer);
        };
        auto evpSignRate = [&] {
            size_t n = 0;
            auto t = Clock::now();
            auto until = t + std::chrono::duration<double>(seconds);
            while (Clock::now() < until) {
                evpSignOnce();
                ++n;
            }
            return n / Seconds(t, Clock::now());
        };

        // The component, each call a martenhost round trip timed from the first byte of its
        // prepared request to the last byte of its reply.
        Host host(martenhost, home);
        host.Send(json{{"type", 0}}.dump());
        host.Receive();
        host.Value(0, "loadAddIn", {"AddIn.Crypto", "list"});
        int site = host.Value(0, "createInstance", {"AddIn.Crypto.Marten"})["cls_id"];
        host.Value(site, "callExt", {"CreateCryptoManager", "", softcsp + "/libcapi20.so", 80});
        host.Reserve(1 << 20);

        std::printf("GOST R 34.11-2012 (256) of %zu MiB, seconds (the first call meets fresh memory in the host):\n",
                    mib);
        std::printf("  %-6s %11s %11s %7s\n", "call", "martenhost", "gost (EVP)", "ratio");
        std::string hashFrame = host.Prepare(site, "callExt", {"Hash", data, "1.2.643.7.1.1.2.2", 80});
        json hashed;
        double warmHost = 1e9, warmEvp = 1e9;
        for (int run = 0; run < repeat; ++run) {
            double evp = evpHashSeconds();
            double ours = host.Timed(hashFrame);
            hashed = host.KeptValue("Hash");
            if (hashed != Base64(std::vector<unsigned char>(digest, digest + digestLength)))
                throw std::runtime_error("the component's digest differs from the engine's: " + hashed.dump());
            std::printf("  %-6s %11.3f %11.3f %7.2f\n", run == 0 ? "first" : "again", ours, evp, ours / evp);
            warmEvp = std::min(warmEvp, evp);
            if (run > 0) warmHost = std::min(warmHost, ours);
        }
        hashFrame.clear();
        hashFrame.shrink_to_fit();

        // Short signatures: one call first (the host binds the key's container), then as many as
        // fit in the time, each timed alone.
        std::string signFrame = host.Prepare(site, "callExt", {"Sign", text, certificate, ""});
        host.Timed(signFrame);
        std::string last = host.KeptValue("Sign").get<std::string>();
        const double evpSign = evpSignRate();
        size_t hostSigned = 0;
        double hostSeconds = 0;
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            hostSeconds += host.Timed(signFrame);
            ++hostSigned;
        }
        last = host.KeptValue("Sign").get<std::string>();
        const double hostSign = hostSigned / hostSeconds;
        std::vector<unsigned char> signature = Unbase64(last);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, X509_get0_pubkey(cert));
        int verified = EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        if (verified != 1) throw std::runtime_error("the component's signature does not verify");

        // The same calls in this process, without the host, warm as well.
        std::string library = martenhost.substr(0, martenhost.rfind('/') + 1) + "libmarten.so";
        double directHash = 1e9, directSign = 0;
        {
            InProcess component(library);
            std::vector<InProcess::Arg> bind = {"", softcsp + "/libcapi20.so", 80};
            component.Call(u"CreateCryptoManager", bind, false);
            std::vector<InProcess::Arg> hashArgs = {data, "1.2.643.7.1.1.2.2", 80};
            std::vector<InProcess::Arg> signArgs = {text, certificate, ""};
            for (int run = 0; run < std::max(repeat, 2); ++run) {
                auto t0 = Clock::now();
                std::string direct = component.Call(u"Hash", hashArgs);
                if (run > 0) directHash = std::min(directHash, Seconds(t0, Clock::now()));
                if (direct != hashed) throw std::runtime_error("the in-process digest differs");
            }
            component.Call(u"Sign", signArgs);
            size_t n = 0;
            auto t0 = Clock::now();
            auto end = t0 + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                component.Call(u"Sign", signArgs);
                ++n;
            }
            directSign = n / Seconds(t0, Clock::now());
        }
        const double evpWarmAgain = evpHashSeconds();

        std::printf("  warm: martenhost %.1f MiB/s against the engine's %.1f MiB/s, ratio %.2f; libmarten in "
                    "process %.3f s against %.3f s, ratio %.2f\n",
                    mib / warmHost, mib / warmEvp, warmHost / warmEvp, directHash, evpWarmAgain,
                    directHash / evpWarmAgain);
        std::printf("GOST R 34.10-2012 (256) signatures, the key read for each: gost engine (EVP) %.0f/s; "
                    "through martenhost %.0f/s, ratio %.2f; libmarten in process %.0f/s, ratio %.2f\n",
                    evpSign, hostSign, evpSign / hostSign, directSign, evpSign / directSign);
        EVP_PKEY_free(key);
        X509_free(cert);
        Run({"rm", "-rf", dir});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marten_crypto_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
