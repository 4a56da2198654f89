#pragma once
// Whole-file access for settings: read at once, replace at once, the program's folder,
// the user's configuration folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The folder that holds the running program file, without a trailing "/".
// Throws Exception when the program file cannot be found.
std::string ProgramFolder();

// The whole file; nullopt when it does not exist. Other failures throw Exception, and so
// does a file of more than `limit` bytes, before anything of it is read.
std::optional<std::string> ReadFileContents(const std::string& path, std::size_t limit = SIZE_MAX);

// The user's configuration folder, without a trailing "/": $XDG_CONFIG_HOME when it is an
// absolute path, else ".config" in the home folder ($HOME, else the password database).
// Empty when no home folder is known.
std::string UserConfigFolder();

// Whether the file exists (through links) without any write bit: the read-only attribute,
// which holds for root too.
bool IsReadOnlyFile(const std::string& path);

// Whether this process may create files in the folder.
bool MayWriteFolder(const std::string& folder);

// Whether both paths name the one existing folder, whatever links lead to it.
bool SameFolder(const std::string& a, const std::string& b);

// Whether this process may replace the file: the file's own write permission when
// it exists (a file without any write bit counts as read-only, even for root), its
// folder's otherwise (the folder of a link's target).
bool MayWriteFile(const std::string& path);

// Makes the missing folders above the file, each with mode 0700. False when one cannot
// be made, with `why` saying which and why, in English.
bool CreateFileFolders(const std::string& path, std::string& why);

// Replaces the file's contents all at once: a temporary file in the same folder,
// synced, renamed over the old one, keeping its permissions. A symbolic link stays:
// its target is replaced, the temporary file beside it. False on failure, with the
// old file unchanged. An existing file this process may not write, or one without any
// write bit, is never renamed over.
bool ReplaceFileContents(const std::string& path, std::string_view contents);
// The same, with `why` saying in English what failed ("Permission denied") when it fails.
bool ReplaceFileContents(const std::string& path, std::string_view contents, std::string& why);

// Removes the file (a symbolic link itself, not its target); true when nothing is there.
// False on failure, with `why` saying in English what failed.
bool RemoveFile(const std::string& path, std::string& why);

// The file that `path` names once symbolic links are followed, existing or not; the
// path itself when it is no link (or a loop of links).
std::string LinkTarget(const std::string& path);

// Removes what ReplaceFileContents left behind in a run that ended before renaming
// (killed, power lost): ".<name>.<pid>.<n>.tmp" files beside the file, or beside its
// link's target, of a process id that no longer runs. For the start of a program.
void RemoveStaleTemporaries(const std::string& path);
