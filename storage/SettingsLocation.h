#pragma once
// STUB until storage-place lands.
#include <string>
struct SettingsLocation {
    std::string file;
    std::string readFallback;
    bool createFolder = false;
};
SettingsLocation WindowSettingsLocation(const std::string& explicitFile, const std::string& programFolder);
