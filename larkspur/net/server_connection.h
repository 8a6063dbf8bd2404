#pragma once

#include <sys/stat.h>

#include "header_map.h"
#include "output_file.h"
#include "http_request.h"
#include "multiplex_stream.h"

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <fcntl.h>

#include <cstdint>
#include <string>

// One transfer with the platform's web server: a POST of the prepared body, or a download into a
// file. Adds the headers every request to that server carries, answers its authentication
// challenges and keeps the final status, headers and response text for the caller.
class ServerConnection {
public:
    // Outcome of the latest authentication exchange.
    enum AuthState { AUTH_DONE = 0, AUTH_CANCELLED = 1, AUTH_FAILED = 2, AUTH_STARTED = 3, AUTH_TOKEN_SENT = 4 };

    // (bytes so far, total, continue). Stored only: no request consults them. The host reads no
    // message while a transfer runs, so nothing could ask one to stop before it ends.
    using Progress = boost::function<void(uint64_t, uint64_t, bool&)>;

    explicit ServerConnection(const std::string& session);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    MultiplexStream& body() { return m_body; }

    // boundary: the multipart boundary, or null for an octet stream.
    void post(const std::string& url, const char* boundary);
    // Fetches the URL into a temporary file beside the file `name` in the folder open as `folder`
    // (held by the caller since it was judged) and renames it into place only after a complete
    // 200 answer: nothing is looked up by path; `target` names the file in errors.
    void download(const std::string& url, int folder, const std::string& name, const std::string& target);
    bool authenticate(int attempt);

    std::string response() const { return m_response; }
    void getResponse(std::string& out, bool append);
    std::string responseHeader(const std::string& name) const;

    void setUploadProgress(const Progress& progress) { m_uploadProgress = progress; }
    void setDownloadProgress(const Progress& progress) { m_downloadProgress = progress; }

    int status = 0;

    // How many challenge passes one exchange answers before it gives up.
    static constexpr int kMaxAuthPasses = 4;

private:
    void newRequest(const std::string& url);
    void addCommonHeaders();
    void runRequest();
    void takeResponse();
    // A final status other than 200 whose answer has no text gets one that names the status.
    void explainStatus();
    void handleForbidden(const std::string& url, bool download);
    void moveIntoPlace(const std::string& target);
    void dropTemporary();
    std::string origin() const;

    MultiplexStream m_body;
    std::string m_session;
    HeaderMap m_responseHeaders;
    std::string m_response;
    FileWriteStream m_file;
    std::string m_tempPath;  // the temporary file's name in m_folder
    // The new file while it has no name (a new file, named only once whole), or the whole copy kept
    // where the host may write that a file rewritten in place is rewritten from.
    core::Descriptor m_unnamed;
    int m_folder = AT_FDCWD;  // borrowed from the caller for one download
    std::string m_targetName;
    // How the download takes the place of a file already there: none is there; a file made beside
    // it as it was to others, renamed over it; or, where that cannot be (the folder takes no new
    // entry), the file rewritten in place from the whole download kept where the host may write.
    enum class Replaces { Nothing, Beside, InPlace } m_replaces = Replaces::Nothing;
    struct stat m_replaced {};  // the file replaced, as it was found
    core::Standin m_standin;    // the new file that replaces it, when Beside
    boost::shared_ptr<IHTTPRequest> m_request;
    boost::asio::io_context m_io;
    Progress m_uploadProgress;
    Progress m_downloadProgress;
    std::string m_url;
};
