#include "config/encode_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

const double my_out_fr[FRAME_RATE_COUNT] = {
    24000.0 / 1001.0, 24, 25, 30000.0 / 1001.0, 30, 20, 10, 5, 100, 200};
const double out_fr[FRAME_RATE_COUNT] = {
    24000.0 / 1001.0, 24, 25, 30000.0 / 1001.0, 30, 20, 10, 5, 100, 200};

// What every new name begins with; the date and time follow, as this shows them with digits
// standing for '9'.
static constexpr std::string_view kNamePrefix = "Cam-";
static constexpr std::string_view kDateShape = "9999-99-99 99-99-99";

static bool nameExists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// "Cam-" and the local date and time `when`, as every new name begins.
static std::string stampAt(time_t when) {
    char date[64];
    struct tm local;
    localtime_r(&when, &local);
    std::strftime(date, sizeof date, "%Y-%m-%d %H-%M-%S", &local);
    return std::string(kNamePrefix) + date;
}

static std::string stampNow() {
    return stampAt(std::time(nullptr));
}

std::string uniqueNameAt(time_t when, std::string_view extension) {
    return stampAt(when) + "." + std::string(extension);
}

// The first free-name candidate "DIR/BASE[-N].EXT", N counting on from `first` (none for 0),
// that `take` accepts; empty when `take` gives up (it sets `stop`).
static std::string firstNameTaken(const char* directory, const std::string& base, int first,
                                  const std::string& extension,
                                  const std::function<bool(const std::string&, bool*)>& take) {
    if (!directory) directory = "";
    const size_t dirLen = std::strlen(directory);
    const bool endsInSlash = dirLen > 0 && directory[dirLen - 1] == '/';

    // The path is not cut to a fixed size: a cut name would point somewhere else, and a cut
    // that falls inside the directory part would never become free.
    for (int n = first;; ++n) {
        std::string path = directory;
        if (!endsInSlash) path += '/';
        path += base;
        if (n > 0) {
            path += '-';
            path += std::to_string(n);
        }
        path += '.';
        path += extension;
        bool stop = false;
        if (take(path, &stop)) return path;
        if (stop) return std::string();
    }
}

// Where the free-name rule goes on from a wanted name: its base and count ("Cam-DATE" and N for
// the program's own names, the name without its extension and 0 for any other), and extension.
struct NameParts {
    std::string base;
    int count = 0;
    std::string extension;
};

static NameParts partsOf(std::string_view fileName) {
    NameParts parts;
    const size_t dot = fileName.rfind('.');
    const std::string_view stem = fileName.substr(0, dot);
    if (dot != std::string_view::npos) parts.extension = fileName.substr(dot + 1);
    parts.base = stem;
    if (isUniqueName(fileName, parts.extension)) {
        constexpr size_t kStamp = kNamePrefix.size() + kDateShape.size();
        parts.base = stem.substr(0, kStamp);
        if (stem.size() > kStamp)
            parts.count = std::atoi(std::string(stem.substr(kStamp + 1)).c_str());
    }
    return parts;
}

static std::string_view fileNameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isUniqueName(std::string_view fileName, std::string_view extension) {
    if (fileName.substr(0, kNamePrefix.size()) != kNamePrefix) return false;
    std::string_view rest = fileName.substr(kNamePrefix.size());
    if (rest.size() < kDateShape.size()) return false;
    for (size_t i = 0; i < kDateShape.size(); ++i)
        if (kDateShape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(rest[i]))
                                 : rest[i] != kDateShape[i])
            return false;
    rest.remove_prefix(kDateShape.size());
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
    return firstNameTaken(directory, stampNow(), 0, extension ? extension : "",
                          [](const std::string& path, bool*) { return !nameExists(path.c_str()); });
}

std::string nameAfter(std::string_view source, std::string_view extension) {
    std::string_view name = fileNameOf(source);
    name = name.substr(0, name.rfind('.'));
    return std::string(name) + "." + std::string(extension);
}

// Creates "PATH" + `suffix` exclusively for the first free candidate PATH after `parts`.
static std::string createFileAfter(const char* directory, const NameParts& parts,
                                   const char* suffix, int* fd) {
    const std::string tail = suffix ? suffix : "";
    int opened = -1;
    const std::string path = firstNameTaken(
        directory, parts.base, parts.count, parts.extension,
        [&](const std::string& candidate, bool* stop) {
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

std::string createUniqueFile(const char* directory, const char* extension, const char* suffix,
                             int* fd) {
    return createFileAfter(directory, {stampNow(), 0, extension ? extension : ""}, suffix, fd);
}

std::string createNamedFile(const char* directory, std::string_view wanted, const char* suffix,
                            int* fd) {
    return createFileAfter(directory, partsOf(wanted), suffix, fd);
}

std::string createUniqueFolder(const char* directory, const char* extension) {
    return firstNameTaken(directory, stampNow(), 0, extension ? extension : "",
                          [](const std::string& candidate, bool* stop) {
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
                              const char* directory) {
    if (renameNoReplace(temporaryPath, wanted)) return wanted;
    if (errno != EEXIST) return std::string();
    const NameParts parts = partsOf(fileNameOf(wanted));
    return firstNameTaken(directory, parts.base, parts.count + 1, parts.extension,
                          [&](const std::string& candidate, bool* stop) {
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
