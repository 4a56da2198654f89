// `brixel --headless` as systemd runs it: a child process without a display, a pseudo-terminal
// as the device, the receiver in a peer network namespace (the bridge sends from a local port
// equal to the target port), a notification socket of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "tests/program/ProgramRun.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/PtyPair.h"
#include "tests/support/UdpReceiver.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;  // generous: the sanitizer build starts slowly
constexpr std::uint16_t kUdpPort = 5000;

// A UDP port as the file stores it: the 80-bit extended value's bytes, in memory order, as hex.
std::string Extended(unsigned value)
{
    const int exponent = 31 - __builtin_clz(value);
    const std::uint64_t mantissa = std::uint64_t(value) << (63 - exponent);
    const unsigned biased = 16383u + unsigned(exponent);
    unsigned char bytes[10];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(mantissa >> (8 * i));
    bytes[8] = static_cast<unsigned char>(biased);
    bytes[9] = static_cast<unsigned char>(biased >> 8);
    std::string hex;
    for (unsigned char b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

// A settings file as the window writes one, though laid out as no save would lay it out: a
// rewrite would show in its bytes.
std::string Settings(const std::string& port, const std::string& host, unsigned udpPort, bool broadcast = false)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Configuration>\n  <mainfrm>\n    <cp_Port>" + port +
           "</cp_Port>\n    <cp_BaudRate>br115200</cp_BaudRate>\n    <remotehost_Text>" + host +
           "</remotehost_Text>\n    <RemotePort_Value>" + Extended(udpPort) +
           "</RemotePort_Value>\n    <asbroadcast_chk_Checked>" + (broadcast ? "TRUE" : "FALSE") +
           "</asbroadcast_chk_Checked>\n  </mainfrm>\n</Configuration>\n";
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

std::string EveryByte(int rounds)
{
    std::string bytes;
    for (int r = 0; r < rounds; ++r)
        for (int b = 0; b < 256; ++b)
            bytes += char(b ^ (r * 37));
    return bytes;
}

// Datagrams until `size` bytes have come, joined; each from the bridge's port `udpPort` and
// no larger than a datagram of the bridge is.
std::string ReceiveBytes(UdpReceiver& receiver, std::size_t size, std::uint16_t udpPort)
{
    std::string all, one;
    sockaddr_in from{};
    while (all.size() < size && receiver.Receive(one, &from, kWait)) {
        EXPECT_EQ(ntohs(from.sin_port), udpPort);
        EXPECT_LE(one.size(), 2047u);
        all += one;
    }
    return all;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Each test process enters a private network namespace once; each test makes a peer in it.
class Headless : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::string failure;
        static const bool entered = EnterPrivateNetNamespace(&failure);
        if (!entered)
            GTEST_SKIP() << "cannot make a private network namespace: " << failure;
        std::string why;
        peer_ = VethPeer::Create(&why);
        if (!peer_)
            GTEST_SKIP() << "cannot make a peer namespace: " << why;
    }

    std::string Target() const { return peer_->PeerAddress(); }
    std::string Forwarding(const std::string& port, std::uint16_t udpPort = kUdpPort) const
    {
        return "forwarding " + port + " at 115200 Bd to " + Target() + ":" + std::to_string(udpPort);
    }

    std::unique_ptr<UdpReceiver> Receiver(std::uint16_t port)
    {
        const int fd = peer_->OpenUdpSocketInPeer(port, false);
        EXPECT_GE(fd, 0) << "no receiver at " << port;
        return fd < 0 ? nullptr : std::make_unique<UdpReceiver>(fd);
    }

    // No display, this test's notification socket, nothing of a journal or watchdog of the caller's.
    std::map<std::string, std::string> Env() const
    {
        auto env = NoDisplay();
        env["NOTIFY_SOCKET"] = notify_.Path();
        for (const char* name : {"JOURNAL_STREAM", "WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_FDS"})
            env[name] = "";
        return env;
    }

    // Starts `run` headless with the file beside it; the READY=1 message, nullopt without one.
    std::optional<std::string> StartReady(ProgramRun& run, const std::vector<std::string>& more = {},
                                          std::map<std::string, std::string> env = {})
    {
        auto all = Env();
        for (auto& [name, value] : env)
            all[name] = value;
        std::vector<std::string> args{"--headless"};
        args.insert(args.end(), more.begin(), more.end());
        if (!run.Start(all, args))
            return std::nullopt;
        return notify_.AwaitLine("READY=1", kWait);
    }

    // Sends SIGTERM (or `signal`); the run is to end with exit code 0.
    static void Stop(ProgramRun& run, int signal = SIGTERM)
    {
        ASSERT_TRUE(run.Signal(signal));
        const auto status = run.AwaitExit(kWait);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
        EXPECT_EQ(WEXITSTATUS(*status), 0) << run.Stderr();
    }

    std::unique_ptr<VethPeer> peer_;
    NotifySocket notify_;
};

TEST_F(Headless, TellsSystemdItIsReadyAndForwardsEveryByteUnchanged)
{
    PtyPair pty;
    auto receiver = Receiver(kUdpPort);
    ASSERT_TRUE(receiver);
    ProgramRun run(Settings(pty.SlavePath(), Target(), kUdpPort));
    const auto ready = StartReady(run);
    ASSERT_TRUE(ready) << run.Stderr();
    EXPECT_EQ(NotifySocket::Lines(*ready), (std::vector<std::string>{"READY=1", "STATUS=" + Forwarding(pty.SlavePath())}));
    ASSERT_TRUE(run.AwaitStderrLine("forwarding", kWait)) << run.Stderr();

    // Small chunks and one that takes several datagrams.
    for (const std::string& bytes : {EveryByte(1), std::string("\r\n\x11\x13\x03\x04\x1a"), EveryByte(20)}) {
        pty.Write(bytes);
        EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort), bytes);
    }
    Stop(run);
    EXPECT_EQ(run.StderrLines(), (std::vector<std::string>{Forwarding(pty.SlavePath())}));
    EXPECT_EQ(run.Stdout(), "");
    ASSERT_TRUE(notify_.AwaitLine("STOPPING=1", kWait));
    const auto& seen = notify_.Seen();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& m) { return m.find("READY=1") != std::string::npos; }), 1)
        << Joined(seen);
}

