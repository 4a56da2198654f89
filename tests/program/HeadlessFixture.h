#pragma once
// The headless run as systemd runs it, for the tests of both programs: a child process
// without a display, a pseudo-terminal as the device, the receiver in a peer network
// namespace (the bridge sends from a local port equal to the target port unless told
// otherwise), a notification socket of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/program/ProgramRun.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/UdpReceiver.h"

inline constexpr std::chrono::seconds kWait{20};  // generous: the sanitizer build starts slowly
inline constexpr std::uint16_t kUdpPort = 5000;

// A UDP port as the file stores it: the 80-bit extended value's bytes, in memory order, as hex.
std::string Extended(unsigned value);

// A settings file as the window writes one, though laid out as no save would lay it out: a
// rewrite would show in its bytes.
std::string Settings(const std::string& port, const std::string& host, unsigned udpPort, bool broadcast = false);

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
// The names in a folder.
std::set<std::string> Names(const std::string& folder);
// Every byte value, `rounds` times over, each round in another order.
std::string EveryByte(int rounds);
std::string Joined(const std::vector<std::string>& lines);
// `text` with each key replaced by its value, everywhere.
std::string Filled(std::string text, const std::map<std::string, std::string>& values);

// Whether `text` is `pattern`, in which each "*" stands for any text.
bool Matches(const std::string& text, const std::string& pattern);

// Datagrams until `size` bytes have come, joined; each no larger than a datagram of the
// bridge is, and from the local port `from` (0: any but the target's port `udpPort`).
std::string ReceiveBytes(UdpReceiver& receiver, std::size_t size, std::uint16_t udpPort, std::uint16_t from);
inline std::string ReceiveBytes(UdpReceiver& receiver, std::size_t size, std::uint16_t udpPort)
{
    return ReceiveBytes(receiver, size, udpPort, udpPort);
}

// The exit code of a run that ended within the time-out; -1 (with the failure told) else.
int ExitCode(ProgramRun& run);

// Each test process enters a private network namespace once; each test makes a peer in it.
class StubDns;

class Headless : public ::testing::Test {
protected:
    void SetUp() override;

    std::string Target() const { return peer_->PeerAddress(); }
    // This namespace's end of the link: an address of a local interface.
    std::string LocalAddress() const { return peer_->LocalAddress(); }
    // The start line for `port` sent to the target's `udpPort`, from that same port.
    std::string Forwarding(const std::string& port, std::uint16_t udpPort = kUdpPort) const;
    std::unique_ptr<UdpReceiver> Receiver(std::uint16_t port);

    // No display, this test's notification socket, nothing of a journal, watchdog or unit
    // of the caller's.
    std::map<std::string, std::string> Env() const;
    // Starts `run` headless (--headless, then `more`); the READY=1 message, nullopt without one.
    std::optional<std::string> StartReady(ProgramRun& run, const std::vector<std::string>& more = {},
                                          std::map<std::string, std::string> env = {});
    // The receiver at kUdpPort, then `run` started as StartReady starts it: the receiver once
    // READY=1 came, null when either did not come.
    std::unique_ptr<UdpReceiver> StartForwarding(ProgramRun& run, const std::vector<std::string>& more = {},
                                                 std::map<std::string, std::string> env = {});
    // Sends SIGTERM (or `signal`); the run is to end with exit code 0.
    static void Stop(ProgramRun& run, int signal = SIGTERM);
    // Whether a READY=1 has come on the notification socket so far.
    bool SawReady();
    // The next STATUS= message that holds `part` and not `without`; nullopt at the time-out.
    std::optional<std::string> AwaitStatusWith(const std::string& part, const std::string& without = {});
    // A name server of the test's own, its files in a folder that lasts the test; null with
    // the reason.
    std::unique_ptr<StubDns> NameServer(std::string* why);

    std::unique_ptr<VethPeer> peer_;
    NotifySocket notify_;
    std::unique_ptr<ProgramRun> nameServerFolder_;
};

// The service speaks of options, file entries and units in English, and of errors by their
// errno names: none of the window's words, fields or error wording in `lines`.
void ExpectServiceWords(const std::vector<std::string>& lines);
