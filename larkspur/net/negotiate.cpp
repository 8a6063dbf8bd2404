/*
 * Carries out HTTP Negotiate (Kerberos through GSS-API) authentication without linking the
 * Kerberos libraries: loadKrb5 and loadGssApi open the system libraries once per process and fill
 * global tables of entry points by name. createAuthenticationModule returns a module whose init
 * chooses the target service name and a credential, and whose step is called once per challenge
 * round with the server's base64 token, returning the client's token and whether more rounds are
 * needed. Library and key-table work runs under the host identity; only the served user's cache
 * file is opened under that user's identity.
 */
#include "negotiate.h"

#include "core/base64.h"
#include "core/strings.h"
#include "descriptor.h"
#include "net_support.h"
#include "served_user.h"
#include "shared_library.h"

// Only the types and prototypes of these headers are used (through decltype); nothing is linked.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A missing symbol leaves the slot null; the cast gives dlsym's untyped pointer the exact
// prototype taken from the header.
template <class F>
void resolve(void* handle, const char* name, F*& slot)
{
    slot = reinterpret_cast<F*>(::dlsym(handle, name));
}

// libkrb5 entry points typed from the header prototypes; handle stays null until loadKrb5 opens
// the library, and fill runs once after that.
struct Krb5Functions {
    void* handle = nullptr;
    decltype(&::krb5_init_context) init_context = nullptr;
    decltype(&::krb5_parse_name) parse_name = nullptr;
    decltype(&::krb5_cc_resolve) cc_resolve = nullptr;
    decltype(&::krb5_cc_initialize) cc_initialize = nullptr;
    decltype(&::krb5_cc_close) cc_close = nullptr;
    decltype(&::krb5_free_principal) free_principal = nullptr;
    decltype(&::krb5_cc_destroy) cc_destroy = nullptr;
    decltype(&::krb5_free_context) free_context = nullptr;
    void* get_err_text = nullptr;  // resolved for completeness; never called
    decltype(&::krb5_kt_default) kt_default = nullptr;
    decltype(&::krb5_kt_start_seq_get) kt_start_seq_get = nullptr;
    decltype(&::krb5_kt_next_entry) kt_next_entry = nullptr;
    decltype(&::krb5_free_unparsed_name) free_unparsed_name = nullptr;
    decltype(&::krb5_free_keytab_entry_contents) free_keytab_entry_contents = nullptr;
    decltype(&::krb5_kt_close) kt_close = nullptr;
    decltype(&::krb5_kt_end_seq_get) kt_end_seq_get = nullptr;
    decltype(&::krb5_unparse_name) unparse_name = nullptr;
    decltype(&::krb5_cc_new_unique) cc_new_unique = nullptr;
    decltype(&::krb5_cc_get_principal) cc_get_principal = nullptr;
    decltype(&::krb5_cc_copy_creds) cc_copy_creds = nullptr;

    void fill()
    {
        resolve(handle, "krb5_init_context", init_context);
        resolve(handle, "krb5_parse_name", parse_name);
        resolve(handle, "krb5_cc_resolve", cc_resolve);
        resolve(handle, "krb5_cc_initialize", cc_initialize);
        resolve(handle, "krb5_cc_close", cc_close);
        resolve(handle, "krb5_free_principal", free_principal);
        resolve(handle, "krb5_cc_destroy", cc_destroy);
        resolve(handle, "krb5_free_context", free_context);
        get_err_text = ::dlsym(handle, "krb5_get_err_text");
        resolve(handle, "krb5_kt_default", kt_default);
        resolve(handle, "krb5_kt_start_seq_get", kt_start_seq_get);
        resolve(handle, "krb5_kt_next_entry", kt_next_entry);
        resolve(handle, "krb5_free_unparsed_name", free_unparsed_name);
        resolve(handle, "krb5_free_keytab_entry_contents", free_keytab_entry_contents);
        resolve(handle, "krb5_kt_close", kt_close);
        resolve(handle, "krb5_kt_end_seq_get", kt_end_seq_get);
        resolve(handle, "krb5_unparse_name", unparse_name);
        resolve(handle, "krb5_cc_new_unique", cc_new_unique);
        resolve(handle, "krb5_cc_get_principal", cc_get_principal);
        resolve(handle, "krb5_cc_copy_creds", cc_copy_creds);
    }
};

