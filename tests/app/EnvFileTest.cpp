// The environment file read as systemd 252 reads one named by EnvironmentFile=, and
// BRIXEL_OPTIONS split as systemd splits $BRIXEL_OPTIONS on a command line.
#include <gtest/gtest.h>

#include "app/service/EnvFile.h"

namespace {

using Vars = std::map<std::string, std::string>;

TEST(EnvFile, ReadsAssignmentsWithSystemdsQuotingEscapesCommentsAndContinuations)
{
    const struct {
        const char* what;
        const char* text;
        Vars vars;
    } cases[] = {
        {"plain", "A=--port /dev/ttyUSB0\n", {{"A", "--port /dev/ttyUSB0"}}},
        {"no newline at the end", "A=x", {{"A", "x"}}},
        {"blanks around the name and before and after the value", "  A \t=  x y \t\n", {{"A", "x y"}}},
        {"an empty value", "A=\nB=", {{"A", ""}, {"B", ""}}},
        {"single quotes keep everything", "A='x  \\\" $y'  \n", {{"A", "x  \\\" $y"}}},
        {"double quotes take four escapes and keep others", "A=\"a\\\"b\\\\c\\`d\\$e\\nf\"", {{"A", "a\"b\\c`d$e\\nf"}}},
        {"a quoted newline stays", "A='x\ny'\nB=1", {{"A", "x\ny"}, {"B", "1"}}},
        {"quotes only at the start of the value", "A=x'y z'\n", {{"A", "x'y z'"}}},
        {"after a closing quote the value goes on, blanks dropped", "A=\"x\"  y\n", {{"A", "xy"}}},
        {"outside quotes a backslash takes the next character", "A=\\'x\\ \\\\\n", {{"A", "'x \\"}}},
        {"a backslash before trailing blanks keeps them", "A=x\\  \n", {{"A", "x "}}},
        {"continuation outside quotes", "A=--port \\\n/dev/x\n", {{"A", "--port /dev/x"}}},
        {"continuation inside double quotes", "A=\"--port \\\n/dev/x\"\n", {{"A", "--port /dev/x"}}},
        {"comments", "# A=1\n; B=2\n  # C=3\nD=4 # not a comment\n", {{"D", "4 # not a comment"}}},
        {"a backslash continues a comment", "# x \\\nA=1\nB=2\n", {{"B", "2"}}},
        {"carriage returns end lines", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"lines without = are skipped", "just words\nA=1\n", {{"A", "1"}}},
        {"invalid names are skipped", "1A=x\nA-B=y\nA B=z\n_a1=w\n", {{"_a1", "w"}}},
        {"a value that is not UTF-8 is skipped", "A=\xff\nB=\xc3\xa9\nC=\xc0\xaf\nD=\xc3", {{"B", "\xc3\xa9"}}},
        {"the last assignment counts", "A=1\nA=2\n", {{"A", "2"}}},
        {"an unclosed quote runs to the end", "A='x\nB=y", {{"A", "x\nB=y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseEnvironmentFile(c.text), c.vars);
    }
}

TEST(EnvFile, SplitsAValueIntoWordsAsACommandLineTakesIt)
{
    using Words = std::vector<std::string>;
    const struct {
        const char* value;
        Words words;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"--port /dev/ttyUSB0  --baud\t115200", {"--port", "/dev/ttyUSB0", "--baud", "115200"}},
        {"--port '/dev/serial/by-id/a b'", {"--port", "/dev/serial/by-id/a b"}},
        {"--port=\"/dev/a b\"c", {"--port=/dev/a bc"}},
        {"a\\ b", {"a b"}},
        {"'it''s' \"x\\\"y\"", {"its", "x\"y"}},
        {"'' x", {"", "x"}},
        {"'open quote", {"open quote"}},
        {"end\\", {"end"}},
        {"two\nlines", {"two", "lines"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SplitWords(c.value), c.words);
    }
}

// What brixeld writes reads back word for word, through the file's reader and the split.
TEST(EnvFile, WordsWrittenReadBackExactly)
{
    using Words = std::vector<std::string>;
    const Words cases[] = {
        {"--packing", "line", "--source-port", "auto", "--return-from", "10.0.0.0/24", "--baud", "460800"},
        {"--port", "/dev/serial/by-id/usb-FTDI FT232R USB UART_A1-if00-port0"},
        {"--port", "/dev/serial/by-id/usb-Gr\xc3\xbc\xc3\x9f" "e  two\tblanks "},
        {"it's", "back\\slash", "\"double\"", "$HOME", "`cmd`", "${X}", "a\\", "\\'"},
        {"", "#not a comment", ";nor this", "x=y", "line\nbreak", "\\\n"},
        {},
    };
    for (const Words& words : cases) {
        const std::string line = AssignmentLine("BRIXEL_OPTIONS", JoinedWords(words));
        SCOPED_TRACE(line);
        const auto vars = ParseEnvironmentFile("# the bridge's options\n" + line + "\nOTHER=1\n");
        ASSERT_EQ(vars.size(), 2u);
        ASSERT_EQ(vars.count("BRIXEL_OPTIONS"), 1u);
        EXPECT_EQ(SplitWords(vars.at("BRIXEL_OPTIONS")), words);
    }
    // Plain words stay as they are, so that the line reads as the command line did.
    EXPECT_EQ(AssignmentLine("BRIXEL_OPTIONS", JoinedWords({"--packing", "gap=20", "--port", "/dev/a b"})),
              "BRIXEL_OPTIONS=\"--packing gap=20 --port '/dev/a b'\"");
    // Escaped as systemd writes such a file, so that a shell that sources it reads the same.
    EXPECT_EQ(AssignmentLine("A", "`x` $y \"z\" \\"), "A=\"\\`x\\` \\$y \\\"z\\\" \\\\\"");
}

TEST(EnvFile, LivesBesideTheSettingsFile)
{
    EXPECT_EQ(EnvironmentFileOf("/etc/brixel/lab.xml"), "/etc/brixel/lab.env");
    EXPECT_EQ(EnvironmentFileOf("Brixel.xml"), "Brixel.env");
    EXPECT_EQ(EnvironmentFileOf("/etc/brixel/lab.conf"), "/etc/brixel/lab.conf.env");
    EXPECT_EQ(EnvironmentFileOf("a.xml.d/b"), "a.xml.d/b.env");
}

}  // namespace
