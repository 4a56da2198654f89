// The service's command line as a child process: options over the file or without one, the
// settings commands and their exit codes, the strict reading of the file, and the lines a
// service writes for a device it may not open.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tests/program/HeadlessFixture.h"
#include "tests/support/PtyPair.h"
#include "tests/support/StubDns.h"

namespace {

// The tail of the messages about a settings file that is missing, too large or holds a bad entry.
// It tells the reader how to have a correct file written, and the expected lines below append it
// instead of repeating it.
const std::string kPointer =
    std::string("; ") + BRIXEL_COMMAND + " --write-settings FILE --port PATH --baud RATE --to HOST:PORT writes one as expected";

// `text` (a settings file) with the element holding `value`, added when missing; nullopt
// removes it.
std::string WithEntry(const std::string& text, const std::string& element, const std::optional<std::string>& value)
{
    const std::string open = "<" + element + ">", close = "</" + element + ">";
    const std::size_t at = text.find(open);
    // A missing element is added as the first one inside <mainfrm>, which relies on the text
    // having a plain \n after that tag. Removing an element that is not there returns the text as
    // it was.
    if (at == std::string::npos)
        return value ? Filled(text, {{"<mainfrm>\n", "<mainfrm>\n    " + open + *value + close + "\n"}}) : text;
    const std::size_t end = text.find(close, at) + close.size();
    if (!value) {
        // The cut starts at the newline before the element, so its indentation goes too and no
        // empty line is left: "a\n  <X>1</X>\nb" becomes "a\nb".
        const std::size_t line = text.rfind('\n', at);
        return text.substr(0, line) + text.substr(end);
    }
    // The value goes in unescaped and unchecked, which is what lets the tests plant entries that
    // the service must refuse, such as 5000 in plain digits as RemotePort_Value.
    return text.substr(0, at) + open + *value + close + text.substr(end);
}

// A run of a command that ends by itself: its exit code, stdout and stderr.
struct Outcome {
    // A process exits with 0 to 255, so -1 stands for a program that did not start and equals no
    // code a test expects.
    int code = -1;
    std::string out;
    std::vector<std::string> err;
};

// Adds one helper to the headless fixture, for commands that print something and end. The tests of
// the lasting bridge use StartReady and Stop instead, as that one runs until it is told to end.
class Service : public Headless {
protected:
    // Runs the program with `args` (and the settings file beside it when given), to its end.
    Outcome Run(ProgramRun& run, const std::vector<std::string>& args)
    {
        Outcome o;
        // An ASSERT macro returns without a value and cannot be used in a function that returns an
        // Outcome, so the failure is recorded by hand and the default outcome handed back.
        if (!run.Start(Env(), args)) {
            ADD_FAILURE() << "cannot start";
            return o;
        }
        // The exit comes first: output is complete only once the process has ended, and reading it
        // earlier could miss the last lines.
        o.code = ExitCode(run);
        o.out = run.Stdout();
        o.err = run.StderrLines();
        return o;
    }
};

// Options win over the file's entries, and without --settings they are all the settings.
TEST_F(Service, OptionsWinOverTheFileAndWorkWithoutOne)
{
    const std::uint16_t otherPort = 5001;
    const struct {
        const char* what;
        std::optional<std::string> file;  // beside the program
        std::vector<std::string> args;    // after --headless
        std::vector<std::string> lines;   // all of stderr until the stop
        std::uint16_t udpPort;            // where it sends
        // With a target on another machine the local port equals the target's port. It is 0 where
        // the system picks one, and the real number is then taken from the start line.
        std::uint16_t from;               // from which local port (0: any but udpPort)
        std::string at = {};              // the receiver's address here; empty: in the peer
    } cases[] = {
        {"the options alone",
         std::nullopt,
         {"--port", "{PTY}", "--to", "{TARGET}:5000", "--baud", "115200"},
         {"forwarding {PTY} at 115200 Bd to {TARGET}:5000 from port 5000"},
         kUdpPort,
         kUdpPort},
        {"--port over cp_Port",
         Settings("/dev/brixel-no-such-device", "{TARGET}", kUdpPort),
         {"--port", "{PTY}"},
         {"settings from \"{FILE}\" (--port overrides cp_Port)", "forwarding {PTY} at 115200 Bd to {TARGET}:5000 from port 5000"},
         kUdpPort,
         kUdpPort},
        {"--to and --baud over the file's target and rate",
         Settings("{PTY}", "0.0.0.0", 1),
         {"--settings", "{FILE}", "--to", "{TARGET}:5001", "--baud", "br4800"},
         {"settings from \"{FILE}\" (--baud overrides cp_BaudRate, --to overrides remotehost_Text and RemotePort_Value)",
          "forwarding {PTY} at 4800 Bd to {TARGET}:5001 from port 5001"},
         otherPort,
         otherPort},
        {"--source-port auto", Settings("{PTY}", "{TARGET}", kUdpPort), {"--source-port", "auto"},
         {"forwarding {PTY} at 115200 Bd to {TARGET}:5000 from port * (picked by the system)"}, kUdpPort, 0},
        {"--source-port 6000", Settings("{PTY}", "{TARGET}", kUdpPort), {"--source-port", "6000"},
         {"forwarding {PTY} at 115200 Bd to {TARGET}:5000 from port 6000"}, kUdpPort, 6000},
        // The start line names all that runs.
        {"packed by a gap, with a return path", Settings("{PTY}", "{TARGET}", kUdpPort),
         {"--packing", "gap=5", "--return-from", "10.201.0.0/24", "--baud", "9600"},
         {"settings from \"{FILE}\" (--baud overrides cp_BaudRate)",
          "forwarding {PTY} at 9600 Bd to {TARGET}:5000 from port 5000, packed by gap=5, return path from 10.201.0.0/24"},
         kUdpPort, kUdpPort},
        // A receiver on this machine, bound first, holds the target's port.
        {"a receiver at loopback", Settings("{PTY}", "127.0.0.1", kUdpPort), {},
         {"forwarding {PTY} at 115200 Bd to 127.0.0.1:5000 from port * (picked by the system: the target is on this "
          "machine)"},
         kUdpPort, 0, "127.0.0.1"},
        {"a receiver at an interface's address", std::nullopt, {"--port", "{PTY}", "--to", "{LOCAL}:5000"},
         {"forwarding {PTY} at 9600 Bd to {LOCAL}:5000 from port * (picked by the system: the target is on this "
          "machine)"},
         kUdpPort, 0, "{LOCAL}"},
        {"--source-port 6000 to this machine", Settings("{PTY}", "127.0.0.1", kUdpPort), {"--source-port", "6000"},
         {"forwarding {PTY} at 115200 Bd to 127.0.0.1:5000 from port 6000"}, kUdpPort, 6000, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        // The folder has to exist before {FILE} can be filled in, so the run is made without
        // settings and the file is written into its folder further down, still before the start.
        ProgramRun run(std::nullopt);
        const std::map<std::string, std::string> values{{"{PTY}", pty.SlavePath()},
                                                        {"{TARGET}", Target()},
                                                        {"{LOCAL}", LocalAddress()},
                                                        {"{FILE}", run.SettingsPath()}};
        std::string why;
        // Opened before the program starts, for two reasons: no datagram can arrive before
        // somebody listens, and a receiver on this machine already holds port 5000, so the bridge
        // has to send from another one.
        auto receiver = c.at.empty() ? Receiver(c.udpPort) : UdpReceiver::Open(Filled(c.at, values), c.udpPort, &why);
        ASSERT_TRUE(receiver) << why;
        if (c.file)
            WriteFile(run.SettingsPath(), Filled(*c.file, values));
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(Filled(arg, values));
        // StartReady returns what the program told the service manager. The start line on stderr
        // is awaited separately, since the two travel by different ways and either may arrive
        // first.
        const std::optional<std::string> ready = StartReady(run, args);
        ASSERT_TRUE(ready) << run.Stderr();
        ASSERT_TRUE(run.AwaitStderrLine("forwarding", kWait)) << run.Stderr();
        // A port the system picked is named, in the line and the status, and is the one sent from.
        std::uint16_t from = c.from;
        // Nothing has been sent yet and the bridge has just started, so the forwarding line is the
        // last one on stderr.
        const std::string line = run.StderrLines().back();
        if (const std::size_t named = line.find(" from port "); named != std::string::npos) {
            // " from port " is 11 characters long, and stoi stops at the first character that is
            // no digit: " from port 5000, packed by gap=5" gives 5000. The same step reads a
            // picked port that is followed by a remark in brackets.
            from = std::uint16_t(std::stoi(line.substr(named + 11)));
            // Compares everything from the port to the end of the line, so the status must carry
            // the same remarks on packing and return path as the line on stderr.
            EXPECT_NE(ready->find(line.substr(named)), std::string::npos) << *ready;
        }
        const std::string bytes = EveryByte(3);
        pty.Write(bytes);
        EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), c.udpPort, from), bytes);
        Stop(run);
        // Taken after the stop, so the count also shows that neither the forwarding nor an orderly
        // end adds a line of its own.
        const std::vector<std::string> lines = run.StderrLines();
        ASSERT_EQ(lines.size(), c.lines.size()) << run.Stderr();
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(Matches(lines[i], Filled(c.lines[i], values))) << lines[i];
        // Options that win over an entry are used for this run only; the file keeps its text byte
        // for byte.
        if (c.file) {
            EXPECT_EQ(ReadFile(run.SettingsPath()), Filled(*c.file, values));
        }
    }
}

