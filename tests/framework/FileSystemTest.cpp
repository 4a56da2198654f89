// Replacing a settings file: through symbolic links, and the leftovers of killed runs.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "framework/FileSystem.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own for one test, removed with all its contents at the end of the scope. A copy
// would remove the same folder a second time, so it is only used in place.
struct TempDir {
    TempDir()
    {
        // mkdtemp writes the name it chose over the X's, so the string must be writable and holds
        // the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "brixel-fs-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        // With an error code remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string path;
};

// The stream is a temporary: it is flushed and closed at the end of the statement, so the next
// line already sees the whole text.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names beginning with a dot are listed too, which the checks for leftover temporaries rely on.
// Subfolders are named but not entered.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// The id of a process that has ended (and been reaped).
pid_t EndedPid()
{
    pid_t pid = -1;
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0)
        return -1;
    // Until it is reaped an ended process still holds its id as a zombie, and a probe by signal
    // would take it for running.
    waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(FileSystem, ASymlinkedFileIsReplacedThroughItsLinkWhichStays)
{
    const struct {
        const char* what;
        // A leading @ stands for the root folder, whose name is known only at run time.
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
            // An explicit mode, free of the umask and unlike the usual 0644, so a replacement that
            // took the default mode would show.
            chmod(target.c_str(), 0640);
        }
        // A relative link is resolved from the folder it lies in: "../deep/real.xml" starts at
        // "other", not at "program".
        if (c.via)
            fs::create_symlink(c.via, root.path + "/other/middle.xml");
        const std::string linkText = c.link[0] == '@' ? root.path + (c.link + 1) : c.link;
        const std::string link = root.path + "/program/Brixel.xml";
        fs::create_symlink(linkText, link);

        // A relative link may come back as "program/../other/real.xml". Normalising works on the
        // text alone, so it also serves a target that does not exist yet.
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
        // These folders may rightly hold the target and the middle link, so only the temporaries'
        // ending is looked for.
        for (const char* d : {"other", "deep"})
            for (const auto& name : Names(root.path + "/" + d))
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

TEST(FileSystem, StartRemovesOnlyOurTemporariesOfProcessesThatEnded)
{
    TempDir dir;
    const std::string file = dir.path + "/Brixel.xml";
    Write(file, "<Configuration/>");
    const pid_t ended = EndedPid();
    ASSERT_GT(ended, 0);
    const std::string dead = std::to_string(ended);
    const std::string alive = std::to_string(getpid());
    // The pattern is a dot, the file's name, the process id, a number and ".tmp"; for process 4321
    // it is ".Brixel.xml.4321.1.tmp".
    const std::set<std::string> removed = {".Brixel.xml." + dead + ".1.tmp", ".Brixel.xml." + dead + ".42.tmp"};
    // Each name breaks one part of the pattern or names a process not known to have ended. The id
    // of twenty nines does not fit in 64 bits and must not be cut down to some other process's id.
    const std::set<std::string> kept = {
        "Brixel.xml",
        ".Brixel.xml." + alive + ".1.tmp",  // a running process: perhaps saving right now
        ".Brixel.xml.1.3.tmp",              // init always runs
        ".Brixel.xml." + dead + ".tmp",     // not our pattern ...
        ".Brixel.xml." + dead + ".x.tmp",
        ".Brixel.xml." + dead + ".1.tmp.bak",
        "Brixel.xml." + dead + ".1.tmp",
        ".Other.xml." + dead + ".1.tmp",
        ".Brixel.xml.99999999999999999999.1.tmp",
    };
    for (const auto& name : removed)
        Write(dir.path + "/" + name, "partial");
    // The settings file already has its text, which the last check on it compares.
    for (const auto& name : kept)
        if (name != "Brixel.xml")
            Write(dir.path + "/" + name, "other");
    // Named like ours but not a plain file: not ours either.
    fs::create_directory(dir.path + "/.Brixel.xml." + dead + ".2.tmp");
    // The link leads to a plain file, so a test that follows links would take it for a temporary.
    fs::create_symlink("Brixel.xml", dir.path + "/.Brixel.xml." + dead + ".3.tmp");

    RemoveStaleTemporaries(file);
    std::set<std::string> want = kept;
    want.insert(".Brixel.xml." + dead + ".2.tmp");
    want.insert(".Brixel.xml." + dead + ".3.tmp");
    EXPECT_EQ(Names(dir.path), want);
    EXPECT_EQ(Read(file), "<Configuration/>");

    // Beside a link's target too.
    TempDir other;
    const std::string target = other.path + "/real.xml";
    Write(target, "x");
    Write(other.path + "/.real.xml." + dead + ".1.tmp", "partial");
    const std::string link = dir.path + "/Linked.xml";
    fs::create_symlink(target, link);
    // The name looked for is the target's, ".real.xml.", in the target's folder and not in the
    // link's.
    RemoveStaleTemporaries(link);
    EXPECT_EQ(Names(other.path), std::set<std::string>{"real.xml"});
}

// Renaming over a file needs write permission on its folder only, so the file's own mode has to be
// checked before anything is written.
TEST(FileSystem, AFileWithoutAWriteBitIsNeverRenamedOverAndTheReasonIsGiven)
{
    TempDir dir;
    const std::string file = dir.path + "/Brixel.xml";
    Write(file, "old");
    chmod(file.c_str(), 0444);
    EXPECT_TRUE(IsReadOnlyFile(file));
    std::string why;
    // For root too, whose rename would go through.
    EXPECT_FALSE(ReplaceFileContents(file, "new", why));
    EXPECT_EQ(why, "Permission denied");
    EXPECT_EQ(Read(file), "old");
    // The refusal leaves no temporary behind either.
    EXPECT_EQ(Names(dir.path), std::set<std::string>{"Brixel.xml"});

    chmod(file.c_str(), 0644);
    EXPECT_FALSE(IsReadOnlyFile(file));
    EXPECT_TRUE(ReplaceFileContents(file, "new", why));
    EXPECT_EQ(Read(file), "new");
}
