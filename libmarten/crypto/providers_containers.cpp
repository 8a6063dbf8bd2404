// Provider objects and their JSON, key containers and the container list, and
// the step-by-step enumerations of providers, algorithms and containers.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/crypto_api.h"
#include "crypto/crypto_context.h"
#include "crypto/provider_text.h"
#include "player/encoding.h"

// Declared here so posix_spawn can hand ldconfig the process's own environment.
extern char** environ;

using addon_exception::CryptoException;
using detail::crypto::ProviderInfo;
using detail::crypto::certificate::Certificate;
using detail::crypto::container::Container;
using detail::crypto::provider::Provider;

// ---- texts --------------------------------------------------------------------

std::u16string U16OfWideOrEmpty(const std::wstring& text) {
    // A wide text that fails the conversion gives an empty result, which list_providers_json reads
    // as "skip this provider".
    return player::WideToUtf16Checked(text).value_or(std::u16string());
}

// Unlike the other conversions there is no fallback: value() throws on invalid UTF-8, and
// CapiLibraryPaths and get_next_key_container catch it.
std::u16string Utf8ToU16Text(const std::string& text) { return player::Utf8ToUtf16Checked(text).value(); }

std::u16string utf8_to_u16_or_error(const std::string& text) {
    // Invalid UTF-8 becomes the fixed text "error acquire", so callers always get some name to
    // show.
    return player::Utf8ToUtf16Checked(text).value_or(u"error acquire");
}

std::wstring utf8_to_wide_or_error(const std::string& text) {
    return player::Utf8ToWideChecked(text).value_or(L"error acquire");
}

namespace {

std::string Utf8OrFallback(const std::u16string& text) {
    // Any text going into provider JSON passes through here, so the strict dump below never meets
    // invalid UTF-8 from these members.
    return player::Utf16ToUtf8Checked(text).value_or("error utf8 encode.");
}

std::u16string WriteJson(const nlohmann::ordered_json& value) {
    // Indent of 4 spaces, no ASCII escaping; the strict handler throws on invalid UTF-8 rather
    // than replacing it.
    return Utf8ToU16Text(value.dump(4, ' ', false, nlohmann::json::error_handler_t::strict));
}

}  // namespace

std::u16string ProviderVersionText(uint32_t version) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // Hex digits are prepended from the lowest nibble up, so 0x410 gives "410"; a version of 0
    // gives no digits and ends up empty.
    for (DWORD v = version; v; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
    // Only three digits are accepted: 0x1234 gives "1234" and is refused with an empty result.
    if (hex.size() != 3) return {};
    // A middle zero turns into the dot ("401" to "4.1", "500" to "5.0"); any other middle digit
    // gets a dot inserted before it ("410" to "4.10").
    if (hex[1] == '0') hex[1] = '.';
    else hex.insert(1, ".");
    return WidenAscii(hex);
}

namespace {

// The loader cache's capi libraries under unversioned names, ':'-separated:
// `ldconfig -p` run by its absolute path without a shell, read in process.
std::u16string CapiLibraryPaths() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order: stdout is pointed at the write end first, and only then are both
    // pipe ends closed in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // The child's stderr goes to /dev/null so its messages never mix into the captured list.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "/sbin/ldconfig";
    char option[] = "-p";
    char* argv[] = {program, option, nullptr};
    pid_t pid = 0;
    // No shell and an absolute program path, so neither PATH nor shell quoting affects what is
    // run.
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end, otherwise read would never see end of file once the
    // child exits.
    close(fds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        // Reads until end of file or a real error, retrying reads interrupted by a signal.
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0 ||
               (n < 0 && errno == EINTR))
            if (n > 0) output.append(buffer, static_cast<size_t>(n));
    }
    // The read end is closed on both paths, including when the spawn failed.
    close(fds[0]);
    if (spawned != 0) return {};
    int status = 0;
    // Reaps the child so it does not linger as a zombie; its exit status is not used.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string joined;
    size_t start = 0;
    // Only lines ending in a newline are looked at; a last line without one is ignored.
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = output.substr(start, end - start);
        // Only lines of the cache that mention capi are kept.
        if (line.find("capi") == std::string::npos) continue;
        // The fourth blank-separated field: the library's path.
        std::string field = line;
        // For a line such as "\tlibcapi20.so (libc6,x86-64) => /usr/lib/libcapi20.so" the spaces
        // sit after the name, after the parenthesis and after "=>", so the text after the third
        // space is "/usr/lib/libcapi20.so". A line with no space is taken whole.
        if (line.find(' ') != std::string::npos) {
            size_t from = 0;
            for (int i = 0; i < 3 && from != std::string::npos; ++i) {
                from = line.find(' ', from);
                if (from != std::string::npos) ++from;
            }
            field = from == std::string::npos ? std::string()
                                              : line.substr(from, line.find(' ', from) - from);
        }
        // Versioned names such as libcapi20.so.4 are skipped, leaving only the unversioned ones.
        if (field.find(".so.") != std::string::npos) continue;
        joined += field + ":";
    }
    // Drops the trailing ':' left by the last field appended.
    if (!joined.empty()) joined.pop_back();
    try {
        // Invalid UTF-8 in the cache output makes the whole list empty instead of throwing.
        return Utf8ToU16Text(joined);
    } catch (...) {
        return {};
    }
}

