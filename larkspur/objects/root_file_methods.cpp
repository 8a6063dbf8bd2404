// The root object's methods on local files and folders.
#include <cerrno>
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
#include "folder_tree.h"
#include "json_values.h"
#include "question_text.h"
#include "root_object.h"
#include "served_user.h"
#include "user_permission.h"

namespace {

// The path, then "/" and the mask when there is one.
std::string targetText(const fileobj::PageTarget& target, const std::string& mask)
{
    return mask.empty() ? target.path() : target.below(mask);
}

// Refuses, naming the entry and why, a delete of which anything may not go: with no mask the
// target and all below it (a link as itself), with one the folder's matches and all below each;
// the folder keeps its place then, so it is judged as one whose entries go, not as one removed.
void refuseDeletion(const loader::WriteGuard& judge, const fileobj::TargetPlace& place, int folder,
                    const std::string& mask, const fileobj::PageTarget& target)
{
    std::string why;
    if (mask.empty() && place.exists)
        why = fileobj::entryTreeRefusal(judge, place.folder.get(), place.name, folder, target.path(), false);
    else if (!mask.empty() && folder >= 0)
        why = fileobj::treeRefusal(judge, folder, mask, target.path(), false);
    if (!why.empty())
        throw fileext_exception(why, 0);
}

// Why a file cannot land at `path`, `missing` folders of whose way do not exist: the first of them,
// as the page named it. A copy or a move makes no folder.
std::string missingFolderText(const std::string& path, size_t missing)
{
    std::string folder = path.substr(0, path.rfind('/'));
    for (size_t more = 1; more < missing && folder.find('/') != std::string::npos; ++more)
        folder.erase(folder.rfind('/'));
    return "the folder " + (folder.empty() ? std::string("/") : folder) + " does not exist, and none is made for it";
}

}  // namespace

template <class Judge>
auto RootScriptableObject::inPagesLanguage(const char* id, Judge&& judge) -> decltype(judge())
{
    try {
        return judge();
    } catch (const fileext_exception& refused) {
        failLocal(id, refused.text());
    }
}

void RootScriptableObject::getStat(Json::Value& params, Json::Value& result)
{
    ArgString path;
    getArgString(path, params, 0);
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    auto* stat = new FileStatScriptableObject();  // owned by the object registry from here on
    stat->open(target);
    valueToJSON(stat->describe(), result);
}

