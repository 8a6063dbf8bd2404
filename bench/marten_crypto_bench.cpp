// GOST R 34.10/34.11-2012 (256) through the component, round trip included:
// martenhost with libmarten.so bound to the soft provider hashes a text of
// SIZE MiB and signs short texts for SECONDS, and the same work is done by the
// gost engine through OpenSSL's EVP calls in a loop, in the same run. Prints
// both rates and their ratios; the digest and the last signature are checked
// against the engine.
//
//   marten_crypto_bench --martenhost PATH --softcsp DIR [--size MiB] [--seconds N]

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
        std::vector<std::string> env = {"SOFTCSP_HOME=" + home, "PATH=/usr/bin:/bin", "DISPLAY="};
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
    pid_t pid_ = 0;
    int to_ = -1, from_ = -1, query_ = 100;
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
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--martenhost") martenhost = argv[i + 1];
        else if (a == "--softcsp") softcsp = argv[i + 1];
        else if (a == "--size") mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    }
    if (martenhost.empty() || softcsp.empty()) {
        std::fprintf(stderr, "usage: %s --martenhost PATH --softcsp DIR [--size MiB] [--seconds N]\n", argv[0]);
        return 2;
    }
    try {
        // The provider is named by an absolute path, as the component requires.
        char resolved[PATH_MAX];
        if (!realpath(softcsp.c_str(), resolved)) throw std::runtime_error("no folder " + softcsp);
        softcsp = resolved;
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
        unsigned char digest[64];
        unsigned int digestLength = 0;
        auto t0 = Clock::now();
        EVP_Digest(data.data(), data.size(), digest, &digestLength, md, nullptr);
        double evpHash = mib / Seconds(t0, Clock::now());

        const std::string text = "Подписываемый текст";
        size_t evpSigned = 0;
        t0 = Clock::now();
        auto until = t0 + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            unsigned char sig[128];
            size_t sigLength = sizeof sig;
            EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
            EVP_DigestSign(ctx, sig, &sigLength, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            EVP_MD_CTX_free(ctx);
            ++evpSigned;
        }
        double evpSign = evpSigned / Seconds(t0, Clock::now());

        // The component, each call a martenhost round trip.
        Host host(martenhost, home);
        host.Send(json{{"type", 0}}.dump());
        host.Receive();
        host.Value(0, "loadAddIn", {"AddIn.Crypto", "list"});
        int site = host.Value(0, "createInstance", {"AddIn.Crypto.Marten"})["cls_id"];
        host.Value(site, "callExt", {"CreateCryptoManager", "", softcsp + "/libcapi20.so", 80});

        t0 = Clock::now();
        json hashed = host.Value(site, "callExt", {"Hash", data, "1.2.643.7.1.1.2.2", 80});
        double hostHash = mib / Seconds(t0, Clock::now());
        if (hashed != Base64(std::vector<unsigned char>(digest, digest + digestLength)))
            throw std::runtime_error("the component's digest differs from the engine's: " + hashed.dump());

        const std::string certificate = Base64(der);
        size_t hostSigned = 0;
        std::string last;
        t0 = Clock::now();
        until = t0 + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            last = host.Value(site, "callExt", {"Sign", text, certificate, ""}).get<std::string>();
            ++hostSigned;
        }
        double hostSign = hostSigned / Seconds(t0, Clock::now());
        std::vector<unsigned char> signature = Unbase64(last);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, X509_get0_pubkey(cert));
        int verified = EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        if (verified != 1) throw std::runtime_error("the component's signature does not verify");

        // The same calls in this process, without the host.
        std::string library = martenhost.substr(0, martenhost.rfind('/') + 1) + "libmarten.so";
        double directHash = 0, directSign = 0;
        {
            InProcess component(library);
            std::vector<InProcess::Arg> bind = {"", softcsp + "/libcapi20.so", 80};
            component.Call(u"CreateCryptoManager", bind, false);
            std::vector<InProcess::Arg> hashArgs = {data, "1.2.643.7.1.1.2.2", 80};
            std::vector<InProcess::Arg> signArgs = {text, certificate, ""};
            t0 = Clock::now();
            std::string direct = component.Call(u"Hash", hashArgs);
            directHash = mib / Seconds(t0, Clock::now());
            if (direct != hashed) throw std::runtime_error("the in-process digest differs");
            size_t n = 0;
            t0 = Clock::now();
            until = t0 + std::chrono::duration<double>(seconds);
            while (Clock::now() < until) {
                component.Call(u"Sign", signArgs);
                ++n;
            }
            directSign = n / Seconds(t0, Clock::now());
        }

        std::printf("GOST R 34.11-2012 (256), %zu MiB: gost engine (EVP) %.1f MiB/s; through martenhost "
                    "%.1f MiB/s, ratio %.2f; libmarten in process %.1f MiB/s, ratio %.2f\n",
                    mib, evpHash, hostHash, hostHash / evpHash, directHash, directHash / evpHash);
        std::printf("GOST R 34.10-2012 (256) signatures: gost engine (EVP) %.0f/s; through martenhost %.0f/s, "
                    "ratio %.2f; libmarten in process %.0f/s, ratio %.2f\n",
                    evpSign, hostSign, hostSign / evpSign, directSign, directSign / evpSign);
        EVP_PKEY_free(key);
        X509_free(cert);
        Run({"rm", "-rf", dir});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marten_crypto_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
