// The hidden entries a host makes for itself beside a page's files, and their end.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

// A host makes an entry of its own beside a page's file where the file system gives it no
// unnamed file: a copy or a download that is not whole yet, a replacement about to be renamed
// over the old file, a folder moved to another disk while it is copied. Such an entry must not
// outlive the host: every one made here is noted with its identity, and a host ended by SIGTERM,
// SIGHUP or SIGINT removes those its name still holds before it ends. One left by a host killed
// outright tells by its name which host made it (".tandril-<boot>-<pid namespace>-<pid>-<start>-
// <letters>"), and the host recorded it by identity in a folder of the user's only the user's
// hosts reach; so the next host of the user's to write in that folder, on this machine's boot and
// in this pid namespace, removes it once no process of that pid and start time runs. An entry of
// that form no host recorded (the user's own, or one another account renamed into it) is left.
namespace core {

// The name every hidden entry of a host has: its stamp, then letters no one can guess ahead, then
// (when given) the first few characters of the name of the entry it is for, whole, which say to
// whoever lists the folder what it was. Short and whole UTF-8: every disk takes it.
std::string hostHiddenName(const std::string& forName = std::string());

// Makes a hidden entry of the host's in the open folder `folder` by `make(name)` (an exclusive
// create, mkdir or link under that name, returning >= 0 when done, -1 with errno set when not;
// EEXIST tries another name; `forName` as hostHiddenName takes it), and notes it for its removal should the host be ended meanwhile.
// `name` receives the name; returns what `make` returned. Stale entries of ended hosts in the
// folder are removed first.
int makeHiddenEntry(int folder, std::string& name, const std::function<int(const std::string&)>& make,
                    const std::string& forName = std::string());

// Marks the entry open as `fd` (any descriptor) as one of this host's: a hidden entry is known
// for a host's by a later host only where the disk keeps the mark (an extended attribute), so the
// maker marks it before it is named; where the disk keeps none, it is never swept (its own host
// still removes it when ended by a signal). False where the disk took no mark.
bool markHiddenEntry(int fd);

// Takes from the hidden entry `name` of `folder` the mark by which a later host would know it for
// a host's: called just before it takes its own name, which is the user's file from then on.
void unmarkHiddenEntry(int folder, const std::string& name);

// Held while a hidden entry of the host's takes its own name (renamed or linked): a host being
// ended, which takes it for good, names nothing more, and one naming finishes before the end.
std::unique_lock<std::mutex> holdHiddenNames();

// Held (shared) while an entry is made and written inside a hidden folder of the host's (a
// folder's copy not yet whole), from its making to its close: a host being ended first takes it
// for good, so its removal of its own entries never races what is still being made or held open
// in them (a FUSE disk keeps a file still open under another hidden name).
std::shared_lock<std::shared_mutex> holdHiddenWork();

// Removes from the open folder `folder` the hidden entries of hosts that no longer run (their
// pid gone, or taken by a later process) that a host of the acting user's, of this boot and pid
// namespace, recorded making there; once per folder a host writes in. Entries of a host still
// running, or of one this host cannot judge (another machine, another pid namespace), are kept,
// whoever runs it. The removal lists each folder once and passes over what it cannot remove.
void sweepStaleHiddenEntries(int folder);

}  // namespace core
