#pragma once
// Where the window's settings file lives.
#include <string>

// Where the window keeps its settings.
struct SettingsLocation {
    std::string file;          // read and saved
    std::string readFallback;  // read while `file` does not exist; empty: none
    bool createFolder = false; // the file's folder is made at the first save
};

// `explicitFile` (from the command line, as given): that file, nothing else. Otherwise Brixel.xml
// in `programFolder` when that folder can be written and is not `installedFolder`, where an
// install puts the program; else (installed, even for root, or a folder it cannot write) the
// user's $XDG_CONFIG_HOME/brixel/Brixel.xml (default ~/.config/brixel/; $HOME from the environment,
// else the password database), read from `programFolder`/Brixel.xml until it exists, its folder made
// at the first save. Without any home folder, Brixel.xml in `programFolder` all the same: its saves
// fail and say why.
SettingsLocation WindowSettingsLocation(const std::string& explicitFile, const std::string& programFolder,
                                        const std::string& installedFolder);
