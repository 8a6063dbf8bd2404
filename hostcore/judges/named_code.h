// Named code: the files the user's own settings files name as code to run.
#pragma once

#include <string>
#include <vector>

// A shell's startup file runs what its `source` and `.` lines name, git runs what the files its
// `[include]` and `[includeIf]` sections name say, ssh takes settings (a ProxyCommand) from what
// its `Include` lines name, and a session starts the program of every autostart entry at login
// (and a menu entry's at a click). Those settings files are protected places; a file they name is
// as sure to run as they are, wherever it lies. Only what is written out is followed: a path
// beginning with `~/`, `$HOME/` or `${HOME}/` is read from the home, a relative one where the
// program reads it (git beside the including file, ssh in ~/.ssh; a shell's relative `source` is
// searched along PATH, and not followed); a path built from any other variable, a command or a
// pattern is not followed.
namespace loader {

// The files named as code by the settings files of the homes `homes` (each with its own settings:
// ~/.profile, ~/.bash_profile, ~/.bash_login, ~/.bashrc, ~/.bash_aliases, ~/.bash_logout,
// ~/.zshenv, ~/.zprofile, ~/.zshrc, ~/.zlogin, ~/.xsessionrc, ~/.xprofile; ~/.gitconfig and
// ~/.config/git/config; ~/.ssh/config; the desktop entries of ~/.config/autostart and of
// ~/.local/share/applications and the folders below it), and by those of $XDG_CONFIG_HOME
// (git/config, autostart) and $XDG_DATA_HOME (applications) where set, and the menus of the
// $XDG_DATA_DIRS entries; what a named file names in turn, a few deep, each file read at the
// smallest depth any chain reaches it. Absolute, lexically normal, each once. Every file and folder
// read is noted with the place watch, so that a change to one takes the places again.
std::vector<std::string> namedCodeFiles(const std::vector<std::string>& homes);

}  // namespace loader
