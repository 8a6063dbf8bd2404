#pragma once

#include <string>

namespace core {

// When running as root under sudo (SUDO_UID and SUDO_GID set), gives a root-owned path to the
// invoking user; a path already owned by someone else keeps its owner. What the path leads to is
// opened once and that is what is given (below).
void applySudoOwner(const std::wstring& path);

// The same for the file or folder open as `fd` (O_PATH too; `path` names it in a failure): what is
// handed over is what was opened, never what a name in a folder the user can change leads to by
// then (a link put in its place meanwhile would hand the user whatever file of root's it names).
void applySudoOwner(int fd, const std::wstring& path);

// Non-blocking flock: shared when the mode has a share bit, else exclusive.
bool lockFile(int fd, unsigned mode);

// Creates the folder and every missing parent; code 9 when a non-folder is in the way.
void createDirectoriesUtf8(const std::string& path);
void createDirectories(const std::wstring& path);

bool pathExists(const std::wstring& path);

bool isAbsolutePath(const std::string& path);
std::string makeAbsolutePath(const std::string& path, const std::string& base);

// Expands a leading "~" or "~user" to the home folder; nothing else of the path is interpreted.
std::string expandTilde(const std::string& path);

std::string toSystemPath(const std::string& path);
std::string fromSystemPath(const std::string& path);
std::string toMultibyte(const std::wstring& text);

}  // namespace core
