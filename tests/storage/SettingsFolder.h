#pragma once
// A temporary program folder for storage tests: made, pointed at, and removed.
#include <string>

class SettingsFolder {
public:
    SettingsFolder();   // also the folder of every storage created while it lives
    ~SettingsFolder();
    SettingsFolder(const SettingsFolder&) = delete;
    SettingsFolder& operator=(const SettingsFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File() const { return path_ + "/Brixel.xml"; }
    void Write(const std::string& contents) const;
    std::string Read() const;  // empty when missing
    bool Exists() const;
    // Names of everything in the folder but the settings file (left-over temporaries).
    std::string Others() const;

private:
    std::string path_;
};