// The commands that end by themselves: what they print and their exit codes (0 done, 1
// failed, 2 a usage error, 78 settings that cannot be used).
TEST_F(Service, TheSettingsCommandsSayOneLineAndTheirExitCode)
{
    // Five bytes of "/dev/" and 5000 letters make the 5005 bytes that the expected message names,
    // more than the 4096 of Linux's PATH_MAX. The message itself shortens the path instead of
    // printing all of it.
    const std::string longPath = "/dev/" + std::string(5000, 'a');
    const struct {
        const char* what;
        // May hold placeholders in braces, as may the arguments and the expected texts. They are
        // replaced in the loop, because the pty and the folder are new for each case.
        std::optional<std::string> file;  // beside the program
        std::vector<std::string> args;
        int code;
        std::string out;  // all of stdout, "*" for any text
        std::string err;  // all of stderr (one line), "*" for any text
        // The one word FOLDER is not a content: it asks for a directory of that name, to have an
        // environment file that exists but cannot be read.
        std::optional<std::string> env = std::nullopt;  // Brixel.env beside the program
    } cases[] = {
        {"the file", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings"}, 0,
         "would forward {PTY} at 115200 Bd to {TARGET}:5000 from port 5000\n", ""},
        {"the file named", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings", "--settings", "{FILE}"}, 0,
         "would forward {PTY} at 115200 Bd to {TARGET}:5000 from port 5000\n", ""},
        {"the options alone", std::nullopt,
         {"--check-settings", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--baud", "4800", "--source-port", "auto"},
         0, "would forward /dev/ttyUSB0 at 4800 Bd to 127.0.0.1:5000 from a port the system picks\n", ""},
        // A receiver on this machine holds the target's port, unless the source port is given.
        {"a target at an interface's address", std::nullopt,
         {"--check-settings", "--port", "/dev/ttyUSB0", "--to", "{LOCAL}:5000"}, 0,
         "would forward /dev/ttyUSB0 at 9600 Bd to {LOCAL}:5000 from a port the system picks (the target is on this "
         "machine)\n",
         ""},
        {"a source port to a target at loopback", std::nullopt,
         {"--check-settings", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--source-port", "5000"}, 0,
         "would forward /dev/ttyUSB0 at 9600 Bd to 127.0.0.1:5000 from port 5000\n", ""},
        {"a peer's address", std::nullopt, {"--check-settings", "--port", "/dev/ttyUSB0", "--to", "{TARGET}:5000"}, 0,
         "would forward /dev/ttyUSB0 at 9600 Bd to {TARGET}:5000 from port 5000\n", ""},
        {"options over the file", Settings("{PTY}", "{TARGET}", kUdpPort),
         {"--check-settings", "--baud", "9600", "--to", "127.0.0.1:6000", "--broadcast", "--source-port", "7000"}, 0,
         "would forward {PTY} at 9600 Bd to 255.255.255.255:6000 (broadcast) from port 7000 (--baud overrides "
         "cp_BaudRate, --to overrides remotehost_Text and RemotePort_Value, --broadcast overrides asbroadcast_chk_Checked)\n",
         ""},
        {"a target refused", Settings("{PTY}", "0.0.0.0", kUdpPort), {"--check-settings"}, 78, "",
         "target refused (remotehost_Text of settings file \"{FILE}\"): no datagram can be sent to 0.0.0.0 (EADDRNOTAVAIL: Cannot assign requested address); *"},
        {"no file", std::nullopt, {"--check-settings"}, 78, "",
         "Cannot read settings file \"{FILE}\": No such file or directory" + kPointer},
        {"a usage error", std::nullopt, {"--check-settings", "--baud", "fast"}, 2, "", "*: --baud fast: neither a rate *"},
        // A rate outside the list runs as the port's custom rate, named in Bd; the file cannot hold it.
        {"a rate outside the list", std::nullopt,
         {"--check-settings", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--baud", "921600"}, 0,
         "would forward /dev/ttyUSB0 at 921600 Bd to 127.0.0.1:5000 from a port the system picks (the target is on "
         "this machine)\n",
         ""},
        {"packed by line", std::nullopt,
         {"--check-settings", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--packing", "line"}, 0,
         "would forward /dev/ttyUSB0 at 9600 Bd to 127.0.0.1:5000 from a port the system picks (the target is on this "
         "machine), packed by line\n",
         ""},
        {"the return path", std::nullopt,
         {"--check-settings", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--return-from", "127.0.0.1", "--return-from",
          "any"},
         0,
         "would forward /dev/ttyUSB0 at 9600 Bd to 127.0.0.1:5000 from a port the system picks (the target is on this "
         "machine), return path from 127.0.0.1, any\n",
         ""},
        {"packing malformed", std::nullopt, {"--check-settings", "--packing", "gap=0"}, 2, "",
         "*: --packing gap=0: expected line, nmea, or gap=MS with MS from 1 to 60000 milliseconds.*"},
        // What the settings file cannot hold goes to the environment file beside it.
        {"a rate outside the list, written", std::nullopt,
         {"--write-settings", "{DIR}/new.xml", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--baud", "460800"}, 0,
         "settings file \"{DIR}/new.xml\" written: would forward /dev/ttyUSB0 at 460800 Bd to 127.0.0.1:5000 from a port the "
         "system picks (the target is on this machine)\n"
         "environment file \"{DIR}/new.env\" written: BRIXEL_OPTIONS=\"--baud 460800\"\n",
         ""},
        {"written", std::nullopt, {"--write-settings", "{DIR}/new.xml", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000"}, 0,
         "settings file \"{DIR}/new.xml\" written: would forward /dev/ttyUSB0 at 9600 Bd to 127.0.0.1:5000 from a port "
         "the system picks (the target is on this machine)\n",
         ""},
        {"--source-port written", std::nullopt,
         {"--write-settings", "{DIR}/new.xml", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--source-port", "auto"},
         0,
         "settings file \"{DIR}/new.xml\" written: would forward /dev/ttyUSB0 at 9600 Bd to 127.0.0.1:5000 from a port the "
         "system picks\nenvironment file \"{DIR}/new.env\" written: BRIXEL_OPTIONS=\"--source-port auto\"\n",
         ""},
        {"a path Latin-1 cannot hold", std::nullopt,
         {"--write-settings", "{DIR}/new.xml", "--port", "/dev/serial/by-id/usb-\xe2\x82\xac", "--to", "127.0.0.1:5000"}, 78,
         "", "the port path \"/dev/serial/by-id/usb-\xe2\x82\xac\" cannot be stored: the settings file holds Latin-1 text only; *"},
        {"a target refused, written", std::nullopt,
         {"--write-settings", "{DIR}/new.xml", "--port", "/dev/ttyUSB0", "--to", "255.255.255.255:5000"}, 78, "",
         "target refused (--to): no datagram can be sent to 255.255.255.255 (EADDRNOTAVAIL: Cannot assign requested address); *"},
        // A file it takes from must mean what it says too.
        {"a plain number in the file copied", WithEntry(Settings("{PTY}", "{TARGET}", kUdpPort), "RemotePort_Value", "5000"),
         {"--write-settings", "{DIR}/new.xml"}, 78, "",
         "settings file \"{FILE}\": RemotePort_Value holds \"5000\", expected the UDP port *" + kPointer},
        {"a folder that is not there", std::nullopt,
         {"--write-settings", "{DIR}/none/new.xml", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000"}, 1, "",
         "cannot write settings file \"{DIR}/none/new.xml\": *"},
        // The environment file beside the settings file, quoted as systemd reads it, under the
        // command line's options.
        {"options of the environment file", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings"}, 0,
         "would forward {PTY} at 4800 Bd to 127.0.0.1:6000 from a port the system picks (the target is on this "
         "machine) (--baud overrides cp_BaudRate, --to overrides remotehost_Text and RemotePort_Value)\n",
         "", "# the bridge's options\nBRIXEL_OPTIONS=--to 127.0.0.1:6000 \\\n  --baud '4800'\n"},
        {"the command line over the environment file", Settings("{PTY}", "{TARGET}", kUdpPort),
         {"--check-settings", "--baud", "9600"}, 0,
         "would forward {PTY} at 9600 Bd to 127.0.0.1:6000 from a port the system picks (--baud overrides cp_BaudRate, "
         "--to overrides remotehost_Text and RemotePort_Value)\n",
         "", "BRIXEL_OPTIONS=\"--baud 4800 --to 127.0.0.1:6000 --source-port auto\""},
        {"a bad option in the environment file", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings"}, 2, "",
         "BRIXEL_OPTIONS in \"{DIR}/Brixel.env\": Unknown option 'bogus'.", "BRIXEL_OPTIONS=--baud 4800 --bogus\n"},
        {"a malformed value in the environment file", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings"}, 2, "",
         "BRIXEL_OPTIONS in \"{DIR}/Brixel.env\": --baud fast: neither a rate *", "BRIXEL_OPTIONS=--baud fast\n"},
        {"--settings in the environment file", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings"}, 2, "",
         "BRIXEL_OPTIONS in \"{DIR}/Brixel.env\": --settings belongs on the command line; *",
         "BRIXEL_OPTIONS=--settings /etc/brixel/other.xml\n"},
        {"an environment file that cannot be read", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings"}, 78, "",
         "Cannot read environment file \"{DIR}/Brixel.env\": not a regular file", "FOLDER"},
        {"the file written takes the command line alone", std::nullopt,
         {"--write-settings", "{DIR}/new.xml", "--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000"}, 0,
         "settings file \"{DIR}/new.xml\" written: would forward /dev/ttyUSB0 at 9600 Bd to 127.0.0.1:5000 from a port "
         "the system picks (the target is on this machine)\n",
         "", "BRIXEL_OPTIONS=--bogus"},
        // A port that names no terminal is a settings error, not a device to wait for.
        {"/dev/null as the port", Settings("{PTY}", "{TARGET}", kUdpPort), {"--check-settings", "--port", "/dev/null"}, 78,
         "", "/dev/null (--port) is not a terminal (ENOTTY: Inappropriate ioctl for device); give the serial "
             "device's path (--list-ports names them) with --port or in cp_Port"},
        {"a folder as the port", Settings("{DIR}", "{TARGET}", kUdpPort), {"--check-settings"}, 78, "",
         "{DIR} (cp_Port of settings file \"{FILE}\") is not a terminal (EISDIR: Is a directory); *"},
        {"a regular file as the port, written", Settings("{PTY}", "{TARGET}", kUdpPort),
         {"--write-settings", "{DIR}/new.xml", "--port", "{FILE}"}, 78, "", "{FILE} (--port) is not a terminal (ENOTTY: Inappropriate ioctl for device); *"},
        {"a path longer than the system takes", std::nullopt, {"--check-settings", "--port", longPath, "--to", "127.0.0.1:5000"},
         78, "", "the port path /dev/aaaa*... (5005 bytes) (--port) is longer than the system takes (ENAMETOOLONG: File name too long); *"},
        // Refused before it is parsed: no run holds such a file in memory.
        {"a settings file larger than any the window writes",
         Filled(Settings("{PTY}", "{TARGET}", kUdpPort), {{"{PTY}", std::string(2 << 20, 'x')}}), {"--check-settings"}, 78,
         "", "Cannot read settings file \"{FILE}\": larger than 1048576 bytes" + kPointer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        ProgramRun run(std::nullopt);
        const std::map<std::string, std::string> values{
            {"{PTY}", pty.SlavePath()}, {"{TARGET}", Target()},  {"{LOCAL}", LocalAddress()},
            {"{FILE}", run.SettingsPath()}, {"{DIR}", run.Folder()}};
        // For the oversized case the table has already put 2 << 20 = 2,097,152 letters in the
        // place of {PTY}, twice the limit of 1,048,576 bytes, so the replacement here finds no
        // {PTY} left in that file.
        if (c.file)
            WriteFile(run.SettingsPath(), Filled(*c.file, values));
        // A nullopt compares unequal to any text, so a case without an environment file passes
        // both branches and none is created.
        if (c.env == "FOLDER")
            std::filesystem::create_directory(run.Folder() + "/Brixel.env");
        else if (c.env)
            WriteFile(run.Folder() + "/Brixel.env", *c.env);
        std::vector<std::string> args;
        for (const std::string& arg : c.args)
            args.push_back(Filled(arg, values));
        const Outcome o = Run(run, args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_TRUE(Matches(o.out, Filled(c.out, values))) << o.out;
        // A command that succeeds is silent on stderr, so a script can take anything there as a
        // failure. A failure is one line, with the usage line after it only where the command line
        // itself was wrong and no environment file is in play.
        if (c.err.empty()) {
            EXPECT_EQ(o.err, std::vector<std::string>{});
        } else {
            // A usage error of the command line adds the usage line.
            ASSERT_EQ(o.err.size(), c.code == 2 && !c.env ? 2u : 1u) << Joined(o.err);
            EXPECT_TRUE(Matches(o.err[0], Filled(c.err, values))) << o.err[0];
        }
        ExpectServiceWords(o.err);
        // Holds for --write-settings too: the file that values are taken from is read only, and
        // the result goes to new.xml alone.
        if (c.file) {
            EXPECT_EQ(ReadFile(run.SettingsPath()), Filled(*c.file, values));
        }
        // A refused write must not leave a file behind, not even an incomplete one, since a
        // service could be started with it later.
        if (c.code != 0) {
            EXPECT_FALSE(std::filesystem::exists(run.Folder() + "/new.xml"));
        }
        // Checking and writing are not a running bridge, so the service manager must not be told
        // that one is ready.
        EXPECT_FALSE(SawReady());
    }
}

// The checks refuse a name that does not resolve now, whatever the reason, and say which:
// the name server's "no such name", or no answer (a time-out is said as one).
TEST_F(Service, TheChecksRefuseANameThatDoesNotResolveAndSayWhy)
{
    std::string why;
    // The stub name server cannot be set up on every machine; the reason comes back in `why` and
    // the test is skipped with it, not failed.
    const auto dns = NameServer(&why);
    if (!dns)
        GTEST_SKIP() << why;
    using Kind = StubDns::Answer::Kind;
    // The three names cover the three ways a lookup can go: a definite no, no answer at all, and
    // an address. The first two need different words, because one calls for another name and the
    // other for a look at the network.
    dns->Set("gone.test", {Kind::NoSuchName, {}});
    dns->Set("silent.test", {Kind::Silent, {}});
    dns->Set("here.test", {Kind::Address, "10.201.0.9"});
    const struct {
        const char* name;
        int code;
        std::string err;  // "*" for any text
    } cases[] = {
        {"gone.test", 78,
         "target refused (--to): The target \"gone.test\" stands for no IPv4 address (Name or service not known); give a "
         "name this machine can look up, *"},
        {"silent.test", 78,
         "target refused (--to): The lookup of the target \"silent.test\" timed out: no name server answered (Temporary "
         "failure in name resolution); check the name servers (/etc/resolv.conf) and the network, *"},
        {"here.test", 0, ""},
    };
    for (const auto& c : cases) {
        // Both commands do the same check of the target. Writing has to do it before it creates
        // anything, or a refused name would leave a settings file behind.
        for (const char* command : {"--check-settings", "--write-settings"}) {
            SCOPED_TRACE(std::string(c.name) + " " + command);
            ProgramRun run(std::nullopt);
            // Must come before Run, whose Start reads the wrapper. It is what makes the child ask
            // the stub server instead of the machine's own name servers.
            run.SetWrapper(dns->Wrapper());
            std::vector<std::string> args{command};
            if (std::string(command) == "--write-settings")
                args.push_back(run.Folder() + "/new.xml");
            for (const char* arg : {"--port", "/dev/ttyUSB0", "--to"})
                args.push_back(arg);
            // The finished command is, for instance, --write-settings DIR/new.xml --port
            // /dev/ttyUSB0 --to gone.test:5000. The device need not exist for the check, as the
            // case with here.test passes.
            args.push_back(std::string(c.name) + ":5000");
            const Outcome o = Run(run, args);
            EXPECT_EQ(o.code, c.code) << Joined(o.err);
            if (c.err.empty()) {
                EXPECT_EQ(o.err, std::vector<std::string>{});
            } else {
                ASSERT_EQ(o.err.size(), 1u) << Joined(o.err);
                EXPECT_TRUE(Matches(o.err[0], c.err)) << o.err[0];
                EXPECT_FALSE(std::filesystem::exists(run.Folder() + "/new.xml"));
            }
        }
    }
}

// A usage error ends the run as settings that cannot be used do: at priority err in the journal.
TEST_F(Service, AUsageErrorIsAtPriorityErrInTheJournal)
{
    ProgramRun run(std::nullopt);
    // Has to come before Start: it makes the very pipe the child will get as stderr. The program
    // can then find its own stderr to be the stream JOURNAL_STREAM names, which is how systemd
    // tells a service that its output goes to the journal.
    const std::string stream = run.StderrStreamId();
    ASSERT_FALSE(stream.empty());
    auto env = Env();
    env["JOURNAL_STREAM"] = stream;
    ASSERT_TRUE(run.Start(env, {"--no-such-option"}));
    EXPECT_EQ(ExitCode(run), 2);
    const auto lines = run.StderrLines();
    // The journal stores each line as an entry of its own, so the error and the usage line both
    // need the prefix. <3> is the syslog level err; a line without it would be filed at the
    // default level.
    ASSERT_EQ(lines.size(), 2u) << run.Stderr();
    EXPECT_TRUE(Matches(lines[0], "<3>*: Unknown option 'no-such-option'.")) << lines[0];
    EXPECT_EQ(lines[1].rfind("<3>Usage: " + std::string(BRIXEL_COMMAND) + " ", 0), 0u) << lines[1];
}

// A file written from options is the window's file, and a service reads it as the options
// said; written over an existing file, the entries the service does not use stay.
TEST_F(Service, WrittenSettingsReadBackAsTheOptionsSaid)
{
    const struct {
        std::vector<std::string> options;
        // Serves twice: it is the end of what the write prints and the whole of what a later check
        // of that file prints. If the file said something other than the options, one of the two
        // comparisons would fail.
        std::string would;
        // The second case shows the change of encoding: the bytes C3 BC, a u with two dots in
        // UTF-8, are one character, FC in Latin-1, and stand in the file as &#xFC;. The check then
        // prints the UTF-8 bytes again.
        std::vector<std::string> entries;  // in the file written
    } cases[] = {
        {{"--port", "/dev/ttyUSB0", "--to", "127.0.0.1:5000", "--baud", "4800"},
         "would forward /dev/ttyUSB0 at 4800 Bd to 127.0.0.1:5000 from a port the system picks (the target is on this "
         "machine)",
         {"<FormVersion>0</FormVersion>", "<asbroadcast_chk_Checked>FALSE</asbroadcast_chk_Checked>",
          "<remotehost_Text>127.0.0.1</remotehost_Text>", "<RemotePort_Value>000000000000409C0B40</RemotePort_Value>",
          "<cp_Port>/dev/ttyUSB0</cp_Port>", "<cp_BaudRate>br4800</cp_BaudRate>"}},
        {{"--port", "/dev/serial/by-id/usb-Gr\xc3\xbc\xc3\x9f" "e-if00", "--to", "127.0.0.1:65000", "--broadcast", "--baud",
          "br256000"},
         "would forward /dev/serial/by-id/usb-Gr\xc3\xbc\xc3\x9f" "e-if00 at 256000 Bd to 255.255.255.255:65000 (broadcast) "
         "from port 65000",
         // Latin-1 in the file, each byte above 127 as a character reference.
         {"<asbroadcast_chk_Checked>TRUE</asbroadcast_chk_Checked>", "<RemotePort_Value>000000000000E8FD0E40</RemotePort_Value>",
          "<cp_Port>/dev/serial/by-id/usb-Gr&#xFC;&#xDF;e-if00</cp_Port>", "<cp_BaudRate>br256000</cp_BaudRate>"}},
        // From a file with a bad entry the option replaces: the copy is whole.
        {{"--settings", "{BAD}", "--to", "127.0.0.1:1"},
         "would forward /dev/ttyS3 at 115200 Bd to 127.0.0.1:1 from a port the system picks (the target is on this "
         "machine)",
         {"<RemotePort_Value>0000000000000080FF3F</RemotePort_Value>", "<cp_Port>/dev/ttyS3</cp_Port>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.would);
        // Never started; it only lends its folder. The writer and the checker below have folders
        // of their own, so the files are found by the paths given and not because they lie beside
        // the program.
        ProgramRun run(std::nullopt);
        const std::string out = run.Folder() + "/lab.xml";
        const std::string bad = run.Folder() + "/bad.xml";
        // Both halves of the target are unusable here, an empty host and a port in plain digits,
        // and --to replaces both. The device and the rate still come from this file, hence
        // /dev/ttyS3 at 115200 Bd in the result.
        WriteFile(bad, WithEntry(Settings("/dev/ttyS3", "", kUdpPort), "RemotePort_Value", "5000"));
        // Written over a file the window saved, with an entry only the window reads.
        WriteFile(out, "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n<Configuration>\r\n  <mainfrm>\r\n"
                       "    <port_box_ItemIndex>3</port_box_ItemIndex>\r\n  </mainfrm>\r\n</Configuration>\r\n");
        std::vector<std::string> args{"--write-settings", out};
        for (const std::string& option : c.options)
            args.push_back(Filled(option, {{"{BAD}", bad}}));
        ProgramRun writer(std::nullopt);
        const Outcome written = Run(writer, args);
        EXPECT_EQ(written.code, 0) << Joined(written.err);
        // The output is compared whole, so a second line about an environment file would fail the
        // case: all these options fit into the settings file.
        EXPECT_EQ(written.out, "settings file \"" + out + "\" written: " + c.would + "\n");
        const std::string text = ReadFile(out);
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n<Configuration>\r\n  <mainfrm>\r\n", 0), 0u)
            << text;
        // The entry was in the old file and no option touches it. Finding it again shows that the
        // write changes the entries it knows in place and does not start from an empty file.
        EXPECT_NE(text.find("    <port_box_ItemIndex>3</port_box_ItemIndex>\r\n"), std::string::npos) << text;
        // Four spaces before and \r\n after are part of the match, which pins the layout to the
        // one the existing file has.
        for (const std::string& entry : c.entries)
            EXPECT_NE(text.find("    " + entry + "\r\n"), std::string::npos) << entry << " not in\n" << text;

        ProgramRun checker(std::nullopt);
        // A second process reads the file, so nothing the writer still had in memory can help the
        // result along.
        const Outcome checked = Run(checker, {"--check-settings", "--settings", out});
        EXPECT_EQ(checked.code, 0) << Joined(checked.err);
        EXPECT_EQ(checked.out, c.would + "\n");
        EXPECT_EQ(ReadFile(out), text) << "a check writes nothing";
    }
}

// What the settings file cannot hold goes to its environment file, read back as given; written
// anew, the two files run the command line's bridge and no other.
TEST_F(Service, OptionsTheFileCannotHoldGoToItsEnvironmentFile)
{
    // Names the settings file without its folder, so the text is the same wherever the temporary
    // folder lies and needs no placeholder.
    const std::string header = "# Written by --write-settings: the bridge's options that lab.xml cannot hold.\n";
    // The start that the successful cases share. It ends right before the rate, as the rate is the
    // first thing in the sentence that differs between them.
    const std::string xmlLine = "settings file \"{XML}\" written: would forward /dev/ttyUSB0 at ";
    const struct {
        const char* what;
        std::vector<std::string> options;   // after --port and --to
        // What an earlier write left behind. It matters because options in this file win over the
        // settings file: an old --source-port auto would go on working against the new settings.
        std::optional<std::string> before;  // lab.env before
        int code;
        std::string out;                    // all of stdout
        std::optional<std::string> after;   // lab.env after; nullopt: not there
        // A rate such as 250000 cannot be stored in the settings file, so the check finds it in
        // the environment file and reports that --baud overrides cp_BaudRate. The write printed no
        // such remark, as there the option was simply the value. It stays empty in the refused
        // case, where nothing is read back.
        std::string would;                  // --check-settings of lab.xml
        bool readOnly = false;              // lab.env without a write bit
        std::optional<std::string> sourceEnv = std::nullopt;  // src.env beside {SRC}, a settings file
    } cases[] = {
        {"all of them",
         {"--baud", "250000", "--source-port", "6000", "--packing", "gap=20", "--return-from", "127.0.0.1", "--return-from",
          "10.0.0.0/8"},
         std::nullopt, 0,
         xmlLine + "250000 Bd to 192.0.2.1:5000 from port 6000, packed by gap=20, return path from 127.0.0.1, 10.0.0.0/8\n"
                   "environment file \"{ENV}\" written: BRIXEL_OPTIONS=\"--baud 250000 --source-port 6000 --packing gap=20 "
                   "--return-from 127.0.0.1 --return-from 10.0.0.0/8\"\n",
         header + "BRIXEL_OPTIONS=\"--baud 250000 --source-port 6000 --packing gap=20 --return-from 127.0.0.1 --return-from "
                  "10.0.0.0/8\"\n",
         "would forward /dev/ttyUSB0 at 250000 Bd to 192.0.2.1:5000 from port 6000, packed by gap=20, return path from "
         "127.0.0.1, 10.0.0.0/8 (--baud overrides cp_BaudRate)"},
        // An option of the old file that this command line does not give would still run.
        {"replacing what was there", {"--packing", "line"},
         "# mine\nBRIXEL_OPTIONS=--port /dev/ttyS9 --source-port auto\n", 0,
         xmlLine + "9600 Bd to 192.0.2.1:5000 from port 5000, packed by line\n"
                   "environment file \"{ENV}\" written: BRIXEL_OPTIONS=\"--packing line\"\n",
         header + "BRIXEL_OPTIONS=\"--packing line\"\n",
         "would forward /dev/ttyUSB0 at 9600 Bd to 192.0.2.1:5000 from port 5000, packed by line"},
        {"options left from before", {}, "BRIXEL_OPTIONS=--packing line --source-port auto\n", 0,
         xmlLine + "9600 Bd to 192.0.2.1:5000 from port 5000\n"
                   "environment file \"{ENV}\" removed: its BRIXEL_OPTIONS would have overridden these settings\n",
         std::nullopt, "would forward /dev/ttyUSB0 at 9600 Bd to 192.0.2.1:5000 from port 5000"},
        {"a file that sets no option stays", {}, "# for later\n", 0, xmlLine + "9600 Bd to 192.0.2.1:5000 from port 5000\n",
         "# for later\n", "would forward /dev/ttyUSB0 at 9600 Bd to 192.0.2.1:5000 from port 5000"},
        // A copy of a file is a copy of the bridge it runs, with the command line's options over it.
        {"copied with the environment file beside it", {"--settings", "{SRC}", "--source-port", "7000"}, std::nullopt, 0,
         xmlLine + "115200 Bd to 192.0.2.1:5000 from port 7000, packed by line\n"
                   "environment file \"{ENV}\" written: BRIXEL_OPTIONS=\"--source-port 7000 --packing line\"\n",
         header + "BRIXEL_OPTIONS=\"--source-port 7000 --packing line\"\n",
         "would forward /dev/ttyUSB0 at 115200 Bd to 192.0.2.1:5000 from port 7000, packed by line", false,
         "BRIXEL_OPTIONS=--packing line --source-port auto\n"},
        // Refused before the settings file is written: neither file changes.
        {"an environment file that may not be written", {"--source-port", "auto"}, "BRIXEL_OPTIONS=--packing line\n", 1,
         "", "BRIXEL_OPTIONS=--packing line\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run(std::nullopt);
        // The environment file belongs to the settings file by name: same folder, same stem, .env
        // in the place of .xml.
        const std::string xml = run.Folder() + "/lab.xml", env = run.Folder() + "/lab.env";
        const std::map<std::string, std::string> values{{"{XML}", xml}, {"{ENV}", env}, {"{SRC}", run.Folder() + "/src.xml"}};
        // The copy draws on three sources. The rate of 115200 comes from src.xml, --packing line
        // from src.env, and --port, --to and --source-port 7000 from the command line, which also
        // beats the --source-port auto of src.env.
        if (c.sourceEnv) {
            WriteFile(run.Folder() + "/src.xml", Settings("/dev/ttyS3", "10.0.0.9", kUdpPort));
            WriteFile(run.Folder() + "/src.env", *c.sourceEnv);
        }
        if (c.before) {
            WriteFile(env, *c.before);
            // Root may write to such a file in spite of its mode, so the refusal has to come from
            // a look at the permission bits for this case to hold when the tests run as root.
            if (c.readOnly)
                ::chmod(env.c_str(), 0444);
        }
        std::vector<std::string> args{"--write-settings", xml, "--port", "/dev/ttyUSB0", "--to", "192.0.2.1:5000"};
        for (const std::string& option : c.options)
            args.push_back(Filled(option, values));
        const Outcome o = Run(run, args);
        EXPECT_EQ(o.code, c.code) << Joined(o.err);
        EXPECT_EQ(o.out, Filled(c.out, values));
        if (c.code != 0) {
            ASSERT_EQ(o.err.size(), 1u) << Joined(o.err);
            EXPECT_EQ(o.err[0], Filled("cannot write environment file \"{ENV}\": read-only (no write permission bit)", values));
            // The settings file is not there either: the environment file is judged first, as a
            // new settings file beside old options would run a bridge nobody asked for.
            EXPECT_FALSE(std::filesystem::exists(xml));
        } else {
            EXPECT_EQ(o.err, std::vector<std::string>{});
        }
        // Compares the whole file, so a line kept from the old one, such as "# mine", would show.
        // A file that sets no option is the exception and has to survive as it was.
        if (c.after) {
            EXPECT_EQ(ReadFile(env), *c.after);
        } else {
            EXPECT_FALSE(std::filesystem::exists(env));
        }
        // A refused write has produced no file that could be read back.
        if (c.code != 0)
            continue;
        // Neither file lies in this run's folder, so lab.env can be found only by way of the path
        // given with --settings.
        ProgramRun checker(std::nullopt);
        const Outcome checked = Run(checker, {"--check-settings", "--settings", xml});
        EXPECT_EQ(checked.code, 0) << Joined(checked.err);
        EXPECT_EQ(checked.out, c.would + "\n");
    }
}

// What the window's loader would skip or replace by a default, the service refuses with one
// line: the file, the entry, what it holds, the form expected, and how to write one.
TEST_F(Service, AnEntryTheWindowWouldReadAsSomethingElseIsRefused)
{
    // The form expected is the same whatever is wrong with an entry, so the port cases share this
    // text and the rate cases the next one. Only the part about what the entry holds changes.
    const std::string udpForm = "expected the UDP port 1 to 65000 as 20 hex digits (5000 is 000000000000409C0B40)";
    const std::string rateForm = "expected a rate's name from br110 to br256000, as br4800";
    const struct {
        // The text after the colon says why the entry has to be refused: with "5001" as the port
        // the window would go on with port 1, and a service that did the same would send to the
        // wrong place without a word.
        const char* what;  // and what the window would make of it
        const char* element;
        std::optional<std::string> value;  // nullopt: the entry missing
        std::string line;                  // after `settings file "FILE"`
    } cases[] = {
        {"a plain number as the UDP port: port 1", "RemotePort_Value", "5001", ": RemotePort_Value holds \"5001\", " + udpForm},
        {"an odd count of digits: port 1", "RemotePort_Value", "123", ": RemotePort_Value holds \"123\", " + udpForm},
        {"an empty UDP port: port 1", "RemotePort_Value", "", ": RemotePort_Value holds nothing, " + udpForm},
        {"a word as the UDP port: port 1", "RemotePort_Value", "port", ": RemotePort_Value holds \"port\", " + udpForm},
        {"a port beyond the field's range: 65000", "RemotePort_Value", "70000.0", ": RemotePort_Value holds \"70000.0\", " + udpForm},
        {"a port with a fraction: rounded", "RemotePort_Value", "5000.5", ": RemotePort_Value holds \"5000.5\", " + udpForm},
        {"no UDP port: port 1", "RemotePort_Value", std::nullopt, " has no RemotePort_Value entry; " + udpForm},
        {"a rate as a number: an ordinal out of range, 9600", "cp_BaudRate", "4800", ": cp_BaudRate holds \"4800\", " + rateForm},
        {"a rate that is none of the list: 9600", "cp_BaudRate", "br4801", ": cp_BaudRate holds \"br4801\", " + rateForm},
        {"an empty rate: 9600", "cp_BaudRate", "", ": cp_BaudRate holds nothing, " + rateForm},
        {"the custom rate, which no file holds: 9600", "cp_BaudRate", "brCustom", ": cp_BaudRate holds \"brCustom\", " + rateForm},
        {"the custom rate's ordinal", "cp_BaudRate", "0", ": cp_BaudRate holds \"0\", " + rateForm},
        {"a word for broadcast: no broadcast", "asbroadcast_chk_Checked", "maybe",
         ": asbroadcast_chk_Checked holds \"maybe\", expected TRUE or FALSE"},
        {"an empty target: 127.0.0.1", "remotehost_Text", "",
         ": remotehost_Text holds nothing, expected the target's IPv4 address or host name"},
        {"an empty port: no device", "cp_Port", "", ": cp_Port holds nothing, expected the serial device's path, as /dev/ttyUSB0"},
        {"no port: COM1", "cp_Port", std::nullopt,
         " has no cp_Port entry; expected the serial device's path, as /dev/ttyUSB0"},
        {"a negative version: no entry read", "FormVersion", "-1",
         ": FormVersion holds \"-1\", which makes the window's loader read no entry at all; expected 0"},
        {"a word as the version: no entry read", "FormVersion", "zero",
         ": FormVersion holds \"zero\", which makes the window's loader read no entry at all; expected 0"},
    };
    // All at once: a run that is not refused goes on until the time-out.
    struct Started {
        // Members are destroyed in reverse order, so with the pty first both children are gone
        // before it closes. The pointers are needed because a ProgramRun can be neither copied nor
        // moved, while the struct has to go into a vector.
        std::unique_ptr<PtyPair> pty;
        std::unique_ptr<ProgramRun> headless;
        std::unique_ptr<ProgramRun> check;
        std::string file;
    };
    std::vector<Started> runs;
    for (const auto& c : cases) {
        Started s;
        s.pty = std::make_unique<PtyPair>();
        // A sound file with one entry spoilt, so the line that comes back can be about that entry
        // only. The text is kept for the comparison at the end.
        s.file = WithEntry(Settings(s.pty->SlavePath(), Target(), kUdpPort), c.element, c.value);
        s.headless = std::make_unique<ProgramRun>(s.file);
        s.check = std::make_unique<ProgramRun>(s.file);
        // If a start fails here the test returns at once, and the destructors of the runs already
        // made kill their children and remove their folders.
        ASSERT_TRUE(s.headless->Start(Env(), {"--headless"}));
        ASSERT_TRUE(s.check->Start(Env(), {"--check-settings"}));
        runs.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The strict reading must not depend on the command: the real start and the check have to
        // give the same code and the same line, or a file that passed the check could still fail
        // as a service.
        for (ProgramRun* run : {runs[i].headless.get(), runs[i].check.get()}) {
            EXPECT_EQ(ExitCode(*run), 78);
            // For the first case this is: settings file "FILE": RemotePort_Value holds "5001",
            // expected the UDP port and so on, with the pointer last. A missing entry reads " has
            // no RemotePort_Value entry;" right after the file's name instead.
            EXPECT_EQ(run->StderrLines(),
                      std::vector<std::string>{"settings file \"" + run->SettingsPath() + "\"" + cases[i].line + kPointer});
            EXPECT_EQ(run->Stdout(), "");
            EXPECT_EQ(ReadFile(run->SettingsPath()), runs[i].file);
        }
    }
    // Asked once after the loop, when every run has ended, so it speaks for all of them: a run
    // that had reported ready before it refused its settings would be caught here.
    EXPECT_FALSE(SawReady()) << Joined(notify_.Seen());
}

// The forms the window's loader reads as they say are taken, not only the ones it writes.
TEST_F(Service, EveryFormTheWindowReadsAsMeantIsTaken)
{
    const struct {
        const char* element;
        // The spellings stray from the written form in letter case, blanks around a name, a
        // leading zero left out, or an ordinal for a rate's name: 6 means br4800. Ordinal 0, the
        // custom rate, is refused in the test above because no file can hold the rate itself.
        std::string value;
        std::string would;  // after "would forward PTY at "
    } cases[] = {
        {"RemotePort_Value", "5001.0", "115200 Bd to TARGET:5001 from port 5001"},
        {"RemotePort_Value", "000000000000409c0b40", "115200 Bd to TARGET:5000 from port 5000"},
        {"RemotePort_Value", "00000000000409C0B40", "115200 Bd to TARGET:5000 from port 5000"},
        {"cp_BaudRate", "BR4800", "4800 Bd to TARGET:5000 from port 5000"},
        {"cp_BaudRate", " br4800 ", "4800 Bd to TARGET:5000 from port 5000"},
        {"cp_BaudRate", "6", "4800 Bd to TARGET:5000 from port 5000"},
        {"asbroadcast_chk_Checked", "yes", "115200 Bd to 255.255.255.255:5000 (broadcast) from port 5000"},
        {"asbroadcast_chk_Checked", "1", "115200 Bd to 255.255.255.255:5000 (broadcast) from port 5000"},
        {"asbroadcast_chk_Checked", "n", "115200 Bd to TARGET:5000 from port 5000"},
        {"FormVersion", "3", "115200 Bd to TARGET:5000 from port 5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.value);
        ProgramRun run(WithEntry(Settings("/dev/ttyS3", Target(), kUdpPort), c.element, c.value));
        const Outcome o = Run(run, {"--check-settings"});
        EXPECT_EQ(o.code, 0) << Joined(o.err);
        EXPECT_EQ(o.out, "would forward /dev/ttyS3 at " + Filled(c.would, {{"TARGET", Target()}}) + "\n");
    }
}

// A device the run may not open: one line, waiting, with the hint for where it runs (under a
// system unit: the unit's group and device policy; else the user's group).
TEST_F(Service, ADeviceItMayNotOpenIsOneLineWithAHintForWhereItRuns)
{
    // Root opens any device; without its capabilities it is refused as anyone else is.
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        std::string why;
        // A trial run with a harmless command. Where setpriv is missing or not permitted the test
        // is skipped, as a root process that keeps its capabilities would open the device and
        // never print the line.
        if (!RunProgram({"setpriv", "--bounding-set=-all", "true"}, &why))
            GTEST_SKIP() << "cannot drop capabilities with setpriv: " << why;
        // Both sets have to be empty. When root executes a program, it regains whatever the
        // inheritable or the bounding set still holds, and with it the right to pass over file
        // permissions.
        wrapper = {"setpriv", "--bounding-set=-all", "--inh-caps=-all"};
    }
    const struct {
        const char* what;
        // systemd sets INVOCATION_ID for each unit and MANAGERPID for what a user's own instance
        // starts. The two together therefore mean a user unit, which gets the same hint as a plain
        // shell, while INVOCATION_ID alone means a system unit.
        std::map<std::string, std::string> env;
        std::string hint;
    } cases[] = {
        {"not under systemd", {}, "the user needs the device's group (ls -l PTY shows it); for dialout: sudo adduser $USER dialout, then log in again"},
        // A user unit runs with the user's groups.
        {"under the user's systemd",
         {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}, {"MANAGERPID", "1234"}},
         "the user needs the device's group (ls -l PTY shows it); for dialout: sudo adduser $USER dialout, then log in again"},
        {"under the system's systemd",
         {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}},
         "the unit's user needs the device's group (ls -l PTY shows it; brixel@.service gives dialout with "
         "SupplementaryGroups=) and the unit's device policy must list its class (DeviceAllow=; brixel@.service allows "
         "char-tty*, char-pts and char-rfcomm)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPair pty;
        auto receiver = Receiver(kUdpPort);
        ASSERT_TRUE(receiver);
        // Without any permission bit the open fails with EACCES. The pty object still has its own
        // side open, so bytes can be written to it later.
        ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0), 0);
        // The port's path is a link, as udev makes one.
        ProgramRun run(std::nullopt);
        const std::string link = run.Folder() + "/ttyBRX0";
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
        WriteFile(run.SettingsPath(), Settings(link, Target(), kUdpPort));
        // Empty unless the tests run as root, and Start then spawns the program directly.
        run.SetWrapper(wrapper);
        const auto ready = StartReady(run, {}, c.env);
        ASSERT_TRUE(ready) << run.Stderr();
        // The service counts as ready although the device cannot be opened: waiting for it is a
        // normal state, and only the status text tells that it waits. The path shown is the
        // link's, as the settings give it, not the pty's.
        EXPECT_EQ(NotifySocket::Lines(*ready), (std::vector<std::string>{"READY=1", "STATUS=waiting for " + link}));
        const auto refused = run.AwaitStderrLine("not allowed", kWait);
        ASSERT_TRUE(refused) << run.Stderr();
        // The hint names the link as well, so the command in it can be used as it is printed. PTY
        // stands without braces in these texts, and so does the key that replaces it.
        EXPECT_EQ(*refused, "not allowed to open " + link + ", waiting for it (EACCES: Permission denied); " + Filled(c.hint, {{"PTY", link}}));
        // Allowed now, and the link written anew: the wait ends by itself.
        ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0600), 0);
        // The new link is made under another name and renamed over the old one. A rename replaces
        // its target in one step, so the path exists the whole time and the program never finds
        // the device gone.
        const std::string fresh = link + ".new";
        ASSERT_EQ(::symlink(pty.SlavePath().c_str(), fresh.c_str()), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
        // The bytes go out only after this line, when the bridge has the device open and is set to
        // read them.
        ASSERT_TRUE(run.AwaitStderrLine("device back", kWait)) << run.Stderr();
        const std::string bytes = EveryByte(1);
        pty.Write(bytes);
        EXPECT_EQ(ReceiveBytes(*receiver, bytes.size(), kUdpPort), bytes);
        Stop(run);
        // The whole of stderr is these two lines, so the refusal was printed once and not at each
        // further try to open the device.
        EXPECT_EQ(run.StderrLines(), (std::vector<std::string>{*refused, "device back, " + Forwarding(link)}));
    }
}

TEST_F(Service, ListPortsNamesEachPortWithItsStableName)
{
    ProgramRun run(std::nullopt);
    const Outcome o = Run(run, {"--list-ports"});
    EXPECT_EQ(o.code, 0);
    // The ports present differ from machine to machine: their form is the same.
    std::size_t at = 0;
    // Takes only lines that end in a newline; `at` always stands behind the last one found, which
    // the check after the loop uses.
    for (std::size_t end; (end = o.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = o.out.substr(at, end - at);
        EXPECT_EQ(line.rfind("/dev/", 0), 0u) << line;
        const std::size_t gap = line.find("  ");
        // Two spaces part the device's path from what follows it: either a stable name, whose
        // prefix "/dev/serial/by-id/" is 18 characters long, or a remark in brackets. A line
        // without the gap holds the path alone and is accepted.
        if (gap != std::string::npos && line.compare(gap + 2, 18, "/dev/serial/by-id/") != 0) {
            EXPECT_EQ(line[gap + 2], '(') << line;
        }
    }
    // "a\n" leaves `at` at 2, the size of the text; "a\nb" leaves it at 2 with a size of 3 and
    // fails. An empty output passes with 0 on both sides.
    EXPECT_EQ(at, o.out.size()) << "a last line without its newline";
    const std::vector<std::string> none{"no serial ports found"};
    // A machine without ports is not an error: the code is still 0, stdout stays empty for a
    // script that reads it, and the note goes to stderr.
    EXPECT_EQ(o.err, o.out.empty() ? none : std::vector<std::string>{});
}

}  // namespace
