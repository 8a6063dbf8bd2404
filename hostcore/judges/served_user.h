// The served user: a root host acts for a page with the rights of the user it serves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "descriptor.h"

#include <string>
#include <vector>

// The user a host serves, and acting as that user. A host run as root for a page must reach only
// what that user could: under sudo the kernel itself judges each of the page's acts with the
// user's identity (its owner, mode, ACL and sticky rules bind the host as they bind the user's own
// host); serving root, another account's entry in the folders every account shares is refused by
// the place judge.
//
// Who acts as whom, in every host (larkspur, plover, the add-in hosts and libmarten):
//  - Under sudo (root with SUDO_UID) a host is the user it serves for everything a page causes:
//    each file act on a page-named path, and each judge's rule applied before the question
//    (sticky, permission, ownership: actingUserId()), takes the user's fsuid, fsgid and groups
//    (ServedIdentity); what it starts (a program, the opener, and all they start) runs with the
//    user's uid, gid and groups and the user's home and names in its environment
//    (takeServedIdentityToStart(), servedProgramEnvironment()); the folders it names to a page are
//    the user's. larkspur takes the user's identity for each whole request; plover and libmarten
//    take it around each act on a page's file and hand the provider what was judged; an add-in
//    host that calls a vendor's add-in becomes the user for good, out of root's session, before
//    it loads it (becomeServedUser()). The Kerberos ticket a page's request authenticates with is the user's
//    cache, read as the user; the host's temporary folder is one the user may make entries in
//    (hostTempFolder()).
//  - What is the host's own is read and written as the host whoever the request serves
//    (HostIdentity): its credentials (a provider's store, certificate files a profile names, the
//    Kerberos key table), its profile store, logs and temporary files. Its started environment is read
//    once at start, before any act (startHost()); the loader's configuration, from which the
//    code-folder list is made, is read as the host when the list is first taken (the first act
//    that judges a place) and again whenever what it is made of changes.
//  - Serving root (root without SUDO_UID), a host acts as root, and the place judge refuses
//    another account's entries in the folders every account shares.
//  - Any other user's host is that user throughout; nothing here changes anything.
namespace loader {

struct ServedAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the supplementary groups, the primary one among them
    std::string name;           // empty when the account database does not know the user
    std::string home;           // the account's home as the database says; empty when unknown
    std::string shell;          // the account's shell as the database says; empty when unknown
    bool sudo = false;          // root runs the host under sudo for this user
};

// The account the host serves: under sudo (root with SUDO_UID) the user behind it, else the one
// running the host, from the account database (never from $HOME). Taken again only when the
// settings that name it change: a process keeps the groups it started with, as a login does.
ServedAccount servedAccount();

// The home the account `uid` has in the account database; empty when none.
std::string accountHome(uid_t uid);

// The account name of `uid` ("uid 1001" when the database does not know it).
std::string accountName(uid_t uid);

// Whose the entry `st` is, for a root host that reaches no other account's: on a mount an account
// other than root made, that account's, whatever owner the file system reports (a FUSE file
// system, mounted by an account through fusermount, says of its entries whatever its program
// likes: the kernel records who mounted it, user_id= in the mount table); else the owner it
// reports. Taken again whenever the mount table changes.
uid_t entryAccount(const struct stat& st);

// Whether the folder `home` (absolute) may be the home a root host serves: not "/", not a folder
// that holds places of the system or of other accounts (/home, /var, /usr, another account's home,
// the shared temporary folders, a system folder); false when it does not exist.
bool usableServedHome(const std::string& home);

// For as long as it lives, the file-system acts of the calling thread (and only of it) are the
// served user's: its fsuid, fsgid and supplementary groups (the raw system calls, which change the
// calling thread alone, never glibc's setgroups, which changes every thread). Nothing changes
// unless root runs the host under sudo, or when the thread already acts as the user. When the
// kernel refuses the switch, failed() says so and the caller does nothing: no act is then done as
// root instead.
class ServedIdentity {
public:
    ServedIdentity();
    ~ServedIdentity();
    ServedIdentity(const ServedIdentity&) = delete;
    ServedIdentity& operator=(const ServedIdentity&) = delete;
    bool failed() const { return failed_; }
    // What a page hears when the switch failed.
    static std::string failureText();

private:
    bool switched_ = false;
    bool failed_ = false;
};

// For as long as it lives, the calling thread acts as the host itself again, for the host's own
// files (its settings, temporary files, logs) reached in the middle of a page's act. When it ends
// the thread is the served user's again; were the kernel to refuse that, the thread would go on
// with the page's act as the host, so the process ends there and then instead (_exit, running
// nothing more: no handler, destructor or buffered write could act with the host's rights).
class HostIdentity {
public:
    HostIdentity();
    ~HostIdentity();
    HostIdentity(const HostIdentity&) = delete;
    HostIdentity& operator=(const HostIdentity&) = delete;

private:
    bool switched_ = false;
};

