#include "server_connection.h"

#include "data_store.h"
#include "descriptor.h"
#include "host_hidden.h"
#include "output_file.h"
#include "served_user.h"
#include "dialogs.h"
#include "framework_exceptions.h"
#include "negotiate.h"
#include "net_support.h"
#include "url.h"

#include "core/base64.h"
#include "core/strings.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

const char* const kWWWAuthenticate = "WWW-Authenticate";
const char* const kPersistentAuth = "Persistent-Auth";
const char* const kAuthorization = "Authorization";
const char* const kProxyAuthorization = "Proxy-Authorization";

// What one server (scheme, host and port) granted. Credentials and authentication values are
// replayed only to the server that accepted them.
struct OriginAuth {
    bool lastChallengeWas401 = true;
    std::string savedUser;
    std::string savedPassword;
    bool persistentAuthSet = false;
    std::string persistentAuthValue;
    std::string persistentAuthChallenge;
};

int g_authState = ServerConnection::AUTH_FAILED;

std::map<std::string, OriginAuth>& authMemory()
{
    static std::map<std::string, OriginAuth> memory;
    return memory;
}

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string originOf(const std::string& urlText)
{
    const Url url(urlText);
    return lowerAscii(url.scheme()) + "://" + lowerAscii(url.host()) + ":" + std::to_string(url.port());
}

