#include "serial/device/TtyDrivers.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace serial::detail {

std::optional<bool> PtySlaveInTable(const std::string& table, unsigned major, unsigned minor)
{
    // A line: driver name, node name, major, minors ("0-1048575" or one), type ("pty:slave").
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, node, minors, type;
        unsigned m = 0;
        if (!(fields >> name >> node >> m >> minors >> type) || m != major)
            continue;
        unsigned first = 0, last = 0;
        char dash = 0;
        std::istringstream range(minors);
        if (!(range >> first))
            continue;
        if (range >> dash) {
            if (dash != '-' || !(range >> last))
                continue;
        } else {
            last = first;
        }
        if (minor >= first && minor <= last)
            return type == "pty:slave";
    }
    return std::nullopt;
}

bool IsPtySlave(dev_t rdev)
{
    const unsigned maj = major(rdev), min = minor(rdev);
    std::ifstream file("/proc/tty/drivers");
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        if (const std::optional<bool> listed = PtySlaveInTable(text.str(), maj, min))
            return *listed;
    }
    return maj >= 136 && maj <= 143;
}

}  // namespace serial::detail
