// `brixel --headless` as systemd runs it: a child process without a display, a pseudo-terminal
// as the device, the receiver in a peer network namespace (the bridge sends from a local port
// equal to the target port), a notification socket of the test's own.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/program/HeadlessFixture.h"
#include "tests/support/PtyPair.h"
#include "tests/support/StubDns.h"

using namespace std::chrono_literals;

namespace {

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
    // The counts of what went out stay with the state.
    const auto waiting = notify_.AwaitStatus("waiting for " + link, kWait);
    ASSERT_TRUE(waiting) << Joined(notify_.Seen());
    EXPECT_NE(waiting->find(" \u00b7 512 B in "), std::string::npos) << *waiting;

    PtyPair second;
    pointAt(second.SlavePath());
    ASSERT_TRUE(run.AwaitStderrLine("device back", kWait)) << run.Stderr();
    EXPECT_TRUE(notify_.AwaitStatus(Forwarding(link), kWait));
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
    ProgramRun run(Settings(pty.SlavePath(), Target(), kUdpPort));
    const auto receiver = StartForwarding(run);
    ASSERT_TRUE(receiver) << run.Stderr();
    pty.Write("up");
    EXPECT_EQ(ReceiveBytes(*receiver, 2, kUdpPort), "up");

    std::string why;
    ASSERT_TRUE(peer_->SetLinkUp(false, &why)) << why;
    pty.Write("lost 1");
    const auto failed = run.AwaitStderrLine("sending failed (", kWait);
    ASSERT_TRUE(failed) << run.Stderr();
    EXPECT_EQ(failed->rfind("sending failed (E", 0), 0u) << *failed;
    // The message, its hint, what happens to the datagrams.
    EXPECT_NE(failed->find("; no route to the receiver: check the link and the target (--to, or remotehost_Text)"),
              std::string::npos)
        << *failed;
    ExpectServiceWords({*failed});
    EXPECT_TRUE(failed->ends_with(" (datagrams are dropped until a send succeeds)")) << *failed;
    // Several datagrams' worth more, read while the link is still down.
    std::string lost;
    for (int i = 0; i < 5; ++i)
        lost += std::string(2047, char('a' + i));
    pty.Write(lost);
    // STATUS= says that sending fails, since when and how much was dropped, while it lasts:
    // "forwarding" alone would be untrue.
    const auto failing = AwaitStatusWith(" \u00b7 sending fails since ");
    ASSERT_TRUE(failing) << Joined(notify_.Seen());
    EXPECT_TRUE(Matches(*failing, "STATUS=" + Forwarding(pty.SlavePath()) +
                                      " \u00b7 sending fails since *:*:*: * dropped \u00b7 2 B in 1 datagram, last at *, * dropped"))
        << *failing;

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
    const auto sendingAgain = AwaitStatusWith(" datagrams, last at ", " sending fails ");
    ASSERT_TRUE(sendingAgain) << Joined(notify_.Seen());
    EXPECT_TRUE(sendingAgain->rfind("STATUS=" + Forwarding(pty.SlavePath()) + " \u00b7 ", 0) == 0) << *sendingAgain;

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

// The options stay as given at the start; the file is read as strictly as then, and settings
// the bridge would refuse leave it as it runs, the reload answered all the same.
TEST_F(Headless, SighupReadsTheFileAgainAndGoesOnWithTheOldSettingsWhenItCannot)
{
    const std::uint16_t otherPort = 5001;
    const std::string keptOn = " (going on with the settings read before)";
    const std::string pointer = "; {CMD} --write-settings FILE --port PATH --baud RATE --to HOST:PORT writes one as expected";
    const struct {
        const char* what;
        std::vector<std::string> args;    // at the start, after --headless
        std::optional<std::string> file;  // written before the SIGHUP; nullopt: removed
        std::vector<std::string> lines;   // what stderr says after the start's lines
        std::uint16_t udpPort;            // where the bridge sends afterwards
        std::optional<std::string> env = std::nullopt;  // Brixel.env, written before the SIGHUP
    } cases[] = {
        {"another UDP port",
         {},
         Settings("{PTY}", "{TARGET}", otherPort),
         {"settings read again, switching over", "forwarding {PTY} at 115200 Bd to {TARGET}:5001 from port 5001"},
         otherPort},
        {"the same settings", {}, Settings("{PTY}", "{TARGET}", kUdpPort), {"settings read again, nothing changed"}, kUdpPort},
        {"a malformed file",
         {},
         "<Configuration><mainfrm><cp_Port>",
         {"Invalid XML file \"{FILE}\": *" + pointer + keptOn},
         kUdpPort},
        {"the file gone",
         {},
         std::nullopt,
         {"Cannot read settings file \"{FILE}\": No such file or directory" + pointer + keptOn},
         kUdpPort},
        // What the window would run as port 1.
        {"a plain number as the UDP port",
         {},
         Filled(Settings("{PTY}", "{TARGET}", kUdpPort), {{Extended(kUdpPort), "5001"}}),
         {"settings file \"{FILE}\": RemotePort_Value holds \"5001\", expected the UDP port 1 to 65000 as 20 hex digits "
          "(5000 is 000000000000409C0B40)" +
          pointer + keptOn},
         kUdpPort},
        {"a target no datagram reaches",
         {},
         Settings("{PTY}", "0.0.0.0", otherPort),
         {"target refused (remotehost_Text of settings file \"{FILE}\"): no datagram can be sent to 0.0.0.0 (EADDRNOTAVAIL: Cannot assign requested address); 0.0.0.0 and 255.255.255.255 take "
          "--broadcast (or asbroadcast_chk_Checked TRUE); else give the receiver's address with --to HOST:PORT or in "
          "remotehost_Text" +
          keptOn},
         kUdpPort},
        // The port option of the start wins again; the entries it overrides are not looked at.
        {"--port given at the start",
         {"--settings", "{FILE}", "--port", "{PTY}"},
         Settings("", "{TARGET}", otherPort),
         {"settings read again, switching over (--port overrides cp_Port)", "forwarding {PTY} at 115200 Bd to {TARGET}:5001 from port 5001"},
         otherPort},
        {"--to given at the start",
         {"--settings", "{FILE}", "--to", "{TARGET}:5000"},
         Filled(Settings("{PTY}", "", kUdpPort), {{Extended(kUdpPort), "5001"}}),
         {"settings read again, nothing changed (--to overrides remotehost_Text and RemotePort_Value)"},
         kUdpPort},
        {"the options alone",
         {"--port", "{PTY}", "--to", "{TARGET}:5000", "--baud", "115200"},
         Settings("/dev/null", "{TARGET}", otherPort),
         {"no settings file to read again: the options alone give the settings"},
         kUdpPort},
        // The environment file is read again too, as the reload's check reads it.
        {"an option of the environment file",
         {},
         Settings("{PTY}", "{TARGET}", kUdpPort),
         {"settings read again, switching over (--to overrides remotehost_Text and RemotePort_Value)",
          "forwarding {PTY} at 115200 Bd to {TARGET}:5001 from port 5001"},
         otherPort,
         "BRIXEL_OPTIONS='--to {TARGET}:5001'\n"},
        {"a bad option in the environment file",
         {},
         Settings("{PTY}", "{TARGET}", otherPort),
         {"BRIXEL_OPTIONS in \"{ENV}\": Missing value after '--to'." + keptOn},
         kUdpPort,
         "BRIXEL_OPTIONS=--to\n"},
        {"a port that is no terminal",
         {},
         Settings("/dev/zero", "{TARGET}", otherPort),
         {"/dev/zero (cp_Port of settings file \"{FILE}\") is not a terminal (*); *" + keptOn},
         kUdpPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        auto receiver = Receiver(kUdpPort);
        auto other = Receiver(otherPort);
        ASSERT_TRUE(receiver && other);
        ProgramRun run(Settings(pty.SlavePath(), Target(), kUdpPort));
        const auto fill = [&](const std::string& text) {
            return Filled(text, {{"{PTY}", pty.SlavePath()},
                                 {"{TARGET}", Target()},
                                 {"{FILE}", run.SettingsPath()},
                                 {"{ENV}", run.Folder() + "/Brixel.env"},
                                 {"{CMD}", BRIXEL_COMMAND}});
        };
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(fill(arg));
        ASSERT_TRUE(StartReady(run, args)) << run.Stderr();
        ASSERT_TRUE(run.AwaitStderrLine("forwarding", kWait)) << run.Stderr();
        const std::size_t started = run.StderrLines().size();
        if (c.file)
            WriteFile(run.SettingsPath(), fill(*c.file));
        else
            std::filesystem::remove(run.SettingsPath());
        if (c.env)
            WriteFile(run.Folder() + "/Brixel.env", fill(*c.env));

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
        ASSERT_EQ(lines.size(), started + c.lines.size()) << Joined(lines);
        EXPECT_EQ(lines[started - 1], Forwarding(pty.SlavePath()));
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const std::string& line = lines[started + i];
            EXPECT_TRUE(Matches(line, fill(c.lines[i]))) << line << "\n    is not\n" << fill(c.lines[i]);
        }
        ExpectServiceWords(lines);
        if (c.file) {
            EXPECT_EQ(ReadFile(run.SettingsPath()), fill(*c.file));
        }
    }
}

// A new rate is set on the open port: a close would drop DTR and flush both queues, losing
// what waits in them. The rate comes from the environment file, read again at each reload.
TEST_F(Headless, AReloadThatChangesTheRateKeepsThePortOpenAndLosesNoByte)
{
    PtyPair pty;
    ProgramRun run(Settings(pty.SlavePath(), Target(), kUdpPort));
    const auto receiver = StartForwarding(run);
    ASSERT_TRUE(receiver) << run.Stderr();
    ASSERT_TRUE(run.AwaitStderrLine("forwarding", kWait)) << run.Stderr();
    // Every close of the device by anyone, from here on.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, pty.SlavePath().c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);

    const char* const rates[] = {"9600", "460800", "4800", "115200"};
    std::string sent;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const std::string rate = rates[i % 4];
        WriteFile(run.Folder() + "/Brixel.env", "BRIXEL_OPTIONS=--baud " + rate + "\n");
        const std::string chunk = std::to_string(i) + ":" + std::string(1000, char('a' + i)) + "\n";
        pty.Write(chunk);
        sent += chunk;
        ASSERT_TRUE(run.Signal(SIGHUP));
        ASSERT_TRUE(notify_.AwaitLine("READY=1", kWait)) << run.Stderr();
        ASSERT_TRUE(run.AwaitStderrLine("forwarding " + pty.SlavePath() + " at " + rate + " Bd", kWait)) << run.Stderr();
    }
    const std::string got = ReceiveBytes(*receiver, sent.size(), kUdpPort);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, first wrong at "
                             << (std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first - got.begin());
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the device was closed";
    close(watch);
    Stop(run);
    ExpectServiceWords(run.StderrLines());
}

