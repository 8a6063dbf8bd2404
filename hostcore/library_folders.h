#pragma once

#include <string>
#include <vector>

// The folders libraries a page names may be loaded from. The loader judges libraries by them, and
// every host that writes a file a page names keeps out of them: a file a page had written must
// never become code.
namespace loader {

// The user's setting: folders, besides the system's library folders, that a library a page names
// may come from. Absolute paths separated by ':'; empty and relative entries count for nothing.
inline constexpr const char* kLibraryDirsSetting = "TANDRIL_LIBRARY_DIRS";

// The system's library folders that exist (/lib, /usr/lib, /usr/local/lib, their lib64 forms,
// /opt), in their resolved forms.
std::vector<std::string> systemLibraryFolders();

// The absolute folders the setting lists that exist, in their resolved forms.
std::vector<std::string> listedLibraryFolders();

// The folders a page-named library may lie in or below: the system's, then the listed ones, each
// once.
std::vector<std::string> trustedLibraryFolders();

// True when `path` is `folder` itself or lies below it (both absolute and resolved).
bool atOrBelow(const std::string& path, const std::string& folder);

// The first of `folders` that the resolved absolute `path` lies at or below; empty when none.
std::string folderHolding(const std::string& path, const std::vector<std::string>& folders);

// Why a host must not write a page-named file at `path` (empty when it may): its folder, resolved
// as an open would resolve it, is or lies below a folder libraries a page names load from. A path
// whose folder cannot be resolved is judged by its text, made absolute.
std::string libraryFolderRefusal(const std::string& path);

// The same judgement for a file `name` in a folder already open as `folder` (a descriptor): the
// folder that open reached is what is judged.
std::string libraryFolderRefusalAt(int folder, const std::string& name);

}  // namespace loader