// GSS-API entry points and name-type OID variables, filled the same way by loadGssApi.
struct GssApiFunctions {
    void* handle = nullptr;
    decltype(&::gss_display_status) display_status = nullptr;
    decltype(&::gss_display_name) display_name = nullptr;
    decltype(&::gss_release_buffer) release_buffer = nullptr;
    decltype(&::gss_import_name) import_name = nullptr;
    decltype(&::gss_init_sec_context) init_sec_context = nullptr;
    decltype(&::gss_acquire_cred) acquire_cred = nullptr;
    decltype(&::gss_acquire_cred_with_password) acquire_cred_with_password = nullptr;
    decltype(&::gss_release_name) release_name = nullptr;
    decltype(&::gss_delete_sec_context) delete_sec_context = nullptr;
    decltype(&::gss_release_cred) release_cred = nullptr;
    decltype(&::gss_inquire_context) inquire_context = nullptr;
    decltype(&::gss_krb5_import_cred) krb5_import_cred = nullptr;
    // Exported variables holding name-type OIDs: the address of each variable.
    gss_OID* nt_krb5_name = nullptr;
    gss_OID* nt_user_name = nullptr;
    gss_OID* nt_hostbased_service = nullptr;

    void fill()
    {
        resolve(handle, "gss_display_status", display_status);
        resolve(handle, "gss_display_name", display_name);
        resolve(handle, "gss_release_buffer", release_buffer);
        resolve(handle, "gss_import_name", import_name);
        resolve(handle, "gss_init_sec_context", init_sec_context);
        resolve(handle, "gss_acquire_cred", acquire_cred);
        resolve(handle, "gss_acquire_cred_with_password", acquire_cred_with_password);
        resolve(handle, "gss_release_name", release_name);
        resolve(handle, "gss_delete_sec_context", delete_sec_context);
        resolve(handle, "gss_release_cred", release_cred);
        resolve(handle, "gss_inquire_context", inquire_context);
        resolve(handle, "gss_krb5_import_cred", krb5_import_cred);
        nt_krb5_name = static_cast<gss_OID*>(::dlsym(handle, "gss_nt_krb5_name"));
        nt_user_name = static_cast<gss_OID*>(::dlsym(handle, "GSS_C_NT_USER_NAME"));
        nt_hostbased_service = static_cast<gss_OID*>(::dlsym(handle, "GSS_C_NT_HOSTBASED_SERVICE"));
    }
};

// Process-wide tables shared by every module instance; a non-null handle means fill has already
// run.
Krb5Functions g_krb5;
GssApiFunctions g_gss;

// The system's Kerberos libraries, by the names the program holds; kept for the process, since
// their own exit handlers may run after ours.
void* openFirst(const std::vector<const char*>& names)
{
    // Names are tried in order, unversioned first; the first library that opens is released from
    // its holder so it is never closed.
    for (const char* name : names) {
        loader::SharedLibrary library;
        if (library.openSystem(name))
            return library.release();
    }
    return nullptr;
}

// Routine or calling error bits set.
bool failed(OM_uint32 major)
{
    // The low 16 bits carry supplementary information such as GSS_S_CONTINUE_NEEDED (1), so that
    // value does not count as failure, while GSS_S_FAILURE (0x000D0000) does.
    return (major & 0xFFFF0000u) != 0;
}

std::string toUtf8(const std::wstring& text)
{
    return core::wideToUtf8(text);
}

