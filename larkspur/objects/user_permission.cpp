#include "user_permission.h"

#include "core/paths.h"
#include "core/strings_holder.h"
#include "desktop.h"
#include "question_text.h"

namespace core {

std::shared_ptr<UserPermissionManager> UserPermissionManager::instance()
{
    static std::shared_ptr<UserPermissionManager> manager = std::make_shared<UserPermissionManager>();
    return manager;
}

UserPermissionList& UserPermissionManager::grantsOf(int type)
{
    return m_grants[type];
}

namespace {

// A number as a grant writes it: decimal digits without sign, spaces or leading zeros. Anything
// looser could make the question and the check read the same text as different grants.
bool readNumber(const std::string& text, int& value)
{
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0'))
        return false;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    value = n;
    return true;
}

bool knownType(int type)
{
    return (type >= kGrantSend && type <= kGrantCreateFolder) || type == kGrantOpenFile || type == kGrantTempFile;
}

// The access mode of a file-open grant: 1 read, 2 write, 3 both; 0 when the text is no such mode.
int openMode(const std::string& extra)
{
    int mode = 0;
    return readNumber(extra, mode) && mode >= 1 && mode <= 3 ? mode : 0;
}

std::string withMask(const UserPermission& g)
{
    if (g.extra.empty())
        return g.path;
    return g.path.empty() ? g.extra : g.path + "/" + g.extra;
}

// A run grant holds what runApp would start from its text: the program (or the opener and the
// document) and every argument, as runApp's own question lists them; runApp matches its plan's line
// against it. A text that starts nothing is kept as it is: no plan's line is ever that.
std::string runLine(const std::string& command)
{
    try {
        return fileobj::launchCommandLine(fileobj::planLaunch(command));
    } catch (const std::exception&) {
        return command;
    }
}

// The grant's line; every name in it whole, hidden characters marked (the lines are the items
// of a list that scrolls, so nothing need be cut).
std::string grantLine(const CStringsHolder& texts, const UserPermission& grant)
{
    UserPermission g = grant;
    g.path = wholeQuestionText(g.path);
    g.extra = wholeQuestionText(g.extra);
    switch (g.type) {
    case 0:
        return texts.format("IDS_FSE_CAN_UPLOAD_SINGLE2", g.path.c_str());
    case 1:
        // The target was read below its folder: the line names where the file lands.
        return texts.format("IDS_FSE_CAN_DOWNLOAD_SINGLE2", g.path.c_str());
    case 2:
        return texts.format("IDS_FSE_RUNAPP2", g.path.c_str());
    case 3:
        if (g.extra.empty())
            return texts.format("IDS_FSE_DELETEFILES_SINGLE2", g.path.c_str());
        return texts.format("IDS_FSE_DELETEFILES2", withMask(g).c_str());
    case 4:
        return texts.format("IDS_FSE_FINDFILE2", withMask(g).c_str());
    case 5:
        return texts.format("IDS_FSE_COPYFILE2", g.path.c_str(), g.extra.c_str());
    case 6:
        return texts.format("IDS_FSE_MOVEFILE2", g.path.c_str(), g.extra.c_str());
    case 7:
        return texts.format("IDS_FSE_CREATE_DIRECTORY2", g.path.c_str());
    case 100:
        switch (openMode(grant.extra)) {
        case 1:
            return texts.format("IDS_FSE_OPEN_FILE_READ2", g.path.c_str());
        case 2:
            return texts.format("IDS_FSE_OPEN_FILE_WRITE2", g.path.c_str());
        case 3:
            return texts.format("IDS_FSE_OPEN_FILE_READ_WRITE2", g.path.c_str());
        default:
            return std::string();
        }
    case 200:
        return texts.format("IDS_FSE_CREATE_TEMP_FILE2");
    default:
        return std::string();
    }
}

// A grant's files read as the methods read theirs, so its line shows and its match compares the
// targets the methods act on.
void readTargets(UserPermission& grant)
{
    switch (grant.type) {
    case kGrantGet:
        // A download's name may be relative to the folder the grant names with it.
        if (grant.extra.empty()) {
            grant.path = fileobj::readPageTarget(grant.path).path();
        } else {
            const fileobj::PageTarget folder = fileobj::readPageTarget(grant.extra);
            grant.path = fileobj::readPageTargetBelow(grant.path, folder.path()).path();
            grant.extra = folder.path();
        }
        break;
    case kGrantCopy:
    case kGrantMove:
        grant.path = fileobj::readPageTarget(grant.path).path();
        grant.extra = fileobj::readPageTarget(grant.extra).path();
        break;
    case kGrantRun:
        grant.path = runLine(grant.path);
        break;
    case kGrantSend:
    case kGrantDelete:
    case kGrantFind:
    case kGrantCreateFolder:
    case kGrantOpenFile:
        grant.path = fileobj::readPageTarget(grant.path).path();
        break;
    default:
        break;
    }
}

}  // namespace

bool UserPermissionManager::parseGrants(const std::string& text, UserPermissionList& grants)
{
    UserPermissionList out;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\f', position);
        if (end == std::string::npos)
            end = text.size();
        const std::string record = text.substr(position, end - position);
        position = end + 1;

        auto grant = std::make_shared<UserPermission>();
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t stop = record.find('\b', start);
            fields.push_back(record.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
            if (stop == std::string::npos)
                break;
            start = stop + 1;
        }
        // Every grant must have a line of its own in the question: a type or a file mode that the
        // question cannot name refuses the whole list.
        if (!readNumber(fields[0], grant->type) || !knownType(grant->type))
            return false;
        if (fields.size() > 1)
            grant->path = fields[1];
        if (fields.size() > 2)
            grant->extra = fields[2];
        if (grant->type == kGrantOpenFile && openMode(grant->extra) == 0)
            return false;
        readTargets(*grant);
        out.push_back(grant);
    }
    grants.swap(out);
    return true;
}