TEST_F(Headless, UnplugAndReplugAtALinkedPath)
{
    // The port's path is a link, re-pointed in one rename as udev does when a device comes back.
    ProgramRun run(std::nullopt);
    const std::string link = run.Folder() + "/ttyBRX0";
    const auto pointAt = [&](const std::string& target) {
        const std::string fresh = link + ".new";
        ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
    };
    auto receiver = Receiver(kUdpPort);
    ASSERT_TRUE(receiver);
    auto first = std::make_unique<PtyPair>();
    pointAt(first->SlavePath());
    WriteFile(run.SettingsPath(), Settings(link, Target(), kUdpPort));
    ASSERT_TRUE(StartReady(run)) << run.Stderr();
    ASSERT_TRUE(run.AwaitStderrLine(Forwarding(link), kWait)) << run.Stderr();
    const std::string before = EveryByte(2);
    first->Write(before);
    EXPECT_EQ(ReceiveBytes(*receiver, before.size(), kUdpPort), before);

    first->CloseMaster();
    ASSERT_TRUE(run.AwaitStderrLine("device gone", kWait)) << run.Stderr();
    EXPECT_TRUE(notify_.AwaitLine("STATUS=waiting for " + link, kWait)) << Joined(notify_.Seen());

    PtyPair second;
    pointAt(second.SlavePath());
    ASSERT_TRUE(run.AwaitStderrLine("device back", kWait)) << run.Stderr();
    EXPECT_TRUE(notify_.AwaitLine("STATUS=" + Forwarding(link), kWait));
    const std::string after = EveryByte(3);
    second.Write(after);
    EXPECT_EQ(ReceiveBytes(*receiver, after.size(), kUdpPort), after);

    Stop(run);
    EXPECT_EQ(Joined(run.StderrLines()), Joined({Forwarding(link), "device gone, waiting for " + link,
                                                 "device back, " + Forwarding(link)}));
}

