// The hidden entries a host makes for itself beside a page's files, and their end.
#pragma once

#include <functional>
#include <mutex>
#include <string>

// A host makes an entry of its own beside a page's file where the file system gives it no
// unnamed file: a copy or a download that is not whole yet, a replacement about to be renamed
// over the old file, a folder moved to another disk while it is copied. Such an entry must not
// outlive the host: every one made here is noted with its identity, and a host ended by SIGTERM,
// SIGHUP or SIGINT removes those its name still holds before it ends. One left by a host killed
// outright tells by its name which host made it (".tandril-<pid>-<start>-<letters>"), so the next
// host to write in that folder removes it once no process of that pid and start time runs.
namespace core {

// The name every hidden entry of a host has: its pid and start time, then letters no one can
// guess ahead, then (when given) the start of the name of the entry it is for, which says to
// whoever lists the folder what it was.
std::string hostHiddenName(const std::string& forName = std::string());

// Makes a hidden entry of the host's in the open folder `folder` by `make(name)` (an exclusive
// create, mkdir or link under that name, returning >= 0 when done, -1 with errno set when not;
// EEXIST tries another name; `forName` as hostHiddenName takes it), and notes it for its removal should the host be ended meanwhile.
// `name` receives the name; returns what `make` returned. Stale entries of ended hosts in the
// folder are removed first.
int makeHiddenEntry(int folder, std::string& name, const std::function<int(const std::string&)>& make,
                    const std::string& forName = std::string());

// Held while a hidden entry of the host's takes its own name (renamed or linked): a host being
// ended, which takes it for good, names nothing more, and one naming finishes before the end.
std::unique_lock<std::mutex> holdHiddenNames();

// Removes from the open folder `folder` the hidden entries of hosts that no longer run (their
// pid gone, or taken by a later process), made by the acting user; once per folder a host writes
// in. Entries of a host still running are kept, whoever runs it.
void sweepStaleHiddenEntries(int folder);

}  // namespace core
