#include "storage/SettingsLocation.h"

#include "framework/FileSystem.h"

namespace {

constexpr const char* kFileName = "Brixel.xml";

std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

SettingsLocation WindowSettingsLocation(const std::string& explicitFile, const std::string& programFolder,
                                        const std::string& installedFolder)
{
    if (!explicitFile.empty())
        return {explicitFile, {}, false};
    const std::string beside = Join(programFolder, kFileName);
    // Installed, the settings are the user's, never a file under /usr that root could write.
    const bool installed = !installedFolder.empty() && SameFolder(programFolder, installedFolder);
    if (!installed && MayWriteFolder(programFolder))
        return {beside, {}, false};
    const std::string config = UserConfigFolder();
    if (config.empty())
        return {beside, {}, false};
    // The settings an installer put beside the program stand until the user's own are saved.
    return {Join(Join(config, "brixel"), kFileName), beside, true};
}
