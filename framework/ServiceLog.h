#pragma once
// Messages of a run without a window: one line each on stderr, with its syslog priority
// in front ("<3>", "<4>", "<6>") when stderr is the journal, so that journalctl -p filters.
#include <string>
#include <string_view>

enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

class ServiceLog {
public:
    // Looks once whether `fd` is the stream JOURNAL_STREAM names.
    explicit ServiceLog(int fd = 2);

    bool ToJournal() const { return journal_; }
    // One line: control characters in the message (a newline too) become blanks.
    void Write(LogLevel level, std::string_view message) const;
    void Error(std::string_view message) const { Write(LogLevel::Error, message); }
    void Warning(std::string_view message) const { Write(LogLevel::Warning, message); }
    void Info(std::string_view message) const { Write(LogLevel::Info, message); }

    // The line Write puts out, its newline included.
    static std::string Line(LogLevel level, std::string_view message, bool journal);

private:
    int fd_;
    bool journal_;
};

// Whether `fd` is the file JOURNAL_STREAM ("device:inode", decimal) names.
bool IsJournalStream(int fd, const char* journalStream);