bool AcquireByName(const CryptoProxy& proxy, ScopedProvider& handle, const std::u16string& name,
                   int32_t type, DWORD flags) {
    // The converted name lives in a local so its pointer stays valid through the call.
    std::wstring wide = WideOfU16(name);
    // An empty name passes null, letting the provider be picked by type alone.
    return proxy.CryptAcquireContextW(handle.out(), nullptr, name.empty() ? nullptr : wide.c_str(),
                                      static_cast<DWORD>(type), flags) != FALSE;
}

}  // namespace

nlohmann::ordered_json ProviderJson(const ProviderInfo& provider) {
    nlohmann::ordered_json j;
    // ordered_json keeps insertion order, so the members come out as type, name, path, version.
    j["type"] = static_cast<uint32_t>(provider.type);
    j["name"] = Utf8OrFallback(provider.name);
    j["path"] = Utf8OrFallback(provider.library_path);
    j["version"] = Utf8OrFallback(provider.version);
    // The error member appears only when Load failed to acquire a context.
    if (!provider.error.empty()) j["error"] = Utf8OrFallback(provider.error);
    return j;
}

std::u16string provider_json_text(const ProviderInfo& provider) {
    return WriteJson(ProviderJson(provider));
}

namespace detail {
namespace crypto {
namespace provider {

// The result of Load is dropped; a failed load shows up only in the error member.
Provider::Provider(const std::u16string& name_, int32_t type_) { Load(name_, type_); }

bool Provider::Load(const std::u16string& name_, int32_t type_) {
    CryptoProxy proxy = CryptoProxyForThread();
    // Checked before any provider call is made through the proxy.
    RequireLoaded(proxy);
    ScopedProvider handle(proxy);
    name = name_;
    // A verify context needs no key container, and CRYPT_SILENT forbids the provider from showing
    // any UI.
    if (!AcquireByName(proxy, handle, name_, type_, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        // The provider keeps the name it was asked for; the failure is its own member.
        error = u"error acquire";
        // On failure type, version and library_path keep whatever values they held; only name and
        // error are set.
        return false;
    }
    error.clear();
    type = type_;
    // Acquired by type alone, the provider names itself.
    if (name.empty()) {
        DWORD length = 0;
        // The first call only asks for the length; the second fills a buffer of that length.
        if (proxy.CryptGetProvParam(handle.get(), PP_NAME, nullptr, &length, 0u)) {
            std::string own(length, '\0');
            if (proxy.CryptGetProvParam(handle.get(), PP_NAME, reinterpret_cast<BYTE*>(&own[0]),
                                        &length, 0u))
                name = utf8_to_u16_or_error(own.c_str());
        }
    }
    DWORD version = 0, size = 0;
    // The comma expression resets size to sizeof version between the two calls, so the second call
    // reads exactly one DWORD whatever the first reported.
    if (proxy.CryptGetProvParam(handle.get(), PP_VERSION, nullptr, &size, 0u) &&
        (size = sizeof version,
         proxy.CryptGetProvParam(handle.get(), PP_VERSION, reinterpret_cast<BYTE*>(&version),
                                 &size, 0u)))
        this->version = ProviderVersionText(version);
    else
        this->version.clear();
    // Only types 75, 80 and 81, the family-2 types of csp_family, get the ldconfig library list;
    // every other type has an empty path.
    library_path = (type_ == 75 || type_ == 80 || type_ == 81) ? CapiLibraryPaths()
                                                               : std::u16string();
    return true;
}

}  // namespace provider
}  // namespace crypto
}  // namespace detail

std::u16string list_providers_json() {
    nlohmann::ordered_json providers = nlohmann::ordered_json::array();
    CryptoProxy proxy = CryptoProxyForThread();
    // When the provider library is not loaded the answer is an empty providers array rather than
    // an error.
    if (proxy.IsLoaded()) {
        for (DWORD index = 0;; ++index) {
            DWORD type = 0, size = 0;
            // The first index the provider refuses ends the list, whether because the list ended
            // or because of an error.
            if (!proxy.CryptEnumProvidersW(index, nullptr, 0u, &type, nullptr, &size)) break;
            // The size is in bytes; one extra wide character is added so the name is always
            // terminated.
            std::wstring name(size / sizeof(wchar_t) + 1, L'\0');
            DWORD bytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
            std::u16string text;
            if (proxy.CryptEnumProvidersW(index, nullptr, 0u, &type, &name[0], &bytes))
                text = U16OfWideOrEmpty(name.c_str());
            // A provider whose name is empty or cannot be converted is skipped, and the
            // enumeration goes on with the next index.
            if (text.empty()) continue;
            // Each listed provider is loaded, which acquires a context; one that fails is still
            // listed, with its error member.
            providers.push_back(ProviderJson(Provider(text, static_cast<int32_t>(type))));
        }
    }
    nlohmann::ordered_json j;
    j["providers"] = providers;
    return WriteJson(j);
}

// ---- enumerations ----------------------------------------------------------------

namespace {

// Position of the process-wide enumerations, kept under one lock so that
// threads never see a half-updated state.
struct EnumerationState {
    // Each kind of enumeration has a single position, shared by every caller in the process and
    // guarded by this mutex.
    std::mutex mutex;
    // Open verify context of the current algorithm pass, or 0 when no pass is open.
    HCRYPTPROV algorithms = 0;
    // Open verify context of the current container pass, or 0 when no pass is open.
    HCRYPTPROV containers = 0;
    // Name buffer for the container pass, sized once when the pass starts and reused for every
    // name.
    std::vector<BYTE> containerName;
};

EnumerationState& Enumerations() {
    // Left to the process at exit: the provider library may be gone by then.
    static auto* state = new EnumerationState;
    return *state;
}

void ReleaseHandle(const CryptoProxy& proxy, HCRYPTPROV& handle) {
    if (handle) proxy.CryptReleaseContext(handle, 0u);
    // Zeroing makes a second release a no-op and marks the pass as closed.
    handle = 0;
}

uint32_t ClassCode(ALG_ID id) {
    // The top three bits of an ALG_ID are its class; the code returned is that class number, so a
    // hash identifier such as 0x8004 gives 4 and a signature identifier 0x2xxx gives 1.
    switch (id & 0xE000) {
        case 0x2000: return 1;
        case 0x6000: return 3;
        case 0x8000: return 4;
        case 0xA000: return 5;
        // The message-encryption class 0x4000 and any unknown class give 0.
        default: return 0;
    }
}

}  // namespace

// No state is kept between calls: the caller supplies the index, and false means the index is past
// the end.
bool get_next_provider(std::u16string& name, uint32_t index) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    DWORD type = 0, size = 0;
    if (!proxy.CryptEnumProvidersW(index, nullptr, 0u, &type, nullptr, &size)) return false;
    std::wstring wide(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    // The first call succeeded for this index, so a failure of the second is an error, not the end
    // of the list.
    if (!proxy.CryptEnumProvidersW(index, nullptr, 0u, &type, &wide[0], &bytes))
        throw CryptoException(4, 0);
    name = U16OfWide(wide.c_str());
    return true;
}

bool get_next_algorithm(const std::u16string& provider_name, int32_t provider_type,
                        bool& restart, AlgorithmRecord& record) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    EnumerationState& state = Enumerations();
    std::lock_guard<std::mutex> lock(state.mutex);
    record = AlgorithmRecord();
    // restart is both input and output: true starts a new pass on a fresh context, and it is set
    // back to true whenever a pass ends.
    if (restart) {
        // Any pass still open, perhaps on another provider, is closed before the new one starts.
        ReleaseHandle(proxy, state.algorithms);
        ScopedProvider handle(proxy);
        if (!AcquireByName(proxy, handle, provider_name, provider_type, CRYPT_VERIFYCONTEXT))
            throw CryptoException(11, 0);
        // Ownership passes from the scoped holder to the shared state so the context outlives this
        // call.
        state.algorithms = handle.release();
    }
    PROV_ENUMALGS algorithm{};
    DWORD size = sizeof algorithm;
    if (!proxy.CryptGetProvParam(state.algorithms, PP_ENUMALGS, reinterpret_cast<BYTE*>(&algorithm),
                                 &size, restart ? CRYPT_FIRST : 0u)) {
        // The end of the list: the next call starts over.
        restart = true;
        ReleaseHandle(proxy, state.algorithms);
        return false;
    }
    restart = false;
    record.identifier = algorithm.aiAlgid;
    record.name.assign(algorithm.szName,
                       std::min<size_t>(algorithm.dwNameLen, sizeof algorithm.szName));
    // The provider counts the terminating zero; the name does not carry it.
    while (!record.name.empty() && record.name.back() == '\0') record.name.pop_back();
    record.key_length = algorithm.dwBitLen;
    record.class_code = ClassCode(algorithm.aiAlgid);
    return true;
}

