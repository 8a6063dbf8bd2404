// The method SetLog: names the file the component's log callback appends to.

#include "addin/component_log.h"
#include "addin/method_support.h"
#include "library_folders.h"
#include "path_text.h"
#include "served_user.h"
#include "pkcs11/pkcs11_layer.h"

#include <cstring>
#include <stdexcept>

bool CTollund::MethSetLog(_tVariant*, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string pathText;
    std::string refusal;
    try {
        pathText = VariantToU16String(p.at(0));
        std::string path = U16ToUtf8(pathText);
        // Read from the host's own folder, a relative path would name a log no page chose.
        if (!path.empty() && path.front() != '/') refusal = core::relativePathRefusal(path);
        if (!path.empty() && refusal.empty()) refusal = loader::libraryFolderRefusal(path);
        if (!path.empty() && refusal.empty()) {
            // A log in a folder that is not there would go nowhere, silently: the page hears it now.
            const loader::Reach reach = loader::reachFolder(path);
            if (reach.folder.get() < 0 || !reach.missing.empty())
                refusal = "the folder of " + path + " does not exist, so no log is written there";
        }
        if (!refusal.empty()) throw std::invalid_argument(refusal);
        if (!path.empty()) {
            // The start line is written now, so that a log that cannot be begun there (a full
            // disk, a folder closed to the user the host serves, a file that is no log of ours) is
            // refused to the page with its reason rather than lost line by line; the log in place
            // goes on.
            {
                std::lock_guard<std::mutex> lock(logMutex_);
                int error = 0;
                if (!AppendLogLine(path, "----------log started " + LogTimeText() + "------------", &error)) {
                    if (loader::servedAccount().sudo) {
                        refusal = loader::servedUserRefusal("write the log " + path, error);
                        if (refusal.empty() && error == 0)
                            refusal = path + " cannot be written as a log by " +
                                      loader::accountName(loader::servedAccount().uid) + ", the user the host serves";
                    }
                    if (refusal.empty())
                        refusal = error != 0 ? "the log " + path + " cannot be begun: " + std::strerror(error)
                                             : path + " is not a log this component began, so it is left as it is";
                    throw std::invalid_argument(refusal);
                }
            }
            std::mutex* mutex = &logMutex_;
            log_ = [path, mutex](const debug::DebugMessageContext&, const std::string& text) {
                std::lock_guard<std::mutex> lock(*mutex);
                AppendLogLine(path, text);
            };
        } else if (log_) {
            debug::MessageBuilder(log_) << "----------log ended------------";
            log_ = nullptr;
        }
    } catch (...) {
        // Any failure, a parameter that is not text included, is the token
        // layer's "unexpected error" of SetLog.
        const int code = 2;
        const std::u16string description = refusal.empty() ? u"unexpected error" : Utf8ToU16(refusal);
        if (!doNotShowErrorMessage_) setLastError(code, u"", description, pathText);
        errorList_ += format_token_error(code, description);
    }
    return true;
}
