#include "framework/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/Exceptions.h"
#include "framework/SysError.h"

namespace {

std::string Folder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the result: a deferred write error shows up here.
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The errno text in English whatever the locale: these messages go to logs and reports
// as they are.
std::string EnglishError(int code)
{
    if (code == 0)
        code = EIO;
    const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (!c)
        return SysErrorMessage(code);
    std::string text = ::strerror_l(code, c);
    ::freelocale(c);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    // A password entry far longer than the hint is a broken database: give up at 1 MiB.
    while (buffer.size() <= (1u << 20)) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir)
            return {};
        return found->pw_dir;
    }
    return {};
}

bool AllDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id of a name ".<file>.<pid>.<n>.tmp", or 0 when it is not one.
pid_t TemporaryOwner(std::string_view name, std::string_view file)
{
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of "." + std::string at -O3.
    std::string head(".");
    head.append(file);
    head.push_back('.');
    constexpr std::string_view tail = ".tmp";
    if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
        name.substr(name.size() - tail.size()) != tail)
        return 0;
    const std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    const std::size_t dot = middle.find('.');
    if (dot == std::string_view::npos || !AllDigits(middle.substr(0, dot)) || !AllDigits(middle.substr(dot + 1)) ||
        dot > 9)
        return 0;
    return static_cast<pid_t>(std::stol(std::string(middle.substr(0, dot))));
}

bool Runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void RemoveStaleIn(const std::string& folder, const std::string& file)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const pid_t owner = TemporaryOwner(entry->d_name, file);
        if (owner <= 0 || Runs(owner))
            continue;
        // Only the plain files we make; never through a link.
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(path.c_str());
    }
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string ProgramFolder()
{
    std::string path(256, '\0');
    while (true) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0)
            throw Exception("Cannot locate the program file: " + SysErrorMessage(errno));
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return Folder(path);
        }
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> ReadFileContents(const std::string& path, std::size_t limit)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw Exception("Cannot read \"" + path + "\": " + SysErrorMessage(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw Exception("Cannot read \"" + path + "\": " + SysErrorMessage(errno));
    // A FIFO or device in its place would block or never end.
    if (!S_ISREG(st.st_mode))
        throw Exception("Cannot read \"" + path + "\": not a regular file");
    const auto tooLarge = [&] {
        return Exception("Cannot read \"" + path + "\": larger than " + std::to_string(limit) + " bytes");
    };
    if (std::uintmax_t(st.st_size) > limit)
        throw tooLarge();
    std::string contents;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Exception("Cannot read \"" + path + "\": " + SysErrorMessage(errno));
        if (n == 0)
            return contents;
        // A file that grows while it is read.
        if (static_cast<std::size_t>(n) > limit - contents.size())
            throw tooLarge();
        contents.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string UserConfigFolder()
{
    // Relative values are invalid by the XDG rules and ignored. Not QStandardPaths: Qt 6.4
    // takes a relative value as it stands, and without HOME gives the root folder.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return WithoutTrailingSlashes(config);
    const std::string home = HomeFolder();
    if (home.empty())
        return {};
    return Join(WithoutTrailingSlashes(home), ".config");
}

bool IsReadOnlyFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
}

bool MayWriteFolder(const std::string& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

bool SameFolder(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool MayWriteFile(const std::string& path)
{
    struct stat st {};
    // No write bit at all is the read-only attribute; it holds for root too.
    if (::stat(path.c_str(), &st) == 0)
        return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) && ::access(path.c_str(), W_OK) == 0;
    return MayWriteFolder(Folder(LinkTarget(path)));
}

bool CreateFileFolders(const std::string& path, std::string& why)
{
    const std::string folder = Folder(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    // Each prefix ending before a "/", then the folder itself; a part that exists is passed.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (!part.ends_with('/') && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                why = "cannot make folder \"" + part + "\": " + EnglishError(error);
                return false;
            }
        }
        if (end == std::string::npos)
            return true;
    }
}

std::string LinkTarget(const std::string& path)
{
    std::string current = path;
    // The kernel's own limit of links in a row.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return path;
        target.resize(static_cast<std::size_t>(n));
        current = target[0] == '/' ? target : Folder(current) + "/" + target;
    }
    return path;
}

void RemoveStaleTemporaries(const std::string& path)
{
    RemoveStaleIn(Folder(path), NameOf(path));
    const std::string target = LinkTarget(path);
    if (target != path)
        RemoveStaleIn(Folder(target), NameOf(target));
}

namespace {

// 0, or the errno of the step that failed. Not QSaveFile: Qt 6.4's replaces a file without
// a write bit for root, and its temporary file's name has no process id for the clean-up.
int Replace(const std::string& link, std::string_view contents)
{
    // A link stays a link: its target is what gets replaced.
    const std::string path = LinkTarget(link);
    struct stat old {};
    const bool exists = ::stat(path.c_str(), &old) == 0;
    // Renaming over a file we may not write would replace it all the same.
    if (exists && !(old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
        return EACCES;
    if (exists && ::access(path.c_str(), W_OK) != 0)
        return errno;
    const std::string folder = Folder(path);
    static std::atomic<unsigned> serial{0};
    const std::string temp = folder + "/." + NameOf(path) + "." + std::to_string(::getpid()) + "." +
                             std::to_string(++serial) + ".tmp";
    auto create = [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); };
    int raw = create();
    if (raw < 0 && errno == EEXIST) {
        // Left behind by an earlier run of this process id that did not finish.
        ::unlink(temp.c_str());
        raw = create();
    }
    if (raw < 0)
        return errno;
    Fd fd(raw);
    int error = 0;
    if (exists && ::fchmod(fd.get(), old.st_mode & 07777) != 0)
        error = errno;
    errno = 0;
    if (error == 0 && !WriteAll(fd.get(), contents))
        error = errno != 0 ? errno : EIO;
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    // A deferred write error shows up at close.
    if (!fd.Close() && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temp.c_str());
    return error;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, std::string_view contents) { return Replace(path, contents) == 0; }

bool ReplaceFileContents(const std::string& path, std::string_view contents, std::string& why)
{
    const int error = Replace(path, contents);
    if (error != 0)
        why = EnglishError(error);
    return error == 0;
}

bool RemoveFile(const std::string& path, std::string& why)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    why = EnglishError(errno);
    return false;
}