// The provider name is ignored: the context is acquired by type alone.
bool get_next_key_container(const std::u16string&, int32_t provider_type, bool& restart,
                            bool unique_names, std::string& name) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    EnumerationState& state = Enumerations();
    std::lock_guard<std::mutex> lock(state.mutex);
    name.clear();
    // With CRYPT_UNIQUE the provider reports its unique container names instead of the plain ones.
    const DWORD unique = unique_names ? CRYPT_UNIQUE : 0u;
    if (restart) {
        ReleaseHandle(proxy, state.containers);
        ScopedProvider handle(proxy);
        if (!proxy.CryptAcquireContextW(handle.out(), nullptr, nullptr,
                                        static_cast<DWORD>(provider_type), CRYPT_VERIFYCONTEXT))
            throw CryptoException(11, 0);
        state.containers = handle.release();
        DWORD size = 0;
        // This first query only measures the buffer; with no containers at all it fails with
        // ERROR_NO_MORE_ITEMS, and false is returned while restart stays true.
        if (!proxy.CryptGetProvParam(state.containers, PP_ENUMCONTAINERS, nullptr, &size,
                                     CRYPT_FIRST | unique)) {
            DWORD error = proxy.GetLastError();
            ReleaseHandle(proxy, state.containers);
            // Any other failure of the first query becomes CryptoException 32.
            if (error != ERROR_NO_MORE_ITEMS) throw CryptoException(32, 0);
            return false;
        }
        state.containerName.assign(size + 1, 0);
    }
    DWORD size = static_cast<DWORD>(state.containerName.size());
    // On the first call of a pass restart is still true here, so the name is read with CRYPT_FIRST
    // again, this time into the buffer.
    if (!proxy.CryptGetProvParam(state.containers, PP_ENUMCONTAINERS, state.containerName.data(),
                                 &size, (restart ? CRYPT_FIRST : CRYPT_NEXT) | unique)) {
        DWORD error = proxy.GetLastError();
        // The end (or a failure) ends the pass and frees its handle.
        restart = true;
        ReleaseHandle(proxy, state.containers);
        state.containerName.clear();
        if (error != ERROR_NO_MORE_ITEMS) throw CryptoException(32, 0);
        return false;
    }
    restart = false;
    std::string text(reinterpret_cast<const char*>(state.containerName.data()),
                     strnlen(reinterpret_cast<const char*>(state.containerName.data()), size));
    try {
        // The round trip through UTF-16 checks that the name is valid UTF-8; an invalid name is
        // reported as "error acquire" and the pass continues.
        name = Utf8OfText(Utf8ToU16Text(text));
    } catch (...) {
        name = "error acquire";
    }
    return true;
}

