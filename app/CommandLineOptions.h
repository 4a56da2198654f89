#pragma once
// The options of both programs, one row each: what --help lists, and how a value is checked
// and stored. The man pages' option lists are made from the same rows.
#include <span>
#include <string>

#include "app/CommandLineValues.h"

struct CommandLineOption {
    enum class For { Window, Service, Both };
    enum class Role {
        Setting,   // stored: the settings file, the run without a window
        Bridge,    // one of the bridge's settings: the window takes it only with a run without a window
        Action,    // a run of its own instead of the bridge's (--check-settings, ...): one at a time
        Answer,    // --help and --version: answered at once, whatever else is given
        PassedOn,  // Qt's own (-platform, -style, ...): left for the window's application object
    };
    // Checks `value` (empty for a flag) and stores it into `line`: the problem in one line, or empty.
    using Store = std::string (*)(CommandLine& line, const std::string& value);

    const char* name = "";           // the long name, without "--"
    const char* letter = nullptr;    // a one-letter name as well ("h" for -h)
    const char* value = nullptr;     // what the help calls its value ("FILE"); none for a flag
    const char* help = "";           // its paragraph in the help
    For takenBy = For::Both;
    bool listed = true;              // false: taken, but not in the help
    Role role = Role::Setting;
    Store store = nullptr;           // with Setting, Bridge and Action
    bool each = false;               // every value given is stored, in order; else the last one counts

    bool TakenBy(Program program) const
    {
        return takenBy == For::Both || (takenBy == For::Window) == (program == Program::Window);
    }
};

// Every row, in the help's order. An option two programs describe differently has a row for each.
std::span<const CommandLineOption> CommandLineOptions();
