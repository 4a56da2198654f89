#pragma once
// A pseudo-terminal pair for tests: the test writes to the master, the port opens the slave path.
#include <cstddef>
#include <memory>
#include <string>

class PtyPair {
public:
    PtyPair();   // raw mode on the slave side, so bytes pass unchanged
    // The same from the devpts instance whose ptmx is `ptmx` (its nodes beside it).
    explicit PtyPair(const std::string& ptmx);
    ~PtyPair();  // closes what is still open
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    // A new pair with the number of `path`, which must be free, once the kernel hands it out
    // again (the lowest free one); nullptr when another process took it first. The pairs
    // made on the way are closed again.
    static std::unique_ptr<PtyPair> Numbered(const std::string& path);

    int Master() const { return master_; }
    // A descriptor of the slave side, for looking at the termios the kernel keeps.
    int Slave() const { return slaveKeep_; }
    const std::string& SlavePath() const { return slavePath_; }
    // Writes all bytes to the master (blocking until the kernel took them).
    void Write(const void* data, std::size_t size);
    void Write(const std::string& bytes) { Write(bytes.data(), bytes.size()); }
    // Reads the master until `size` bytes came, or none came for 5 s: what came. A failed read throws.
    std::string Read(std::size_t size);
    // Hang-up: the slave side then reads as gone.
    void CloseMaster();

private:
    int master_ = -1;
    int slaveKeep_ = -1;  // held for the pair's life, so the slave hangs up only through CloseMaster
    std::string slavePath_;
};
