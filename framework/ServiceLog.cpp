#include "framework/ServiceLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool ParseNumber(std::string_view text, std::uint64_t& value)
{
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && at == end;
}

}  // namespace

bool IsJournalStream(int fd, const char* journalStream)
{
    if (!journalStream)
        return false;
    const std::string_view text(journalStream);
    const std::size_t colon = text.find(':');
    std::uint64_t device = 0, inode = 0;
    if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), device) ||
        !ParseNumber(text.substr(colon + 1), inode))
        return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device &&
           static_cast<std::uint64_t>(st.st_ino) == inode;
}

ServiceLog::ServiceLog(int fd) : fd_(fd), journal_(IsJournalStream(fd, std::getenv("JOURNAL_STREAM"))) {}

std::string ServiceLog::Line(LogLevel level, std::string_view message, bool journal)
{
    std::string line;
    line.reserve(message.size() + 4);
    if (journal) {
        // Levels are one digit; built by characters, as a concatenation trips a false
        // -Wrestrict in GCC 12.
        line += '<';
        line += char('0' + static_cast<int>(level));
        line += '>';
    }
    for (char c : message)
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    line += '\n';
    return line;
}

void ServiceLog::Write(LogLevel level, std::string_view message) const
{
    const std::string line = Line(level, message, journal_);
    // One write per line, so that lines from threads or a shared stream never interleave.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // nowhere left to report it
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}
