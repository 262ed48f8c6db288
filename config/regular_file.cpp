#include "config/regular_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}

// "/a/b" gives "/a", "/b" gives "/" rather than an empty string, and a bare "b" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FILE* openRegularFile(const std::string& path, const char* mode, bool followLinks,
                      std::string* why) {
    if (!mode || !*mode) {
        errno = EINVAL;
        say(why, "no mode");
        return nullptr;
    }
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = O_CLOEXEC | O_NONBLOCK;  // a pipe must not hold the open up
    if (!followLinks) flags |= O_NOFOLLOW;
    switch (mode[0]) {
        case 'r':
            flags |= plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT;
            break;
        case 'a':
            flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            say(why, "bad mode");
            return nullptr;
    }
    if (std::strchr(mode, 'x')) flags |= O_EXCL;

    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        // Saved first because building the message may itself change errno, which the caller
        // reads.
        const int error = errno;
        say(why, error == ELOOP ? "it is a symbolic link" : std::strerror(error));
        errno = error;
        return nullptr;
    }
    struct stat st;
    // Checked on the open descriptor, not the path, so the file tested is the very file used.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        say(why, "it is not a regular file");
        errno = EINVAL;
        return nullptr;
    }
    // Truncation waits until the file is known to be a regular one.
    if (mode[0] == 'w' && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        say(why, std::strerror(error));
        errno = error;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // "r+b" becomes "rb+" and "wbx" becomes "wb": the x has already done its work as O_EXCL in the
    // open.
    char fdMode[4] = {mode[0], 'b', plus ? '+' : '\0', '\0'};
    // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
    FILE* f = ::fdopen(fd, fdMode);
    if (!f) {
        const int error = errno;
        ::close(fd);
        say(why, std::strerror(error));
        errno = error;
    }
    return f;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int writeAndSync(int fd, const void* bytes, size_t count) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t wrote = ::write(fd, at, count);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return wrote < 0 ? errno : EIO;
        at += wrote;
        count -= size_t(wrote);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

void syncFolderOf(const std::string& path) {
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

bool replaceFileAtomically(const std::string& path, const void* bytes, size_t count,
                           std::string* why) {
    // A link is replaced, a regular file too; anything else there (a pipe, a device, a folder)
    // is not the file it should be and stays.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        say(why, "it is not a regular file");
        errno = EINVAL;
        return false;
    }
    const std::string temporary = path + kReplacementSuffix;
    FILE* f = openRegularFile(temporary, "wb", false, why);
    if (!f) return false;
    int error = writeAndSync(::fileno(f), bytes, count);
    if (std::fclose(f) != 0 && !error) error = errno;
    if (!error && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        say(why, std::strerror(error));
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    // The rename itself reaches the disk with the folder.
    syncFolderOf(path);
    return true;
}

bool makeFolder(const std::string& path, std::string* why) {
    int error = 0;
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) error = errno;
    }
    // The parent's failure is the cause of the folder's.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST && error == 0) error = errno;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error == 0) error = ENOTDIR;  // something else has the name
    say(why, "the folder " + path + " cannot be made (" + std::strerror(error) + ")");
    return false;
}

bool makePrivateFolders(const std::string& path, std::string* why) {
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        struct stat st;
        if (::stat(part.c_str(), &st) != 0) {
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                say(why, "the folder " + part + " cannot be made (" + std::strerror(errno) + ")");
                return false;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            say(why, part + " is not a folder");
            return false;
        }
        if (end == std::string::npos) return true;
    }
}

namespace {

// The exclusive flock of the entry `st` names, as the kernel lists the locks it holds: asking
// it takes no lock, so no one is ever kept out by the question. Nothing when the list cannot be
// read.
std::optional<bool> listedAsHeld(const struct stat& st) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return std::nullopt;
    bool held = false;
    char line[256];
    while (!held && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953139 0 EOF"; a waiter's line has "->".
        char kind[16], mode[16], access[16];
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        int pid = 0;
        held = std::strstr(line, "->") == nullptr &&
               std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid,
                           &major, &minor, &inode) == 7 &&
               std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
               major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino;
    }
    std::fclose(locks);
    return held;
}

}  // namespace

bool isHeldByWriter(const std::string& path, bool folder) {
    const int fd = ::open(
        path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    struct stat st;
    std::optional<bool> held = ::fstat(fd, &st) == 0 ? listedAsHeld(st) : std::nullopt;
    // Without the kernel's list, a shared lock for a moment: it fails only against a holder.
    if (!held) held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return *held;
}
