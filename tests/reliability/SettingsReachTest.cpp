// What the settings file holds must not reach any file but the named device and the file itself.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/window/JvIPAddress.h"
#include "app/window/Unit1_p.h"
#include "serial/CPort.h"
#include "tests/app/FormHarness.h"
#include "tests/support/PtyPair.h"
#include "udp/UdpSockUtil.h"

namespace {
// Everything that happens to the entries of one folder, as "OPEN name", "CREATE name", ...
// The kernel queues the events as the calls happen, so one read afterwards sees them all.
class FolderWatch {
public:
    // IN_NONBLOCK lets Events() stop once the queue is drained: read then fails with EAGAIN
    // instead of waiting for an event that may not come.
    explicit FolderWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // A constructor cannot return a failure, so it is recorded with ADD_FAILURE and the test
        // goes on. The first condition keeps inotify_add_watch from being called with a bad
        // descriptor.
        if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS) < 0)
            ADD_FAILURE() << "cannot watch " << folder << ": " << errno;
    }
    ~FolderWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Drains the queue, so a second call returns just what happened since the first. An event
    // whose bits are not in the table, such as IN_CLOSE_NOWRITE, leaves no entry.
    std::vector<std::string> Events()
    {
        static const std::pair<std::uint32_t, const char*> kinds[] = {
            {IN_ACCESS, "ACCESS"}, {IN_MODIFY, "MODIFY"}, {IN_ATTRIB, "ATTRIB"},           {IN_CLOSE_WRITE, "CLOSE_WRITE"},
            {IN_OPEN, "OPEN"},     {IN_CREATE, "CREATE"}, {IN_DELETE, "DELETE"},           {IN_MOVED_FROM, "MOVED_FROM"},
            {IN_MOVED_TO, "MOVED_TO"}};
        std::vector<std::string> seen;
        // The bytes are read in place as inotify_event, so the array needs that type's alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                // An event on the watched folder itself has len 0 and no name, and is listed as
                // ".", for example "OPEN .".
                for (const auto& [bit, name] : kinds)
                    if (e->mask & bit)
                        seen.push_back(std::string(name) + " " + (e->len ? e->name : "."));
                // Records vary in length: len counts the name with its padding NULs, so header
                // plus len leads to the next record.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return seen;
    }

private:
    int fd_;
};

// Both arguments go in unescaped, so a case can pass character references or a DOCTYPE. The prolog
// lands before the root element, where a DOCTYPE has to stand.
std::string Settings(const std::string& prolog, const std::string& values)
{
    return CrLfLines({R"(<?xml version="1.0" encoding="iso-8859-1"?>)" + prolog, "<Configuration>", "  <mainfrm>",
                      "    <FormVersion>0</FormVersion>", values, "  </mainfrm>", "</Configuration>"});
}

std::vector<std::string> Entries(const QString& folder)
{
    std::vector<std::string> names;
    // Hidden brings in dot files and System brings in FIFOs, which the listing would otherwise
    // leave out. QDir sorts by name by default, so callers can compare with a fixed list.
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        names.push_back(name.toStdString());
    return names;
}

// A folder outside the program's, with a file, a FIFO, a folder and a link to the file.
class Outside {
public:
    Outside()
    {
        const std::string v = Path("victim");
        const int fd = ::open(v.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // The size less one leaves out the terminating NUL, so 13 bytes are written.
        EXPECT_EQ(::write(fd, kContent, sizeof kContent - 1), ssize_t(sizeof kContent - 1));
        ::close(fd);
        EXPECT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
        EXPECT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
        EXPECT_EQ(::symlink(v.c_str(), Path("link").c_str()), 0);
    }
    std::string Path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)).toStdString(); }
    QString Folder() const { return dir_.path(); }
    // Opening the victim queues events in a FolderWatch on this folder, so read Events() first. A
    // victim that cannot be opened gives an empty string, which differs from kContent and fails
    // the comparison.
    std::string VictimContent() const
    {
        QFile f(QString::fromStdString(Path("victim")));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    static constexpr char kContent[] = "not a device\n";

private:
    QTemporaryDir dir_;
};
}  // namespace