TEST_F(Headless, ADeviceMissingAtStartIsAwaitedAndForwardedOnceThere)
{
    ProgramRun run(std::nullopt);
    const std::string link = run.Folder() + "/ttyBRX0";
    auto receiver = Receiver(kUdpPort);
    ASSERT_TRUE(receiver);
    WriteFile(run.SettingsPath(), Settings(link, Target(), kUdpPort));
    const auto ready = StartReady(run);
    ASSERT_TRUE(ready) << run.Stderr();
    EXPECT_EQ(NotifySocket::Lines(*ready), (std::vector<std::string>{"READY=1", "STATUS=waiting for " + link}));
    ASSERT_TRUE(run.AwaitStderrLine("device not there, waiting for " + link, kWait)) << run.Stderr();

    PtyPair pty;
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_TRUE(run.AwaitStderrLine("device back, " + Forwarding(link), kWait)) << run.Stderr();
    const std::string bytes = EveryByte(2);
    pty.Write(bytes);
    EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort), bytes);
    Stop(run);
}

TEST_F(Headless, ARunOfSendFailuresIsOneLineAndTheFirstGoodSendAnother)
{
    PtyPair pty;
    auto receiver = Receiver(kUdpPort);
    ASSERT_TRUE(receiver);
    ProgramRun run(Settings(pty.SlavePath(), Target(), kUdpPort));
    ASSERT_TRUE(StartReady(run)) << run.Stderr();
    pty.Write("up");
    EXPECT_EQ(ReceiveBytes(*receiver, 2, kUdpPort), "up");

    std::string why;
    ASSERT_TRUE(peer_->SetLinkUp(false, &why)) << why;
    pty.Write("lost 1");
    const auto failed = run.AwaitStderrLine("sending failed: ", kWait);
    ASSERT_TRUE(failed) << run.Stderr();
    EXPECT_EQ(failed->rfind("sending failed: ", 0), 0u) << *failed;
    // The message, its hint, what happens to the datagrams.
    EXPECT_NE(failed->find(" Es gibt keinen Weg zum Empfänger. Abhilfe: "), std::string::npos) << *failed;
    EXPECT_TRUE(failed->ends_with(" (datagrams are dropped until a send succeeds)")) << *failed;
    // Several datagrams' worth more, read while the link is still down.
    std::string lost;
    for (int i = 0; i < 5; ++i)
        lost += std::string(2047, char('a' + i));
    pty.Write(lost);

    ASSERT_TRUE(peer_->SetLinkUp(true, &why)) << why;
    const std::string after = EveryByte(1);
    pty.Write(after);
    const auto again = run.AwaitStderrLine("sending again, ", kWait);
    ASSERT_TRUE(again) << run.Stderr();
    const std::string prefix = "sending again, ", suffix = " datagrams dropped";
    ASSERT_TRUE(again->rfind(prefix, 0) == 0 && again->ends_with(suffix)) << *again;
    const std::string count = again->substr(prefix.size(), again->size() - prefix.size() - suffix.size());
    ASSERT_TRUE(!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) << *again;
    EXPECT_GE(std::stoi(count), 1);
    // Whatever the bridge had not read before the link was up goes out before `after`.
    std::string received, one;
    while (received.size() < after.size() || received.compare(received.size() - after.size(), after.size(), after) != 0) {
        if (!receiver->Receive(one, nullptr, kWait))
            break;
        received += one;
    }
    ASSERT_GE(received.size(), after.size());
    EXPECT_EQ(received.substr(received.size() - after.size()), after);
    EXPECT_EQ((lost + after).substr(lost.size() + after.size() - received.size()), received);

    Stop(run);
    const auto lines = run.StderrLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("sending failed", 0) == 0; }), 1)
        << Joined(lines);
    EXPECT_EQ(lines.size(), 3u) << Joined(lines);
}