void RootScriptableObject::createDirectory(Json::Value& params, Json::Value& result)
{
    ArgString path;
    getArgString(path, params, 0);
    // The folder as it is made, and as the question names it.
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    const std::string& folder = target.path();
    const bool strict = platformVersion() > 80310;
    // What can never be made is refused before anything is asked: a name no folder may have, a
    // folder on the way that is a file or a dangling link, a file where the folder would be.
    if (strict && !fileobj::isValidFolderPath(folder))
        failLocal("IDS_RTE_DIRFILENAME_ERROR");
    loader::Reach reach = inPagesLanguage("IDS_FSE_CREATEDIRECTORY_ERROR",
                                          [&] { return refuseLibraryFolder(target, &writeGuard()); });
    if (reach.folder.get() < 0)
        failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
    struct stat st;
    if (reach.missing.empty() && !reach.name.empty() &&
        ::fstatat(reach.folder.get(), reach.name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode))
        failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
    std::vector<std::string> items;
    const std::string shownFolder = shown(folder, items);
    if (!grantedOrConfirmed(core::kGrantCreateFolder, target, nullptr,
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
    const fileobj::PageTarget from = fileobj::readPageTarget(source.get());
    const fileobj::PageTarget to = fileobj::readPageTarget(destination.get());
    fileobj::refuseFolderSpelling(to);
    // Refused in the page's language, as a failure after the question is.
    const loader::Reach target = inPagesLanguage("IDS_RTE_COPYFILE_ERROR", [&] {
        fileobj::refuseProtectedPlace(from);
        return refuseLibraryFolder(to, &writeGuard());
    });
    // What can never be copied is refused before anything is asked: a source that is no readable
    // regular file; a destination whose folder is missing or cannot be reached, that names a
    // folder, or where a link, a folder, a FIFO or a device is, or the source itself.
    // The source is opened here, and what the Yes copies is what was opened (judged again then).
    struct stat in;
    core::Descriptor readable(core::openWithoutBlocking(from.path().c_str(), O_RDONLY | O_CLOEXEC, 0, true, &in));
    // Under sudo a kernel's refusal is the served user's: the page hears whose.
    if (readable.get() < 0)
        fileobj::refuseForServedUser("read " + from.path(), errno);
    if (target.folder.get() < 0)
        fileobj::refuseForServedUser("reach the folder of " + to.path(), target.error);
    if (readable.get() >= 0 && target.folder.get() >= 0 && !target.missing.empty())
        failLocal("IDS_RTE_COPYFILE_ERROR", missingFolderText(to.path(), target.missing.size()));
    if (readable.get() < 0 || target.folder.get() < 0 || !fileobj::namesFile(target.name))
        failLocal("IDS_RTE_COPYFILE_ERROR");
    errno = 0;
    if (!fileobj::replaceableEntry(target.folder.get(), target.name, &in)) {
        fileobj::refuseForServedUser("examine " + to.path(), errno);
        failLocal("IDS_RTE_COPYFILE_ERROR");
    }
    fileobj::refuseReadingOpen(readable.get(), from.path());
    std::vector<std::string> items;
    const std::string shownFrom = shown(from.path(), items);
    const std::string shownTo = shown(to.path(), items);
    if (!grantedOrConfirmed(core::kGrantCopy, from, &to.path(),
                            formatText("IDS_FSE_COPYFILE", shownFrom.c_str(), shownTo.c_str()), items))
        return;
    // Written through the folder judged before the question; a folder still missing is not made.
    fileobj::refuseReadingOpen(readable.get(), from.path());
    const loader::WriteGuard guard = writeGuard().afresh();
    std::string why;
    if (!fileobj::copyOpenFileInto(readable.get(), in, target.folder.get(), target.name, to.path(), true, &why,
                                   &guard, false, from.path()))
        failLocal("IDS_RTE_COPYFILE_ERROR", why);
    jsonNull(result);
}

void RootScriptableObject::moveFile(Json::Value& params, Json::Value& result)
{
    ArgString source, destination;
    getArgString(source, params, 0);
    getArgString(destination, params, 1);
    const fileobj::PageTarget from = fileobj::readPageTarget(source.get());
    const fileobj::PageTarget to = fileobj::readPageTarget(destination.get());
    // Both ends are opened and judged before the question, and the move goes through what was
    // opened: the source may not be a library folder or one on the way to one either.
    const loader::WriteGuard& judge = writeGuard();
    const loader::Reach target =
        inPagesLanguage("IDS_RTE_MOVEFILE_ERROR", [&] { return refuseLibraryFolder(to, &judge); });
    const loader::Reach origin =
        inPagesLanguage("IDS_RTE_MOVEFILE_ERROR", [&] { return refuseLibraryFolder(from, &judge); });
    // What can never be moved is refused before anything is asked: a missing source, a
    // destination whose folder is missing or cannot be reached, or that names a folder.
    struct stat st;
    if (origin.folder.get() < 0 || !origin.missing.empty() || !fileobj::namesFile(origin.name) ||
        ::fstatat(origin.folder.get(), origin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        failLocal("IDS_FERROR_FILENOTFOUND");
    if (target.folder.get() >= 0 && !target.missing.empty())
        failLocal("IDS_RTE_MOVEFILE_ERROR", missingFolderText(to.path(), target.missing.size()));
    if (target.folder.get() < 0 || !fileobj::namesFile(target.name))
        failLocal("IDS_RTE_MOVEFILE_ERROR");
    // Nor what a rename would refuse: a folder where the file would land, a folder moved onto a
    // file; nor, across file systems (a copy that never replaces), anything already there.
    struct stat toFolder;
    if (::fstat(target.folder.get(), &toFolder) != 0)
        failLocal("IDS_RTE_MOVEFILE_ERROR");
    // Another mount of the same file system is as far as another disk: a rename cannot cross it.
    const bool across = toFolder.st_dev != st.st_dev ||
                        fileobj::mountOf(target.folder.get(), std::string()) !=
                            fileobj::mountOf(origin.folder.get(), origin.name);
    {
        struct stat there;
        if (::fstatat(target.folder.get(), target.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISDIR(there.st_mode) || S_ISDIR(st.st_mode) || across))
            failLocal("IDS_RTE_MOVEFILE_ERROR");
    }
    // What the move changes is judged before the question: within one file system a rename, which
    // changes its two ends and nothing inside; to another file system a copy and a delete, which
    // take the whole tree (what a copy can make again there, never across a mount).
    auto refuseMoving = [&](const loader::WriteGuard& guard) {
        const std::string why =
            across ? fileobj::entryTreeRefusal(guard, origin.folder.get(), origin.name, -1, from.path(), true,
                                               target.folder.get())
                   : fileobj::renameRefusal(guard, origin.folder.get(), origin.name, from.path());
        if (!why.empty())
            failLocal("IDS_RTE_MOVEFILE_ERROR", why);
    };
    refuseMoving(judge);
    std::vector<std::string> items;
    const std::string shownFrom = shown(from.path(), items);
    const std::string shownTo = shown(to.path(), items);
    if (!grantedOrConfirmed(core::kGrantMove, from, &to.path(),
                            formatText("IDS_FSE_MOVEFILE", shownFrom.c_str(), shownTo.c_str()), items))
        return;
    if (::fstatat(origin.folder.get(), origin.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        failLocal("IDS_FERROR_FILENOTFOUND");
    const loader::WriteGuard guard = judge.afresh();
    refuseMoving(guard);
    std::string why;
    if (!fileobj::moveFileAt(origin.folder.get(), origin.name, target.folder.get(), target.name, to.path(), &why,
                             &guard, from.path()))
        failLocal("IDS_RTE_MOVEFILE_ERROR", why);
    jsonNull(result);
}

void RootScriptableObject::deleteFiles(Json::Value& params, Json::Value& result)
{
    ArgString path, mask;
    getArgString(path, params, 0);
    getArgString(mask, params, 1);
    const std::string maskText = mask.present ? mask.value : std::string();
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    // What goes is opened before the question and removed through what was opened: a folder
    // swapped for a link meanwhile is not followed. A link (named with a trailing '/' or not) and
    // a file are named and removed as themselves; a mask selects entries of a folder only.
    const fileobj::TargetPlace place =
        inPagesLanguage("IDS_RTE_DELETEFILES_ERROR", [&] { return fileobj::openTargetPlace(target); });
    const bool single = place.exists && !place.isFolder();
    if (single && !maskText.empty())
        throw fileext_exception("Not a folder: " + core::wholeQuestionText(target.path()) +
                                    " (a mask selects files in a folder)",
                                0);
    errno = 0;
    const core::Descriptor folder = fileobj::openTargetFolder(place);
    if (place.isFolder() && folder.get() < 0) {
        fileobj::refuseForServedUser("read " + target.path(), errno);
        failLocal("IDS_RTE_DELETEFILES_ERROR");
    }
    // Everything the delete takes is judged before the question, refused in the page's language.
    inPagesLanguage("IDS_RTE_DELETEFILES_ERROR",
                    [&] { refuseDeletion(writeGuard(), place, folder.get(), maskText, target); });
    std::vector<std::string> items;
    const std::string shownTarget = shown(targetText(target, maskText), items);
    const std::string question = single ? formatText("IDS_FSE_DELETEFILES_SINGLE", shownTarget.c_str())
                                        : formatText("IDS_FSE_DELETEFILES", shownTarget.c_str());
    if (!grantedOrConfirmed(core::kGrantDelete, target, &maskText, question, items))
        return;
    mask.get();
    // And again through what was opened, as it is once the question is answered, before any of it
    // goes: what changed meanwhile is refused whole rather than stopped at halfway.
    const loader::WriteGuard guard = writeGuard().afresh();
    inPagesLanguage("IDS_RTE_DELETEFILES_ERROR", [&] { refuseDeletion(guard, place, folder.get(), maskText, target); });
    const std::string why =
        maskText.empty() ? fileobj::removePlace(guard, place, folder.get(), target.path())
        : folder.get() < 0 ? std::string()
                           : fileobj::removeInFolder(guard, folder.get(), maskText, target.path());
    if (!why.empty())
        failLocal("IDS_RTE_DELETEFILES_ERROR", why);
    jsonNull(result);
}

void RootScriptableObject::findFiles(Json::Value& params, Json::Value& result)
{
    ArgString path, mask;
    ArgBool recursive;
    getArgString(path, params, 0);
    getArgString(mask, params, 1);
    const std::string& pattern = mask.get();
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    // What is searched is opened before the question and listed through what was opened; a link
    // is searched as the folder it leads to.
    const fileobj::TargetPlace place = fileobj::openTargetPlace(target);
    errno = 0;
    const core::Descriptor folder = fileobj::openListedFolder(place, target);
    // A folder the served user may not read is not taken for a file standing for itself.
    if (folder.get() < 0 && (place.isFolder() || place.isLink()))
        fileobj::refuseForServedUser("read " + target.path(), errno);
    std::vector<std::string> items;
    const std::string shownTarget = shown(targetText(target, pattern), items);
    if (!grantedOrConfirmed(core::kGrantFind, target, &pattern,
                            formatText("IDS_FSE_FINDFILE", shownTarget.c_str()), items)) {
        stringToJSON(std::string(), result);
        return;
    }
    getArgBool(recursive, params, 2);
    if (!recursive.present)
        throw invalid_args();
    std::list<std::string> found;
    if (folder.get() >= 0)
        fileobj::listFolder(folder.get(), target.path(), pattern, recursive.value, found);
    else if (place.exists)
        found.push_back(target.path());  // a file stands for itself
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
    // What is started is opened now and held until it is started: the question and the grant are
    // about what was judged, and exactly that runs.
    const fileobj::HeldLaunch held = fileobj::holdLaunch(plan);
    if (!core::UserPermissionManager::instance()->takeRunGrant(fileobj::launchCommandLine(plan))) {
        core::debugLog("runApp command: " + text);
        std::vector<std::string> items;
        std::string question;
        if (plan.program.empty()) {
            // A document: the sentence names it, the list the program that opens it as well.
            question = formatText("IDS_FSE_RUNAPP", core::questionText(plan.openTarget).c_str());
            items.push_back(core::wholeQuestionText(plan.opener));
            items.push_back(core::wholeQuestionText(plan.openTarget));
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
    // And again, through what was opened, as it is once the question is answered.
    fileobj::judgeHeldLaunch(plan, held);
    intToJSON(fileobj::launchApplication(plan, held, wait.value), result);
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
    ref.fromPath(fileobj::readPageTarget(path.get()));
    valueToJSON(ref.toJSON(), result);
}
