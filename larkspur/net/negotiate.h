#pragma once

#include <memory>
#include <string>

// Answers a server's "Negotiate" challenge with Kerberos tokens. The Kerberos libraries are not
// linked: they are opened by file name the first time a module needs them, so a machine without
// them still runs the host (and simply cannot answer such a challenge).
//
// Use, for one authentication exchange (one ServerConnection::authenticate call):
//   module = createAuthenticationModule();      // null: libraries missing -> "Cannot create module: "
//   module->init(scheme, host, domain, user, password);   // once, on the first challenge
//   module->step(token);                        // on every challenge, with the server's token
// The security context lives across the steps of one exchange, so a handshake of several legs
// completes; init starts a new one. Tokens are base64 text, as in the HTTP headers.
class IAuthenticationModule {
public:
    enum StepResult { kFailed = 0, kContinue = 1, kComplete = 2 };

    virtual ~IAuthenticationModule() = default;

    // Only "Negotiate" is answered: an "NTLM" challenge is refused (false), because a Kerberos
    // token is no answer to it. An empty user name means the default credential (the cache the
    // user obtained with kinit); otherwise a credential for that principal, obtained with the
    // password when one is given, else taken from the cache. The domain is not used.
    virtual bool init(std::wstring scheme, const std::wstring& host, const std::wstring& domain,
                      const std::wstring& user, const std::wstring& password) = 0;
    // token: the server's token (base64, may be empty) in, the answer token (base64, empty when
    // there is none) out. Returns a StepResult.
    virtual int step(std::string& token) = 0;
    // Drops the context, names and credential; returns kComplete.
    virtual int release() = 0;
};

// A new module, or null when the Kerberos or GSS-API library cannot be opened (tried again at
// the next call). The caller owns the module.
IAuthenticationModule* createAuthenticationModule();

// Open the libraries (once per process; a failure is retried at the next call).
bool loadGssApi();
bool loadKrb5();

// The first principal of the default key table that begins with "service/host@", or empty.
std::string findServicePrincipal(const std::string& service, const std::string& host);
// The principal of the completed context's client (empty before completion).
std::string authenticatedClientName(const IAuthenticationModule& module);