TEST_F(Headless, SigtermAndSigintSwitchOffTellSystemdAndLeaveTheFileAsItWas)
{
    const struct {
        const char* what;
        int signal;
        mode_t mode;
        bool named;  // --settings FILE rather than the file beside the program
    } cases[] = {
        {"SIGTERM", SIGTERM, 0644, false},
        {"SIGTERM, a read-only file named on the command line", SIGTERM, 0444, true},
        {"SIGINT", SIGINT, 0644, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ProgramRun run(std::nullopt);
        const std::string file = c.named ? run.Folder() + "/Lab.xml" : run.SettingsPath();
        const std::string text = Settings(pty.SlavePath(), Target(), kUdpPort);
        WriteFile(file, text);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const auto before = Names(run.Folder());
        ASSERT_TRUE(StartReady(run, c.named ? std::vector<std::string>{"--settings", file} : std::vector<std::string>{}))
            << run.Stderr();
        Stop(run, c.signal);
        EXPECT_TRUE(notify_.AwaitLine("STOPPING=1", kWait));
        EXPECT_EQ(ReadFile(file), text);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(Names(run.Folder()), before);
        EXPECT_EQ(run.StderrLines(), (std::vector<std::string>{Forwarding(pty.SlavePath())}));
    }
}

TEST_F(Headless, SighupReadsTheFileAgainAndGoesOnWithTheOldSettingsWhenItCannot)
{
    const std::uint16_t otherPort = 5001;
    const struct {
        const char* what;
        std::optional<std::string> file;  // nullopt: removed
        std::vector<std::string> lines;   // what stderr says after the start
        std::uint16_t udpPort;            // where the bridge sends afterwards
    } cases[] = {
        {"another UDP port",
         Settings("PTY", "TARGET", otherPort),
         {"settings read again, switching over", "forwarding PTY at 115200 Bd to TARGET:5001"},
         otherPort},
        {"the same settings", Settings("PTY", "TARGET", kUdpPort), {"settings read again, nothing changed"}, kUdpPort},
        {"a malformed file",
         "<Configuration><mainfrm><cp_Port>",
         {"Invalid XML file \"FILE\": * (going on with the settings read before)"},
         kUdpPort},
        {"the file gone",
         std::nullopt,
         {"Cannot read settings file \"FILE\": No such file or directory (going on with the settings read before)"},
         kUdpPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        auto receiver = Receiver(kUdpPort);
        auto other = Receiver(otherPort);
        ASSERT_TRUE(receiver && other);
        ProgramRun run(Settings(pty.SlavePath(), Target(), kUdpPort));
        const auto fill = [&](std::string text) {
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"PTY", pty.SlavePath()},
                                           {"TARGET", Target()},
                                           {"FILE", run.SettingsPath()}})
                for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
                    text.replace(at, from.size(), to);
            return text;
        };
        ASSERT_TRUE(StartReady(run)) << run.Stderr();
        ASSERT_TRUE(run.AwaitStderrLine("forwarding", kWait)) << run.Stderr();
        if (c.file)
            WriteFile(run.SettingsPath(), fill(*c.file));
        else
            std::filesystem::remove(run.SettingsPath());

        ASSERT_TRUE(run.Signal(SIGHUP));
        ASSERT_TRUE(notify_.AwaitLine("RELOADING=1", kWait)) << run.Stderr();
        const auto ready = notify_.AwaitLine("READY=1", kWait);
        ASSERT_TRUE(ready) << run.Stderr();
        EXPECT_EQ(NotifySocket::Lines(*ready),
                  (std::vector<std::string>{"READY=1", "STATUS=" + Forwarding(pty.SlavePath(), c.udpPort)}));
        const std::string bytes = EveryByte(2);
        pty.Write(bytes);
        EXPECT_EQ(ReceiveBytes(c.udpPort == kUdpPort ? *receiver : *other, bytes.size(), c.udpPort), bytes);

        Stop(run);
        auto lines = run.StderrLines();
        ASSERT_EQ(lines.size(), 1 + c.lines.size()) << Joined(lines);
        EXPECT_EQ(lines[0], Forwarding(pty.SlavePath()));
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const std::string expected = fill(c.lines[i]);
            const std::size_t star = expected.find('*');
            if (star == std::string::npos) {
                EXPECT_EQ(lines[i + 1], expected);
            } else {
                EXPECT_EQ(lines[i + 1].rfind(expected.substr(0, star), 0), 0u) << lines[i + 1];
                EXPECT_TRUE(lines[i + 1].ends_with(expected.substr(star + 1))) << lines[i + 1];
            }
        }
        if (c.file) {
            EXPECT_EQ(ReadFile(run.SettingsPath()), fill(*c.file));
        }
    }
}

