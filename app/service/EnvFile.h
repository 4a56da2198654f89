#pragma once
// The environment file beside a settings file, read as systemd 252 reads one named by
// EnvironmentFile=, and a value split into words as systemd splits $NAME on a command line.
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The assignments of `text`: NAME=VALUE lines; blanks around the name and before the value
// are dropped, and trailing blanks of an unquoted value; '...' keeps everything, "..."
// takes \" \\ \` \$ and a backslash before a newline; outside quotes a backslash takes the
// next character, a newline too (a continuation line); lines starting with # or ; are
// comments, which a backslash at their end continues. Names that are not variable names and
// values that are not UTF-8 are ignored; the last assignment of a name counts.
std::map<std::string, std::string> ParseEnvironmentFile(std::string_view text);

// `value` split at blanks into words; '...' and "..." quote blanks, a backslash takes the next
// character, inside quotes too. An unclosed quote runs to the end.
std::vector<std::string> SplitWords(std::string_view value);

// `words` as one value that SplitWords splits back into them: a word of anything but letters,
// digits and _ . / : , = @ % + - goes in '...', its ' and \ each after a backslash.
std::string JoinedWords(const std::vector<std::string>& words);

// The line that ParseEnvironmentFile reads as `name` holding `value` (UTF-8): the value in
// "...", its " \ ` $ each after a backslash, as systemd and a shell take it too.
std::string AssignmentLine(const std::string& name, std::string_view value);

// The environment file of settings file `path`: its name with ".xml" replaced by ".env"
// (".env" added to any other name).
std::string EnvironmentFileOf(const std::string& path);
