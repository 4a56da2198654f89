#include "serial/device/TtyDrivers.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace serial::detail {
namespace {

// The next word of `line` (words apart by blanks), taken off its front; empty when none is left.
std::string_view NextWord(std::string_view& line)
{
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// The whole of `text` as a number.
bool Number(std::string_view text, unsigned& value)
{
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end && !text.empty();
}

}  // namespace

std::optional<bool> PtySlaveInTable(const std::string& table, unsigned major, unsigned minor)
{
    // A line: driver name, node name, major, minors ("0-1048575" or one), type ("pty:slave").
    // Plain string views: iostreams would bring their locale machinery into every process.
    std::string_view rest = table;
    while (!rest.empty()) {
        const std::size_t lineEnd = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(std::min(lineEnd + 1, rest.size()));
        NextWord(line);
        NextWord(line);
        const std::string_view majorText = NextWord(line), minors = NextWord(line), type = NextWord(line);
        unsigned m = 0;
        if (type.empty() || !Number(majorText, m) || m != major)
            continue;
        unsigned first = 0, last = 0;
        const std::size_t dash = minors.find('-');
        if (dash == std::string_view::npos) {
            if (!Number(minors, first))
                continue;
            last = first;
        } else if (!Number(minors.substr(0, dash), first) || !Number(minors.substr(dash + 1), last)) {
            continue;
        }
        if (minor >= first && minor <= last)
            return type == "pty:slave";
    }
    return std::nullopt;
}

namespace {
// The kernel's table of tty drivers; nothing when it cannot be read.
std::optional<std::string> DriverTable()
{
    const int file = open("/proc/tty/drivers", O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(file, chunk, sizeof chunk)) > 0)
        text.append(chunk, std::size_t(n));
    close(file);
    return text;
}
}  // namespace

bool IsPtySlave(dev_t rdev)
{
    const unsigned maj = major(rdev), min = minor(rdev);
    if (const std::optional<std::string> table = DriverTable())
        if (const std::optional<bool> listed = PtySlaveInTable(*table, maj, min))
            return *listed;
    return maj >= 136 && maj <= 143;
}

bool IsTerminalDevice(dev_t rdev)
{
    const std::optional<std::string> table = DriverTable();
    return !table || PtySlaveInTable(*table, major(rdev), minor(rdev)).has_value();
}

}  // namespace serial::detail
