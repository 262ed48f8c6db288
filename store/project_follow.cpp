/*
 * Carries a recording's durable counts and folder lock to the encoder following it. Counts change
 * under one mutex and waiters are notified after its release. Whoever swaps the descriptor out of
 * hold_ must let it go; the -1 left behind prevents a second close.
 */
#include "store/project_follow.h"

#include <algorithm>

#include "store/folder_hold.h"

ProjectFollow::~ProjectFollow() {
    letGoOfFolder(hold_);
}

void ProjectFollow::soundWritten(int64_t totalBytes) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The count never falls: a total of 2048 arriving after 4096 leaves 4096.
        durable_.soundBytes = std::max(durable_.soundBytes, totalBytes);
    }
    changed_.notify_all();
}

void ProjectFollow::picturesFlushed(int32_t total) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        durable_.pictures = std::max(durable_.pictures, total);
    }
    changed_.notify_all();
}

void ProjectFollow::closed(int holdFd) {
    int unwanted = -1;
    {
        std::lock_guard<std::mutex> guard(lock_);
        durable_.closed = true;
        if (following_)
            hold_ = holdFd;
        else
            unwanted = holdFd;
    }
    letGoOfFolder(unwanted);
    changed_.notify_all();
}

void ProjectFollow::attach() {
    std::lock_guard<std::mutex> guard(lock_);
    following_ = true;
}

void ProjectFollow::detach() {
    int unwanted = -1;
    {
        std::lock_guard<std::mutex> guard(lock_);
        following_ = false;
        std::swap(unwanted, hold_);
    }
    letGoOfFolder(unwanted);
}

ProjectFollow::Durable ProjectFollow::waitFor(const std::function<bool(const Durable&)>& enough) {
    std::unique_lock<std::mutex> guard(lock_);
    // A close ends the wait even if enough() is still false, so callers must check the returned
    // counts.
    changed_.wait(guard, [&] { return durable_.closed || enough(durable_); });
    return durable_;
}

ProjectFollow::Durable ProjectFollow::now() const {
    std::lock_guard<std::mutex> guard(lock_);
    return durable_;
}

void ProjectFollow::waitForWord(const std::function<bool()>& said) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return said(); });
}

// Taking the mutex, though nothing is changed under it, keeps the notification from falling
// between a waiter's test and its sleep.
void ProjectFollow::wake() {
    { std::lock_guard<std::mutex> guard(lock_); }
    changed_.notify_all();
}

int ProjectFollow::takeHold() {
    std::lock_guard<std::mutex> guard(lock_);
    int fd = -1;
    std::swap(fd, hold_);
    return fd;
}