// Under sudo, the credential cache of the user the host serves, opened as that user: the one
// KRB5CCNAME names when the user may read it (sudo passes the setting through from the user, so
// it is the user's word, never root's), else the user's default one, /tmp/krb5cc_<uid>. Only a
// file cache is read: a keyring, KCM or another kind would be reached as root and answer with
// root's. A cache is the user's own file: in /tmp another account may make the default name
// first (a file or a link of its own), and a ticket of its principal would then speak for the
// user. -1 when the user has none to read.
int openServedUsersCache(const loader::ServedAccount& account)
{
    struct Candidate {
        std::string path;
        bool followed;  // a link the user named is followed; the default name's never
    };
    std::vector<Candidate> candidates;
    // Only a FILE: prefix or a bare absolute path is taken: "FILE:/tmp/x" becomes "/tmp/x", while
    // a KEYRING: name or a relative one is dropped and only the default name is tried.
    if (const char* named = std::getenv("KRB5CCNAME")) {
        std::string text = named;
        if (text.rfind("FILE:", 0) == 0)
            text.erase(0, 5);
        if (!text.empty() && text.front() == '/')
            candidates.push_back({text, true});
    }
    candidates.push_back({"/tmp/krb5cc_" + std::to_string(account.uid), false});
    // The environment is read before switching to the served user; if the switch fails nothing is
    // opened.
    const loader::ServedIdentity asServed;
    if (asServed.failed())
        return -1;
    for (const auto& [path, followed] : candidates) {
        core::Descriptor fd(
            ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followed ? 0 : O_NOFOLLOW)));
        struct stat st {};
        // Accepted only as a regular file owned by the served uid; the descriptor is then handed
        // to the caller and stays open.
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == account.uid)
            return fd.take();
        // Only a name that does not exist passes silently; a rejected file or any other open error
        // is logged and the next candidate is tried.
        if (fd.get() >= 0 || errno != ENOENT)
            net::log("The served user's credential cache is not used: " + path);
    }
    return -1;
}

class SSPI_AuthenticationModule : public IAuthenticationModule {
public:
    // One Negotiate exchange per init: init resets and chooses target and credential, step
    // advances the context, release frees everything, and init calls release first so an object
    // can be reused.
    ~SSPI_AuthenticationModule() override { release(); }

    bool init(std::wstring scheme, const std::wstring& host, const std::wstring&, const std::wstring& user,
              const std::wstring& password) override
    {
        // The libraries and the key table are the host's own, read as the host whoever the request
        // serves; the ticket is the served user's (takeServedUsersCache).
        const loader::HostIdentity asHost;
        // Both libraries must load before release, since release calls through their tables.
        if (!loadGssApi() || !loadKrb5())
            return false;
        release();
        // The scheme must be exactly "Negotiate", compared case-sensitively; state is already
        // reset when it is rejected.
        if (scheme != L"Negotiate") {
            net::log("Not a Kerberos challenge: " + toUtf8(scheme));
            return false;
        }
        const std::string hostUtf8 = toUtf8(host);
        // An empty result, when no key-table principal matches, makes importTarget fall back to
        // the host-based name.
        const std::string principal = findServicePrincipal("http", hostUtf8);
        if (!importTarget(principal, hostUtf8)) {
            net::log("Cannot get service name");
            return false;
        }
        const std::string userUtf8 = toUtf8(user);
        // Credential sources in order: a name with a password; under sudo the served user's cache;
        // a name alone, looked up in existing credentials; with no name m_credential stays the
        // default and the library picks one during step.
        if (!userUtf8.empty() && !password.empty())
            return acquireCredential(userUtf8, toUtf8(password));
        // Under sudo the ticket for a page is the user's: its cache read as the user and copied
        // into one of the host's memory, so neither a setting the user passed through sudo nor the
        // library's own defaults (root's cache, root's client key table) reach root's.
        const loader::ServedAccount account = loader::servedAccount();
        if (account.sudo)
            return takeServedUsersCache(account);
        if (!userUtf8.empty())
            return acquireCredential(userUtf8, std::string());
        return true;
    }

    int step(std::string& token) override
    {
        const loader::HostIdentity asHost;
        m_outputToken.clear();
        if (!loadGssApi() || !loadKrb5() || !g_gss.init_sec_context) {
            token.clear();
            return kFailed;
        }
        // An empty token starts the exchange with no input buffer; input must outlive the call
        // because in points into it.
        std::string input;
        if (!token.empty())
            input = core::base64Decode(token);
        gss_buffer_desc in{input.size(), input.empty() ? nullptr : &input[0]};
        gss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        // The first call creates m_context, later calls continue it; a lifetime of 0 asks for the
        // default.
        const OM_uint32 major =
            g_gss.init_sec_context(&minor, m_credential, &m_context, m_target, GSS_C_NO_OID, m_flags, 0,
                                   GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out,
                                   nullptr, nullptr);
        int result = kFailed;
        if (major == GSS_S_COMPLETE || major == GSS_S_CONTINUE_NEEDED) {
            if (out.length != 0)
                m_outputToken = core::base64Encode(out.value, static_cast<std::uint32_t>(out.length));
            // Completion also requires reading the client's name, else the step fails though a
            // token was made. Example: CONTINUE_NEEDED with 1200 output bytes gives kContinue and
            // a 1600-character base64 token.
            result = major == GSS_S_CONTINUE_NEEDED ? kContinue : (readClientName() ? kComplete : kFailed);
        } else {
            net::log("Cannot get gssInitSecContext");
            logStatus(major, minor);
        }
        // The library's buffer is freed after its bytes were copied; on failure m_outputToken is
        // still the empty string cleared on entry, so token comes back empty.
        if (out.value)
            g_gss.release_buffer(&minor, &out);
        token = m_outputToken;
        return result;
    }