std::string UserPermissionManager::buildPrompt(const UserPermissionList& grants)
{
    std::vector<std::string> lines;
    std::string prompt = buildPrompt(grants, &lines);
    for (const std::string& line : lines)
        prompt += '\n' + line;
    return prompt;
}

std::string UserPermissionManager::buildPrompt(const UserPermissionList& grants, std::vector<std::string>* lines)
{
    auto texts = CStringsHolder::instance();
    std::string prompt;
    texts->getString("IDS_FSE_REQUEST_PERMISSION", prompt);
    for (const auto& grant : grants)
        lines->push_back(grantLine(*texts, *grant));
    return prompt;
}

void UserPermissionManager::addGrants(const UserPermissionList& grants)
{
    for (const auto& grant : grants)
        m_grants[grant->type].push_back(grant);
}

void UserPermissionManager::clear()
{
    m_grants.clear();
}

bool UserPermissionManager::consumeFileGrant(const fileobj::PageTarget& target, int mode)
{
    UserPermissionList& list = grantsOf(kGrantOpenFile);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->path != target.path() || openMode((*it)->extra) != mode || mode == 0)
            continue;
        list.erase(it);
        return true;
    }
    return false;
}

bool UserPermissionManager::checkFileOpen(const fileobj::PageTarget& target, int mode, bool permissionContext)
{
    if (consumeFileGrant(target, mode))
        return true;
    const std::string& path = target.path();
    auto texts = CStringsHolder::instance();
    std::vector<std::string> items;
    const std::string name = questionText(path);
    if (name != wholeQuestionText(path))
        items.push_back(wholeQuestionText(path));
    std::string question;
    if (mode == 3) {
        question = texts->format("IDS_FSE_OPEN_FILE_READ_WRITE", name.c_str());
    } else {
        // A read-and-write grant also covers reading alone or writing alone.
        if (consumeFileGrant(target, 3))
            return true;
        const char* id = mode == 1 ? "IDS_FSE_OPEN_FILE_READ"
                         : mode == 2 ? "IDS_FSE_OPEN_FILE_WRITE"
                                     : "IDS_FSE_OPEN_FILE_READ_WRITE";
        question = texts->format(id, name.c_str());
    }
    if (permissionContext)
        return true;
    return fileobj::messageDialog(question, std::string(), true, items);
}

bool UserPermissionManager::consumeTempFileGrant()
{
    UserPermissionList& list = grantsOf(kGrantTempFile);
    if (list.empty())
        return false;
    list.pop_back();
    return true;
}

bool UserPermissionManager::checkTempFile()
{
    if (consumeTempFileGrant())
        return true;
    std::string question;
    CStringsHolder::instance()->getString("IDS_FSE_CREATE_TEMP_FILE", question);
    return fileobj::messageDialog(question, std::string(), true);
}

bool UserPermissionManager::takeGrant(int type, const fileobj::PageTarget& target, const std::string* extra)
{
    return takeGrantText(type, target.path(), extra);
}

bool UserPermissionManager::takeRunGrant(const std::string& command)
{
    return takeGrantText(kGrantRun, command, nullptr);
}

bool UserPermissionManager::takeGrantText(int type, const std::string& path, const std::string* extra)
{
    UserPermissionList& list = grantsOf(type);
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->path == path && (!extra || (*it)->extra == *extra)) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace core
