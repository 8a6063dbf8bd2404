#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "descriptor.h"
#include "library_folders.h"
#include "page_target.h"
#include "scriptable_class.h"

class MultiplexStream;
class SendFileDescr;
class ServerConnection;

// "MainCls": the page's first object. Connection settings, local file and folder methods, the
// user's questions and grants, choosers, launching, and the server transfers.
class RootScriptableObject : public ScriptableClass<RootScriptableObject> {
public:
    RootScriptableObject();
    ~RootScriptableObject() override;

    bool methodTable(int operation, const std::string& name, Json::Value& params, Json::Value& result) override;

    // Shared operations of the methods.
    std::string text(const char* id);
    std::string formatText(const char* id, ...);
    // Yes at once when the call's permission context says the page asked; otherwise the user's
    // answer. The items follow the question in the dialog's list.
    bool confirm(const std::string& question, const std::vector<std::string>& items = {});
    // A page's name as a question's sentence shows it (core::questionText); when the sentence has
    // to shorten it, the whole name is added to the items shown beside the sentence.
    static std::string shown(const std::string& name, std::vector<std::string>& items);
    // The library-folder list this call judges its writes by: taken once per call.
    const loader::WriteGuard& writeGuard();
    // A failed server reply: its content type decides the error kind the page can read back.
    [[noreturn]] void failServerReply(const std::string& contentType, const std::string& replyText);
    // A local failure with a localized text; the error kind becomes 0.
    [[noreturn]] void failLocal(const char* id);
    // The same with the reason after the localized text, when there is one.
    [[noreturn]] void failLocal(const char* id, const std::string& reason);
    // Runs `judge` (a refusal before the question); a fileext_exception it throws becomes
    // failLocal(id, its text): refused in the page's language, as a failure after the question is.
    template <class Judge>
    auto inPagesLanguage(const char* id, Judge&& judge) -> decltype(judge());
    // A file the page names is never written into a folder libraries named by pages load from:
    // refused, with the reason as the error's text, before anything is asked. Returns the deepest
    // folder of the path that exists, open and judged (none when it cannot be reached): the write
    // goes through it, so the folder judged and asked about is the folder written.
    static loader::Reach refuseLibraryFolder(const fileobj::PageTarget& target, const loader::WriteGuard* guard = nullptr);

    // Progress of a transfer: continue is false once the page asked to abort.
    void uploadProgress(const std::string& fileName, std::uint64_t done, std::uint64_t total, bool& proceed);
    void downloadProgress(std::uint64_t done, std::uint64_t total, bool& proceed);

    const std::string& baseUrl() const { return m_baseUrl; }
    const std::string& sessionId() const { return m_sessionId; }
    const std::string& locale() const { return m_locale; }
    int platformVersion() const { return m_platformVersion; }
    int lastErrorType() const { return m_lastErrorType; }

private:
    using Handler = void (RootScriptableObject::*)(Json::Value& params, Json::Value& result);
    struct Entry {
        const char* name;
        Handler handler;
    };
    static const Entry kTable[29];
    // True for the parameter of a method that carries a document's data rather than a name.
    static bool documentData(Handler method, unsigned index);

    // Takes a matching grant of the type, or asks the question; false when the user said No.
    bool grantedOrConfirmed(int type, const fileobj::PageTarget& target, const std::string* extra,
                            const std::string& question, const std::vector<std::string>& items = {});

    // Settings and state.
    void setConnection(Json::Value& params, Json::Value& result);
    void getLastErrorType(Json::Value& params, Json::Value& result);
    void freeUserPermission(Json::Value& params, Json::Value& result);
    void tempFilesDir(Json::Value& params, Json::Value& result);
    void appDataDir(Json::Value& params, Json::Value& result);
    void documentsDir(Json::Value& params, Json::Value& result);
    void abortOperations(Json::Value& params, Json::Value& result);
    void isAbsolute(Json::Value& params, Json::Value& result);

    // Local files and folders.
    void findFiles(Json::Value& params, Json::Value& result);
    void runApp(Json::Value& params, Json::Value& result);
    void chooseFiles(Json::Value& params, Json::Value& result);
    void getStat(Json::Value& params, Json::Value& result);
    void createDirectory(Json::Value& params, Json::Value& result);
    void copyFile(Json::Value& params, Json::Value& result);
    void moveFile(Json::Value& params, Json::Value& result);
    void deleteFiles(Json::Value& params, Json::Value& result);
    void requestUserPermission(Json::Value& params, Json::Value& result);
    void createFileRef(Json::Value& params, Json::Value& result);

