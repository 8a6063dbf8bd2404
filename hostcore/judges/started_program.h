// Started programs: what a host starts is opened once, judged through what was opened, and
// started from that.
#pragma once

#include "descriptor.h"

#include <string>
#include <vector>

// A name judged and then started by its name again can lead elsewhere by then: another account
// exchanging two names in a folder it may change, or a link of its own on the way, would have root
// run that account's program. So a host opens what it starts once, judges that, and starts it from
// the descriptor (execveat), and what the kernel itself opens by name (a script's interpreter, a
// program's dynamic loader) is judged on the way to it as well.
namespace loader {

// Who may have a hand in the way to what is started.
struct StartRule {
    // No link on the way another account owns (one neither root's nor the served user's): what a
    // root host starts is never led elsewhere by one.
    bool ownLinksOnly = false;
    // Every folder on the way, every link followed and the file itself are root's, and no other
    // account may change them (write to the file, or rename or replace an entry of the folder: a
    // folder others may write in changes only by its owners' entries when it is sticky): nothing
    // another account does can change what the name leads to, or what it holds.
    bool rootOnly = false;

    // What a root host starts for a page: serving root, only what no other account can change;
    // under sudo, through no link of another account's (the kernel judges the rest as the user).
    // A host an ordinary user runs starts that user's programs wherever they lie.
    static StartRule forPage();
    // What a root host starts of its own (the opener from the system's program folders): only
    // what no other account can change, whomever it serves.
    static StartRule forHost();
};

// A file opened to be started or handed over: the descriptor (O_PATH) of what `path` led to.
struct HeldFile {
    core::Descriptor file;
    std::string refusal;  // why it is not held, the path after it; empty when held
    int error = 0;        // the system's error when the path could not be followed
};

// Opens `path` as the kernel would reach it (links as they come, ".." after them; a relative path
// from the current folder) under `rule`. `act` names what is done with it ("runs", "opens") for
// what a refusal says.
HeldFile holdFile(const std::string& path, const StartRule& rule, const std::string& act);

// Why the held file open as `fd` no longer stands under `rule`: root's, and no other account may
// write to it. Empty when it stands (always, without rootOnly).
std::string heldFileRefusal(int fd, const std::string& shown, const std::string& act);

// What starting `path` with `arguments` runs, held: the program, or when it is a script (its
// first line "#!interpreter [argument]") the interpreter that line names, the way the kernel starts
// one, each level again (interpreters are held under `rule`; a program's dynamic loader, which the
// kernel opens by name, is judged under it too when rootOnly; an interpreter that cannot be held
// is refused, never left for the kernel to look up at the start). `argv` is the argument vector
// execveat is given: for a program `path` and the arguments; for a script the interpreter's text,
// its argument when it has one, the script's path and the arguments, as the kernel gives them.
// The script itself is named by its path, which its interpreter opens: a script finds its own
// folder through it (a link's name too, where it was started through one), and under rootOnly no
// other account can change what it leads to.
struct HeldStart {
    core::Descriptor file;
    std::vector<std::string> argv;
    std::string refusal;  // why nothing is held, naming the file; empty when held
    int error = 0;
};
HeldStart holdStart(const std::string& path, const std::vector<std::string>& arguments, const StartRule& rule,
                    const std::string& act);
// The same for a program held already (`program`, which `path` led to; the start holds its own
// descriptor of it).
HeldStart startOf(int program, const std::string& path, const std::vector<std::string>& arguments,
                  const StartRule& rule, const std::string& act);

// The descriptor a child holds what it starts at, once its descriptors are set for the start.
inline constexpr int kHeldStartDescriptor = 3;

// In a child between fork and execve (only system calls): starts the file held at
// kHeldStartDescriptor with `argv` and `envp`. A file the kernel starts through an interpreter of
// its own (a binfmt handler) needs its name open after the start: it is then given it. Returns
// only when nothing was started.
void startHeld(char* const argv[], char* const envp[]) noexcept;

}  // namespace loader
