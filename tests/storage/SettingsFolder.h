#pragma once
// A temporary folder for storage tests, with its Brixel.xml as the file under test: made and removed.
#include <string>

class SettingsFolder {
public:
    SettingsFolder();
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