    // Server transfers (transfers.cpp).
    void putFiles(Json::Value& params, Json::Value& result);
    void putFiles2(Json::Value& params, Json::Value& result);
    void putFilesFind(Json::Value& params, Json::Value& result);
    void putFilesChoose(Json::Value& params, Json::Value& result);
    void getFiles(Json::Value& params, Json::Value& result);
    void getFilesChoose(Json::Value& params, Json::Value& result);
    void getFilesChooseEx(Json::Value& params, Json::Value& result);
    void openFileChoose(Json::Value& params, Json::Value& result);
    void openTextDocument(Json::Value& params, Json::Value& result);
    void saveDocumentChoose(Json::Value& params, Json::Value& result);
    void saveDocument(Json::Value& params, Json::Value& result);

    // What the transfers share (transfers.cpp).
    // The question about files: `single` with the one name, or `several` with their count and
    // every name in the items; backslashes shown as slashes.
    std::string fileQuestion(const char* single, const char* several, const std::vector<std::string>& names,
                             std::vector<std::string>& items);
    bool confirmUpload(const std::vector<SendFileDescr>& files);
    void beforeUpload(std::vector<SendFileDescr>& files, Json::Value& result);
    // `opened`: the first files as opened before their question (a descriptor each, in order).
    void uploadFiles(std::vector<SendFileDescr>& files, const std::string& storageId,
                     std::vector<core::Descriptor>& opened);
    // False when the user answered No to the question that follows a folder chooser (the call is
    // then cancelled, as with the chooser).
    bool confirmDownload(std::vector<SendFileDescr>& files, int variant, const std::string& folder);
    void downloadFiles(std::vector<SendFileDescr>& files, const std::string& folder, std::string& description);
    static void describeDownloads(const std::vector<SendFileDescr>& files, std::string& description);
    // confirmedName: the file the user agreed to; the server's other names are judged against it.
    // chosen: the name is a file chooser's, agreed exactly as it was given.
    // typed: that name is one the user typed in the chooser, not the page's preselected one.
    void fetchDocument(const std::string& docType, const std::string& fields, const std::string& confirmedName,
                       bool chosen, bool typed = false);
    // The file part of `path`: the file `opened` before its question when given, else opened now.
    void addFilePart(MultiplexStream& body, const std::string& boundary, const std::string& path,
                     core::Descriptor opened = core::Descriptor());
    void checkReply(ServerConnection& connection);
    // A file to send that could not be opened (`error` the kernel's reason, 0 for none).
    [[noreturn]] void failUnreadable(const std::string& path, int error = 0);
    // Files a chooser gave, judged as reads before anything of them is told or sent: one that is
    // no readable regular file fails as failUnreadable, one in a protected place is refused so.
    void judgeChosenFiles(const std::list<std::string>& names);

    std::string m_baseUrl;
    std::string m_sessionId;
    std::string m_locale;
    int32_t m_lastErrorType = 0;
    int32_t m_platformVersion = 0;
    std::map<std::string, uint32_t> m_pendingUploads;
    // The path announced under each pending id: only that file is uploaded without asking again.
    std::map<std::string, std::string> m_pendingPaths;
    bool m_uploadNeedsConfirmation = true;
    // Where a download lands, opened and judged before its question: the deepest folder of its path
    // that exists, the folders still to be made below it, and the file's name. The download writes
    // through that folder rather than look the path up again.
    struct Landing {
        std::shared_ptr<core::Descriptor> folder;
        std::vector<std::string> missing;
        std::string name;
        bool typed = false;  // the name is one the user typed in the host's chooser
    };
    // Reaches and judges the landing of `path` (refused with the reason, before any question, when
    // nothing can ever be written there), once per distinct folder: names in one folder share one
    // descriptor, however many there are.
    // `typed`: the name is one the user typed in the host's chooser (WriteGuard::usersNameRefusalAt).
    const Landing& holdLanding(const std::string& path, bool typed = false);
    // Refuses, before anything is written, a call whose downloads (the files at `paths`, their
    // landings held) would together make what no one of them makes alone: a repository's metadata
    // folder, in a folder that is there or one the call makes.
    void judgeLandingsTogether(const std::vector<std::string>& paths);
    void releaseLandings();
    std::map<std::string, Landing> m_landings;  // by the download's path
    struct ReachedFolder {
        std::shared_ptr<core::Descriptor> folder;
        std::vector<std::string> missing;
    };
    std::map<std::string, ReachedFolder> m_reachedFolders;  // by the text of a path's folder
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<core::Descriptor>> m_openFolders;  // one per folder
    std::shared_ptr<loader::WriteGuard> m_writeGuard;
};
