#pragma once
// A name server of the test's own on 127.0.0.1:53 of the calling thread's (private) network
// namespace, answering A queries from a table; and the resolver file that points a child at
// it. Lookups in tests then never leave the namespace.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StubDns {
public:
    // How a name is answered.
    struct Answer {
        enum class Kind { Address, NoSuchName, ServerFailure, Silent } kind = Kind::NoSuchName;
        std::string address;  // with Address, dotted
    };

    // Refuses to run in the machine's own namespace; null with the reason when it cannot bind,
    // or when no mount namespace can be made for a child.
    static std::unique_ptr<StubDns> Start(const std::string& folder, std::string* why);
    ~StubDns();
    StubDns(const StubDns&) = delete;
    StubDns& operator=(const StubDns&) = delete;

    // A name not in the table is answered NoSuchName.
    void Set(const std::string& name, Answer answer);
    // Queries for `name` so far.
    int Queries(const std::string& name) const;
    // Waits until `count` queries for `name` came, at most `timeout`; false when they did not.
    bool AwaitQueries(const std::string& name, int count, std::chrono::milliseconds timeout) const;
    // A resolver file naming this server, asked once with a one-second time-out.
    const std::string& ResolvConf() const { return resolvConf_; }
    // A wrapper (ProgramRun::SetWrapper) that runs a program in a mount namespace of its own
    // with ResolvConf() over /etc/resolv.conf (Start made sure this process can make one).
    std::vector<std::string> Wrapper() const;

private:
    StubDns() = default;
    void Serve();

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::string resolvConf_;
    mutable std::mutex mutex_;
    mutable std::condition_variable queried_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> queries_;
    std::thread thread_;
};