const std::string* firstHeader(const HeaderMap& headers, const std::string& name)
{
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

std::vector<std::string> splitAtSpaces(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto space = text.find(' ', start);
        if (space == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
}

}  // namespace

ServerConnection::ServerConnection(const std::string& session) : m_session(session) {}

ServerConnection::~ServerConnection()
{
    m_request.reset();
    m_uploadProgress.clear();
    m_downloadProgress.clear();
    m_file.close();
    dropTemporary();
}

std::string ServerConnection::origin() const
{
    return originOf(m_url);
}

void ServerConnection::newRequest(const std::string& url)
{
    m_request.reset();
    m_url = url;
    m_request = createHTTPRequest(m_io, url, false);
}

void ServerConnection::addCommonHeaders()
{
    auto found = authMemory().find(origin());
    if (found != authMemory().end() && found->second.persistentAuthSet) {
        const OriginAuth& auth = found->second;
        m_request->add_header(kPersistentAuth, auth.persistentAuthValue);
        m_request->add_header(auth.lastChallengeWas401 ? kAuthorization : kProxyAuthorization,
                              auth.persistentAuthChallenge);
    }
    m_request->add_header("VRS-SESSION", m_session);
    m_request->add_header("Connection", "keep-alive");
}

void ServerConnection::runRequest()
{
    m_request->send();
    m_request->run();
    m_request->cancel();
}

void ServerConnection::takeResponse()
{
    status = static_cast<int>(m_request->status_code());
    m_responseHeaders = m_request->response_headers();
    m_response = m_request->response_body();
}

void ServerConnection::explainStatus()
{
    // The callers fail every status but 200 with the answer's text; a redirect, a partial answer
    // or a body that went to the download file would otherwise fail without a word.
    if (status != 200 && m_response.empty())
        m_response = "The server answered with HTTP status " + std::to_string(status);
}

void ServerConnection::handleForbidden(const std::string& url, bool download)
{
    if (m_response.find("403.16") != std::string::npos) {
        // The server refused the client certificate: forget the one chosen for it, and the
        // certificates cached for the process, so the next connection chooses again.
        DataStore profile;
        profile.remove(Url(url).host());
        releaseCachedCertificates();
        if (download) {
            m_file.close();
            dropTemporary();
        }
    }
    if (m_response.find("403.7") != std::string::npos) {
        m_file.close();
        if (download)
            dropTemporary();
    }
}

void ServerConnection::post(const std::string& url, const char* boundary)
{
    m_responseHeaders.clear();
    m_response.clear();
    try {
        newRequest(url);
        m_request->set_method(IHTTPRequest::POST);
        addCommonHeaders();
        m_request->remove_header("Content-Length");
        m_request->add_header("Accept", "application/json");
        m_request->add_header("Content-Length", std::to_string(m_body.size()));
        m_request->add_header("Cache-Control", "no-cache");
        m_request->set_body_reader(&m_body);
        m_request->set_file_sending(true);
        const Url parsed(url);
        (void)parsed;
        m_request->add_header("Content-type", boundary ? std::string("multipart/form-data; boundary=") + boundary
                                                       : std::string("application/octet-stream"));
        runRequest();
        status = m_request->error_code();
        m_response = core::localToUtf8(m_request->error_text());
        if (m_request->error_code() == 0) {
            takeResponse();
            if (status == 403) {
                handleForbidden(url, false);
            } else if (status == 401 || status == 407) {
                if (!authenticate(1) && g_authState == AUTH_FAILED) {
                    m_response = m_request->response_body();
                    net::log("Not autenicate...");
                }
            }
            explainStatus();
        }
    } catch (const fileext_exception&) {
        m_body.clear();
        throw;
    } catch (const boost::exception& e) {
        m_body.clear();
        net::throwTransferError(boost::diagnostic_information(e), 0);
    } catch (const std::exception& e) {
        m_body.clear();
        net::throwTransferError(e.what(), 0);
    }
    m_body.clear();
}

void ServerConnection::dropTemporary()
{
    m_unnamed.reset();
    if (!m_tempPath.empty()) {
        ::unlinkat(m_folder, m_tempPath.c_str(), 0);
        m_tempPath.clear();
    }
}

void ServerConnection::moveIntoPlace(const std::string& target)
{
    // What is done to the new file before it is closed goes through its descriptor: its name is
    // used once more only, to put it in place.
    // A write the file system reports only at close is the download's failure too.
    const int closed = m_file.close();
    if (closed != 0) {
        const std::string reason = std::strerror(errno);
        dropTemporary();
        net::throwTransferError(reason + ": " + target, 0);
    }
    if (m_replaces == Replaces::InPlace) {
        // No new file could stand in for the one there: it is written over, from the whole download.
        const core::OutputResult result =
            core::rewriteFromCopy(m_folder, m_targetName, target, m_replaced, m_unnamed.get());
        dropTemporary();
        if (!result.ok())
            net::throwTransferError(result.text, 0);
        return;
    }
    if (m_replaces == Replaces::Beside) {
        // Made as the old file was to others; put in its place only while the name still holds it.
        const core::OutputResult result = core::putStandin(m_standin, m_targetName, target, m_replaced);
        if (!result.ok())
            net::throwTransferError(result.text, 0);
        return;
    }
    // The new file lies in the target's own folder, the one held open since it was judged: named
    // now that it is whole, judged again as it is named, never over anything put there meanwhile,
    // so the target never holds a part.
    std::string refusal;
    const int error = core::nameFinished(m_folder,
                                         m_unnamed.get() >= 0 ? core::Finished::unnamedFile(m_unnamed.get())
                                                              : core::Finished::hiddenEntry(m_tempPath),
                                         m_targetName, &refusal);
    if (error != 0) {
        const std::string reason = refusal.empty() ? std::string(std::strerror(error)) : refusal;
        dropTemporary();
        net::throwTransferError(reason + ": " + target, 0);
    }
    m_tempPath.clear();
    m_unnamed.reset();
}

void ServerConnection::download(const std::string& url, int folder, const std::string& name, const std::string& target)
{
    m_responseHeaders.clear();
    m_response.clear();
    m_folder = folder;
    m_targetName = name;
    // The folder is the caller's for this call only: nothing of it is used once the call ends.
    struct Release {
        ServerConnection& connection;
        ~Release() {
            connection.m_file.close();
            connection.dropTemporary();
            core::dropStandin(connection.m_standin);
            connection.m_folder = AT_FDCWD;
        }
    } release{*this};

    // A hidden, exclusively created file beside the target, under a short name of its own: a
    // target whose name is near the longest the folder allows still leaves room for it.
    // A file already there is replaced by one that is to others what it was.
    std::string candidate;
    // A file the user may not write is not written over, replaced or not (every writer's rule).
    const std::string readOnly = core::readOnlyRefusal(folder, name, target);
    if (!readOnly.empty())
        net::throwTransferError(readOnly, 0);
    struct stat& old = m_replaced;
    m_replaces = ::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)
                     ? Replaces::InPlace
                     : Replaces::Nothing;
    if (m_replaces == Replaces::InPlace && core::makeStandin(folder, name, old, false, m_standin))
        m_replaces = Replaces::Beside;
    int fd = -1;
    if (m_replaces == Replaces::Beside) {
        fd = m_standin.file.take();
    } else if (m_replaces == Replaces::InPlace) {
        // The folder takes no new entry, or the old file's owner cannot be given to a new one: the
        // whole download is kept where the host may write, and the old file rewritten from it. A
        // file with other names is never rewritten (they may lie where no page writes).
        if (old.st_nlink > 1)
            net::throwTransferError("a file with other names is replaced only where a new file can take its place: " +
                                        target,
                                    0);
        fd = core::makeWholeCopy(folder);
    } else {
        // A new file has no name until it is whole: a host that dies meanwhile leaves nothing. It
        // is made as `curl -o` makes it (0666 less the umask, or as the folder's default ACL says).
        core::sweepStaleHiddenEntries(folder);
        fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            fd = core::createHiddenFile(folder, candidate, 0666, name);
    }
    if (fd >= 0 && candidate.empty() && m_replaces != Replaces::Beside)
        m_unnamed.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (fd < 0 || (candidate.empty() && m_replaces != Replaces::Beside && m_unnamed.get() < 0)) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!candidate.empty())
            ::unlinkat(folder, candidate.c_str(), 0);
        m_unnamed.reset();
        // Under sudo a kernel's refusal is the served user's: the page hears whose.
        const std::string served = loader::servedUserRefusal("write " + target, error);
        net::throwTransferError(served.empty() ? std::string("Error opening a temporary file for ") + target + ": " +
                                                     std::strerror(error)
                                               : served,
                                0);
    }
    m_tempPath = candidate;
    try {
        // Written through the descriptor it was made with, never opened again by its name. A
        // stand-in already has the old file's owner, and the whole copy is the host's own; a new
        // file under sudo is the user's.
        m_file.adopt(fd, target, m_replaces == Replaces::Nothing);
    } catch (...) {
        dropTemporary();
        throw;
    }

    try {
        newRequest(url);
        m_request->set_method(IHTTPRequest::GET);
        addCommonHeaders();
        m_request->add_header("Cache-Control", "no-cache");
        m_request->add_header("Content-Length", "0");
        m_request->set_response_writer(&m_file);
        m_request->set_body_reader(nullptr);
        const Url parsed(url);
        (void)parsed;

        runRequest();
        status = m_request->error_code();
        m_response = core::localToUtf8(m_request->error_text());
        if (status != 0) {
            // Cut short, reset or timed out: nothing half-written is kept.
            m_file.close();
            dropTemporary();
            return;
        }
        takeResponse();
        switch (status) {
        case 200:
            moveIntoPlace(target);
            break;
        case 401:
        case 407:
            if (authenticate(0) && status == 200) {
                moveIntoPlace(target);
            } else {
                if (g_authState == AUTH_FAILED)
                    net::log("Not autenicate...");
                m_file.close();
                dropTemporary();
            }
            break;
        case 403:
            handleForbidden(url, true);
            m_file.close();
            dropTemporary();
            break;
        default:
            m_file.close();
            dropTemporary();
            break;
        }
        explainStatus();
    } catch (const fileext_exception&) {
        m_file.close();
        dropTemporary();
        throw;
    } catch (const boost::exception& e) {
        m_file.close();
        dropTemporary();
        net::throwTransferError(core::localToUtf8(boost::diagnostic_information(e)), 0);
    } catch (const std::exception& e) {
        m_file.close();
        dropTemporary();
        net::throwTransferError(e.what(), 0);
    }
}

