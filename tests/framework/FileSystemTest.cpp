// Replacing a settings file through symbolic links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "framework/FileSystem.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "brixel-fs-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(FileSystem, ASymlinkedFileIsReplacedThroughItsLinkWhichStays)
{
    const struct {
        const char* what;
        const char* link;      // in "program"
        const char* target;    // the file that must change, below the root
        const char* via;       // a second link the first points to, or null
        bool targetExists;
    } cases[] = {
        {"absolute link", "@/other/real.xml", "other/real.xml", nullptr, true},
        {"relative link", "../other/real.xml", "other/real.xml", nullptr, true},
        {"chain of links", "../other/middle.xml", "deep/real.xml", "../deep/real.xml", true},
        {"dangling link", "../other/new.xml", "other/new.xml", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        for (const char* d : {"program", "other", "deep"})
            fs::create_directory(root.path + "/" + d);
        const std::string target = root.path + "/" + c.target;
        if (c.targetExists) {
            Write(target, "old");
            chmod(target.c_str(), 0640);
        }
        if (c.via)
            fs::create_symlink(c.via, root.path + "/other/middle.xml");
        const std::string linkText = c.link[0] == '@' ? root.path + (c.link + 1) : c.link;
        const std::string link = root.path + "/program/Brixel.xml";
        fs::create_symlink(linkText, link);

        EXPECT_EQ(fs::path(LinkTarget(link)).lexically_normal(), fs::path(target).lexically_normal());
        ASSERT_TRUE(MayWriteFile(link));
        ASSERT_TRUE(ReplaceFileContents(link, "new contents"));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link).string(), linkText);
        EXPECT_EQ(Read(target), "new contents");
        if (c.targetExists) {
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
        }
        // No temporary file left anywhere.
        EXPECT_EQ(Names(root.path + "/program"), std::set<std::string>{"Brixel.xml"});
        for (const char* d : {"other", "deep"})
            for (const auto& name : Names(root.path + "/" + d))
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}