// A file, an option or a switch-on the bridge cannot use: one line, and exit code 78, which
// the units do not restart on.
TEST_F(Headless, WhatItCannotUseIsOneLineAndAnExitCode)
{
    const struct {
        const char* what;
        std::optional<std::string> file;  // nullopt: none
        std::vector<std::string> args;    // after --headless
        int code;
        std::vector<std::string> parts;   // in the one line, in this order
        std::optional<std::string> env = std::nullopt;  // Brixel.env beside the file
    } cases[] = {
        {"no file", std::nullopt, {}, 78, {"Cannot read settings file \"{FILE}\": No such file or directory", "--write-settings"}},
        {"a folder in its place", "FOLDER", {}, 78, {"Cannot read settings file \"{FILE}\": not a regular file"}},
        {"malformed XML", "<Configuration><mainfrm>\n", {}, 78, {"Invalid XML file \"{FILE}\": "}},
        {"no XML at all", "COM1 115200", {}, 78, {"Invalid XML file \"{FILE}\": "}},
        {"0.0.0.0 without broadcast", Settings("{PTY}", "0.0.0.0", kUdpPort), {}, 78,
         {"target refused (remotehost_Text of settings file \"{FILE}\"): no datagram can be sent to 0.0.0.0 (EADDRNOTAVAIL: Cannot assign requested address)", "--broadcast"}},
        {"255.255.255.255 without broadcast", Settings("{PTY}", "255.255.255.255", kUdpPort), {}, 78, {"no datagram can be sent to 255.255.255.255 (EADDRNOTAVAIL: Cannot assign requested address)"}},
        {"0.0.0.0 given as an option", std::nullopt, {"--port", "{PTY}", "--to", "0.0.0.0:5000"}, 78,
         {"target refused (--to): no datagram can be sent to 0.0.0.0 (EADDRNOTAVAIL: Cannot assign requested address)"}},
        // Not a device that may come: a wait would never end.
        {"a device that is no terminal", std::nullopt, {"--port", "/dev/zero", "--to", "{TARGET}:5000"}, 78,
         {"/dev/zero (--port) is not a terminal (ENOTTY: Inappropriate ioctl for device); give the serial device's path"}},
        {"a folder as the port", Settings("/", "{TARGET}", kUdpPort), {}, 78,
         {"/ (cp_Port of settings file \"{FILE}\") is not a terminal"}},
        {"a bad option in the environment file", Settings("{PTY}", "{TARGET}", kUdpPort), {}, 2,
         {"BRIXEL_OPTIONS in \"{ENV}\": Unknown option 'bogus'."}, "BRIXEL_OPTIONS=--bogus\n"},
        // Only the admin can settle it: not restarted.
        {"the UDP port taken", Settings("{PTY}", "{TARGET}", kUdpPort), {}, 78,
         {"cannot bind UDP port 5000 (EADDRINUSE: Address already in use); another program has UDP port 5000: ss -ulpn 'sport = :5000' shows which; --source-port auto"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ProgramRun run(std::nullopt);
        const std::map<std::string, std::string> values{{"{PTY}", pty.SlavePath()}, {"{TARGET}", Target()}};
        const std::string text = Filled(c.file.value_or(""), values);
        if (text == "FOLDER")
            std::filesystem::create_directory(run.SettingsPath());
        else if (c.file)
            WriteFile(run.SettingsPath(), text);
        if (c.env)
            WriteFile(run.Folder() + "/Brixel.env", *c.env);
        std::unique_ptr<UdpReceiver> taken;
        if (std::string(c.what) == "the UDP port taken") {
            taken = UdpReceiver::Open("0.0.0.0", kUdpPort);
            ASSERT_TRUE(taken);
        }
        const auto before = Names(run.Folder());
        std::vector<std::string> args{"--headless"};
        for (const std::string& arg : c.args)
            args.push_back(Filled(arg, values));
        ASSERT_TRUE(run.Start(Env(), args));
        EXPECT_EQ(ExitCode(run), c.code);
        const auto lines = run.StderrLines();
        ASSERT_EQ(lines.size(), 1u) << run.Stderr();
        std::size_t at = 0;
        for (const std::string& part : c.parts) {
            at = lines[0].find(Filled(part, {{"{FILE}", run.SettingsPath()}, {"{ENV}", run.Folder() + "/Brixel.env"}}), at);
            EXPECT_NE(at, std::string::npos) << "no " << part << " in " << lines[0];
        }
        ExpectServiceWords(lines);
        EXPECT_EQ(Names(run.Folder()), before);
        if (c.file && text != "FOLDER") {
            EXPECT_EQ(ReadFile(run.SettingsPath()), text);
        }
        EXPECT_FALSE(SawReady());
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
    // The device missing at the start is one warning, with the reason.
    ASSERT_EQ(lines.size(), 2u) << run.Stderr();
    EXPECT_EQ(lines[0], "<4>device not there, waiting for " + link + " (ENOENT: No such file or directory)");
    EXPECT_EQ(lines[1], "<6>device back, " + Forwarding(link));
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
    const auto held = second.AwaitStderrLine(pty.SlavePath() + " is held by another program, waiting for it (", kWait);
    ASSERT_TRUE(held) << second.Stderr();
    EXPECT_TRUE(held->find("(EAGAIN: Resource temporarily unavailable)") != std::string::npos ||
                held->find("(EBUSY: Device or resource busy)") != std::string::npos)
        << *held;

    // The holder ends: the waiting run takes the port over and bridges.
    Stop(first);
    ASSERT_TRUE(second.AwaitStderrLine("device back, forwarding " + pty.SlavePath(), kWait)) << second.Stderr();
    const std::string bytes = EveryByte(1);
    pty.Write(bytes);
    EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort + 1), bytes);
    Stop(second);
}

// A name the name server says does not exist ends the run (78, not restarted). One it does not
// answer (a time-out, a server failure) is waited for inside the run: STATUS= and one warning
// say so, and once it is answered the bridge forwards, or ends as for a name that does not exist.
TEST_F(Headless, ANameNotAnsweredIsWaitedForAndOneThatDoesNotExistEndsTheRun)
{
    std::string why;
    const auto dns = NameServer(&why);
    if (!dns)
        GTEST_SKIP() << why;
    using Kind = StubDns::Answer::Kind;
    const std::string refused = "target refused (--to): The target \"NAME\" stands for no IPv4 address (Name or service "
                                "not known); give a name this machine can look up*";
    const std::string timedOut =
        "The lookup of the target \"NAME\" timed out: no name server answered (Temporary failure in name resolution)";
    const std::string waiting = "no answer for the target's name, waiting for it: " + timedOut +
                                "; looked up again when the network changes, and at least once a minute";
    const struct {
        const char* name;
        Kind first;                     // at the start
        std::optional<Kind> then;       // once the wait was said
        int code;                       // -1: it forwards, and the test stops it
        std::vector<std::string> lines; // all of stderr, "*" for any text
    } cases[] = {
        {"gone.test", Kind::NoSuchName, std::nullopt, 78, {refused}},
        {"failing.test", Kind::ServerFailure, Kind::Address, -1, {waiting, "forwarding {PTY} at 115200 Bd to {TARGET}:5000 from port 5000"}},
        {"silent.test", Kind::Silent, Kind::Address, -1, {waiting, "forwarding {PTY} at 115200 Bd to {TARGET}:5000 from port 5000"}},
        {"dropped.test", Kind::Silent, Kind::NoSuchName, 78,
         {waiting, "The target \"NAME\" stands for no IPv4 address (Name or service not known); give a name *"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        auto receiver = Receiver(kUdpPort);
        ASSERT_TRUE(receiver);
        const std::map<std::string, std::string> values{{"NAME", c.name}, {"{PTY}", pty.SlavePath()}, {"{TARGET}", Target()}};
        dns->Set(c.name, {c.first, Target()});
        ProgramRun run(std::nullopt);
        run.SetWrapper(dns->Wrapper());
        ASSERT_TRUE(run.Start(Env(), {"--headless", "--port", pty.SlavePath(), "--baud", "115200", "--to",
                                      std::string(c.name) + ":5000"}));
        if (c.then) {
            const auto ready = notify_.AwaitLine("READY=1", kWait);
            ASSERT_TRUE(ready) << run.Stderr();
            EXPECT_EQ(NotifySocket::Lines(*ready),
                      (std::vector<std::string>{"READY=1", "STATUS=waiting for an answer for the name " +
                                                               std::string(c.name) + " (" + Filled(timedOut, values) + ")"}));
            ASSERT_TRUE(run.AwaitStderrLine("no answer", kWait)) << run.Stderr();
            dns->Set(c.name, {*c.then, Target()});
        }
        if (c.code < 0) {
            ASSERT_TRUE(notify_.AwaitStatus(Forwarding(pty.SlavePath()), kWait)) << run.Stderr();
            const std::string bytes = EveryByte(2);
            pty.Write(bytes);
            EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort), bytes);
            Stop(run);
        } else {
            EXPECT_EQ(ExitCode(run), c.code);
        }
        const auto lines = run.StderrLines();
        ASSERT_EQ(lines.size(), c.lines.size()) << run.Stderr();
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(Matches(lines[i], Filled(c.lines[i], values))) << lines[i];
        EXPECT_GE(dns->Queries(c.name), c.then ? 2 : 1);
        while (notify_.Next(std::chrono::milliseconds(0))) {
        }
    }
}

// Under a watchdog the keep-alives go on while the bridge idles asleep in the read, forwards a
// flood, and waits for its device: none of these is a stuck bridge.
TEST_F(Headless, KeepAlivesGoOnWhileItIdlesForwardsAndWaits)
{
    auto pty = std::make_unique<PtyPair>();
    ProgramRun run(Settings(pty->SlavePath(), Target(), kUdpPort));
    const auto receiver = StartForwarding(run, {}, {{"WATCHDOG_USEC", "1000000"}});
    ASSERT_TRUE(receiver) << run.Stderr();
    const auto keepAlives = [&](int wanted) {
        int seen = 0;
        while (seen < wanted)
            if (const auto m = notify_.Next(kWait); !m)
                return false;
            else
                seen += *m == "WATCHDOG=1";
        return true;
    };
    EXPECT_TRUE(keepAlives(4)) << "idle: " << Joined(notify_.Seen());
    std::string flood;
    for (int i = 0; i < 40; ++i)
        flood += EveryByte(4);
    pty->Write(flood);
    EXPECT_EQ(ReceiveBytes(*receiver, flood.size(), kUdpPort), flood);
    EXPECT_TRUE(keepAlives(3)) << "after a flood: " << Joined(notify_.Seen());
    pty->CloseMaster();
    ASSERT_TRUE(run.AwaitStderrLine("device gone", kWait)) << run.Stderr();
    EXPECT_TRUE(keepAlives(3)) << "waiting: " << Joined(notify_.Seen());
    Stop(run);
    EXPECT_EQ(run.StderrLines(), (std::vector<std::string>{Forwarding(pty->SlavePath()), "device gone, waiting for " + pty->SlavePath()}));
}

// While a name is awaited, a change of the network has it looked up at once, not only when the
// timer's wait (doubled from 1 s at each lookup) is over.
TEST_F(Headless, ANameAwaitedIsLookedUpAgainWhenTheNetworkChanges)
{
    ProgramRun run(std::nullopt);
    std::string why;
    const auto dns = StubDns::Start(run.Folder(), &why);
    if (!dns)
        GTEST_SKIP() << why;
    PtyPair pty;
    auto receiver = Receiver(kUdpPort);
    ASSERT_TRUE(receiver);
    dns->Set("late.test", {StubDns::Answer::Kind::ServerFailure, {}});
    run.SetWrapper(dns->Wrapper());
    ASSERT_TRUE(run.Start(Env(), {"--headless", "--port", pty.SlavePath(), "--baud", "115200", "--to", "late.test:5000"}));
    // Two at the start (the check, then the switch-on), then after the timer's 1, 2 and 4 s:
    // the next by the timer is 8 s away.
    ASSERT_TRUE(dns->AwaitQueries("late.test", 5, kWait)) << run.Stderr();
    const auto fifth = std::chrono::steady_clock::now();
    dns->Set("late.test", {StubDns::Answer::Kind::Address, Target()});
    ASSERT_TRUE(RunProgram({"ip", "address", "add", "10.201.7.1/32", "dev", "lo"}, &why)) << why;
    ASSERT_TRUE(run.AwaitStderrLine("forwarding", kWait)) << run.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - fifth, std::chrono::seconds(5)) << "looked up by the timer, not at the change";
    const std::string bytes = EveryByte(1);
    pty.Write(bytes);
    EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort), bytes);
    Stop(run);
    RunProgram({"ip", "address", "del", "10.201.7.1/32", "dev", "lo"}, &why);
}

