#include "storage/SettingsLocation.h"
SettingsLocation WindowSettingsLocation(const std::string& explicitFile, const std::string& programFolder)
{
    return {explicitFile.empty() ? programFolder + "/Brixel.xml" : explicitFile, {}, false};
}