TEST(SettingsReach, APortNameFromTheFileOpensNothingButATerminalDevice)
{
    Outside out;
    PtyPair pty;
    const std::string pts = pty.SlavePath();
    // The name with a NUL is built as std::string, so the bytes after the NUL survive. Cut at the
    // NUL it would be the valid terminal and would open, hence the ENOENT expected for the whole
    // name. The 5000 characters exceed Linux's path limit of 4096, hence ENAMETOOLONG.
    const struct Case {
        const char* what;
        std::string stored;   // as it stands in the file
        std::string decoded;  // what the port is given
        int error;            // errno in "Unable to open com port (win error code: %d)"
    } cases[] = {
        {"relative path up from /dev", "../.." + out.Path("victim"), "../.." + out.Path("victim"), ENOTTY},
        {"regular file", out.Path("victim"), out.Path("victim"), ENOTTY},
        {"system file", "/etc/passwd", "/etc/passwd", ENOTTY},
        {"FIFO", out.Path("fifo"), out.Path("fifo"), ENOTTY},
        {"folder", out.Path("folder"), out.Path("folder"), EISDIR},
        {"link to a regular file", out.Path("link"), out.Path("link"), ENOTTY},
        {"device that is no terminal", "/dev/null", "/dev/null", ENOTTY},
        {"very long name", std::string(5000, 'a'), std::string(5000, 'a'), ENAMETOOLONG},
        {"terminal with NUL and more", pts + "&#0;" + out.Path("victim"), pts + '\0' + out.Path("victim"), ENOENT},
        {"terminal with a line end", pts + "&#10;", pts + '\n', ENOENT},
        {"control bytes", "&#1;&#27;[2J", "\x01\x1b[2J", ENOENT},
        {"empty", "", "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FormHarness h;
        h.WriteSettings(Settings("", "    <cp_Port>" + c.stored + "</cp_Port>"));
        // Set up after the folder is filled and before the form opens, so loading the settings is
        // watched but the test's own preparation is not.
        FolderWatch watch(out.Folder().toStdString());
        TForm1& f = h.Open();
        // Without the decoded name in the port, the checks below would be testing some other name,
        // so the test stops here.
        ASSERT_EQ(TestParts(f).cp->Port(), c.decoded);
        TestParts(f).remotehost->SetText(QStringLiteral("127.0.0.1"));  // a target a datagram can reach
        TestParts(f).aktiv_chk->click();
        EXPECT_FALSE(TestParts(f).cp->Connected());
        EXPECT_EQ(h.Errors().LastText(), "Unable to open com port (win error code: " + std::to_string(c.error) + ")");
        TestParts(f).aktiv_chk->click();
        f.close();
        // The form goes before the events are read, so whatever closing and destruction do is
        // covered too.
        h.Destroy();
        // Must come before the next two checks, which open the victim and list the folder
        // themselves. An empty list means that even the ENOTTY cases were refused without opening
        // the file: an open would show as "OPEN victim".
        EXPECT_EQ(watch.Events(), std::vector<std::string>{});
        EXPECT_EQ(out.VictimContent(), Outside::kContent);
        EXPECT_EQ(Entries(out.Folder()), (std::vector<std::string>{"fifo", "folder", "link", "victim"}));
        EXPECT_EQ(TestParts(h.Open()).cp->Port(), c.decoded) << "the name is kept as it was";
    }
    // The same terminal named plainly is the named device and opens.
    FormHarness h;
    h.WriteSettings(Settings("", "    <cp_Port>" + pts + "</cp_Port>"));
    TForm1& f = h.Open();
    TestParts(f).remotehost->SetText(QStringLiteral("127.0.0.1"));
    TestParts(f).aktiv_chk->click();
    EXPECT_TRUE(TestParts(f).cp->Connected()) << h.Errors().LastText();
}

TEST(SettingsReach, WhateverTheFileHoldsTheStorageTouchesOnlyItsOwnFile)
{
    Outside out;
    const std::string victim = out.Path("victim");
    FormHarness h;
    const QString program = QFileInfo(QString::fromStdString(h.SettingsPath())).path();
    h.WriteSettings(Settings("<!DOCTYPE Configuration [<!ENTITY outside SYSTEM \"file://" + victim + "\">]>",
                             "    <!-- " + victim + " -->\r\n"
                             "    <FileName>" + victim + "</FileName>\r\n"
                             "    <RootNodeName>../../" + victim + "</RootNodeName>\r\n"
                             "    <remotehost_Text>&outside;" + victim + "</remotehost_Text>\r\n"
                             "    <cp_Port>&outside;</cp_Port>\r\n"
                             "    <x:..-_.>" + victim + "</x:..-_.>"));
    // Both watches start after WriteSettings, so the test's own writing of the file is not
    // counted.
    FolderWatch outside(out.Folder().toStdString());
    FolderWatch own(program.toStdString());

    TForm1& f = h.Open();
    // The entity stays as literal text. Had it been resolved, the port would hold the victim's
    // content and the outside watch would show an OPEN.
    EXPECT_EQ(TestParts(f).cp->Port(), "&outside;");
    // The address edit keeps four numbers whatever text it is given: the target is never a name to look up.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"))
                    .match(TestParts(f).remotehost->Text())
                    .hasMatch())
        << TestParts(f).remotehost->Text().toStdString();
    TestParts(f).aktiv_chk->click();
    EXPECT_FALSE(TestParts(f).cp->Connected());
    TestParts(f).aktiv_chk->click();
    f.close();
    h.Destroy();

    EXPECT_EQ(outside.Events(), std::vector<std::string>{});
    EXPECT_EQ(out.VictimContent(), Outside::kContent);
    // Only the file and its temporary sibling were touched, in the program's folder.
    const QRegularExpression ownNames(QStringLiteral("^(Brixel\\.xml|\\.Brixel\\.xml\\.\\d+\\.\\d+\\.tmp|\\.)$"));
    for (const std::string& e : own.Events()) {
        // Kinds contain no space, so the name starts after the first one: "CREATE Brixel.xml"
        // gives "Brixel.xml".
        const std::string name = e.substr(e.find(' ') + 1);
        EXPECT_TRUE(ownNames.match(QString::fromStdString(name)).hasMatch()) << e;
        // The folder itself may be opened, read and closed, but an ATTRIB on it, for example,
        // fails here.
        if (name == ".") {
            EXPECT_TRUE(e.rfind("OPEN", 0) == 0 || e.rfind("ACCESS", 0) == 0 || e.rfind("CLOSE", 0) == 0) << e;
        }
    }
    // Entries lists hidden files, so a temporary sibling left behind would show up here.
    EXPECT_EQ(Entries(program), std::vector<std::string>{"Brixel.xml"});
    const std::string saved = h.ReadSettings();
    EXPECT_NE(saved.find("<FileName>" + victim + "</FileName>"), std::string::npos);
    // The ampersand is escaped on saving, so the next load decodes it to the same text,
    // "&outside;", and not to an entity reference.
    EXPECT_NE(saved.find("<cp_Port>&amp;outside;</cp_Port>"), std::string::npos);
}