// kill -USR1, for machines without systemd: one line in the journal saying what STATUS= says,
// the run's counts with it, and the run goes on.
TEST_F(Headless, SigusrOneWritesTheStatusLineAndTheRunGoesOn)
{
    PtyPair pty;
    auto receiver = Receiver(kUdpPort);
    ASSERT_TRUE(receiver);
    ProgramRun run(Settings(pty.SlavePath(), Target(), kUdpPort));
    const std::string stream = run.StderrStreamId();
    ASSERT_FALSE(stream.empty());
    ASSERT_TRUE(StartReady(run, {}, {{"JOURNAL_STREAM", stream}})) << run.Stderr();
    ASSERT_TRUE(run.AwaitStderrLine("forwarding", kWait)) << run.Stderr();
    const std::string bytes = EveryByte(2);
    pty.Write(bytes);
    EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort), bytes);
    const auto status = AwaitStatusWith(" \u00b7 512 B in ");
    ASSERT_TRUE(status) << Joined(notify_.Seen());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(run.Signal(SIGUSR1));
        const auto line = run.AwaitStderrLine("status: ", kWait);
        ASSERT_TRUE(line) << run.Stderr();
        EXPECT_EQ(*line, "<6>status: " + status->substr(std::string("STATUS=").size()));
    }
    Stop(run);
}

}  // namespace