    int release() override
    {
        const loader::HostIdentity asHost;
        OM_uint32 minor = 0;
        // Each handle is freed only when set and reset afterwards, so a second call does nothing;
        // the result is always kComplete.
        if (m_context != GSS_C_NO_CONTEXT && g_gss.delete_sec_context)
            g_gss.delete_sec_context(&minor, &m_context, GSS_C_NO_BUFFER);
        if (m_target != GSS_C_NO_NAME && g_gss.release_name)
            g_gss.release_name(&minor, &m_target);
        if (m_credential != GSS_C_NO_CREDENTIAL && g_gss.release_cred)
            g_gss.release_cred(&minor, &m_credential);
        if (m_copy) {
            // The GSS credential imported from m_copy is released first; the memory cache is
            // destroyed, dropping the copied tickets, before m_krb5, which owns it, is freed.
            g_krb5.cc_destroy(m_krb5, m_copy);
            m_copy = nullptr;
        }
        if (m_krb5) {
            g_krb5.free_context(m_krb5);
            m_krb5 = nullptr;
        }
        m_context = GSS_C_NO_CONTEXT;
        m_target = GSS_C_NO_NAME;
        m_credential = GSS_C_NO_CREDENTIAL;
        m_flags = 0;
        m_clientName.clear();
        m_outputToken.clear();
        return kComplete;
    }

    const std::string& clientName() const { return m_clientName; }

private:
    bool importName(const std::string& text, gss_OID type, gss_name_t& name)
    {
        if (!g_gss.import_name)
            return false;
        // import_name takes a non-const buffer, so the text is copied; an empty text passes a null
        // value with length 0.
        std::string copy = text;
        gss_buffer_desc buf{copy.size(), copy.empty() ? nullptr : &copy[0]};
        OM_uint32 minor = 0;
        const OM_uint32 major = g_gss.import_name(&minor, &buf, type, &name);
        if (failed(major)) {
            logStatus(major, minor);
            return false;
        }
        return true;
    }

    // The key table's principal when it names one; otherwise the host-based service "HTTP@host",
    // which the library turns into HTTP/host@REALM itself.
    bool importTarget(const std::string& principal, const std::string& host)
    {
        // If the needed OID variable was not exported, the import fails without calling the
        // library.
        if (!principal.empty())
            return g_gss.nt_krb5_name && importName(principal, *g_gss.nt_krb5_name, m_target);
        return g_gss.nt_hostbased_service && importName("HTTP@" + host, *g_gss.nt_hostbased_service, m_target);
    }

    // The served user's cache (openServedUsersCache), copied into a memory cache of the host's
    // that the credential is taken from: what the exchange adds (the service's ticket) stays
    // there, and nothing is written to the user's file.
    bool takeServedUsersCache(const loader::ServedAccount& account)
    {
        // All four entry points are checked up front, since a partial copy gives nothing usable.
        if (!g_krb5.cc_new_unique || !g_krb5.cc_get_principal || !g_krb5.cc_copy_creds || !g_gss.krb5_import_cred) {
            net::log("The Kerberos libraries cannot copy a credential cache");
            return false;
        }
        // The descriptor closes when this method returns; by then the memory copy no longer needs
        // the file.
        const core::Descriptor user(openServedUsersCache(account));
        if (user.get() < 0) {
            net::log("The user the host serves has no credential cache to read");
            return false;
        }
        // The context is kept in m_krb5 so release can destroy m_copy with it.
        if (g_krb5.init_context(&m_krb5) != 0) {
            m_krb5 = nullptr;
            return false;
        }
        // The file the user opened, through its descriptor: no name is looked up again.
        const std::string held = "FILE:/proc/self/fd/" + std::to_string(user.get());
        krb5_ccache source = nullptr;
        krb5_principal principal = nullptr;
        // Each step runs only if the one before returned 0: resolve the user's file, read its
        // principal, make a unique MEMORY cache, initialize it for that principal, copy all
        // credentials.
        bool copied = g_krb5.cc_resolve(m_krb5, held.c_str(), &source) == 0 &&
                      g_krb5.cc_get_principal(m_krb5, source, &principal) == 0 &&
                      g_krb5.cc_new_unique(m_krb5, "MEMORY", nullptr, &m_copy) == 0 &&
                      g_krb5.cc_initialize(m_krb5, m_copy, principal) == 0 &&
                      g_krb5.cc_copy_creds(m_krb5, source, m_copy) == 0;
        // The principal and the source handle are freed whatever the outcome; m_copy is left for
        // release even on failure.
        if (principal)
            g_krb5.free_principal(m_krb5, principal);
        if (source)
            g_krb5.cc_close(m_krb5, source);
        OM_uint32 minor = 0;
        // With no principal and no key table given, the credential comes from the memory cache
        // alone.
        if (copied && failed(g_gss.krb5_import_cred(&minor, m_copy, nullptr, nullptr, &m_credential))) {
            m_credential = GSS_C_NO_CREDENTIAL;
            copied = false;
        }
        if (!copied)
            net::log("Cannot read the credential cache of the user the host serves");
        return copied;
    }

