#pragma once

#include <list>
#include <string>
#include <vector>

#include "descriptor.h"
#include "started_program.h"

// The host's dialogs, application start and identifiers. All run on the message thread and block
// it until they finish; GTK must have been initialised.
namespace fileobj {

// Yes/No question (true for Yes) or, without yesNo, an information box (false). The items (the
// files, grants or arguments the question covers) follow the text in a list that scrolls, so the
// dialog fits on the screen and its buttons stay in view however many there are; texts wrap at
// any character. Texts are shown as given: callers put page names in their shown form first.
bool messageDialog(const std::string& text, const std::string& title, bool yesNo,
                   const std::vector<std::string>& items = {});
bool chooseFolderDialog(const std::string& title, std::string& path);
// A default extension is a plain extension (no '/', '\\', NUL; not "." or ".."; no character a
// question would mark as hidden; short enough that a name with it fits NAME_MAX): otherwise
// fileext_exception, before any chooser shows.
void refuseDefaultExtension(const std::string& extension);
// mode 1: save dialog, which asks before a chosen existing file is replaced; otherwise open;
// filters as "Name|patterns|Name|patterns". The default extension (refused when it is no plain
// extension) extends a typed name before the save dialog judges it; the names come back exactly
// as the dialog gave them.
bool chooseFilesDialog(int mode, const std::string& title, const std::string& fileUri, const std::string& folder,
                       bool multiple, const std::string& defaultExtension, const std::string& filters,
                       int filterIndex, std::list<std::string>& names, int& chosenFilter);
// The names a chooser's preselection `fileUri` (a page's text) may stand for, whatever its
// spelling ("…/.npmrc/", "…/.npmrc/.", a URI's escapes, backslashes): the name GTK selects for
// it, and its last name read as a path and as a URI, each through the one path normaliser. A name
// the user keeps, or gives again, from among them is the page's, not one the user typed.
std::vector<std::string> preselectedNames(const std::string& fileUri);

std::string newUuidString();

// The full path of a program the host starts itself, found in the system's program folders
// (loader::kSystemProgramFolders, the PATH a host sets) and never through the PATH it was started
// with, which a page may reach (a folder in the home); empty when none of them has it.
std::string systemProgram(const std::string& name);

// What launchApplication would start, split out so it can be checked without starting anything.
// Both the program and a document to open are the page's targets (readPageTarget), so what the
// question shows is what is started.
struct LaunchPlan {
    std::string program;                // the program, or empty when the text is to be opened
    std::vector<std::string> arguments; // arguments after the program
    std::string openTarget;             // the document handed to the opener as one argument
    std::string opener;                 // the full path of xdg-open when a document is opened
};

// What the kernel would refuse to start (empty when nothing): a program path of PATH_MAX bytes
// or more, one argument longer than the kernel takes (MAX_ARG_STRLEN with its NUL), or the
// arguments and the environment together beyond ARG_MAX.
std::string launchProblem(const LaunchPlan& plan);
// What a plan starts, opened once before its question and held until it is started: the program
// (with the interpreter a script names, loader::holdStart) or the document with the opener. What
// is started is what was judged, whatever names change meanwhile.
struct HeldLaunch {
    core::Descriptor target;  // the program, or the document
    loader::HeldStart start;  // what execveat starts and its arguments: the program's, or the opener's
};
// Opens what the plan starts and refuses (fileext_exception) what a root host must not start or
// open for a page, judged through what was opened (judgeHeldLaunch). Serving root, nothing is held
// through a folder, link or file another account owns or may change (another account's program,
// or root's in a folder another account may write in), the opener included; a program in a place
// a page may not read for what it holds (~/.ssh and the like) is not run, while root's own programs
// in the system's program folders and root's own are; a document is judged as copyFile judges what
// it reads. Under sudo no link of another account's is followed. A host an ordinary user runs
// starts that user's programs wherever they lie.
HeldLaunch holdLaunch(const LaunchPlan& plan);
// Judges through what holdLaunch opened, as it stands now (once more when the question is
// answered): serving root, the place judges of holdLaunch, and the document's name still leading
// to the held document, which the opener is given by name; under sudo, as the user it serves, what
// that user may not run (the program) or read (the document).
void judgeHeldLaunch(const LaunchPlan& plan, const HeldLaunch& held);
// Splits the text into program and arguments; throws fileext_exception "File not found: ..."
// when neither the program nor the whole text names an existing entry, the relative-path refusal
// when neither reads as a path of its own, and a refusal when a document is to be opened and the
// system has no opener.
LaunchPlan planLaunch(const std::string& text);
// The program and its arguments as one line, each argument the launcher would read as several
// (empty, or holding a space) between double quotes, as it is written to be read back.
std::string launchCommandLine(const LaunchPlan& plan);
// Starts an executable (fork/execveat of what was held, waiting when asked) or opens anything else
// with the plan's opener (the same, always waited for; the document given by its name). Returns
// the wait status, or 0. The plan forms start exactly what a question showed, the held one what
// was judged.
int launchApplication(const std::string& text, bool wait);
int launchApplication(const LaunchPlan& plan, bool wait);
int launchApplication(const LaunchPlan& plan, const HeldLaunch& held, bool wait);

}  // namespace fileobj
