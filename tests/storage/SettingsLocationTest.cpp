// Where the window's settings file is: the command line's file, beside the program, or the user's.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "storage/SettingsLocation.h"
#include "tests/storage/SettingsFolder.h"

namespace {

// Sets or unsets an environment variable for the scope.
class EnvVar {
public:
    // Keeps the name as a pointer, so it must outlive the object; the string literals used here
    // do.
    EnvVar(const char* name, const char* value) : name_(name)
    {
        // Copied into a string, because the setenv below may invalidate the pointer. An unset
        // variable leaves old_ empty, which differs from one set to an empty text.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Replaces the first occurrence only, and returns the text unchanged when there is none.
std::string Replaced(std::string text, const std::string& what, const std::string& with)
{
    if (const std::size_t at = text.find(what); at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// Writable and Missing say whether the folder is created at all; Locked creates it and then
// removes its write permission.
enum class Program { Writable, Missing, Locked };
// Where the build says an install puts the program: elsewhere, the program's folder, or a link to it.
enum class Installed { Elsewhere, Here, ThroughALink };

}  // namespace

// An explicit file wins over everything and has no fallback. Next comes a writable program folder,
// unless it is the installed one. Otherwise the user's config folder is chosen, to be created,
// with the file beside the program as the one to read from. A relative or empty XDG_CONFIG_HOME
// counts as unset, and an empty HOME likewise.
TEST(SettingsLocation, TheCommandLinesFileElseBesideTheProgramElseTheUsersConfigFolder)
{
    const passwd* user = ::getpwuid(::getuid());
    // Copied at once, because a later getpwuid call may overwrite the record. It stays empty when
    // the user has no entry.
    const std::string passwdHome = user && user->pw_dir ? user->pw_dir : "";
    const struct {
        const char* what;
        const char* explicitFile;
        Program program;
        Installed installed;
        const char* xdg;   // XDG_CONFIG_HOME; nullptr: unset
        const char* home;  // HOME; nullptr: unset
        const char* file;  // <program>: the program folder, <passwd>: the home in the password database
        const char* fallback;
        bool createFolder;
    } cases[] = {
        {"explicit file", "rel/mine.xml", Program::Writable, Installed::Elsewhere, "/cfg", "/home/u",
         "rel/mine.xml", "", false},
        {"explicit file, system install", "rel/mine.xml", Program::Missing, Installed::Elsewhere, "/cfg", "/home/u",
         "rel/mine.xml", "", false},
        {"writable program folder", "", Program::Writable, Installed::Elsewhere, "/cfg", "/home/u",
         "<program>/Brixel.xml", "", false},
        {"system install, XDG_CONFIG_HOME", "", Program::Missing, Installed::Elsewhere, "/cfg/x", "/home/u",
         "/cfg/x/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"system install, XDG_CONFIG_HOME with a slash", "", Program::Missing, Installed::Elsewhere, "/cfg/x/", "/home/u",
         "/cfg/x/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"system install, no XDG_CONFIG_HOME", "", Program::Missing, Installed::Elsewhere, nullptr, "/home/u",
         "/home/u/.config/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"system install, empty XDG_CONFIG_HOME", "", Program::Missing, Installed::Elsewhere, "", "/home/u",
         "/home/u/.config/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"system install, relative XDG_CONFIG_HOME is ignored", "", Program::Missing, Installed::Elsewhere, "cfg", "/home/u/",
         "/home/u/.config/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"system install, no HOME", "", Program::Missing, Installed::Elsewhere, nullptr, nullptr,
         "<passwd>/.config/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"system install, empty HOME", "", Program::Missing, Installed::Elsewhere, nullptr, "",
         "<passwd>/.config/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"program folder without write permission", "", Program::Locked, Installed::Elsewhere, "/cfg", "/home/u",
         "/cfg/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"installed, its folder writable (as for root)", "", Program::Writable, Installed::Here, "/cfg", "/home/u",
         "/cfg/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"installed, named through a link", "", Program::Writable, Installed::ThroughALink, nullptr, "/home/u",
         "/home/u/.config/brixel/Brixel.xml", "<program>/Brixel.xml", true},
        {"installed, explicit file", "rel/mine.xml", Program::Writable, Installed::Here, "/cfg", "/home/u",
         "rel/mine.xml", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Root may write into any folder that exists.
        if (c.program == Program::Locked && ::geteuid() == 0)
            continue;
        SettingsFolder dir;
        std::string program = dir.Path() + "/program";
        if (c.program != Program::Missing)
            std::filesystem::create_directory(program);
        // Read and search permission without write, also for the owner. The folder is opened again
        // at the end of the loop body.
        if (c.program == Program::Locked)
            ::chmod(program.c_str(), 0555);
        // This path is never created, so the call must cope with an install folder that does not
        // exist.
        std::string installed = dir.Path() + "/elsewhere";
        if (c.installed == Installed::Here)
            installed = program;
        if (c.installed == Installed::ThroughALink) {
            installed = dir.Path() + "/link";
            // Both paths now name one folder with different text, so comparing the strings would
            // miss that the program is installed.
            std::filesystem::create_directory_symlink(program, installed);
        }
        // Set before the call under test and put back at the end of each round, so no case sees
        // another's environment.
        EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
        EnvVar home("HOME", c.home);

        // The program folder has a random name, so the table holds a placeholder that is filled in
        // here. For example, "<program>/Brixel.xml" becomes the temporary folder's path followed
        // by "/program/Brixel.xml".
        SettingsLocation want{Replaced(c.file, "<program>", program), Replaced(c.fallback, "<program>", program),
                              c.createFolder};
        // Only the cases without a usable HOME reach this. What they expect depends on the account
        // running the test.
        if (want.file.starts_with("<passwd>")) {
            if (passwdHome.empty())  // no home anywhere: beside the program, its saves failing
                want = {program + "/Brixel.xml", "", false};
            else
                want.file = Replaced(want.file, "<passwd>", passwdHome);
        }
        const SettingsLocation got = WindowSettingsLocation(c.explicitFile, program, installed);
        EXPECT_EQ(got.file, want.file);
        EXPECT_EQ(got.readFallback, want.readFallback);
        EXPECT_EQ(got.createFolder, want.createFolder);
        ::chmod(program.c_str(), 0700);
    }
}
