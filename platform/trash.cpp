#include "platform/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/app_config.h"
#include "config/regular_file.h"
#include "config/uri_escape.h"

namespace {

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

std::string dataHome() {
    // Only an absolute XDG_DATA_HOME counts; a relative one would depend on where we stand.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    return homeDirectory() + "/.local/share";
}

// The topmost folder above `path` on the disk `device`: where the disk is mounted.
std::string topFolderOf(const std::string& path, dev_t device) {
    std::string top = parentOf(path);
    for (std::string up = parentOf(top); top != "/"; up = parentOf(top)) {
        struct stat st;
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
        top = up;
    }
    return top;
}

// A disk's own trash of this user, made where it is missing: .Trash/UID when the administrator
// made .Trash (a real folder with the sticky bit, so that no one can take another's), else
// .Trash-UID. Either must be a real folder of this user's, not a link someone put there.
std::string diskTrash(const std::string& top, std::string* why) {
    const std::string uid = std::to_string(getuid());
    const std::string prefix = top == "/" ? std::string() : top;
    std::string candidates[2];
    struct stat st;
    const std::string shared = prefix + "/.Trash";
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        candidates[0] = shared + "/" + uid;
    candidates[1] = prefix + "/.Trash-" + uid;
    for (const std::string& trash : candidates) {
        if (trash.empty()) continue;
        ::mkdir(trash.c_str(), 0700);
        if (::lstat(trash.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
            return trash;
    }
    *why = "there is no Trash on its disk (" + top + ")";
    return {};
}

std::string localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return ::fsync(fd) == 0;
}

// Renames without ever replacing what is at `to`.
int renameNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: the name was checked free when it was claimed.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string homeTrashFolder() {
    return dataHome() + "/Trash";
}

std::string trashInfoText(const std::string& originalPath, const std::string& topdir,
                          const std::string& deletionDate) {
    std::string path = originalPath;
    if (!topdir.empty() && topdir != "/" && path.compare(0, topdir.size() + 1, topdir + "/") == 0)
        path = path.substr(topdir.size() + 1);
    return "[Trash Info]\nPath=" + uriEscaped(path) + "\nDeletionDate=" + deletionDate + "\n";
}

bool moveToTrash(const std::string& given, TrashedEntry* moved, std::string* why) {
    std::string reason;
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') return fail("its path is not absolute");
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0)
        return fail(std::string("it cannot be found (") + std::strerror(errno) + ")");

    // The home trash when the entry is on its disk, else that disk's own.
    std::string trash = homeTrashFolder();
    std::string topdir;
    struct stat home;
    if (!makePrivateFolders(dataHome(), &reason) || ::stat(dataHome().c_str(), &home) != 0 ||
        home.st_dev != entry.st_dev) {
        topdir = topFolderOf(path, entry.st_dev);
        trash = diskTrash(topdir, &reason);
        if (trash.empty()) return fail(reason);
    }
    const std::string files = trash + "/files", info = trash + "/info";
    if (!makePrivateFolders(files, &reason) || !makePrivateFolders(info, &reason))
        return fail(reason);

    // The record is made first, under a name no one else has: two programs that trash a file of
    // the same name at once get two entries, and a name in use in files/ is never reused.
    const std::string name = nameOf(path);
    std::string trashedName, infoPath;
    int fd = -1;
    for (int n = 1; fd < 0 && n < 100000; ++n) {
        trashedName = n == 1 ? name : name + "." + std::to_string(n);
        infoPath = info + "/" + trashedName + ".trashinfo";
        fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return fail("the Trash's records cannot be written (" +
                        std::string(std::strerror(errno)) + ")");
        struct stat st;
        if (fd >= 0 && ::lstat((files + "/" + trashedName).c_str(), &st) == 0) {
            ::close(fd);
            ::unlink(infoPath.c_str());
            fd = -1;
        }
    }
    if (fd < 0) return fail("the Trash has no free name for it");
    const bool written = writeAll(fd, trashInfoText(path, topdir, localNow()));
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(infoPath.c_str());
        return fail("the Trash's record cannot be written (" +
                    std::string(std::strerror(writeError)) + ")");
    }
    const std::string target = files + "/" + trashedName;
    if (const int error = renameNew(path, target); error != 0) {
        ::unlink(infoPath.c_str());
        return fail(error == EXDEV ? std::string("its Trash is on another disk")
                                   : std::string(std::strerror(error)));
    }
    if (moved) *moved = {trash, target, infoPath};
    return true;
}
