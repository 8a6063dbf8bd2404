// The root object's methods on local files and folders.
#include <fcntl.h>
#include <sys/stat.h>

#include <list>
#include <vector>

#include "core/debug_log.h"
#include "core/paths.h"
#include "descriptor.h"
#include "open_without_blocking.h"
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
    // The folder as it is made, and as the question names it.
    const std::string folder = core::expandTilde(fileobj::pagePath(original));
    fileobj::refuseOverlongPath(folder);
    const bool strict = platformVersion() > 80310;
    // What can never be made is refused before anything is asked: a name no folder may have, a
    // folder on the way that is a file or a dangling link, a file where the folder would be.
    if (strict && !fileobj::isValidFolderPath(folder))
        failLocal("IDS_RTE_DIRFILENAME_ERROR");
    loader::Reach reach = refuseLibraryFolder(folder, &writeGuard());
    if (reach.folder.get() < 0)
        failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
    struct stat st;
    if (reach.missing.empty() && !reach.name.empty() &&
        ::fstatat(reach.folder.get(), reach.name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode))
        failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
    std::vector<std::string> items;
    const std::string shownFolder = shown(folder, items);
    if (!grantedOrConfirmed(core::kGrantCreateFolder, original, nullptr,
                            formatText("IDS_FSE_CREATE_DIRECTORY", shownFolder.c_str()), items))
        return;
    const loader::WriteGuard guard = writeGuard().afresh();
    const int made = fileobj::ensureFolderIn(reach, folder, &guard);
    if (made == 2 || (made == 1 && strict))
        failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
    jsonNull(result);
}

void RootScriptableObject::copyFile(Json::Value& params, Json::Value& result)
{
    ArgString source, destination;
    getArgString(source, params, 0);
    getArgString(destination, params, 1);
    // Both ends as they are acted on, and as the question names them.
    const std::string from = fileobj::pagePath(source.get());
    const std::string to = fileobj::pagePath(destination.get());
    fileobj::refuseOverlongPath(from);
    fileobj::refuseOverlongPath(to);
    const loader::Reach target = refuseLibraryFolder(to, &writeGuard());
    // What can never be copied is refused before anything is asked: a source that is no readable
    // regular file; a destination whose folder is missing or cannot be reached, that names a
    // folder, or where a link, a folder, a FIFO or a device is, or the source itself.
    {
        struct stat in;
        core::Descriptor readable(core::openWithoutBlocking(from.c_str(), O_RDONLY | O_CLOEXEC, 0, true, &in));
        if (readable.get() < 0 || target.folder.get() < 0 || !target.missing.empty() ||
            !fileobj::namesFile(target.name) || !fileobj::replaceableEntry(target.folder.get(), target.name, &in))
            failLocal("IDS_RTE_COPYFILE_ERROR");
    }
    std::vector<std::string> items;
    const std::string shownFrom = shown(from, items);
    const std::string shownTo = shown(to, items);
    if (!grantedOrConfirmed(core::kGrantCopy, source.get(), &destination.get(),
                            formatText("IDS_FSE_COPYFILE", shownFrom.c_str(), shownTo.c_str()), items))
        return;
    // Written through the folder judged before the question; a folder still missing is not made.
    const loader::WriteGuard guard = writeGuard().afresh();
    std::string why;
    if (!fileobj::copyFileInto(from, target.folder.get(), target.name, to, true, &why, &guard)) {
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
    const std::string from = fileobj::pagePath(source.get());
    const std::string to = fileobj::pagePath(destination.get());
    fileobj::refuseOverlongPath(from);
    fileobj::refuseOverlongPath(to);
    // Both ends are opened and judged before the question, and the move goes through what was
    // opened: the source may not be a library folder or one on the way to one either.
    const loader::WriteGuard& judge = writeGuard();
    const loader::Reach target = refuseLibraryFolder(to, &judge);
    const loader::Reach origin = refuseLibraryFolder(from, &judge);
    // What can never be moved is refused before anything is asked: a missing source, a
    // destination whose folder is missing or cannot be reached, or that names a folder.
    struct stat st;
    if (origin.folder.get() < 0 || !origin.missing.empty() || !fileobj::namesFile(origin.name) ||
        ::fstatat(origin.folder.get(), origin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        failLocal("IDS_FERROR_FILENOTFOUND");
    if (target.folder.get() < 0 || !target.missing.empty() || !fileobj::namesFile(target.name))
        failLocal("IDS_RTE_MOVEFILE_ERROR");
    std::vector<std::string> items;
    const std::string shownFrom = shown(from, items);
    const std::string shownTo = shown(to, items);
    if (!grantedOrConfirmed(core::kGrantMove, source.get(), &destination.get(),
                            formatText("IDS_FSE_MOVEFILE", shownFrom.c_str(), shownTo.c_str()), items))
        return;
    if (::fstatat(origin.folder.get(), origin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        failLocal("IDS_FERROR_FILENOTFOUND");
    const loader::WriteGuard guard = judge.afresh();
    std::string why;
    if (!fileobj::moveFileAt(origin.folder.get(), origin.name, target.folder.get(), target.name, to, &why, &guard)) {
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
    // What is deleted, as the question names it.
    const std::string where = fileobj::pagePath(target);
    std::vector<std::string> items;
    const std::string shownTarget = shown(targetText(where, maskText), items);
    if (!grantedOrConfirmed(core::kGrantDelete, target, &maskText,
                            formatText("IDS_FSE_DELETEFILES", shownTarget.c_str()), items))
        return;
    mask.get();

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
    const std::string& given = path.get();
    const std::string& pattern = mask.get();
    // What is searched, as the question names it.
    const std::string folder = fileobj::pagePath(given);
    std::vector<std::string> items;
    const std::string shownTarget = shown(targetText(folder, pattern), items);
    if (!grantedOrConfirmed(core::kGrantFind, given, &pattern,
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
    // What the kernel would never start is refused before anything is asked.
    const std::string problem = fileobj::launchProblem(plan);
    if (!problem.empty())
        throw fileext_exception(problem, 0);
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
