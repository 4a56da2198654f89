// The settings file component against real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "framework/Exceptions.h"
#include "framework/FileSystem.h"
#include "serial/ComTypes.h"
#include "storage/JvAppXMLFileStorage.h"
#include "tests/storage/SettingsFolder.h"

namespace {

constexpr const char* kValue = "mainfrm\\cp_Port";

const std::string kSmallFile =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
    "<Configuration>\r\n"
    "  <mainfrm>\r\n"
    "    <cp_Port>COM7</cp_Port>\r\n"
    "  </mainfrm>\r\n"
    "</Configuration>\r\n";

std::string Repeat(const std::string& piece, int times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

std::string Nested(int depth)
{
    return "<Configuration>" + Repeat("<a>", depth) + Repeat("</a>", depth) + "</Configuration>";
}

// A storage owned as the window owns it, reading and saving `file`.
struct Storage {
    explicit Storage(const std::string& file, bool createFolder = false, const std::string& fallback = "")
    {
        store->SetFilePath(file);
        store->SetCreateFolder(createFolder);
        store->SetReadFallback(fallback);
    }
    TComponent owner{nullptr};
    TJvAppXMLFileStorage* store = new TJvAppXMLFileStorage(&owner);
};

}  // namespace

TEST(AppStorageLocation, WithoutAFilePathIsTheProgramFolderNeverTheCurrentDirectory)
{
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string folder = exe.substr(0, exe.rfind('/'));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path("/");
    TJvAppXMLFileStorage store(nullptr);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(store.FullFileName(), folder + "/Brixel.xml");
    store.SetFlushOnDestroy(false);  // never read, so never written; be explicit anyway

    TJvAppXMLFileStorage moved(nullptr);
    moved.SetFlushOnDestroy(false);
    moved.SetFileName("C:\\elsewhere/sub\\Other.xml");  // only the name part counts
    EXPECT_EQ(moved.FullFileName(), folder + "/Other.xml");
}

TEST(AppStorageLocation, AFilePathIsTakenAsGivenFromTheCurrentFolderWithTheSameSaveRules)
{
    namespace fs = std::filesystem;
    SettingsFolder dir;
    const fs::path besideProgram = ProgramFolder() + "/Brixel.xml";
    const bool wasBesideProgram = fs::exists(besideProgram);
    const fs::path work = dir.Path() + "/work";
    fs::create_directories(work / "sub");
    fs::create_symlink("sub/Mine.xml", work / "link.xml");
    struct Restore {
        fs::path cwd = fs::current_path();
        ~Restore() { fs::current_path(cwd); }
    } restore;
    fs::current_path(work);
    const auto contents = [&](const fs::path& p) {
        std::ifstream in(work / p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    for (const char* given : {"sub/Mine.xml", "link.xml"}) {
        SCOPED_TRACE(given);
        fs::remove(work / "sub/Mine.xml");
        Storage s(given);
        s.store->SetFileName("Brixel.xml");
        EXPECT_EQ(s.store->FullFileName(), given);
        s.store->Loaded();
        s.store->WriteString(kValue, "COM7");
        EXPECT_EQ(contents("sub/Mine.xml"), kSmallFile);
        EXPECT_TRUE(fs::is_symlink(work / "link.xml")) << "a link stays a link";
    }
    EXPECT_EQ(fs::exists(besideProgram), wasBesideProgram) << "nothing beside the program";
    EXPECT_FALSE(dir.Exists()) << "nor in any other folder";

    // Without a write bit the file is left alone, also for root.
    fs::permissions(work / "sub/Mine.xml", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    {
        Storage s("link.xml");
        s.store->Loaded();
        EXPECT_EQ(s.store->ReadString(kValue, ""), "COM7");
        s.store->WriteString(kValue, "COM9");
    }
    EXPECT_EQ(contents("sub/Mine.xml"), kSmallFile);
    std::string names;
    for (const auto& e : fs::directory_iterator(work / "sub"))
        names += e.path().filename().string() + " ";
    EXPECT_EQ(names, "Mine.xml ") << "no temporary file left";
}

TEST(AppStorage, NoFileOrAnEmptyOneGivesAnEmptyRootAndTheFirstWriteFillsIt)
{
    for (bool emptyFile : {false, true}) {
        SettingsFolder dir;
        if (emptyFile)
            dir.Write("");
        Storage s(dir.File());
        s.store->Loaded();
        EXPECT_FALSE(s.store->ValueStored(kValue));
        EXPECT_EQ(s.store->ReadString(kValue, "dflt"), "dflt");
        EXPECT_EQ(dir.Exists(), emptyFile) << "reading alone creates nothing";
        s.store->WriteString(kValue, "COM7");
        EXPECT_EQ(dir.Read(), kSmallFile);
        EXPECT_EQ(dir.Others(), "") << "no temporary file left";
    }
}

TEST(AppStorage, TextRoundTripsExactBytesThroughASevenBitFile)
{
    SettingsFolder dir;
    Storage s(dir.File());
    s.store->Loaded();
    std::string text = "a&b<c>\"d\"'e' &amp; \r\n\t";
    for (int b = 128; b < 256; ++b)
        text += static_cast<char>(b);
    text += std::string("\0z", 2);
    s.store->WriteString("mainfrm\\remotehost_Text", text);
    const std::string file = dir.Read();
    for (char c : file)
        ASSERT_LT(static_cast<unsigned char>(c), 128) << "file must be 7-bit";
    EXPECT_NE(file.find("<remotehost_Text>a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos; &amp;amp; "), std::string::npos);
    EXPECT_NE(file.find("&#x80;&#x81;"), std::string::npos);
    EXPECT_EQ(s.store->ReadString("mainfrm\\remotehost_Text", ""), text);
}

TEST(AppStorage, MalformedFileThrowsNamingTheFaultAndIsNeverTouched)
{
    const std::string cases[] = {
        "<Configuration><mainfrm>",                           // unclosed tag
        "<Configuration><mainfrm></Configuration>",           // mismatch
        "garbage",
        "\xEF\xBB\xBF<Configuration></Configur",              // cut short
        std::string("<Configuration>\0</Configuration>", 31),  // NUL byte
        Nested(100000),                                       // far too deep for anyone
    };
    for (const std::string& text : cases) {
        SettingsFolder dir;
        dir.Write(text);
        {
            Storage s(dir.File());
            try {
                s.store->Loaded();
                ADD_FAILURE() << "no error for " << text.substr(0, 40);
            } catch (const Exception& e) {
                EXPECT_NE(std::string(e.what()).find("Invalid XML file \"" + dir.File() + "\": "), std::string::npos)
                    << e.what();
            }
            // A write reloads first and fails the same way, before anything is saved.
            EXPECT_THROW(s.store->WriteString(kValue, "COM2"), Exception);
            s.store->Flush();
        }  // and the final flush of a storage that could not read the file does nothing
        EXPECT_EQ(dir.Read(), text);
        EXPECT_EQ(dir.Others(), "");
    }
}

TEST(AppStorage, HostileButWellFormedFilesLoadCleanlyAndKeepTheirContent)
{
    const struct {
        const char* name;
        std::string body;  // inside <mainfrm>, before cp_Port
        const char* kept;  // must still be in the file after a save
    } cases[] = {
        {"invalid UTF-8", "<t>\xC3\x28\xFF\xFE\x80</t>", "<t>\xC3\x28\xFF\xFE\x80</t>"},
        {"10,000 unknown elements", Repeat("<u k=\"v\">x</u>", 10000), "<u k=\"v\">x</u>\r\n    <u"},
        {"attributes", "<a x='1' y=\"&amp;\" z=\"a'b\"/>", "<a x=\"1\" y=\"&amp;\" z=\"a'b\"/>"},
        {"processing instructions", "<?pi one two?><?empty?>", "<?pi one two?>\r\n    <?empty?>"},
        {"entity reference not declared", "<e>&undefined;</e>", "<e>&undefined;</e>"},
    };
    for (const auto& c : cases) {
        SettingsFolder dir;
        dir.Write("<Configuration><mainfrm>" + c.body + "<cp_Port>COM7</cp_Port></mainfrm></Configuration>");
        Storage s(dir.File());
        ASSERT_NO_THROW(s.store->Loaded()) << c.name;
        EXPECT_EQ(s.store->ReadString(kValue, ""), "COM7") << c.name;
        s.store->WriteString(kValue, "COM8");
        EXPECT_NE(dir.Read().find(c.kept), std::string::npos) << c.name;
        EXPECT_EQ(s.store->ReadString(kValue, ""), "COM8") << c.name;
    }
}

TEST(AppStorage, DoctypeEntitiesAreNotExpanded)
{
    SettingsFolder dir;
    dir.Write("<!DOCTYPE Configuration [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
              "<!ENTITY port \"COM9\">]>"
              "<Configuration><mainfrm><cp_Port>&port;&b;</cp_Port></mainfrm></Configuration>");
    Storage s(dir.File());
    ASSERT_NO_THROW(s.store->Loaded());
    EXPECT_EQ(s.store->ReadString(kValue, ""), "&port;&b;");
}

TEST(AppStorage, LargeFileLoadsAndSavesCleanly)
{
    SettingsFolder dir;
    // 50 MB: one long comment and many small elements.
    const std::string filler = Repeat("<x>0123456789</x>", 1'500'000);
    dir.Write("<Configuration><!--" + std::string(25'000'000, 'c') + "--><mainfrm>" + filler +
              "<cp_Port>COM7</cp_Port></mainfrm></Configuration>");
    ASSERT_GT(std::filesystem::file_size(dir.File()), 50'000'000u);
    Storage s(dir.File());
    ASSERT_NO_THROW(s.store->Loaded());
    EXPECT_EQ(s.store->ReadString(kValue, ""), "COM7");
    s.store->SetAutoReload(false);
    s.store->WriteString(kValue, "COM8");
    s.store->SetAutoReload(true);
    EXPECT_EQ(s.store->ReadString(kValue, ""), "COM8");
}

TEST(AppStorage, ReadOnlyFileStaysUntouched)
{
    SettingsFolder dir;
    dir.Write(kSmallFile);
    ASSERT_EQ(::chmod(dir.File().c_str(), 0444), 0);
    {
        Storage s(dir.File());
        s.store->Loaded();
        EXPECT_NO_THROW(s.store->WriteString(kValue, "COM2"));
        EXPECT_NO_THROW(s.store->WriteInteger("mainfrm\\FormVersion", 0));
    }
    EXPECT_EQ(dir.Read(), kSmallFile);
    EXPECT_EQ(dir.Others(), "");
}

TEST(AppStorage, UnwritableFolderSavesNothingAndSaysSo)
{
    SettingsFolder dir;
    // Root may write anywhere; a folder that does not exist is unwritable for everyone.
    const bool root = ::geteuid() == 0;
    const std::string folder = root ? dir.Path() + "/gone" : dir.Path();
    if (!root) {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    {
        Storage s(folder + "/Brixel.xml");
        s.store->Loaded();
        EXPECT_NO_THROW(s.store->WriteString(kValue, "COM2"));
        EXPECT_EQ(s.store->SaveError().find("Cannot save settings file \"" + folder + "/Brixel.xml\": "), 0u)
            << s.store->SaveError();
        EXPECT_EQ(s.store->ReadString(kValue, "none"), "none");  // re-read: nothing was saved
    }
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path(), ec));
}

TEST(AppStorage, AFailedWriteLeavesTheOldFileWhole)
{
    SettingsFolder dir;
    dir.Write(kSmallFile);
    Storage s(dir.File());
    s.store->Loaded();
    // Any file larger than the limit fails to be written, as on a full disk.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = kSmallFile.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_NO_THROW(s.store->WriteString(kValue, std::string(100, 'x')));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(dir.Read(), kSmallFile);
    EXPECT_EQ(dir.Others(), "");
    // The file keeps its permissions across a successful save.
    ASSERT_EQ(::chmod(dir.File().c_str(), 0640), 0);
    s.store->WriteString(kValue, "COM3");
    struct stat st {};
    ASSERT_EQ(::stat(dir.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// kill -9 during a save leaves a temporary file; a Brixel.xml that is a link stays one.
TEST(AppStorage, StartClearsKilledSavesAndALinkedFileIsSavedThroughTheLink)
{
    SettingsFolder dir;
    SettingsFolder elsewhere;
    const std::string target = elsewhere.Path() + "/shared.xml";
    std::ofstream(target, std::ios::binary) << kSmallFile;
    std::filesystem::create_symlink(target, dir.File());
    // Beyond the largest process id Linux gives: as good as one that ended.
    const std::string stale = ".Brixel.xml.9999999.1.tmp";
    const std::string staleBesideTarget = ".shared.xml.9999999.2.tmp";
    std::ofstream(dir.Path() + "/" + stale) << "<Configuration><mai";
    std::ofstream(elsewhere.Path() + "/" + staleBesideTarget) << "<Conf";

    Storage s(dir.File());
    s.store->Loaded();
    EXPECT_EQ(dir.Others(), "");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() + "/" + staleBesideTarget));
    EXPECT_EQ(s.store->ReadString(kValue, ""), "COM7");

    s.store->WriteString(kValue, "/dev/ttyUSB0");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File()));
    EXPECT_NE(dir.Read().find("<cp_Port>/dev/ttyUSB0</cp_Port>"), std::string::npos);
    EXPECT_EQ(dir.Others(), "");
}

TEST(AppStorage, ChangesByAnotherProgramAreTakenUpAndKept)
{
    SettingsFolder dir;
    dir.Write(kSmallFile);
    Storage s(dir.File());
    s.store->Loaded();
    EXPECT_EQ(s.store->ReadString(kValue, ""), "COM7");
    dir.Write("<Configuration><mainfrm><cp_Port>COM4</cp_Port><Other>1</Other></mainfrm></Configuration>");
    EXPECT_EQ(s.store->ReadString(kValue, ""), "COM4");
    dir.Write("<Configuration><mainfrm><cp_Port>COM5</cp_Port><Other>2</Other></mainfrm></Configuration>");
    s.store->WriteBoolean("mainfrm\\asbroadcast_chk_Checked", true);
    EXPECT_EQ(s.store->ReadString("mainfrm\\Other", ""), "2");
    EXPECT_EQ(s.store->ReadString(kValue, ""), "COM5");
    EXPECT_NE(dir.Read().find("<asbroadcast_chk_Checked>TRUE</asbroadcast_chk_Checked>"), std::string::npos);

    // Without AutoReload the document in memory is what counts, and the final flush writes it.
    s.store->SetAutoReload(false);
    dir.Write(kSmallFile);
    EXPECT_EQ(s.store->ReadString(kValue, ""), "COM5");
}

TEST(AppStorage, FlushOnDestroyWritesTheDocumentOnceMore)
{
    SettingsFolder dir;
    dir.Write("<Configuration><mainfrm><cp_Port>COM7</cp_Port></mainfrm></Configuration>");
    {
        Storage s(dir.File());
        s.store->Loaded();
    }
    EXPECT_EQ(dir.Read(), kSmallFile) << "written back in the normal layout";

    dir.Write("<Configuration/>");
    {
        Storage s(dir.File());
        s.store->SetFlushOnDestroy(false);
        s.store->Loaded();
    }
    EXPECT_EQ(dir.Read(), "<Configuration/>");
}

TEST(AppStorage, ReadsByTypeFollowTheStoredText)
{
    SettingsFolder dir;
    dir.Write("<Configuration><mainfrm><i>12</i><w>twelve</w><b>Yes</b><e>000000000000409C0B40</e>"
              "<bad>port</bad><br>br115200</br><bo>13</bo><bx>99</bx></mainfrm></Configuration>");
    Storage s(dir.File());
    s.store->Loaded();
    EXPECT_EQ(s.store->ReadInteger("mainfrm\\i", 0), 12);
    EXPECT_EQ(s.store->ReadInteger("mainfrm\\w", 0), -1);
    EXPECT_EQ(s.store->ReadInteger("mainfrm\\missing", 5), 5);
    EXPECT_TRUE(s.store->ReadBoolean("mainfrm\\b", false));
    EXPECT_TRUE(s.store->ReadBoolean("mainfrm\\missing", true));
    EXPECT_EQ(s.store->ReadExtended("mainfrm\\e", 1.0), 5000.0);
    EXPECT_EQ(s.store->ReadExtended("mainfrm\\i", 1.0), 1.0);  // "12" is one byte: keeps the old value
    EXPECT_THROW(s.store->ReadExtended("mainfrm\\bad", 1.0), Exception);
    EXPECT_EQ(s.store->ReadEnumeration("mainfrm\\br", BaudRateNames, 7), 13);
    EXPECT_EQ(s.store->ReadEnumeration("mainfrm\\bo", BaudRateNames, 7), 13);
    EXPECT_THROW(s.store->ReadEnumeration("mainfrm\\bx", BaudRateNames, 7), Exception);
    EXPECT_THROW(s.store->WriteEnumeration("mainfrm\\br", BaudRateNames, 16), Exception);
    EXPECT_THROW(s.store->WriteString("main frm\\x", "1"), Exception);
    EXPECT_NE(dir.Read().find("<br>br115200</br>"), std::string::npos) << "refused writes change nothing";
}

// The instance API: a file of its own, a read fallback, folders made at the first save, and
// the reason a save did not happen.
namespace {

namespace fs = std::filesystem;

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below `root` with its mode and, for files, contents: what a failed save must not change.
std::string Tree(const std::string& root)
{
    std::set<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        char mode[16];
        std::snprintf(mode, sizeof mode, " %o", st.st_mode & 07777u);
        lines.insert(fs::relative(e.path(), root).string() + mode +
                     (e.is_regular_file() ? " [" + Contents(e.path()) + "]" : std::string()));
    }
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Runs `undo` once: when asked, or at the end of the scope whatever happened.
struct Undo {
    std::function<void()> undo;
    ~Undo() { Run(); }
    void Run()
    {
        if (auto f = std::exchange(undo, nullptr))
            f();
    }
};

// Files larger than `bytes` fail to be written from here on, as on a full disk.
std::function<void()> LimitFileSize(rlim_t bytes)
{
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
    return [old, previous] {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);
    };
}

const bool kRoot = ::geteuid() == 0;

}  // namespace

TEST(AppStorageSave, AFailedSaveSaysWhyNamingTheFileWritesNothingAndTheNextGoodSaveClearsIt)
{
    using Root = const std::string&;
    const struct {
        const char* what;
        const char* file;  // below the test folder
        bool createFolder;
        bool asRootToo;    // root writes through missing permissions
        std::function<void(Root)> before;           // the state the save meets
        std::function<std::function<void()>(Root)> breakIt;  // just for the failing save; returns its undo
        std::function<void(Root)> mend;              // what lets the next save through
        std::function<std::string(Root)> reason;
    } cases[] = {
        {"folder missing", "gone/lab.xml", false, true, [](Root) {}, nullptr,
         [](Root r) { fs::create_directory(r + "/gone"); }, [](Root) { return "No such file or directory"; }},
        {"folder not writable", "locked/lab.xml", false, false,
         [](Root r) { fs::create_directory(r + "/locked"); ::chmod((r + "/locked").c_str(), 0555); }, nullptr,
         [](Root r) { ::chmod((r + "/locked").c_str(), 0700); }, [](Root) { return "Permission denied"; }},
        {"file not writable though it has a write bit", "lab.xml", false, false,
         [](Root r) {
             std::ofstream(r + "/lab.xml", std::ios::binary) << kSmallFile;
             ::chmod((r + "/lab.xml").c_str(), 0464);
         },
         nullptr, [](Root r) { ::chmod((r + "/lab.xml").c_str(), 0664); }, [](Root) { return "Permission denied"; }},
        {"a folder in the way is a file", "plain/sub/lab.xml", true, true,
         [](Root r) { std::ofstream(r + "/plain") << "x"; }, nullptr, [](Root r) { fs::remove(r + "/plain"); },
         [](Root r) { return "cannot make folder \"" + r + "/plain/sub\": Not a directory"; }},
        {"the write fails", "lab.xml", false, true,
         [](Root r) { std::ofstream(r + "/lab.xml", std::ios::binary) << kSmallFile; },
         [](Root) { return LimitFileSize(kSmallFile.size() + 10); }, [](Root) {},
         [](Root) { return "File too large"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (kRoot && !c.asRootToo)
            continue;  // root is let through; run the suite as another user for these
        SettingsFolder dir;
        const std::string file = dir.Path() + "/" + c.file;
        c.before(dir.Path());
        const std::string untouched = Tree(dir.Path());

        Storage s(file, c.createFolder);
        EXPECT_EQ(s.store->FullFileName(), file);
        s.store->Loaded();
        EXPECT_EQ(s.store->SaveError(), "") << "before any save";
        {
            Undo undo{c.breakIt ? c.breakIt(dir.Path()) : nullptr};
            EXPECT_NO_THROW(s.store->WriteString(kValue, std::string(100, 'x')));
        }
        EXPECT_EQ(s.store->SaveError(), "Cannot save settings file \"" + file + "\": " + c.reason(dir.Path()));
        EXPECT_EQ(Tree(dir.Path()), untouched);

        c.mend(dir.Path());
        s.store->WriteString(kValue, "COM8");
        EXPECT_EQ(s.store->SaveError(), "");
        EXPECT_NE(Contents(file).find("<cp_Port>COM8</cp_Port>"), std::string::npos);
    }
}

TEST(AppStorageSave, AFileWithoutAWriteBitIsSkippedSilentlyEvenAfterAFailure)
{
    SettingsFolder dir;
    const std::string file = dir.Path() + "/lab.xml";
    const std::string link = dir.Path() + "/link.xml";
    std::ofstream(file, std::ios::binary) << kSmallFile;
    fs::create_symlink("lab.xml", link);
    Storage s(file);
    s.store->Loaded();
    {
        Undo undo{LimitFileSize(kSmallFile.size() + 10)};
        s.store->WriteString(kValue, std::string(100, 'x'));
    }
    ASSERT_NE(s.store->SaveError(), "");
    const std::string untouched = Tree(dir.Path());

    // For root too: no write bit is the read-only attribute.
    const fs::perms mode = fs::status(file).permissions();
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Storage linked(link);
    linked.store->Loaded();
    for (auto* store : {s.store, linked.store}) {
        store->WriteString(kValue, "COM2");
        EXPECT_EQ(store->SaveError(), "");
    }
    fs::permissions(file, mode);
    EXPECT_EQ(Tree(dir.Path()), untouched) << "the file as it was, no temporary file left";
}

TEST(AppStorageSave, CreateFolderMakesTheMissingFoldersPrivateAtTheFirstSave)
{
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative path" : "absolute path");
        SettingsFolder dir;
        fs::create_directory(dir.Path() + "/kept");
        ASSERT_EQ(::chmod((dir.Path() + "/kept").c_str(), 0755), 0);
        const fs::path cwd = fs::current_path();
        Undo back{[cwd] { fs::current_path(cwd); }};
        fs::current_path(dir.Path());
        const std::string given = (relative ? std::string() : dir.Path() + "/") + "kept/a/b/lab.xml";

        Storage s(given, true);
        s.store->Loaded();
        EXPECT_EQ(s.store->ReadString(kValue, "none"), "none");
        EXPECT_FALSE(fs::exists(dir.Path() + "/kept/a")) << "reading makes nothing";
        s.store->WriteString(kValue, "COM7");
        EXPECT_EQ(s.store->SaveError(), "");
        EXPECT_EQ(Contents(dir.Path() + "/kept/a/b/lab.xml"), kSmallFile);
        for (const char* folder : {"/kept/a", "/kept/a/b"})
            EXPECT_EQ(fs::status(dir.Path() + folder).permissions(), fs::perms::owner_all) << folder;
        EXPECT_EQ(fs::status(dir.Path() + "/kept").permissions(), fs::perms(0755)) << "an existing folder is kept";
    }
}

TEST(AppStorageSave, TheReadFallbackIsReadUntilTheFirstSaveMakesTheFile)
{
    for (bool fallbackExists : {true, false}) {
        SCOPED_TRACE(fallbackExists ? "fallback present" : "fallback missing");
        SettingsFolder dir;
        fs::create_directory(dir.Path() + "/program");
        const std::string fallback = dir.Path() + "/program/Brixel.xml";
        const std::string file = dir.Path() + "/config/brixel/Brixel.xml";
        if (fallbackExists)
            std::ofstream(fallback, std::ios::binary) << kSmallFile;

        Storage s(file, true, fallback);
        EXPECT_EQ(s.store->FullFileName(), file);
        s.store->Loaded();
        EXPECT_EQ(s.store->ReadString(kValue, "none"), fallbackExists ? "COM7" : "none");
        if (fallbackExists) {
            std::ofstream(fallback, std::ios::binary)
                << "<Configuration><mainfrm><cp_Port>COM4</cp_Port></mainfrm></Configuration>";
            EXPECT_EQ(s.store->ReadString(kValue, ""), "COM4") << "taken up while the file is missing";
        }
        EXPECT_FALSE(fs::exists(dir.Path() + "/config")) << "reading makes nothing";
        const std::string fallbackBefore = Contents(fallback);

        s.store->WriteBoolean("mainfrm\\asbroadcast_chk_Checked", true);
        EXPECT_EQ(s.store->SaveError(), "");
        EXPECT_EQ(Contents(fallback), fallbackBefore) << "the fallback is never written";
        const std::string saved = Contents(file);
        EXPECT_NE(saved.find("<asbroadcast_chk_Checked>TRUE</asbroadcast_chk_Checked>"), std::string::npos);
        EXPECT_EQ(saved.find("<cp_Port>COM4</cp_Port>") != std::string::npos, fallbackExists) << saved;

        // From now on the file counts, in this storage and at the next start.
        std::ofstream(fallback, std::ios::binary)
            << "<Configuration><mainfrm><cp_Port>COM5</cp_Port></mainfrm></Configuration>";
        EXPECT_EQ(s.store->ReadString(kValue, "none"), fallbackExists ? "COM4" : "none");
        Storage next(file, true, fallback);
        next.store->Loaded();
        EXPECT_EQ(next.store->ReadString(kValue, "none"), fallbackExists ? "COM4" : "none");
    }
}

TEST(AppStorageSave, AMalformedFallbackThrowsNamingItAndNothingIsSaved)
{
    SettingsFolder dir;
    const std::string fallback = dir.Path() + "/fallback.xml";
    const std::string file = dir.Path() + "/new/Brixel.xml";
    std::ofstream(fallback, std::ios::binary) << "<Configuration><mainfrm>";
    {
        Storage s(file, true, fallback);
        try {
            s.store->Loaded();
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid XML file \"" + fallback + "\": "), std::string::npos)
                << e.what();
        }
    }  // the final flush of a storage that could not read does nothing
    EXPECT_FALSE(fs::exists(dir.Path() + "/new"));
    EXPECT_EQ(Contents(fallback), "<Configuration><mainfrm>");
}
