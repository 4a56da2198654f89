/*
 * Runs a program headless as a child process and checks what comes out of it: notifications,
 * datagrams and the exit code. Text helpers prepare the settings and the expected output. SetUp
 * must have made the peer before a receiver can be opened or a target address named.
 * StartForwarding opens the receiver, launches the program through StartReady and waits for
 * READY=1; a test can then collect data with ReceiveBytes and end the run with Stop. The waiting
 * methods share one notification socket, so a message taken by one is not delivered to the next.
 */
#include "tests/program/HeadlessFixture.h"

#include <sys/wait.h>

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/StubDns.h"

std::string Extended(unsigned value)
{
    // The value must not be zero, as __builtin_clz(0) is undefined. For 5000 the highest set bit
    // is 12, so the mantissa is 5000 shifted left by 51, which puts that bit at the top, and the
    // biased exponent is 16395 (0x400B). The result is "000000000000409C0B40", low bytes first.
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

std::string Settings(const std::string& port, const std::string& host, unsigned udpPort, bool broadcast)
{
    // Port and host go in unescaped, so they must already be valid XML text.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Configuration>\n  <mainfrm>\n    <cp_Port>" + port +
           "</cp_Port>\n    <cp_BaudRate>br115200</cp_BaudRate>\n    <remotehost_Text>" + host +
           "</remotehost_Text>\n    <RemotePort_Value>" + Extended(udpPort) +
           "</RemotePort_Value>\n    <asbroadcast_chk_Checked>" + (broadcast ? "TRUE" : "FALSE") +
           "</asbroadcast_chk_Checked>\n  </mainfrm>\n</Configuration>\n";
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // program started next reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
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
    // XOR with a fixed number only reorders the 256 values, so each round still holds every byte
    // once. Round 1 starts 0x25, 0x24.
    for (int r = 0; r < rounds; ++r)
        for (int b = 0; b < 256; ++b)
            bytes += char(b ^ (r * 37));
    return bytes;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

std::string Filled(std::string text, const std::map<std::string, std::string>& values)
{
    // Stepping past the inserted value keeps one that contains its own key from being replaced
    // forever. Keys must not be empty, and they apply in sorted order, so a later key also matches
    // inside values inserted earlier.
    for (const auto& [from, to] : values)
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    return text;
}

bool Matches(const std::string& text, const std::string& pattern)
{
    const std::size_t star = pattern.find('*');
    if (star == std::string::npos)
        return text == pattern;
    if (text.compare(0, star, pattern, 0, star) != 0)
        return false;
    const std::string rest = pattern.substr(star + 1);
    // Tries every length for the star, the empty one included: "abc" against "a*c" tries "bc",
    // then "c", which matches.
    for (std::size_t at = star; at <= text.size(); ++at)
        if (Matches(text.substr(at), rest))
            return true;
    return false;
}

std::string ReceiveBytes(UdpReceiver& receiver, std::size_t size, std::uint16_t udpPort, std::uint16_t from)
{
    std::string all, one;
    sockaddr_in sender{};
    // The time-out applies to each datagram, not to the whole. The result is short if one fails to
    // come, and may exceed the size, since the last datagram is added whole.
    while (all.size() < size && receiver.Receive(one, &sender, kWait)) {
        if (from)
            EXPECT_EQ(ntohs(sender.sin_port), from);
        else
            EXPECT_NE(ntohs(sender.sin_port), udpPort);
        EXPECT_LE(one.size(), 2047u);
        all += one;
    }
    return all;
}

int ExitCode(ProgramRun& run)
{
    const auto status = run.AwaitExit(kWait);
    if (!status) {
        ADD_FAILURE() << "still running; it said:\n" << run.Stderr();
        return -1;
    }
    if (!WIFEXITED(*status)) {
        ADD_FAILURE() << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
        return -1;
    }
    return WEXITSTATUS(*status);
}

void Headless::SetUp()
{
    std::string why;
    peer_ = PeerInPrivateNetNamespace(&why);
    if (!peer_)
        GTEST_SKIP() << why;
}

std::unique_ptr<StubDns> Headless::NameServer(std::string* why)
{
    // Only the run's folder is used. A member holds it so that it outlives a server local to the
    // test body.
    nameServerFolder_ = std::make_unique<ProgramRun>(std::nullopt);
    return StubDns::Start(nameServerFolder_->Folder(), why);
}

std::string Headless::Forwarding(const std::string& port, std::uint16_t udpPort) const
{
    return "forwarding " + port + " at 115200 Bd to " + Target() + ":" + std::to_string(udpPort) + " from port " +
           std::to_string(udpPort);
}

std::unique_ptr<UdpReceiver> Headless::Receiver(std::uint16_t port)
{
    const int fd = peer_->OpenUdpSocketInPeer(port, false);
    EXPECT_GE(fd, 0) << "no receiver at " << port;
    return fd < 0 ? nullptr : std::make_unique<UdpReceiver>(fd);
}

std::map<std::string, std::string> Headless::Env() const
{
    auto env = NoDisplay();
    env["NOTIFY_SOCKET"] = notify_.Path();
    for (const char* name : {"JOURNAL_STREAM", "WATCHDOG_USEC", "WATCHDOG_PID", "LISTEN_FDS", "INVOCATION_ID", "MANAGERPID"})
        env[name] = "";
    return env;
}

std::optional<std::string> Headless::StartReady(ProgramRun& run, const std::vector<std::string>& more,
                                                std::map<std::string, std::string> env)
{
    // The caller's entries win over the defaults, so a test can give WATCHDOG_USEC a value here.
    auto all = Env();
    for (auto& [name, value] : env)
        all[name] = value;
    std::vector<std::string> args{"--headless"};
    args.insert(args.end(), more.begin(), more.end());
    if (!run.Start(all, args))
        return std::nullopt;
    return notify_.AwaitLine("READY=1", kWait);
}

std::unique_ptr<UdpReceiver> Headless::StartForwarding(ProgramRun& run, const std::vector<std::string>& more,
                                                       std::map<std::string, std::string> env)
{
    // Bound before the program starts, so that its first datagrams find an open port.
    auto receiver = Receiver(kUdpPort);
    if (!receiver || !StartReady(run, more, std::move(env)))
        return nullptr;
    return receiver;
}

void Headless::Stop(ProgramRun& run, int signal)
{
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(run.Signal(signal));
    const auto status = run.AwaitExit(kWait);
    ASSERT_TRUE(status) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << run.Stderr();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << run.Stderr();
}

bool Headless::SawReady()
{
    // Takes in whatever is queued without waiting. Seen also keeps messages read earlier, so a
    // READY=1 that StartReady consumed still counts.
    while (notify_.Next(std::chrono::milliseconds(0))) {
    }
    const auto& seen = notify_.Seen();
    return std::any_of(seen.begin(), seen.end(), [](const std::string& m) { return m.find("READY=1") != std::string::npos; });
}

std::optional<std::string> Headless::AwaitStatusWith(const std::string& part, const std::string& without)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + kWait;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
        // One deadline covers all messages, and those that do not match are used up. The cast
        // rounds down, so the extra millisecond keeps a remainder such as 0.4 ms from becoming a
        // wait of zero.
        const auto m = notify_.Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
        if (!m)
            return std::nullopt;
        // STATUS= must open the message: a status sent behind READY=1 in the same message is
        // passed over.
        if (m->rfind("STATUS=", 0) == 0 && m->find(part) != std::string::npos &&
            (without.empty() || m->find(without) == std::string::npos))
            return m;
    }
    return std::nullopt;
}

void ExpectServiceWords(const std::vector<std::string>& lines)
{
    // Plain substring search, case-sensitive: "Listening" would be caught by "Liste", "listening"
    // would not.
    for (const std::string& line : lines)
        for (const char* word : {"Abhilfe", "IP Adresse", "IP-Adresse", "Liste", "wählen", "Bitte", "Aktivieren",
                                 "win error code", "Windows-Socket-Fehler", "bei API"})
            EXPECT_EQ(line.find(word), std::string::npos) << "\"" << word << "\" in: " << line;
}
