#pragma once
// The record of one device operation: made by PrepareOperation, ended by ReleaseOperation.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class TComOperation {
public:
    // okWrite belongs to the component's contract: writes (WriteBytes) never wait, so none
    // goes through an operation.
    enum Kind : std::uint8_t { okWrite = 0, okRead = 1 };
    TComOperation() = default;
    TComOperation(const TComOperation&) = delete;
    TComOperation& operator=(const TComOperation&) = delete;

    Kind OperationKind() const { return kind_; }
    // Marks the operation started: its event is reset until Complete.
    void Start(Kind kind);
    // Records the outcome and sets the event.
    void Complete(int transferred, int error);
    // Blocks until the event is set.
    void Wait();
    // Bytes transferred and the platform's error code (0 for none), once complete.
    int Transferred() const { return transferred_; }
    int Error() const { return error_; }

private:
    Kind kind_ = okWrite;
    std::unique_ptr<char[]> data_;  // private copy of written data; none for reads
    int dataSize_ = 0;
    // The operation's own manual-reset event: in-process, no system call unless waited on.
    std::mutex mutex_;
    std::condition_variable done_;
    bool signalled_ = true;
    int transferred_ = 0;
    int error_ = 0;
};
using PComOperation = TComOperation*;

// Allocates a record with its event object (signalled).
void PrepareOperation(PComOperation& operation);
// Frees the record and empties the reference; nothing for an empty one.
void ReleaseOperation(PComOperation& operation);
