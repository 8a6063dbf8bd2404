#pragma once

#include <string>

// Paths a page names, put in the form a question shows and the file operations are then given.
// The texts are UTF-8: '/' and '.' never stand inside a character there, so the text can be taken
// apart as it is.
namespace core {

// "." and ".." and repeated slashes taken out by the path's text alone (links are not followed).
// An absolute path stays absolute ("/.." is "/"); a relative one keeps the ".." that climb above
// its start, and is "." when nothing is left. A path that ended as a folder (in "/", "." or "..")
// keeps one "/" at its end.
std::string lexicallyNormalPath(const std::string& path);

// realpath's answer: links and "." and ".." resolved against the file system; empty when it has
// none (a part is missing or cannot be searched).
std::string realPath(const std::string& path);

// The current folder; empty when it cannot be read.
std::string currentFolder();

// Why a page's path that reads as relative is refused, `shown` being its text as a question shows
// it: a host runs in a folder of its own, never the page's, so nothing says which folder is meant.
std::string relativePathRefusal(const std::string& shown);

}  // namespace core
