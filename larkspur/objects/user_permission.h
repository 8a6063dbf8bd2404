#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "page_target.h"

namespace core {

// One operation the user allowed in advance; good for a single use. A grant that names files holds
// them as targets (fileobj::readPageTarget's path): its line shows that path and a method's target
// is matched on it, so the line names what the method then acts on. `extra` is the destination's
// target for copies and moves, the folder's for downloads, the mask for deletes and searches, the
// access mode for opening a file.
struct UserPermission {
    int type = 0;
    std::string path;
    std::string extra;
};

using UserPermissionPtr = std::shared_ptr<UserPermission>;
using UserPermissionList = std::vector<UserPermissionPtr>;

// Operation types of grants.
enum PermissionType : int {
    kGrantSend = 0,
    kGrantGet = 1,
    kGrantRun = 2,
    kGrantDelete = 3,
    kGrantFind = 4,
    kGrantCopy = 5,
    kGrantMove = 6,
    kGrantCreateFolder = 7,
    kGrantOpenFile = 100,
    kGrantTempFile = 200,
};

// The process-wide store of single-use grants, kept in lists by type.
class UserPermissionManager {
public:
    static std::shared_ptr<UserPermissionManager> instance();

    // The list of one type, created empty when missing; callers remove the grant they use.
    UserPermissionList& grantsOf(int type);
    // Records separated by form feeds, fields by backspaces: type, path, extra. Not stored.
    // False, with `grants` untouched, when a record's type or file mode is not written as plain
    // decimal digits or names nothing the question can show; a path that reads as no target
    // (empty, relative, a NUL, too long) is refused with fileext_exception saying why.
    static bool parseGrants(const std::string& text, UserPermissionList& grants);
    // The combined question: the request text, then one line per grant.
    static std::string buildPrompt(const UserPermissionList& grants);
    // The same apart: the request text is answered, each grant's line added to `lines`.
    static std::string buildPrompt(const UserPermissionList& grants, std::vector<std::string>* lines);
    void addGrants(const UserPermissionList& grants);
    void clear();

    bool consumeFileGrant(const fileobj::PageTarget& target, int mode);
    bool checkFileOpen(const fileobj::PageTarget& target, int mode, bool permissionContext);
    bool consumeTempFileGrant();
    bool checkTempFile();

    // Removes and reports the first grant of the type whose target (and, when extra is given,
    // extra) equals the arguments byte for byte.
    bool takeGrant(int type, const fileobj::PageTarget& target, const std::string* extra);
    // The same for a grant to run a command, matched on the plan's line (launchCommandLine).
    bool takeRunGrant(const std::string& command);

private:
    bool takeGrantText(int type, const std::string& path, const std::string* extra);
    std::unordered_map<int, UserPermissionList> m_grants;
};

}  // namespace core
