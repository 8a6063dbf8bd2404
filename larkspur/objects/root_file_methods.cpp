// The root object's methods on local files and folders.
#include <fcntl.h>
#include <sys/stat.h>

#include <list>
#include <vector>

#include "core/debug_log.h"
#include "core/paths.h"
#include "desktop.h"
#include "file_finder.h"
#include "file_helpers.h"
#include "file_ref.h"
#include "file_stat_object.h"
#include "json_values.h"
#include "question_text.h"
#include "root_object.h"
#include "user_permission.h"

namespace {

// The path, then "/" and the mask when there is one (the "/" only after a non-empty path).
std::string targetText(const std::string& path, const std::string& mask)
{
    if (mask.empty())
        return path;
    return path.empty() ? mask : path + "/" + mask;
}

bool isSymlink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Deletes the listed entries. A link is removed itself, never followed: what it points to may lie
// outside the tree the page named.
bool deleteListed(FileFinder& finder)
{
    if (!finder.isOpened())
        return true;
    do {
        const std::string name = finder.name();
        if (name == "." || name == "..")
            continue;
        const std::string full = finder.fullPath();
        if (isSymlink(full) || !finder.isDirectory()) {
            if (!fileobj::removeFile(full))
                return false;
            continue;
        }
        FileFinder inner;
        inner.open(full, "*");
        if (!deleteListed(inner))
            return false;
        if (!fileobj::removeAllFiles(full))
            return false;
    } while (finder.next());
    return true;
}

}  // namespace

void RootScriptableObject::getStat(Json::Value& params, Json::Value& result)
{
    ArgString path;
    getArgString(path, params, 0);
    const std::string& name = path.get();
    auto* stat = new FileStatScriptableObject();  // owned by the object registry from here on
    stat->open(name);
    valueToJSON(stat->describe(), result);
}

void RootScriptableObject::createDirectory(Json::Value& params, Json::Value& result)
{
    ArgString path;
    getArgString(path, params, 0);
    const std::string& original = path.get();
    fileobj::refuseOverlongPath(original);
    std::string folder = original;
    toSlashes(folder);
    const std::string expanded = core::expandTilde(folder);
    loader::Reach reach = refuseLibraryFolder(expanded);
    std::vector<std::string> items;
    const std::string shownFolder = shown(original, items);
    if (!grantedOrConfirmed(core::kGrantCreateFolder, original, nullptr,
                            formatText("IDS_FSE_CREATE_DIRECTORY", shownFolder.c_str()), items))
        return;
    const bool strict = platformVersion() > 80310;
    if (strict && !fileobj::isValidFolderPath(original))
        failLocal("IDS_RTE_DIRFILENAME_ERROR");
    const int made = fileobj::ensureFolderIn(reach, expanded);
    if (made == 2 || (made == 1 && strict))
        failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
    jsonNull(result);
}

void RootScriptableObject::copyFile(Json::Value& params, Json::Value& result)
{
    ArgString source, destination;
    getArgString(source, params, 0);
    getArgString(destination, params, 1);
    const std::string& from = source.get();
    const std::string& to = destination.get();
    const loader::Reach target = refuseLibraryFolder(to);
    fileobj::refuseOverlongPath(to);
    std::vector<std::string> items;
    const std::string shownFrom = shown(from, items);
    const std::string shownTo = shown(to, items);
    if (!grantedOrConfirmed(core::kGrantCopy, from, &to,
                            formatText("IDS_FSE_COPYFILE", shownFrom.c_str(), shownTo.c_str()), items))
        return;
    // Written through the folder judged before the question; a folder still missing is not made.
    std::string why;
    if (target.folder.get() < 0 || !target.missing.empty() ||
        !fileobj::copyFileInto(from, target.folder.get(), target.name, to, true, &why)) {
        if (!why.empty())
            throw fileext_exception(why, 0);
        failLocal("IDS_RTE_COPYFILE_ERROR");
    }
    jsonNull(result);
}