// ---- containers ------------------------------------------------------------------

namespace detail {
namespace crypto {
namespace container {

namespace {

bool AcquireContainer(const CryptoProxy& proxy, ScopedProvider& handle, const std::u16string& name,
                      int32_t type, DWORD flags) {
    try {
        // The name goes to the provider as UTF-8 through the A entry point; a name that cannot be
        // encoded, or any other exception, makes the acquire count as failed.
        std::string utf8 = Utf8OfText(name);
        return proxy.CryptAcquireContextA(handle.out(), utf8.c_str(), nullptr,
                                          static_cast<DWORD>(type), flags) != FALSE;
    } catch (...) {
        return false;
    }
}

bool UserKey(const CryptoProxy& proxy, HCRYPTPROV provider, ScopedKey& key) {
    // The signature key is preferred; the exchange key is tried only when there is no signature
    // key.
    if (proxy.CryptGetUserKey(provider, AT_SIGNATURE, key.out())) return true;
    key.release();
    if (proxy.CryptGetUserKey(provider, AT_KEYEXCHANGE, key.out())) return true;
    key.release();
    return false;
}

std::vector<uint8_t> KeyCertificate(const CryptoProxy& proxy, HCRYPTKEY key) {
    DWORD size = 0;
    // Empty on either failure, which every caller reads as "no certificate on the key".
    if (!proxy.CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0u)) return {};
    std::vector<uint8_t> bytes(size);
    if (!proxy.CryptGetKeyParam(key, KP_CERTIFICATE, bytes.data(), &size, 0u)) return {};
    bytes.resize(size);
    return bytes;
}

// A provider parameter as bytes; CryptoException 60 when it cannot be read.
std::vector<BYTE> ProviderParameter(const CryptoProxy& proxy, HCRYPTPROV provider, DWORD parameter) {
    DWORD size = 0;
    if (!proxy.CryptGetProvParam(provider, parameter, nullptr, &size, 0u))
        throw CryptoException(60, 0);
    // One extra zero byte is allocated so that the text stays terminated even when the provider
    // writes none; the vector is then cut to the reported size.
    std::vector<BYTE> value(size + 1, 0);
    if (!proxy.CryptGetProvParam(provider, parameter, value.data(), &size, 0u))
        throw CryptoException(60, 0);
    value.resize(size);
    return value;
}

std::string TextOf(const std::vector<BYTE>& bytes) {
    // Text up to the first zero, or the whole vector when it holds none.
    return std::string(reinterpret_cast<const char*>(bytes.data()),
                       strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Whether a container's key is the certificate's key.
bool Matches(const CryptoProxy& proxy, const Provider& provider, const std::u16string& name,
             PCCERT_CONTEXT certificate) {
    ScopedProvider handle(proxy);
    const int32_t type = provider.type;
    // For types 75, 80 and 81 the certificate's public key is imported and its value compared with
    // the value the container reports.
    if (type == 75 || type == 80 || type == 81) {
        if (!AcquireContainer(proxy, handle, name, type, CRYPT_VERIFYCONTEXT)) return false;
        ScopedKey imported(proxy);
        if (!proxy.CryptImportPublicKeyInfo(handle.get(), certificate->dwCertEncodingType,
                                            &certificate->pCertInfo->SubjectPublicKeyInfo,
                                            imported.out())) {
            imported.release();
            return false;
        }
        std::vector<BYTE> keyValue;
        DWORD size = 0;
        if (proxy.CryptGetKeyParam(imported.get(), KP_KEY_VALUE, nullptr, &size, 0u)) {
            keyValue.resize(size);
            if (!proxy.CryptGetKeyParam(imported.get(), KP_KEY_VALUE, keyValue.data(), &size, 0u))
                return false;
            keyValue.resize(size);
        }
        // The container's exchange key value is tried first and the signature key value only when
        // the exchange one cannot be read.
        DWORD parameter = PP_EXCHANGE_KEY_VALUE;
        size = 0;
        if (!proxy.CryptGetProvParam(handle.get(), parameter, nullptr, &size, 0u)) {
            parameter = PP_SIGNATURE_KEY_VALUE;
            if (!proxy.CryptGetProvParam(handle.get(), parameter, nullptr, &size, 0u)) return false;
        }
        std::vector<BYTE> containerValue(size);
        if (!proxy.CryptGetProvParam(handle.get(), parameter, containerValue.data(), &size, 0u))
            return false;
        containerValue.resize(size);
        // A match needs both values to be byte-for-byte equal.
        return keyValue == containerValue;
    }
    // For every other type the container is opened normally and its public key exported in
    // certificate form.
    if (!AcquireContainer(proxy, handle, name, type, 0u)) return false;
    DWORD spec = AT_SIGNATURE, size = 0;
    if (!proxy.CryptExportPublicKeyInfo(handle.get(), spec, certificate->dwCertEncodingType,
                                        nullptr, &size)) {
        spec = AT_KEYEXCHANGE;
        size = 0;
        proxy.CryptExportPublicKeyInfo(handle.get(), spec, certificate->dwCertEncodingType,
                                       nullptr, &size);
    }
    // Both size queries failed, so the container has no exportable public key.
    if (size == 0) return false;
    // A uint64_t buffer keeps the pointer-bearing CERT_PUBLIC_KEY_INFO aligned; the size is
    // rounded up to whole words, 100 bytes giving 13 words (104 bytes).
    std::vector<uint64_t> buffer((size + 7) / 8);
    if (!proxy.CryptExportPublicKeyInfo(handle.get(), spec, certificate->dwCertEncodingType,
                                        reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data()),
                                        &size))
        return false;
    const CRYPT_BIT_BLOB& a = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(buffer.data())->PublicKey;
    const CRYPT_BIT_BLOB& b = certificate->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // Only the key bits are compared, not the algorithm identifiers; equal length is required
    // first, and two empty blobs match.
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

}  // namespace

Container::Container(const provider::Provider& provider, const std::u16string& name)
    : provider_(provider), name_(name) {
    // A container that cannot be opened or has no key is left with the members Load would have set
    // untouched.
    Load();
}

bool Container::Load() {
    CryptoProxy proxy = CryptoProxyForThread();
    ScopedProvider handle(proxy);
    // CRYPT_SILENT: the container is opened without any provider UI.
    if (!AcquireContainer(proxy, handle, name_, provider_.type, CRYPT_SILENT)) return false;
    ScopedKey key(proxy);
    if (!UserKey(proxy, handle.get(), key)) return false;
    DWORD size = 0;
    // Set first, so that a failed export leaves this text as the public key.
    publicKey_ = "error acquire.";
    // The public key blob is exported unencrypted (no export key), first to measure it, then into
    // the buffer.
    if (proxy.CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0u, nullptr, &size)) {
        std::vector<uint8_t> blob(size);
        if (proxy.CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0u, blob.data(), &size))
            publicKey_ = player::Base64EncodeBytes(blob.data(), size);
    }
    std::vector<uint8_t> der = KeyCertificate(proxy, key.get());
    std::string text;
    if (!der.empty()) {
        ScopedCertContext test(proxy, proxy.CertCreateCertificateContext(
                                          kCertEncoding, der.data(), static_cast<DWORD>(der.size())));
        // The certificate text is set only when the stored bytes parse as a certificate; otherwise
        // an empty text goes to certificate_.load.
        if (test) text = player::Base64EncodeBytes(der.data(), der.size());
    }
    // Load's result is whatever certificate_.load reports for that text.
    return certificate_.load(text);
}

bool Container::Import(const certificate::Certificate& certificate) {
    CryptoProxy proxy = CryptoProxyForThread();
    ScopedProvider handle(proxy);
    // Exceptions of Import: 11 when the container cannot be opened, 52 when it has no key, 23 when
    // the certificate does not parse, 39 when the provider refuses to store it.
    if (!AcquireContainer(proxy, handle, name_, provider_.type, 0u)) throw CryptoException(11, 0);
    ScopedKey key(proxy);
    if (!UserKey(proxy, handle.get(), key)) throw CryptoException(52, 0);
    std::string der = player::Base64DecodeStrict(certificate.value);
    ScopedCertContext context(proxy, proxy.CertCreateCertificateContext(
                                         kCertEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size())));
    if (!context) throw CryptoException(23, 0);
    // The certificate's encoded bytes are stored on the key the container uses, the signature key
    // when there is one.
    if (!proxy.CryptSetKeyParam(key.get(), KP_CERTIFICATE, context.get()->pbCertEncoded, 0u))
        throw CryptoException(39, 0);
    return true;
}

// Copies the certificate stored on the container's key into a current-user system store, linked to
// the container through its key provider information.
bool Container::BindCertificate2Store(const std::u16string& store_name) {
    CryptoProxy proxy = CryptoProxyForThread();
    ScopedProvider handle(proxy);
    if (!AcquireContainer(proxy, handle, name_, provider_.type, 0u)) throw CryptoException(11, 0);
    ScopedKey key(proxy);
    if (!UserKey(proxy, handle.get(), key)) throw CryptoException(52, 0);
    std::vector<uint8_t> der = KeyCertificate(proxy, key.get());
    if (der.empty()) throw CryptoException(59, 0);
    ScopedCertContext context(proxy, proxy.CertCreateCertificateContext(
                                         kCertEncoding, der.data(), static_cast<DWORD>(der.size())));
    if (!context) throw CryptoException(23, 0);
    // Provider and container names are read back from the open handle, so the link holds the
    // provider's own form of them rather than name_ or the provider object's name.
    std::wstring providerName = utf8_to_wide_or_error(TextOf(ProviderParameter(proxy, handle.get(), PP_NAME)));
    std::wstring containerName =
        utf8_to_wide_or_error(TextOf(ProviderParameter(proxy, handle.get(), PP_CONTAINER)));
    ALG_ID algorithm = 0;
    DWORD size = sizeof algorithm;
    if (!proxy.CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&algorithm), &size, 0u))
        throw CryptoException(59, 0);
    DWORD type = 0;
    size = sizeof type;
    if (!proxy.CryptGetProvParam(handle.get(), PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size,
                                 0u))
        throw CryptoException(60, 0);
    CRYPT_KEY_PROV_INFO info{};
    // Both strings are locals that stay alive until the property has been set.
    info.pwszContainerName = &containerName[0];
    info.pwszProvName = &providerName[0];
    info.dwProvType = type;
    // A key of the signature class is recorded as AT_SIGNATURE; every other class as
    // AT_KEYEXCHANGE.
    info.dwKeySpec = (algorithm & 0xE000) == 0x2000 ? AT_SIGNATURE : AT_KEYEXCHANGE;
    if (!proxy.CertSetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID, 0u,
                                                 &info))
        throw CryptoException(61, 0);
    // The store the caller names, which must exist already.
    std::wstring store = WideOfU16(store_name);
    // OPEN_EXISTING: a store that does not exist gives a null handle and so CryptoException 62
    // below.
    ScopedCertStore target(proxy, proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0u, 0,
                                                      CERT_SYSTEM_STORE_CURRENT_USER |
                                                          CERT_STORE_OPEN_EXISTING_FLAG,
                                                      store.c_str()));
    // A certificate already in the store is replaced by this copy.
    if (!target || !proxy.CertAddCertificateContextToStore(target.get(), context.get(),
                                                           CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        throw CryptoException(62, 0);
    return true;
}

std::u16string friendly_name(const std::u16string& name) {
    // The text after the last backslash: "a\\b" gives "b"; a name with no backslash gives an empty
    // friendly name.
    size_t slash = name.rfind(u'\\');
    if (slash == std::u16string::npos) return {};
    return name.substr(slash + 1);
}

std::u16string container_list_json_text(const std::vector<Container>& containers) {
    // Containers are grouped by provider name, each group holding a "containers" array.
    nlohmann::json j;  // sorted members; null for no containers
    for (const Container& c : containers) {
        // An entry whose texts cannot be converted is dropped without any report; the others are
        // still listed.
        try {
            nlohmann::json entry = {{"FQCN", Utf8OfText(c.name())},
                                    {"Friendly name", Utf8OfText(friendly_name(c.name()))},
                                    {"Public key", c.public_key()},
                                    {"Certificate", c.certificate().value}};
            j[Utf8OfText(c.provider().name)]["containers"].push_back(entry);
        } catch (...) {
        }
    }
    return Utf8ToU16Text(j.dump(4, ' ', false, nlohmann::json::error_handler_t::strict));
}

}  // namespace container

