/*
 * Unlocks before resetting the times, so a watcher woken by that change can already take the
 * folder.
 */
#include "store/folder_hold.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

void letGoOfFolder(int fd) {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(fd, times);
    }
    ::close(fd);
}
