#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <list>
#include <string>

#include "page_target.h"
#include "protected_places.h"

// A file-system cursor: opened on a file it stands on that file; opened on a folder it stands on
// the folder itself, then walks the folder's entries that match a shell pattern, keeping the
// status of the current entry. The walk never steps onto "." or ".." (a change made there would
// reach the folder above), nor onto what a listing leaves out (a protected place).
class FileFinder {
public:
    FileFinder() = default;
    ~FileFinder();
    FileFinder(const FileFinder&) = delete;
    FileFinder& operator=(const FileFinder&) = delete;

    // Stands on the page's target as it is read (its text holds no ".." a link could turn).
    bool open(const fileobj::PageTarget& target, const std::string& pattern = std::string());
    // Steps to the next matching entry. Entries that cannot be examined (a dangling link) are
    // passed over, so a walk never ends before the folder does; so are "." and ".." and protected
    // places.
    bool next();
    void close();
    bool isOpened() const { return m_opened; }

    std::string fullPath() const;
    std::string name() const;
    bool isFile() const;
    bool isDirectory() const;
    std::string sizeText() const;
    bool isReadOnly() const;
    // The attribute setters change the entry open as `entry` (opened, following a final link, and
    // judged before the question that agreed to the change), whatever its name leads to now.
    void setReadOnly(int entry, bool readOnly);
    bool isHidden() const { return false; }
    void setHidden(bool) {}
    std::time_t modifiedTime() const;
    void setModifiedTime(int entry, std::time_t seconds);

private:
    void requireOpen() const;
    void takeStatus(const std::string& path);
    // The folder's stream, opened again at the entry reached when it was given back.
    DIR* holdFolder();
    void releaseFolder();

    int m_fileType = 0;
    int m_permissions = 0xFFFF;
    std::string m_absolutePath;
    std::string m_path;
    struct stat m_stat {};
    std::string m_pattern;
    DIR* m_dir = nullptr;
    // Entries taken from the folder's stream so far: where a stream opened again resumes.
    unsigned long long m_entriesRead = 0;
    std::string m_name;
    bool m_folderMode = false;
    bool m_opened = false;
    // In folder mode: standing on the folder itself, before its first entry.
    bool m_onFolder = false;
    // The folder walked, by identity: a stream opened again must reach the same folder.
    dev_t m_folderDev = 0;
    ino_t m_folderIno = 0;
    // What the walk leaves out, as the places stood when it was opened.
    loader::PlaceGuard m_places;
};
