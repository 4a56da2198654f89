#pragma once
// The port's read side handed to a thread of the caller's (TCustomComPort::TakeReader): one call
// both waits for input and takes it, so an idle port costs no wake-up and a chunk one system call.
#include <atomic>
#include <memory>

class CommBlockingReader;
class TComDeviceLoss;

class TComReader {
public:
    enum class Result { Bytes, Woken, Lost, Failed };

    // Made by the port.
    TComReader(std::unique_ptr<CommBlockingReader> device, TComDeviceLoss* loss);
    ~TComReader();
    TComReader(const TComReader&) = delete;
    TComReader& operator=(const TComReader&) = delete;

    // On the reading thread. Takes up to `count` bytes into `buffer` (Bytes, `read` > 0).
    // `block`: sleeps until some are there; otherwise returns at once, `read` 0 when none were.
    // Woken once Wake was called. Lost when the device has gone: the port raises OnDeviceLost
    // from its loop, as for a loss its own watch sees, once the reader is back (its release ran). Failed with `error` (errno) otherwise:
    // the port's events count as ended.
    Result Read(void* buffer, int count, bool block, int& read, int& error);
    // From the port's thread: a Read asleep now or later returns Woken. When this returns, the
    // reading thread can no longer sleep in Read.
    void Wake();
    // The error a Read failed with, 0 when none did.
    int FailedWith() const { return failedWith_; }

private:
    std::unique_ptr<CommBlockingReader> device_;
    TComDeviceLoss* loss_;
    std::atomic<int> failedWith_{0};
};
