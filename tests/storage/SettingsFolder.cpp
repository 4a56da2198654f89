#include "tests/storage/SettingsFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

SettingsFolder::SettingsFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "brixel-storage-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

SettingsFolder::~SettingsFolder()
{
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

void SettingsFolder::Write(const std::string& contents) const
{
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    out << contents;
    ASSERT_TRUE(out.good());
}

std::string SettingsFolder::Read() const
{
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool SettingsFolder::Exists() const { return std::filesystem::exists(File()); }

std::string SettingsFolder::Others() const
{
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        if (entry.path().filename() != "Brixel.xml")
            names += entry.path().filename().string() + " ";
    return names;
}