// Under sudo the whole process becomes the served user for good, every thread of it: groups, gid
// and uid (real, effective and saved; glibc's setgroups, setresgid and setresuid change each
// thread), so every capability goes and there is no way back to root. It leaves root's session
// first: a session of its own with no controlling terminal (or, leading its process group, none
// at all), and after the change joins a session keyring of the user's making, which the calling
// thread and every thread and process it starts from then on have. For a host that calls code it
// does not control for a page (a vendor's add-in): what that code runs, starts or has started
// holds nothing of root's. The process's settings become those servedProgramEnvironment() gives
// a program started for the user. From then on ServedIdentity and HostIdentity change nothing:
// what the host still reads as itself is read as the user. True when done, or when nothing is to
// change (not under sudo); false when the kernel refused or a capability stayed: the caller must
// then call nothing for the page.
bool becomeServedUser();

// The folder the host makes its own temporary files in (spill files, whole copies, a component's
// folder): the first of TMPDIR, TMP, TEMP and TEMPDIR that is set, when it names a folder the
// user the host serves may make entries in, else /tmp. sudo passes the user's settings through,
// so under sudo the folder is reached and judged with the user's identity: a link of the user's
// leads nowhere the user could not go, and root's folders or another account's the user may not
// write in are passed over. `held` is the folder as judged, open (O_PATH): entries are made
// through it, never through the name again (-1 when even /tmp could not be opened).
struct HostTempFolder {
    std::string path;  // ends in '/'
    core::Descriptor held;
};
HostTempFolder hostTempFolder();

// The user the kernel judges the calling thread's file acts as: the served user while the thread
// acts as it, else the host's effective user. A judge's own rule (a sticky folder's, an owner's)
// takes this, so what it allows before the question is what the kernel then allows.
uid_t actingUserId();

// In a child between fork and execve, the whole process becomes the served user for good under
// sudo: supplementary groups, then gid and uid (real, effective and saved, so no way back), as
// `sudo -u` does, and then a session keyring of its own (joinOwnSessionKeyring()). Only system
// calls, safe after a fork of a threaded process; `account` is taken before the fork. True when
// done or when nothing is to change (not under sudo); false when the kernel refused: the child
// must then end without starting anything.
bool takeServedIdentityToStart(const ServedAccount& account) noexcept;

// The calling thread joins a new session keyring, empty and made as whoever the thread now is;
// the threads and processes it starts from then on have it too. The host's session keyring may
// be root's own (a root shell's, or one sudo's PAM gave), whose keys anything that possesses it
// reads whoever owns them. Only a system call. True when joined, or when there is no keyring to
// leave (the kernel has none, or a seccomp filter refuses keyctl: EPERM or ENOSYS); false when
// the kernel refused otherwise.
bool joinOwnSessionKeyring() noexcept;

// The environment `environment` ("NAME=value" texts) of a program started for the served user:
// under sudo its HOME, USER and LOGNAME are the user's, and its SHELL and MAIL where the host had
// them; a temporary folder it names (TMPDIR, TMP, TEMP, TEMPDIR) the user may not write in is left
// out; of every other setting that names places (an absolute path, a ':' list of them such as
// PATH, or "TYPE:/path", or D-Bus addresses, each of which goes whole when a place it names by
// path=, dir=, tmpdir= or noncefile= is out of reach), judged as the user whatever its name, only
// the places the user can reach stay (a folder it may search, a socket it may connect to, another
// entry it may read, or nothing there with the way to it open), and a setting left naming none
// goes; the dynamic loader's and the libraries' module settings are startHost()'s. Unchanged
// otherwise.
std::vector<std::string> servedProgramEnvironment(std::vector<std::string> environment);

// The entries of the D-Bus address list `addresses` a root host's own libraries may connect to:
// `unix:path=` ones (with a guid= at most) naming a socket the calling thread may connect to, as
// given and in their order; empty when none is. Every other transport is left out, since the
// library would start a program for it (unixexec: the one it names, autolaunch: dbus-launch, which
// takes the address from the display, launchd: another program's answer) or reach a place no rule
// judges (an abstract socket, tcp:). A host takes its accessibility bus through this.
std::string socketBusAddresses(const std::string& addresses);

// A refusal the kernel made for the served user under sudo: "the user the host serves (<name>)
// may not <what>" and the kernel's reason; empty when the host serves nobody but itself or the
// refusal is none of the kernel's permission refusals (`error` neither EACCES nor EPERM).
std::string servedUserRefusal(const std::string& what, int error);

// What a mount shows where it is mounted below another one of the same file system, judged as
// that place: /var/spool bound again at /mnt/spool shows /var/spool. `point` is the mount point,
// `shown` the path the same folder has where its file system is mounted first.
struct MountShown {
    std::string point;
    std::string shown;
};
// Every mount of the mount table that shows a folder another mount of its file system, listed
// before it, has at another path: once for each such other mount (each is a name of the folder).
std::vector<MountShown> mountsShowingElsewhere();

}  // namespace loader