namespace {

// The verify context a container list is enumerated on: its own, so concurrent lists do not
// disturb each other's position.
void acquire_for_listing(const CryptoProxy& proxy, const provider::Provider& provider,
                         ScopedProvider& handle) {
    // The context is acquired by type alone, silently, and throws 11 when the provider refuses.
    if (!proxy.CryptAcquireContextW(handle.out(), nullptr, nullptr,
                                    static_cast<DWORD>(provider.type),
                                    CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        throw CryptoException(11, 0);
}

// Every container the provider enumerates, in its order, as Containers; `keep` chooses.
template <typename Keep>
std::vector<container::Container> enumerate_containers(const CryptoProxy& proxy,
                                                       const ScopedProvider& handle,
                                                       const provider::Provider& provider,
                                                       const Keep& keep) {
    const DWORD names = CRYPT_FQCN | 0x100u;
    DWORD size = 0;
    // Any failure of the size query throws 32; here, unlike get_next_key_container,
    // ERROR_NO_MORE_ITEMS is not treated as an empty list.
    if (!proxy.CryptGetProvParam(handle.get(), PP_ENUMCONTAINERS, nullptr, &size,
                                 CRYPT_FIRST | names))
        throw CryptoException(32, 0);
    // The buffer is sized once, from the first query, plus one zero byte.
    std::vector<BYTE> buffer(size + 1, 0);
    std::vector<container::Container> found;
    // The first round asks with CRYPT_FIRST, every later one with CRYPT_NEXT.
    for (DWORD flags = CRYPT_FIRST | names;; flags = CRYPT_NEXT | names) {
        DWORD length = static_cast<DWORD>(buffer.size());
        // Any failure ends the list, whether at its end or on an error.
        if (!proxy.CryptGetProvParam(handle.get(), PP_ENUMCONTAINERS, buffer.data(), &length, flags))
            break;
        std::string text(reinterpret_cast<const char*>(buffer.data()),
                         strnlen(reinterpret_cast<const char*>(buffer.data()), length));
        // Cleared after each name so that bytes of a longer earlier name cannot trail a shorter
        // later one.
        std::fill(buffer.begin(), buffer.end(), 0);
        std::u16string name = utf8_to_u16_or_error(text);
        // Every container is constructed, and so opened and loaded, before keep decides whether to
        // list it.
        container::Container candidate(provider, name);
        if (keep(name)) found.push_back(candidate);
    }
    return found;
}

}  // namespace

std::u16string find_containers(const provider::Provider& provider,
                               const certificate::Certificate& certificate) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedProvider handle(proxy);
    acquire_for_listing(proxy, provider, handle);
    // The certificate is decoded once; the same context is compared with every container.
    std::string der = player::Base64DecodeStrict(certificate.value);
    ScopedCertContext context(proxy, proxy.CertCreateCertificateContext(
                                         kCertEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size())));
    if (!context) throw CryptoException(23, 0);
    return container::container_list_json_text(
        enumerate_containers(proxy, handle, provider, [&](const std::u16string& name) {
            // Each candidate container is opened again inside Matches.
            return container::Matches(proxy, provider, name, context.get());
        }));
}

// Unlike find_containers, no RequireLoaded check comes before the provider calls.
std::u16string list_containers(const provider::Provider& provider) {
    CryptoProxy proxy = CryptoProxyForThread();
    ScopedProvider handle(proxy);
    acquire_for_listing(proxy, provider, handle);
    return container::container_list_json_text(
        enumerate_containers(proxy, handle, provider, [](const std::u16string&) { return true; }));
}

}  // namespace crypto
}  // namespace detail