bool ServerConnection::authenticate(int attempt)
{
    const char* domainValue = std::getenv("USERDOMAIN");
    const std::string domain = domainValue ? domainValue : "";
    g_authState = AUTH_STARTED;
    OriginAuth& memory = authMemory()[origin()];
    std::string user = memory.savedUser;
    std::string password = memory.savedPassword;
    // One Negotiate module for the whole exchange. Its security context lives as long as the server
    // continues it: a server token answering a step that asked for more goes to the same context;
    // a challenge after a finished step (the server wants a new token) starts a new context.
    std::unique_ptr<IAuthenticationModule> module;
    int lastStep = IAuthenticationModule::kFailed;

    for (int pass = 0;; ++pass) {
        const std::string* challenge = firstHeader(m_responseHeaders, kWWWAuthenticate);
        if (!challenge) {
            net::log(std::string("Cannot find header: ") + kWWWAuthenticate);
            g_authState = AUTH_FAILED;
            return false;
        }
        if (pass >= kMaxAuthPasses) {
            // The server keeps refusing: the last challenge stays the answer.
            net::log("Authentication failure: too many challenges.");
            g_authState = AUTH_FAILED;
            return false;
        }
        const std::vector<std::string> pieces = splitAtSpaces(*challenge);
        const std::string scheme = pieces.front();
        const bool is401 = status == 401;
        const char* answerHeader = is401 ? kAuthorization : kProxyAuthorization;
        memory.lastChallengeWas401 = is401;
        m_request->cancel();
        m_request->remove_header(answerHeader);
        m_request->response_body().clear();
        net::log("Autenticate method: " + scheme);

        if (scheme == "NTLM") {
            // A Kerberos token is no answer to an NTLM challenge.
            net::log("Cannot answer method: " + scheme);
            g_authState = AUTH_FAILED;
            return false;
        }
        if (scheme == "Negotiate") {
            if (!module) {
                module.reset(createAuthenticationModule());
                if (!module) {
                    net::log("Cannot create module: " + scheme);
                    return false;
                }
                if (domain.empty() && g_authState == AUTH_STARTED && password.empty()) {
                    std::unique_ptr<UIExt::ICredentialProvider> dialog(createCredentialDialog(m_request->host(), 0));
                    if (dialog->run() != 0) {
                        g_authState = AUTH_CANCELLED;
                        return false;
                    }
                    user = dialog->user();
                    password = dialog->password();
                    // DOMAIN\name is written name@DOMAIN for Kerberos.
                    const auto slash = user.find('\\');
                    if (slash != std::string::npos && user.find('@') == std::string::npos)
                        user = user.substr(slash + 1) + "@" + user.substr(0, slash);
                }
            }
            std::string token = pieces.size() > 1 ? pieces[1] : std::string();
            if (lastStep != IAuthenticationModule::kContinue || token.empty()) {
                if (!module->init(core::localToWide(scheme), core::localToWide(m_request->host()),
                                  core::localToWide(domain), core::localToWide(user), core::localToWide(password))) {
                    net::log("Error init authentication module.");
                    g_authState = AUTH_FAILED;
                    return false;
                }
            }
            lastStep = module->step(token);
            g_authState = AUTH_TOKEN_SENT;
            m_request->add_header(answerHeader, scheme + " " + token);
        } else if (scheme == "Basic") {
            if (g_authState != AUTH_DONE) {
                std::unique_ptr<UIExt::ICredentialProvider> dialog(createCredentialDialog(m_request->host(), 0));
                if (!user.empty())
                    dialog->setUser(user);
                if (!password.empty())
                    dialog->setPassword(password);
                if (dialog->run() != 0) {
                    g_authState = AUTH_CANCELLED;
                    return false;
                }
                user = dialog->user();
                password = dialog->password();
            }
            m_request->add_header(answerHeader, "Basic " + core::base64EncodeString(user + ":" + password));
        } else if (scheme == "Digest") {
            g_authState = AUTH_FAILED;
            return false;
        }

        m_body.rewind();
        if (attempt == 0 || attempt == 1) {
            // The answer to this pass starts the file afresh, through the descriptor it was made
            // with (a new file has no name until it is whole).
            if (m_file.isOpen() && !m_file.restart())
                net::throwTransferError(std::string("Error opening file: ") + std::strerror(errno), 0);
            runRequest();
            if (m_request->error_code() != 0) {
                m_response = m_request->response_body();
                m_responseHeaders = m_request->response_headers();
                net::log("Authentication failure. " + std::to_string(m_request->error_code()));
                net::throwTransferError(core::localToUtf8(m_request->error_text()), 0);
            }
        }
        takeResponse();
        switch (status) {
        case 200:
        case 206: {
            g_authState = AUTH_DONE;
            if (user != memory.savedUser || password != memory.savedPassword) {
                memory.savedUser = user;
                memory.savedPassword = password;
            }
            const std::string* persistent = firstHeader(m_responseHeaders, kPersistentAuth);
            if (persistent) {
                memory.persistentAuthSet = true;
                memory.persistentAuthValue = *persistent;
                const std::string* granted = firstHeader(m_responseHeaders, kWWWAuthenticate);
                if (granted)
                    memory.persistentAuthChallenge = *granted;
            }
            return true;
        }
        case 401:
        case 407:
            if (m_request->is_open())
                continue;
            return false;
        default:
            g_authState = AUTH_DONE;
            return true;
        }
    }
}

void ServerConnection::getResponse(std::string& out, bool append)
{
    if (append)
        out += m_response;
    else
        out = m_response;
    net::log(out);
}

std::string ServerConnection::responseHeader(const std::string& name) const
{
    const std::string* value = firstHeader(m_responseHeaders, core::localToUtf8(name));
    return value ? *value : std::string();
}