TEST_F(Headless, AFileOrSwitchOnItCannotUseIsOneLineAndExitOne)
{
    const struct {
        const char* what;
        std::optional<std::string> file;  // nullopt: none
        std::vector<std::string> parts;   // in the one line, in this order
    } cases[] = {
        {"no file", std::nullopt, {"Cannot read settings file \"FILE\": No such file or directory"}},
        {"a folder in its place", "FOLDER", {"Cannot read settings file \"FILE\": not a regular file"}},
        {"malformed XML", "<Configuration><mainfrm>\n", {"Invalid XML file \"FILE\": "}},
        {"no XML at all", "COM1 115200", {"Invalid XML file \"FILE\": "}},
        {"0.0.0.0 without broadcast", Settings("PTY", "0.0.0.0", kUdpPort), {"(10049)", "SendTo"}},
        {"255.255.255.255 without broadcast", Settings("PTY", "255.255.255.255", kUdpPort), {"(10049)", "SendTo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ProgramRun run(std::nullopt);
        std::string text = c.file.value_or("");
        for (std::size_t at = 0; (at = text.find("PTY", at)) != std::string::npos; at += pty.SlavePath().size())
            text.replace(at, 3, pty.SlavePath());
        if (text == "FOLDER")
            std::filesystem::create_directory(run.SettingsPath());
        else if (c.file)
            WriteFile(run.SettingsPath(), text);
        const auto before = Names(run.Folder());
        ASSERT_TRUE(run.Start(Env(), {"--headless"}));
        const auto status = run.AwaitExit(kWait);
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        const auto lines = run.StderrLines();
        ASSERT_EQ(lines.size(), 1u) << run.Stderr();
        std::size_t at = 0;
        for (std::string part : c.parts) {
            if (part.find("FILE") != std::string::npos)
                part.replace(part.find("FILE"), 4, run.SettingsPath());
            at = lines[0].find(part, at);
            EXPECT_NE(at, std::string::npos) << "no " << part << " in " << lines[0];
        }
        EXPECT_EQ(Names(run.Folder()), before);
        if (c.file && text != "FOLDER") {
            EXPECT_EQ(ReadFile(run.SettingsPath()), text);
        }
        while (const auto message = notify_.Next(0ms)) {
            EXPECT_EQ(message->find("READY=1"), std::string::npos) << *message;
        }
    }
}

TEST_F(Headless, InTheJournalEachLineStartsWithItsLevel)
{
    ProgramRun run(std::nullopt);
    const std::string link = run.Folder() + "/ttyBRX0";
    WriteFile(run.SettingsPath(), Settings(link, Target(), kUdpPort));
    const std::string stream = run.StderrStreamId();
    ASSERT_FALSE(stream.empty());
    ASSERT_TRUE(StartReady(run, {}, {{"JOURNAL_STREAM", stream}})) << run.Stderr();
    ASSERT_TRUE(run.AwaitStderrLine("device not there", kWait)) << run.Stderr();
    PtyPair pty;
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_TRUE(run.AwaitStderrLine("device back", kWait)) << run.Stderr();
    Stop(run);
    const auto lines = run.StderrLines();
    ASSERT_EQ(lines.size(), 3u) << run.Stderr();
    EXPECT_EQ(lines[0].rfind("<3>Unable to open com port", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "<4>device not there, waiting for " + link);
    EXPECT_EQ(lines[2], "<6>device back, " + Forwarding(link));
}

TEST_F(Headless, ASecondRunOnAPortAlreadyBridgedWaitsForItAndBridgesOnceTheFirstEnds)
{
    PtyPair pty;
    auto receiver = Receiver(kUdpPort + 1);
    ASSERT_TRUE(receiver);
    ProgramRun first(Settings(pty.SlavePath(), Target(), kUdpPort));
    ASSERT_TRUE(StartReady(first)) << first.Stderr();
    ProgramRun second(Settings(pty.SlavePath(), Target(), kUdpPort + 1));
    const auto ready = StartReady(second);
    ASSERT_TRUE(ready) << second.Stderr();
    EXPECT_EQ(NotifySocket::Lines(*ready), (std::vector<std::string>{"READY=1", "STATUS=waiting for " + pty.SlavePath()}));
    const auto held = second.AwaitStderrLine("ist von einem anderen Programm belegt", kWait);
    ASSERT_TRUE(held) << second.Stderr();
    EXPECT_TRUE(held->find("(win error code: 11)") != std::string::npos ||
                held->find("(win error code: 16)") != std::string::npos)
        << *held;

    // The holder ends: the waiting run takes the port over and bridges.
    Stop(first);
    ASSERT_TRUE(second.AwaitStderrLine("device back, forwarding " + pty.SlavePath(), kWait)) << second.Stderr();
    const std::string bytes = EveryByte(1);
    pty.Write(bytes);
    EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort + 1), bytes);
    Stop(second);
}

}  // namespace