    // The password arrives by value so this copy can be overwritten with zeros right after use;
    // the caller's string is not touched.
    bool acquireCredential(const std::string& user, std::string password)
    {
        gss_name_t name = GSS_C_NO_NAME;
        if (!g_gss.nt_user_name || !importName(user, *g_gss.nt_user_name, name)) {
            net::log("Cannot get principal name");
            return false;
        }
        OM_uint32 minor = 0;
        OM_uint32 major = GSS_S_FAILURE;
        // With an empty password, or without the password entry point, an existing credential for
        // the name is looked up; if neither call is available major stays GSS_S_FAILURE.
        if (!password.empty() && g_gss.acquire_cred_with_password) {
            gss_buffer_desc secret{password.size(), &password[0]};
            major = g_gss.acquire_cred_with_password(&minor, name, &secret, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                     GSS_C_INITIATE, &m_credential, nullptr, nullptr);
            std::fill(password.begin(), password.end(), '\0');
        } else if (g_gss.acquire_cred) {
            major = g_gss.acquire_cred(&minor, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                                       &m_credential, nullptr, nullptr);
        }
        OM_uint32 ignored = 0;
        // The name is released after the acquire call whatever its outcome.
        g_gss.release_name(&ignored, &name);
        if (failed(major)) {
            net::log("Cannot get principal gssAcquireCred");
            logStatus(major, minor);
            m_credential = GSS_C_NO_CREDENTIAL;
            return false;
        }
        return true;
    }

    // Reads the initiator's name from the finished context as text, such as user@REALM, for
    // authenticatedClientName.
    bool readClientName()
    {
        gss_name_t source = GSS_C_NO_NAME;
        OM_uint32 minor = 0;
        OM_uint32 major = g_gss.inquire_context
                              ? g_gss.inquire_context(&minor, m_context, &source, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr)
                              : GSS_S_FAILURE;
        if (failed(major)) {
            net::log("Cannot get gssInitSecContext");
            return false;
        }
        gss_buffer_desc text{0, nullptr};
        major = g_gss.display_name(&minor, source, &text, nullptr);
        OM_uint32 ignored = 0;
        g_gss.release_name(&ignored, &source);
        if (failed(major)) {
            net::log("Cannot get gssDisplayName gssuser");
            return false;
        }
        m_clientName.assign(static_cast<const char*>(text.value), text.length);
        g_gss.release_buffer(&ignored, &text);
        return true;
    }

    void logStatus(OM_uint32 major, OM_uint32 minor)
    {
        if (!g_gss.display_status)
            return;
        // Each code may expand to several messages; the message context stays non-zero while more
        // remain, and a failed lookup ends that code's loop.
        for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
            OM_uint32 context = 0;
            const OM_uint32 code = type == GSS_C_GSS_CODE ? major : minor;
            do {
                OM_uint32 ignored = 0;
                gss_buffer_desc text{0, nullptr};
                if (failed(g_gss.display_status(&ignored, code, type, GSS_C_NO_OID, &context, &text)))
                    break;
                net::log(std::string(static_cast<const char*>(text.value), text.length));
                g_gss.release_buffer(&ignored, &text);
            } while (context != 0);
        }
    }

    gss_ctx_id_t m_context = GSS_C_NO_CONTEXT;
    gss_name_t m_target = GSS_C_NO_NAME;
    OM_uint32 m_flags = 0;
    gss_cred_id_t m_credential = GSS_C_NO_CREDENTIAL;
    // Under sudo: the memory copy of the served user's cache the credential is taken from.
    krb5_context m_krb5 = nullptr;
    krb5_ccache m_copy = nullptr;
    std::string m_clientName;
    std::string m_outputToken;
};

}  // namespace

