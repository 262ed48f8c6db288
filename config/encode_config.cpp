#include "config/encode_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

const double my_out_fr[FRAME_RATE_COUNT] = {
    24000.0 / 1001.0, 24, 25, 30000.0 / 1001.0, 30, 20, 10, 5, 100, 200};
const double out_fr[FRAME_RATE_COUNT] = {
    24000.0 / 1001.0, 24, 25, 30000.0 / 1001.0, 30, 20, 10, 5, 100, 200};

// What every new name begins with; the date and time follow.
static constexpr std::string_view kNamePrefix = "Cam-";

static bool nameExists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// The first name in the style of findUniquePath that `take` accepts; empty when `take` gives up
// (it sets `stop`).
static std::string firstNameTaken(const char* directory, const char* extension,
                                  const std::function<bool(const std::string&, bool*)>& take) {
    if (!directory) directory = "";
    if (!extension) extension = "";

    // Taken once per call, so every candidate of one call carries the same date.
    char date[64];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    date[19] = '\0';

    const size_t dirLen = std::strlen(directory);
    const bool endsInSlash = dirLen > 0 && directory[dirLen - 1] == '/';

    // The path is not cut to a fixed size: a cut name would point somewhere else, and a cut
    // that falls inside the directory part would never become free.
    for (int n = 0;; ++n) {
        // The name is built apart from the directory so that only it loses its colons.
        std::string name(kNamePrefix);
        name += date;
        if (n > 0) {
            name += '-';
            name += std::to_string(n);
        }
        name += ".";
        name += extension;
        for (char& c : name)
            if (c == ':') c = '-';
        std::string path = directory;
        if (!endsInSlash) path += '/';
        path += name;
        bool stop = false;
        if (take(path, &stop)) return path;
        if (stop) return std::string();
    }
}

bool isUniqueName(std::string_view fileName, std::string_view extension) {
    // The date and time as the names carry them, digits standing for '9'.
    constexpr std::string_view kDate = "9999-99-99 99-99-99";
    if (fileName.substr(0, kNamePrefix.size()) != kNamePrefix) return false;
    std::string_view rest = fileName.substr(kNamePrefix.size());
    if (rest.size() < kDate.size()) return false;
    for (size_t i = 0; i < kDate.size(); ++i)
        if (kDate[i] == '9' ? !std::isdigit(static_cast<unsigned char>(rest[i]))
                            : rest[i] != kDate[i])
            return false;
    rest.remove_prefix(kDate.size());
    if (!rest.empty() && rest[0] == '-') {
        size_t digits = 1;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])))
            ++digits;
        if (digits == 1) return false;
        rest.remove_prefix(digits);
    }
    return rest.size() == extension.size() + 1 && rest[0] == '.' && rest.substr(1) == extension;
}

std::string findUniquePath(const char* directory, const char* extension) {
    return firstNameTaken(directory, extension,
                          [](const std::string& path, bool*) { return !nameExists(path.c_str()); });
}

std::string createUniqueFile(const char* directory, const char* extension, const char* suffix,
                             int* fd) {
    const std::string tail = suffix ? suffix : "";
    int opened = -1;
    const std::string path =
        firstNameTaken(directory, extension, [&](const std::string& candidate, bool* stop) {
            if (nameExists(candidate.c_str())) return false;
            opened = ::open((candidate + tail).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (opened >= 0) return true;
            *stop = errno != EEXIST;
            return false;
        });
    if (fd)
        *fd = opened;
    else if (opened >= 0)
        ::close(opened);
    return path;
}

std::string createUniqueFolder(const char* directory, const char* extension) {
    return firstNameTaken(directory, extension, [](const std::string& candidate, bool* stop) {
        if (::mkdir(candidate.c_str(), 0755) == 0) return true;
        *stop = errno != EEXIST;
        return false;
    });
}

// Renames without replacing: renameat2 where the file system has it, else a hard link (which
// also never replaces), else a plain rename after a check, the best the file system allows.
static bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) return false;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    if (nameExists(to.c_str())) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::string publishUniqueFile(const std::string& temporaryPath, const std::string& wanted,
                              const char* directory, const char* extension) {
    if (renameNoReplace(temporaryPath, wanted)) return wanted;
    if (errno != EEXIST) return std::string();
    return firstNameTaken(directory, extension, [&](const std::string& candidate, bool* stop) {
        if (nameExists(candidate.c_str())) return false;
        if (renameNoReplace(temporaryPath, candidate)) return true;
        *stop = errno != EEXIST;
        return false;
    });
}

std::unique_ptr<ENCODE_CONFIG> newEncodeJob(const AppConfig& config, const CaptureRect& rect,
                                            AppOwner* owner, const std::string& projectPath,
                                            int32_t fromBeginning) {
    auto job = std::make_unique<ENCODE_CONFIG>();
    std::memset(job.get(), 0, sizeof(ENCODE_CONFIG));
    job->width = int32_t(rect.width);
    job->height = int32_t(rect.height);
    job->spare = config.spare0;
    job->audioChannels = 2;
    job->audioBitrate = config.audioBitrate;
    job->frameRate = int32_t(my_out_fr[fr_index]);
    job->fromBeginning = fromBeginning;
    job->owner = owner;
    std::snprintf(job->projectPath, sizeof job->projectPath, "%s", projectPath.c_str());
    return job;
}
