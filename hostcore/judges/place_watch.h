// Place watch: the places taken once, and taken again only when what they are made of changes.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

// The places the judges of page-named files compare against (homes, program and code folders,
// runtime folders, mounts) cost hundreds of system calls to take, and one act judges several
// times: they are taken once per process, kept, and taken again only when what they are made of
// changes. What is watched:
//   - the environment (every setting), the running user's ids, and the current folder where the
//     starting PATH has an empty or relative entry;
//   - the mount table (the kernel marks /proc/self/mountinfo when a mount is made, moved or gone);
//   - the account database (/etc/passwd, /etc/group);
//   - the loader's settings: /etc/ld.so.conf, the files its include lines name and the folders
//     they are found in, /etc/ld.so.preload;
//   - each text taken as a place that reaches nothing: the deepest folder of its path that is
//     there (a place made there is taken at once); one there when taken is kept by its identity,
//     and its name and every link on its way are watched (made, removed or renamed there);
//   - every link on the way of a link whose target is taken as a place (a home's hidden entry, a
//     link in a program folder of the user's), and the names in such a program folder;
//   - each home folder's hidden entries (a name made, removed or replaced there);
//   - the user's settings files that name code (named_code.h), by their text, and the folders of
//     desktop entries read for it.
// The files and folders are watched through the kernel's notices (inotify), so a check costs a
// few calls whatever their number; where it gives no more, each is looked at in turn.
namespace loader {

// Notes, while a kept value is built, a text the value takes as a place: when it reaches nothing,
// the folder it would be made in is watched. Noted before the text is opened, so that a change
// between the two is seen.
void notePlaceText(const std::string& text);
// The same for a link whose target the value takes as a place: the link and every link on its way
// are watched, and the name its target ends in.
void notePlaceLink(const std::string& text);
// The same for a folder whose entries' links the value takes the targets of as places: a name made,
// removed or replaced there.
void notePlaceFolder(const std::string& text);
// The same for a home folder, whose hidden entries the value takes as places.
void notePlaceHome(const std::string& text);
// The same for a settings file whose text the value reads its places from (what a shell's startup
// file sources, say): its text changed, made or removed.
void notePlaceSettings(const std::string& text);

// Held while a kept value is checked or built (a value's build may take another kept value).
std::recursive_mutex& placeLock();
// The number of the places' current state: checks what they are made of, and counts one more
// when anything changed since the last check.
unsigned long placeGeneration();

// One act of a page's, from its message to its answer: within it the places are checked once,
// however many times its judges take them. Acts may nest (the outermost counts).
class PlaceAct {
public:
    PlaceAct();
    ~PlaceAct();
    PlaceAct(const PlaceAct&) = delete;
    PlaceAct& operator=(const PlaceAct&) = delete;
};
// The user may have changed anything while the host waited on them (a question, a chooser): the
// act's next judge checks the places again.
void placesMayHaveChanged();

// Within one act (between questions), what a judge found for a folder, by the folder's identity:
// the judges of one act ask about the same folders several times (before and after opening what
// they judge), and a folder's way up does not change within it. `owner` is the judge's kept value,
// `kind` what was asked. Outside an act nothing is kept.
bool actFinding(const void* owner, int kind, dev_t dev, ino_t ino, std::string& found);
void keepActFinding(const void* owner, int kind, dev_t dev, ino_t ino, const std::string& found);

// The same for what a walk up from a folder found (folder_walk.h's WayUp).
std::shared_ptr<const void> actWayUp(dev_t dev, ino_t ino);
void keepActWayUp(dev_t dev, ino_t ino, std::shared_ptr<const void> way);

// A value built from the places, kept until what they are made of changes.
template <class T>
class KeptPlaces {
public:
    template <class Build>
    std::shared_ptr<const T> get(Build build) {
        std::lock_guard<std::recursive_mutex> hold(placeLock());
        const unsigned long now = placeGeneration();
        if (!value_ || generation_ != now) {
            // A failure to build keeps nothing: the next call builds again.
            value_.reset();
            value_ = build();
            generation_ = now;
        }
        return value_;
    }

private:
    std::shared_ptr<const T> value_;
    unsigned long generation_ = 0;
};

}  // namespace loader