bool loadKrb5()
{
    // After a failed open handle stays null, so the next call tries the names again.
    if (!g_krb5.handle) {
        g_krb5.handle = openFirst({"libkrb5.so", "libkrb5.so.2", "libkrb5.so.3", "libkrb5.so.4"});
        if (g_krb5.handle)
            g_krb5.fill();
    }
    return g_krb5.handle != nullptr;
}

bool loadGssApi()
{
    if (!g_gss.handle) {
        g_gss.handle = openFirst({"libgssapi_krb5.so", "libgssapi_krb5.so.2", "libgssapi_krb5.so.3"});
        if (g_gss.handle)
            g_gss.fill();
    }
    return g_gss.handle != nullptr;
}

IAuthenticationModule* createAuthenticationModule()
{
    const loader::HostIdentity asHost;
    // A null result means Negotiate cannot be offered because a library did not open.
    if (!loadGssApi() || !loadKrb5())
        return nullptr;
    return new SSPI_AuthenticationModule();
}

std::string authenticatedClientName(const IAuthenticationModule& module)
{
    // Empty for a module of another type, or before a completed step filled the name.
    const auto* m = dynamic_cast<const SSPI_AuthenticationModule*>(&module);
    return m ? m->clientName() : std::string();
}

// Walks the default key table and returns the first principal whose text starts with
// "service/host@", such as http/web.example.org@REALM for service http and host web.example.org;
// empty when none matches or a step fails.
std::string findServicePrincipal(const std::string& service, const std::string& host)
{
    const loader::HostIdentity asHost;
    if (!loadKrb5() || !g_krb5.init_context || !g_krb5.kt_default)
        return {};
    char prefixBuf[1024];
    std::snprintf(prefixBuf, sizeof prefixBuf, "%s/%s@", service.c_str(), host.c_str());
    const std::string prefix = prefixBuf;

    krb5_context ctx = nullptr;
    if (g_krb5.init_context(&ctx) != 0) {
        net::log("Cannot initialize Kerberos5 context");
        return {};
    }
    std::string found;
    krb5_keytab keytab = nullptr;
    krb5_kt_cursor cursor = nullptr;
    bool started = false;
    if (g_krb5.kt_default(ctx, &keytab) != 0) {
        keytab = nullptr;
        net::log("Cannot get default keytab");
    } else if (g_krb5.kt_start_seq_get(ctx, keytab, &cursor) != 0) {
        net::log("Cannot get sequence cursor from keytab");
    } else {
        started = true;
        krb5_keytab_entry entry;
        bool matched = false;
        bool broken = false;
        // The loop stops at the first match or the first entry whose name cannot be unparsed;
        // entry contents are freed each round before any break.
        while (g_krb5.kt_next_entry(ctx, keytab, &entry, &cursor) == 0) {
            char* name = nullptr;
            const bool parsed = g_krb5.unparse_name(ctx, entry.principal, &name) == 0;
            if (!parsed) {
                broken = true;
                net::log("Cannot parse principal name from keytab");
            } else if (std::strncmp(name, prefix.c_str(), prefix.size()) == 0) {
                found = name;
                matched = true;
            }
            if (name)
                g_krb5.free_unparsed_name(ctx, name);
            g_krb5.free_keytab_entry_contents(ctx, &entry);
            if (!parsed || matched)
                break;
        }
        if (!matched && !broken)
            net::log("Principal not found in keytab");
    }
    // Cleanup mirrors setup: the sequence ends only if it started, the table closes only if
    // opened, and the context is freed in every case.
    if (started)
        g_krb5.kt_end_seq_get(ctx, keytab, &cursor);
    if (keytab)
        g_krb5.kt_close(ctx, keytab);
    g_krb5.free_context(ctx);
    return found;
}
