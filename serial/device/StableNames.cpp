/*
 * Inverts a folder of links into a map from device node to link, resolving links through the file
 * system and turning its errors into empty or shorter results.
 */
#include "serial/device/StableNames.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

std::string ResolvedDevicePath(const std::string& path)
{
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    return error ? std::string() : resolved.string();
}

std::map<std::string, std::string> StableDeviceNames(const std::string& folder)
{
    std::vector<std::string> links;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        links.push_back(it->path().string());
    // Directory order is unspecified; sorting, together with emplace keeping an existing key,
    // makes the first link by name win.
    std::sort(links.begin(), links.end());
    std::map<std::string, std::string> names;
    for (const std::string& link : links) {
        const std::string node = ResolvedDevicePath(link);
        if (!node.empty())
            names.emplace(node, link);
    }
    return names;
}