void RootScriptableObject::moveFile(Json::Value& params, Json::Value& result)
{
    ArgString source, destination;
    getArgString(source, params, 0);
    getArgString(destination, params, 1);
    const std::string& from = source.get();
    const std::string& to = destination.get();
    // Both ends are opened and judged before the question, and the move goes through what was
    // opened: the source may not be a library folder or one on the way to one either.
    const loader::Reach target = refuseLibraryFolder(to);
    fileobj::refuseOverlongPath(to);
    const loader::Reach origin = refuseLibraryFolder(from);
    std::vector<std::string> items;
    const std::string shownFrom = shown(from, items);
    const std::string shownTo = shown(to, items);
    if (!grantedOrConfirmed(core::kGrantMove, from, &to,
                            formatText("IDS_FSE_MOVEFILE", shownFrom.c_str(), shownTo.c_str()), items))
        return;
    struct stat st;
    if (origin.folder.get() < 0 || !origin.missing.empty() ||
        ::fstatat(origin.folder.get(), origin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        failLocal("IDS_FERROR_FILENOTFOUND");
    std::string why;
    if (target.folder.get() < 0 || !target.missing.empty() ||
        !fileobj::moveFileAt(origin.folder.get(), origin.name, target.folder.get(), target.name, to, &why)) {
        if (!why.empty())
            throw fileext_exception(why, 0);
        failLocal("IDS_RTE_MOVEFILE_ERROR");
    }
    jsonNull(result);
}

void RootScriptableObject::deleteFiles(Json::Value& params, Json::Value& result)
{
    ArgString path, mask;
    getArgString(path, params, 0);
    const std::string& target = path.get();
    getArgString(mask, params, 1);
    const std::string maskText = mask.present ? mask.value : std::string();
    std::vector<std::string> items;
    const std::string shownTarget = shown(targetText(target, maskText), items);
    if (!grantedOrConfirmed(core::kGrantDelete, target, &maskText,
                            formatText("IDS_FSE_DELETEFILES", shownTarget.c_str()), items))
        return;
    mask.get();

    std::string where = target;
    toSlashes(where);
    // A link named by the page is removed itself when the whole folder is to go.
    if (maskText.empty() && isSymlink(where)) {
        if (!fileobj::removeFile(where))
            failLocal("IDS_RTE_DELETEFILES_ERROR");
        jsonNull(result);
        return;
    }
    FileFinder finder;
    finder.open(where, maskText);
    if (!deleteListed(finder))
        failLocal("IDS_RTE_DELETEFILES_ERROR");
    struct stat st;
    if (maskText.empty() && ::stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!fileobj::removeAllFiles(where))
            failLocal("IDS_RTE_DELETEFILES_ERROR");
    }
    jsonNull(result);
}

void RootScriptableObject::findFiles(Json::Value& params, Json::Value& result)
{
    ArgString path, mask;
    ArgBool recursive;
    getArgString(path, params, 0);
    getArgString(mask, params, 1);
    const std::string& folder = path.get();
    const std::string& pattern = mask.get();
    std::vector<std::string> items;
    const std::string shownTarget = shown(targetText(folder, pattern), items);
    if (!grantedOrConfirmed(core::kGrantFind, folder, &pattern,
                            formatText("IDS_FSE_FINDFILE", shownTarget.c_str()), items)) {
        stringToJSON(std::string(), result);
        return;
    }
    getArgBool(recursive, params, 2);
    if (!recursive.present)
        throw invalid_args();
    std::list<std::string> found;
    collectFiles(folder, pattern, recursive.value, found);
    stringToJSON(fileobj::joinList(found, '|'), result);
}

void RootScriptableObject::runApp(Json::Value& params, Json::Value& result)
{
    ArgString command, second;
    ArgBool wait;
    getArgString(command, params, 0);
    const std::string& text = command.get();
    // The question is built from the plan that is then started: the program and every argument
    // the launcher reads from the text, each whole in the list below the sentence.
    const fileobj::LaunchPlan plan = fileobj::planLaunch(text);
    if (!core::UserPermissionManager::instance()->takeGrant(core::kGrantRun, text, nullptr)) {
        core::debugLog("runApp command: " + text);
        std::vector<std::string> items;
        std::string question;
        if (plan.program.empty()) {
            question = formatText("IDS_FSE_RUNAPP", shown(plan.openTarget, items).c_str());
        } else {
            question = formatText("IDS_FSE_RUNAPP", core::questionText(plan.program).c_str());
            if (!plan.arguments.empty() || core::questionText(plan.program) != plan.program) {
                items.push_back(core::wholeQuestionText(plan.program));
                // An empty argument would show as nothing at all.
                for (const std::string& argument : plan.arguments)
                    items.push_back(argument.empty() ? "\"\"" : core::wholeQuestionText(argument));
            }
        }
        if (!confirm(question, items)) {
            core::debugLog("Canceled runApp");
            return;
        }
    }
    getArgString(second, params, 1);
    second.get();
    getArgBool(wait, params, 2);
    if (!wait.present)
        throw invalid_args();
    intToJSON(fileobj::launchApplication(plan, wait.value), result);
}

void RootScriptableObject::chooseFiles(Json::Value& params, Json::Value& result)
{
    ArgInt mode;
    getArgInt(mode, params, 0);
    if (!mode.present)
        throw invalid_args();
    if (mode.value == 2) {
        ArgString title;
        getArgString(title, params, 1);
        std::string folder;
        if (fileobj::chooseFolderDialog(title.get(), folder))
            stringToJSON(folder, result);
        else
            stringToJSON(std::string(), result);
        return;
    }
    ArgString title, file, folder, extension, filters;
    ArgBool multiple;
    ArgInt filterIndex;
    getArgString(title, params, 1);
    getArgString(file, params, 2);
    getArgString(folder, params, 3);
    getArgBool(multiple, params, 4);
    getArgString(extension, params, 5);
    getArgString(filters, params, 6);
    getArgInt(filterIndex, params, 7);
    if (!multiple.present || !filterIndex.present)
        throw invalid_args();
    std::list<std::string> names;
    int chosenFilter = 0;
    if (!fileobj::chooseFilesDialog(mode.value, title.get(), file.get(), folder.get(), multiple.value,
                                    extension.get(), filters.get(), filterIndex.value, names, chosenFilter)) {
        stringToJSON(std::string(), result);
        return;
    }
    std::string out = std::to_string(chosenFilter).substr(0, 3);
    out += '|';
    out += fileobj::joinList(names, '|');
    stringToJSON(out, result);
}

void RootScriptableObject::requestUserPermission(Json::Value& params, Json::Value& result)
{
    ArgString requests;
    getArgString(requests, params, 0);
    auto manager = core::UserPermissionManager::instance();
    core::UserPermissionList grants;
    if (!core::UserPermissionManager::parseGrants(requests.get(), grants))
        throw invalid_args();
    std::vector<std::string> lines;
    const std::string prompt = core::UserPermissionManager::buildPrompt(grants, &lines);
    if (!confirm(prompt, lines)) {
        boolToJSON(false, result);
        return;
    }
    manager->addGrants(grants);
    boolToJSON(true, result);
}

void RootScriptableObject::createFileRef(Json::Value& params, Json::Value& result)
{
    ArgString path;
    getArgString(path, params, 0);
    FileRef ref;
    ref.fromPath(path.get());
    valueToJSON(ref.toJSON(), result);
}
