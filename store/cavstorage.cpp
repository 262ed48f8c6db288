#include "store/cavstorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "config/le.h"
#include "config/log.h"
#include "config/regular_file.h"
#include "sound/gain.h"
#include "store/folder_hold.h"
#include "store/project_follow.h"

namespace {

constexpr size_t kInfoBytes = 32;
constexpr size_t kTimeBytes = 8;
constexpr size_t kRecordHeader = 12;  // frame record: time, then byte count
constexpr char kInfoFile[] = "info.dat";
constexpr char kAudioFile[] = "audio.dat";

// Longest folder path that still leaves room for "/video-2147483647.dat" in a 1024-byte path.
constexpr size_t kMaxFolderPath = sizeof(CAVStorage::folderPath) - 22;

std::string filePath(const char* folder, const char* name) {
    std::string p = folder;
    p += '/';
    p += name;
    return p;
}

// The folder path is held short enough for every name; a cut name is left empty so that it
// can never open some other file.
void videoFileName(char* out, size_t size, const char* folder, int32_t number) {
    const int n = std::snprintf(out, size, "%s/video-%d.dat", folder, number);
    if (n < 0 || size_t(n) >= size) out[0] = '\0';
}

void encodeInfo(const CAVStorageInfo& info, uint8_t out[kInfoBytes]) {
    const int32_t fields[8] = {info.formatTag,    info.width,          info.height,
                               info.frameBytes,   info.sampleRate,     info.channels,
                               info.audioReadPos, info.videoReadFrames};
    for (int i = 0; i < 8; ++i) put_le32(out + 4 * i, uint32_t(fields[i]));
}

CAVStorageInfo decodeInfo(const uint8_t in[kInfoBytes]) {
    CAVStorageInfo info;
    info.formatTag = int32_t(get_le32(in + 0));
    info.width = int32_t(get_le32(in + 4));
    info.height = int32_t(get_le32(in + 8));
    info.frameBytes = int32_t(get_le32(in + 12));
    info.sampleRate = int32_t(get_le32(in + 16));
    info.channels = int32_t(get_le32(in + 20));
    info.audioReadPos = int32_t(get_le32(in + 24));
    info.videoReadFrames = int32_t(get_le32(in + 28));
    return info;
}

// info.dat is replaced whole: a crash or a full disk leaves the old block or the new one.
bool writeInfo(const char* folder, const CAVStorageInfo& info) {
    uint8_t bytes[kInfoBytes];
    encodeInfo(info, bytes);
    return replaceFileAtomically(filePath(folder, kInfoFile), bytes, sizeof bytes);
}

enum class InfoRead { Read, Missing, Short, Bad };

// Reads info.dat into `out`. A file that is not there, or that a crash left empty or short, is
// recoverable from the data files; one that exists but cannot be read is bad, so its resume
// point is never overwritten blindly.
InfoRead readInfoFile(const char* folder, CAVStorageInfo* out, std::string* why,
                      bool followLinks = false) {
    const std::string path = filePath(folder, kInfoFile);
    std::string reason;
    FILE* f = openRegularFile(path, "rb", followLinks, &reason);
    if (!f) {
        if (errno == ENOENT) {
            if (why) *why = "info.dat is missing";
            return InfoRead::Missing;
        }
        if (why) *why = "info.dat cannot be read (" + reason + ")";
        return InfoRead::Bad;
    }
    uint8_t bytes[kInfoBytes];
    const size_t got = std::fread(bytes, 1, sizeof bytes, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        if (why) *why = "info.dat cannot be read";
        return InfoRead::Bad;
    }
    if (got != kInfoBytes) {
        if (why) *why = "info.dat holds " + std::to_string(got) + " bytes, not 32";
        return InfoRead::Short;
    }
    *out = decodeInfo(bytes);
    return InfoRead::Read;
}

// Length of an open file, held to what the 32-bit positions of info.dat can express.
int32_t fileLength(FILE* f) {
    if (fseeko(f, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(f);
    if (end < 0) return 0;
    return end > INT32_MAX ? INT32_MAX : int32_t(end);
}

bool openAudioForReading(CAVStorage* s) {
    s->audioFile = openRegularFile(filePath(s->folderPath, kAudioFile), "rb");
    if (!s->audioFile) return false;
    s->audioTotal = fileLength(s->audioFile);
    fseeko(s->audioFile, off_t(s->info.audioReadPos), SEEK_SET);
    return true;
}

void closeFile(FILE*& f) {
    if (f) std::fclose(f);
    f = nullptr;
}

// Closes a file that was written; false when what was buffered could not be written.
bool closeWritten(FILE*& f) {
    if (!f) return true;
    const bool ok = std::fclose(f) == 0;
    f = nullptr;
    return ok;
}

void refuse(const char* folder, const std::string& why, std::string* refusal) {
    if (refusal) *refusal = why;
    logLine(LogLevel::Error, "store", "Project folder %s refused: %s", folder, why.c_str());
}

// "video-N.dat" with N = 1 + 1000k: the names the store gives its video files.
bool parseVideoFileName(const char* name, int32_t* number) {
    if (std::strncmp(name, "video-", 6) != 0) return false;
    const char* p = name + 6;
    if (*p < '1' || *p > '9') return false;
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX) return false;
    }
    if (std::strcmp(p, ".dat") != 0 || (n - 1) % CAVSTORAGE_FRAMES_PER_FILE != 0) return false;
    *number = int32_t(n);
    return true;
}

// The folder's video files, ascending; the file names it holds besides them go to `others`.
std::vector<int32_t> listVideoFiles(const char* folder, std::vector<std::string>* others) {
    std::vector<int32_t> numbers;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir)) {
            int32_t n;
            if (parseVideoFileName(entry->d_name, &n))
                numbers.push_back(n);
            else if (others && std::strcmp(entry->d_name, ".") != 0 &&
                     std::strcmp(entry->d_name, "..") != 0)
                others->push_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

const char* const kKnownFiles[] = {kInfoFile, kAudioFile, "audio-gain.dat"};
const char* const kCheckpointFile = "encoding.dat";
constexpr size_t kCheckpointHeader = 40;  // the fixed fields before the movie's path

// The one deletion of a project folder, for a caller that holds it: the store's files by name
// (links are removed, never followed), every video file there is, a replacement of info.dat
// left by a crash, then the folder when nothing else is left in it. The three named files are
// announced on the trace as they go. Returns 0 when the folder went, else why it stayed (errno).
int removeHeldFolder(const char* folder) {
    for (const char* name : kKnownFiles) {
        const std::string path = filePath(folder, name);
        logLine(LogLevel::Trace, "store", "deleting %s", path.c_str());
        unlink(path.c_str());
    }
    unlink((filePath(folder, kInfoFile) + kReplacementSuffix).c_str());
    unlink(filePath(folder, kCheckpointFile).c_str());
    unlink((filePath(folder, kCheckpointFile) + kReplacementSuffix).c_str());
    char path[sizeof CAVStorage::videoPath];
    for (int32_t n : listVideoFiles(folder, nullptr)) {
        videoFileName(path, sizeof path, folder, n);
        if (path[0]) unlink(path);
    }
    return rmdir(folder) == 0 ? 0 : errno;
}

// The folder itself, never through a link, held with an exclusive advisory lock. -1 when it
// is not a real folder (`why` says so) or someone holds it (`busy`).
int lockFolder(const char* folder, bool* busy, std::string* why) {
    *busy = false;
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = errno == ELOOP || errno == ENOTDIR ? "it is a link or not a folder"
                                                      : std::string(std::strerror(errno));
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *busy = errno == EWOULDBLOCK;
        if (why)
            *why = *busy ? "another recording or encoding is using it"
                         : std::string(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// A capture time as a recording writes it: from the recording's start, well under a month.
bool plausibleTime(uint64_t t) {
    return t < (uint64_t(1) << 44);
}

// Whether the video files are made of records of `frameBytes` pictures: each file holds no more
// than 1000 of them and whole ones, but for one a crash cut short at its end, and the records
// probed (the first three and the last whole one of each file, and a cut one) start with
// capture times that look like capture times, in order in the first file. Pictures of another
// size put the probes inside pictures and leave a remainder no record explains.
bool videoFilesFit(const char* folder, const std::vector<int32_t>& numbers, int32_t frameBytes) {
    const int64_t record = int64_t(frameBytes) + int64_t(kTimeBytes);
    if (frameBytes <= 0) return numbers.empty();
    char path[sizeof CAVStorage::videoPath];
    for (size_t i = 0; i < numbers.size(); ++i) {
        videoFileName(path, sizeof path, folder, numbers[i]);
        FILE* f = path[0] ? openRegularFile(path, "rb") : nullptr;
        if (!f) return false;
        struct stat st;
        const int64_t size = fstat(fileno(f), &st) == 0 ? int64_t(st.st_size) : -1;
        const int64_t records = size / record, cut = size % record;
        bool fits = size >= 0 && records + (cut > 0) <= CAVSTORAGE_FRAMES_PER_FILE;
        std::vector<int64_t> probes = {0, 1, 2, records - 1};
        if (cut >= int64_t(kTimeBytes)) probes.push_back(records);
        uint64_t previous = 0;
        for (size_t p = 0; p < probes.size() && fits; ++p) {
            const int64_t r = probes[p];
            if (r < 0 || (r >= records && p < 4)) continue;
            uint64_t t = 0;
            fits = fseeko(f, off_t(r * record), SEEK_SET) == 0 && read_le64(f, &t) &&
                   plausibleTime(t) && (i > 0 || p == 4 || t >= previous);
            if (p < 4) previous = t;
        }
        std::fclose(f);
        if (!fits) return false;
    }
    return true;
}

// Frames a reader can reach: the numbering up to the last whole record of the last file.
int64_t framesEnd(const char* folder, const std::vector<int32_t>& numbers, int32_t frameBytes) {
    if (numbers.empty()) return 0;
    char path[sizeof CAVStorage::videoPath];
    videoFileName(path, sizeof path, folder, numbers.back());
    struct stat st;
    if (!path[0] || lstat(path, &st) != 0) return int64_t(numbers.back()) - 1;
    const int64_t records = std::min<int64_t>(
        CAVSTORAGE_FRAMES_PER_FILE, st.st_size / (int64_t(frameBytes) + int64_t(kTimeBytes)));
    return int64_t(numbers.back()) - 1 + records;
}

// The first file name of the store's that holds something other than a regular file (a pipe
// would block a reader, a link would lead out of the folder); empty when there is none.
std::string irregularFile(const char* folder, const std::vector<int32_t>& numbers) {
    struct stat st;
    for (const char* name : kKnownFiles) {
        const std::string path = filePath(folder, name);
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return name;
    }
    char path[sizeof CAVStorage::videoPath];
    for (int32_t n : numbers) {
        videoFileName(path, sizeof path, folder, n);
        if (path[0] && lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
            return std::string(path).substr(std::strlen(folder) + 1);
    }
    return std::string();
}

// The smallest video file number above `number`; 0 when there is none.
int32_t nextVideoFile(const CAVStorage* s, int32_t number) {
    const auto it =
        std::upper_bound(s->videoFileNumbers.begin(), s->videoFileNumbers.end(), number);
    return it == s->videoFileNumbers.end() ? 0 : *it;
}

// Opens the video file that holds frame `frameIndex` + 1, at that frame. A missing file is
// passed over to the next one there is: the frames it held are lost, not the later ones.
bool openVideoForReading(CAVStorage* s) {
    const off_t record = off_t(s->info.frameBytes) + off_t(kTimeBytes);
    for (;;) {
        const int32_t first =
            (s->frameIndex / CAVSTORAGE_FRAMES_PER_FILE) * CAVSTORAGE_FRAMES_PER_FILE + 1;
        videoFileName(s->videoPath, sizeof s->videoPath, s->folderPath, first);
        s->videoFile = s->videoPath[0] ? openRegularFile(s->videoPath, "rb") : nullptr;
        if (s->videoFile) {
            const off_t skip = off_t(s->frameIndex - (first - 1));
            if (fseeko(s->videoFile, record * skip, SEEK_SET) == 0) return true;
            closeFile(s->videoFile);
        }
        const int32_t next = nextVideoFile(s, first);
        if (next == 0) return false;
        s->frameIndex = next - 1;
        s->info.videoReadFrames = s->frameIndex;
    }
}

// Whether a video file holds a whole record of `frameBytes` pictures (with 0, any byte at all)
// past the first `from` frames. Links are followed: the library shows what they lead to, and the
// store refuses them before it reads anything.
bool holdsPictures(const char* folder, const std::vector<int32_t>& numbers, int32_t frameBytes,
                   int64_t from) {
    const int64_t record = frameBytes > 0 ? int64_t(frameBytes) + int64_t(kTimeBytes) : 1;
    char path[sizeof CAVStorage::videoPath];
    struct stat st;
    for (int32_t n : numbers) {
        videoFileName(path, sizeof path, folder, n);
        if (path[0] && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
            int64_t(n) - 1 + std::min<int64_t>(st.st_size / record, CAVSTORAGE_FRAMES_PER_FILE) >
                from)
            return true;
    }
    return false;
}

// info.dat with the other fields as they are and this resume point.
bool writeResumePoint(const char* folder, CAVStorageInfo info, int32_t audioReadPos,
                      int32_t videoReadFrames) {
    info.audioReadPos = audioReadPos;
    info.videoReadFrames = videoReadFrames;
    return writeInfo(folder, info);
}

// Settles the checkpoint of a folder the caller holds.
bool settleHeldCheckpoint(const char* folder, const CAVStorageKeepMovie& keep) {
    CAVStorageCheckpoint c;
    const CAVStorageCheckpointRead read = CAVStorage_ReadCheckpoint(folder, &c);
    if (read == CAVStorageCheckpointRead::None) return false;
    CAVStorageInfo info;
    const bool haveInfo = CAVStorage_ReadInfoBlock(folder, &info);
    if (read == CAVStorageCheckpointRead::Damaged) {
        // The movie it named cannot be found again; what info.dat says stays as it is.
        logLine(LogLevel::Error, "store", "The encoding checkpoint of %s is damaged", folder);
    } else {
        switch (keep ? keep(c) : CAVStorageCheckpointMovie::Lost) {
            case CAVStorageCheckpointMovie::InUse:
                return false;
            case CAVStorageCheckpointMovie::Kept:
                if (haveInfo) writeResumePoint(folder, info, c.audioReadPos, c.videoReadFrames);
                break;
            case CAVStorageCheckpointMovie::Lost:
                if (haveInfo)
                    writeResumePoint(folder, info, c.priorAudioReadPos, c.priorVideoReadFrames);
                break;
        }
    }
    unlink(filePath(folder, kCheckpointFile).c_str());
    return true;
}

}  // namespace

int64_t CAVStorage_PictureBytes(int32_t width, int32_t height) {
    const int64_t w = width, h = height;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

int64_t CAVStorage_SoundBytes(const char* folder) {
    struct stat st;
    return ::stat(filePath(folder, kAudioFile).c_str(), &st) == 0 && S_ISREG(st.st_mode)
               ? int64_t(st.st_size)
               : 0;
}

int64_t CAVStorage_Bytes(const char* folder) {
    int64_t bytes = 0;
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    while (const dirent* entry = readdir(dir)) {
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            bytes += int64_t(st.st_size);
    }
    closedir(dir);
    return bytes;
}

bool CAVStorage_LooksLikeProject(const char* folder) {
    struct stat st;
    if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    for (const char* name : {kInfoFile, kAudioFile, "video-1.dat"})
        if (::stat(filePath(folder, name).c_str(), &st) == 0) return true;
    return false;
}

bool CAVStorage_ReadPicture(const char* folder, const std::function<int64_t(int64_t count)>& choose,
                            CAVStorageInfo* info, std::vector<uint8_t>* picture) {
    if (!folder || !info || !picture || !CAVStorage_ReadInfo(folder, info, nullptr)) return false;
    const std::vector<int32_t> numbers = listVideoFiles(folder, nullptr);
    const int64_t there = framesEnd(folder, numbers, info->frameBytes);
    if (numbers.empty() || there <= 0) return false;
    // The wanted picture's file, or the first picture of the next file when it is not there.
    int64_t index = std::clamp<int64_t>(choose(there), 0, there - 1);
    int32_t number = int32_t(index / CAVSTORAGE_FRAMES_PER_FILE * CAVSTORAGE_FRAMES_PER_FILE + 1);
    if (!std::binary_search(numbers.begin(), numbers.end(), number)) {
        const auto next = std::upper_bound(numbers.begin(), numbers.end(), number);
        number = next == numbers.end() ? numbers.front() : *next;
        index = number - 1;
    }
    const int64_t record = int64_t(info->frameBytes) + int64_t(kTimeBytes);
    char path[sizeof CAVStorage::videoPath];
    picture->resize(size_t(info->frameBytes));
    for (const int64_t skip : {index - (number - 1), int64_t(0)}) {
        videoFileName(path, sizeof path, folder, number);
        FILE* f = path[0] ? openRegularFile(path, "rb") : nullptr;
        if (!f) return false;
        const bool read = fseeko(f, off_t(record * skip + int64_t(kTimeBytes)), SEEK_SET) == 0 &&
                          std::fread(picture->data(), 1, picture->size(), f) == picture->size();
        std::fclose(f);
        if (read) return true;
    }
    return false;
}

bool CAVStorage_CheckInfo(const CAVStorageInfo& info, std::string* why) {
    std::string problem;
    if (info.formatTag != CAVSTORAGE_FORMAT_TAG) {
        problem = "formatTag is " + std::to_string(info.formatTag) + ", not 1001";
    } else if (info.width < 1 || info.width > CAVSTORAGE_MAX_SIDE) {
        problem = "width " + std::to_string(info.width) + " is outside 1..4096";
    } else if (info.height < 1 || info.height > CAVSTORAGE_MAX_SIDE) {
        problem = "height " + std::to_string(info.height) + " is outside 1..4096";
    } else if (info.frameBytes != CAVStorage_PictureBytes(info.width, info.height)) {
        problem = "frameBytes " + std::to_string(info.frameBytes) + " does not fit " +
                  std::to_string(info.width) + "x" + std::to_string(info.height) + " pictures (" +
                  std::to_string(CAVStorage_PictureBytes(info.width, info.height)) + ")";
    } else if (info.sampleRate != kStoredSampleRate) {
        problem = "sampleRate is " + std::to_string(info.sampleRate) + ", not " +
                  std::to_string(kStoredSampleRate);
    } else if (info.channels != 1 && info.channels != 2) {
        problem = "channels is " + std::to_string(info.channels) + ", not 1 or 2";
    } else if (info.audioReadPos < 0) {
        problem = "audioReadPos " + std::to_string(info.audioReadPos) + " is negative";
    } else if (info.videoReadFrames < 0) {
        problem = "videoReadFrames " + std::to_string(info.videoReadFrames) + " is negative";
    }
    if (problem.empty()) return true;
    if (why) *why = problem;
    return false;
}

bool CAVStorage_ReadInfoBlock(const char* folder, CAVStorageInfo* out, bool followLinks,
                              std::string* why) {
    if (!folder || !out) {
        if (why) *why = "no folder";
        return false;
    }
    return readInfoFile(folder, out, why, followLinks) == InfoRead::Read;
}

bool CAVStorage_ReadInfo(const char* folder, CAVStorageInfo* out, std::string* why) {
    return CAVStorage_ReadInfoBlock(folder, out, false, why) && CAVStorage_CheckInfo(*out, why);
}

namespace {

// What an existing folder holds, found under its lock.
struct FolderContents {
    std::vector<int32_t> videoFiles;
    int64_t audioLength = 0;
    bool stored = false;  // the info block came from info.dat
};

// Reads an existing folder's info block into `info` and lists its files. Where a crash left
// info.dat missing or short, the caller's block in `info` serves, but only when the pictures on
// disk are of its size. False, with the reason, when the folder cannot be used.
bool readExistingFolder(const char* folder, CAVStorageInfo* info, FolderContents* found,
                        std::string* why) {
    found->videoFiles = listVideoFiles(folder, nullptr);
    const std::string odd = irregularFile(folder, found->videoFiles);
    if (!odd.empty()) {
        *why = odd + " is not a regular file";
        return false;
    }
    switch (readInfoFile(folder, info, why)) {
        case InfoRead::Read:
            found->stored = true;
            break;
        case InfoRead::Bad:
            return false;
        case InfoRead::Missing:
        case InfoRead::Short:
            if (!CAVStorage_CheckInfo(*info, nullptr) ||
                !videoFilesFit(folder, found->videoFiles, info->frameBytes)) {
                *why += " and the video files do not fit " + std::to_string(info->width) + "x" +
                        std::to_string(info->height) + " pictures";
                return false;
            }
            break;
    }
    struct stat st;
    if (lstat(filePath(folder, kAudioFile).c_str(), &st) == 0) found->audioLength = st.st_size;
    return true;
}

// Whether the info block fits the folder's data, and, for a resumed reading, its resume point
// lies within them; false, with the reason, when not.
bool infoFitsFolder(const char* folder, const CAVStorageInfo& info, const FolderContents& found,
                    bool resume, std::string* why) {
    if (!CAVStorage_CheckInfo(info, why)) return false;
    // Records carry no length: read with another picture size, every picture would be made of
    // pieces of others.
    if (found.stored && !videoFilesFit(folder, found.videoFiles, info.frameBytes)) {
        *why = "the video files do not fit the " + std::to_string(info.width) + "x" +
               std::to_string(info.height) + " pictures info.dat describes";
        return false;
    }
    if (!resume) return true;
    const int64_t frames = framesEnd(folder, found.videoFiles, info.frameBytes);
    if (info.audioReadPos <= found.audioLength && info.videoReadFrames <= frames) return true;
    *why = "the resume point (sound byte " + std::to_string(info.audioReadPos) + ", picture " +
           std::to_string(info.videoReadFrames) + ") lies beyond the recorded data (" +
           std::to_string(found.audioLength) + " bytes, " + std::to_string(frames) + " pictures)";
    return false;
}

// Reads an existing folder, or writes a new one's info.dat, once everything has been checked;
// false, with the reason, when the folder cannot be used.
bool prepareLockedFolder(const char* folder, bool openExisting, bool fromBeginning,
                         CAVStorageInfo* info, FolderContents* found, std::string* why) {
    if (openExisting && !readExistingFolder(folder, info, found, why)) return false;
    if (!infoFitsFolder(folder, *info, *found, openExisting && !fromBeginning, why)) return false;
    if (!openExisting && !writeInfo(folder, *info)) {
        *why = "info.dat cannot be written (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    return true;
}

// An existing folder is read from its resume point, or from the beginning when asked.
void startReading(CAVStorage* s, std::vector<int32_t> videoFiles, bool fromBeginning) {
    s->videoFileNumbers = std::move(videoFiles);
    if (fromBeginning) {
        s->info.audioReadPos = 0;
        s->info.videoReadFrames = 0;
        s->frameIndex = 0;
    } else {
        s->frameIndex = s->info.videoReadFrames;
    }
    openAudioForReading(s);
    openVideoForReading(s);
}

// Whether a folder path can be used whole; refused (said) when it cannot.
bool usablePath(const char* folder, std::string* refusal) {
    if (!folder) return false;
    const size_t len = std::strlen(folder);
    if (len > 0 && len <= kMaxFolderPath) return true;
    // A cut path would name another folder, an empty one the root directory.
    refuse(folder, len == 0 ? "the path is empty" : "the path is too long", refusal);
    return false;
}

// A store's record for a folder whose checks have passed; null when memory ran out.
CAVStorage* newStore(const char* folder, const CAVStorageInfo& info, int lockFd) {
    CAVStorage* s = new (std::nothrow) CAVStorage;
    if (!s) return nullptr;
    std::memcpy(s->folderPath, folder, std::strlen(folder) + 1);
    ListEx_Init(&s->gainValues);
    ListEx_Init(&s->gainPositions);
    ListEx_Init(&s->pendingFrames);
    s->info = info;
    s->lockFd = lockFd;
    return s;
}

}  // namespace

CAVStorage* CAVStorage_Init(const char* folderPath, int32_t width, int32_t height,
                            int32_t frameBytes, int32_t sampleRate, int32_t channels,
                            int openExisting, int fromBeginning, std::string* refusal) {
    if (!usablePath(folderPath, refusal)) return nullptr;

    CAVStorageInfo info = {
        CAVSTORAGE_FORMAT_TAG, width, height, frameBytes, sampleRate, channels, 0, 0};
    std::string why;
    // Everything is checked before anything is written, so a refused folder stays as it was.
    if (!openExisting) {
        if (!CAVStorage_CheckInfo(info, &why)) {
            refuse(folderPath, why, refusal);
            return nullptr;
        }
        mkdir(folderPath, 0755);  // it may exist already; the lock below shows any failure
    }
    bool busy = false;
    const int lockFd = lockFolder(folderPath, &busy, &why);
    if (lockFd < 0) {
        refuse(folderPath, why, refusal);
        return nullptr;
    }
    FolderContents found;
    if (!prepareLockedFolder(folderPath, openExisting, fromBeginning, &info, &found, &why)) {
        ::close(lockFd);
        refuse(folderPath, why, refusal);
        return nullptr;
    }

    CAVStorage* s = newStore(folderPath, info, lockFd);
    if (!s) {
        ::close(lockFd);
        return nullptr;
    }
    if (openExisting) startReading(s, std::move(found.videoFiles), fromBeginning);
    return s;
}

void CAVStorage_TellFollower(CAVStorage* s, ProjectFollow* follow) {
    if (s) s->tells = follow;
}

CAVStorage* CAVStorage_InitFollowing(const char* folderPath, ProjectFollow& follow,
                                     std::string* refusal) {
    if (!usablePath(folderPath, refusal)) return nullptr;
    CAVStorageInfo info = {};
    FolderContents found;
    std::string why;
    struct stat st;
    if (lstat(folderPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
        refuse(folderPath, "it is a link or not a folder", refusal);
        return nullptr;
    }
    if (!readExistingFolder(folderPath, &info, &found, &why) ||
        !infoFitsFolder(folderPath, info, found, false, &why)) {
        refuse(folderPath, why, refusal);
        return nullptr;
    }
    CAVStorage* s = newStore(folderPath, info, -1);
    if (!s) return nullptr;
    s->follows = &follow;
    startReading(s, std::move(found.videoFiles), true);
    s->audioTotal = 0;
    if (follow.now().closed) CAVStorage_TakeOverHold(s);
    return s;
}

bool CAVStorage_TakeOverHold(CAVStorage* s) {
    if (!s || !s->follows) return false;
    const ProjectFollow::Durable end = s->follows->now();
    if (!end.closed) return false;
    s->lockFd = s->follows->takeHold();
    s->follows = nullptr;
    s->videoFileNumbers = listVideoFiles(s->folderPath, nullptr);
    s->audioTotal = int32_t(std::min<int64_t>(INT32_MAX, end.soundBytes));
    return s->lockFd >= 0;
}

int32_t CAVStorage_WriteVideoData(CAVStorage* s, int64_t captureTime, int32_t byteCount,
                                  const uint8_t* picture) {
    if (!s || !picture || byteCount <= 0 || s->writeFailed) return 0;
    // Records carry no length: a picture of another size would shift every later record.
    if (byteCount != s->info.frameBytes) return 0;

    if (!s->videoFile) {
        videoFileName(s->videoPath, sizeof s->videoPath, s->folderPath, s->frameIndex + 1);
        s->videoFile = s->videoPath[0] ? openRegularFile(s->videoPath, "wb") : nullptr;
        if (!s->videoFile) {
            s->writeFailed = true;
            return 0;
        }
    }

    const off_t start = ftello(s->videoFile);
    size_t written = 0;
    if (write_le64(s->videoFile, uint64_t(captureTime)))
        written = std::fwrite(picture, 1, size_t(byteCount), s->videoFile);
    if (written == size_t(byteCount)) {
        ++s->frameIndex;
    } else {
        s->writeFailed = true;
        if (start >= 0) {
            // Step back over the broken record so that the next one starts where it should.
            std::clearerr(s->videoFile);
            fseeko(s->videoFile, start, SEEK_SET);
        }
    }
    if (s->frameIndex % CAVSTORAGE_FRAMES_PER_FILE == 0 && !closeWritten(s->videoFile))
        s->writeFailed = true;
    return int32_t(written);
}

bool CAVStorage_FlushVideo(CAVStorage* s) {
    if (!s) return true;
    // No open file: the last one was closed whole at its thousandth picture.
    if (s->videoFile && std::fflush(s->videoFile) != 0) {
        s->writeFailed = true;
        return false;
    }
    if (s->tells && !s->writeFailed) s->tells->picturesFlushed(s->frameIndex);
    return true;
}

int32_t CAVStorage_PutAudioData(CAVStorage* s, const void* samples, int32_t byteCount,
                                uint32_t gainMilli) {
    if (!s || !samples || byteCount <= 0 || s->writeFailed) return 0;
    // Positions are 32-bit in the files; sound past them could not be found again.
    if (byteCount > INT32_MAX - s->audioTotal) return 0;
    if (!s->audioFile) {
        s->audioFile = openRegularFile(filePath(s->folderPath, kAudioFile), "wb");
        if (!s->audioFile) {
            s->writeFailed = true;
            return 0;
        }
        // Every buffer goes straight to the file, so a failed write is known at once.
        std::setvbuf(s->audioFile, nullptr, _IONBF, 0);
    }

    const size_t written = std::fwrite(samples, 1, size_t(byteCount), s->audioFile);
    if (written != size_t(byteCount) || std::fflush(s->audioFile) != 0) {
        // A part of a buffer would shift every later sound against its pictures: the file is
        // cut back to the whole buffers it had.
        s->writeFailed = true;
        std::clearerr(s->audioFile);
        if (ftruncate(fileno(s->audioFile), off_t(s->audioTotal)) == 0)
            fseeko(s->audioFile, off_t(s->audioTotal), SEEK_SET);
        return 0;
    }
    s->audioTotal += int32_t(written);
    if (s->tells) s->tells->soundWritten(s->audioTotal);

    const bool empty = ListEx_Count(&s->gainValues) == 0;
    if (!((empty && gainMilli == 0) ||
          (!empty && uint32_t(ListEx_Head(&s->gainValues)) == gainMilli))) {
        ListEx_AddHead(&s->gainPositions, s->audioTotal);
        ListEx_AddHead(&s->gainValues, intptr_t(gainMilli));
    }
    return int32_t(written);
}

void CAVStorage_SaveGain(CAVStorage* s) {
    if (!s) return;
    FILE* f = openRegularFile(filePath(s->folderPath, "audio-gain.dat"), "wb");
    if (!f) {
        s->writeFailed = true;
        return;
    }
    bool ok = true;
    const int32_t n = ListEx_Count(&s->gainValues);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t gain = uint32_t(ListEx_RemoveHead(&s->gainValues));
        const int32_t position = int32_t(ListEx_RemoveHead(&s->gainPositions));
        ok = write_le32(f, gain) && ok;
        ok = write_le32(f, uint32_t(position)) && ok;
    }
    ok = write_le32(f, CAVSTORAGE_LAST_GAIN) && ok;
    ok = write_le32(f, uint32_t(CAVSTORAGE_LAST_POSITION)) && ok;
    if (!closeWritten(f) || !ok) s->writeFailed = true;
}

void CAVStorage_LoadGain(CAVStorage* s) {
    if (!s) return;
    FILE* f = openRegularFile(filePath(s->folderPath, "audio-gain.dat"), "rb");
    if (!f) {
        ListEx_AddHead(&s->gainValues, 1000);
        ListEx_AddHead(&s->gainPositions, 0);
        ListEx_AddHead(&s->gainValues, intptr_t(CAVSTORAGE_LAST_GAIN));
        ListEx_AddHead(&s->gainPositions, CAVSTORAGE_LAST_POSITION);
        return;
    }
    // No more entries than the sound has buffers (and the closing pair) can apply: a damaged
    // or foreign file must not take memory beyond that.
    const int64_t limit = int64_t(s->audioTotal) / CAVSTORAGE_AUDIO_BUFFER_BYTES + 2;
    uint32_t gain, position;
    for (int64_t n = 0; n < limit && read_le32(f, &gain) && read_le32(f, &position); ++n) {
        ListEx_AddHead(&s->gainValues, intptr_t(gain));
        ListEx_AddHead(&s->gainPositions, int32_t(position));
    }
    std::fclose(f);
}

int32_t CAVStorage_GetVideoData(CAVStorage* s, int64_t* captureTime, uint8_t* picture) {
    if (!s || !captureTime || !picture || s->info.frameBytes <= 0) return 0;
    if (s->follows && s->frameIndex >= s->follows->now().pictures) return 0;
    for (;;) {
        if (!s->videoFile && !openVideoForReading(s)) return 0;

        uint64_t time = 0;
        const bool haveTime = read_le64(s->videoFile, &time);
        const size_t got =
            haveTime ? std::fread(picture, 1, size_t(s->info.frameBytes), s->videoFile) : 0;
        if (got == size_t(s->info.frameBytes)) {
            *captureTime = int64_t(time);
            ++s->frameIndex;
            s->info.videoReadFrames = s->frameIndex;
            if (s->frameIndex % CAVSTORAGE_FRAMES_PER_FILE == 0) closeFile(s->videoFile);
            return int32_t(got);
        }
        // This file ends early. When a later one exists, the frames in between are lost but
        // the reading goes on there.
        const int32_t first =
            (s->frameIndex / CAVSTORAGE_FRAMES_PER_FILE) * CAVSTORAGE_FRAMES_PER_FILE + 1;
        if (const int32_t next = nextVideoFile(s, first)) {
            closeFile(s->videoFile);
            s->frameIndex = next - 1;
            s->info.videoReadFrames = s->frameIndex;
            continue;
        }
        if (got == 0) return 0;
        // A short last record is not counted and its file stays open at its end, so the next
        // call reports the end instead of reading the same record again.
        *captureTime = int64_t(time);
        return int32_t(got);
    }
}

int32_t CAVStorage_GetAudioData(CAVStorage* s, void* buffer, int32_t maxBytes) {
    if (!s || !buffer || maxBytes <= 0) return 0;
    if (!s->audioFile && !openAudioForReading(s)) return 0;
    if (s->follows) {
        s->audioTotal = int32_t(std::min<int64_t>(INT32_MAX, s->follows->now().soundBytes));
        maxBytes = std::min(maxBytes, s->audioTotal - s->info.audioReadPos);
        if (maxBytes <= 0) return 0;
    }

    const size_t got = std::fread(buffer, 1, size_t(maxBytes), s->audioFile);
    if (got == 0) {
        // Only the true end means the sound is all encoded; a read error is just no data.
        if (std::feof(s->audioFile)) s->info.audioReadPos = s->audioTotal;
        return 0;
    }
    s->info.audioReadPos += int32_t(got);

    const float gain = float(double(s->gainMilli) / 1000.0);
    const int32_t samples = int32_t(got / 2);
    if (reinterpret_cast<uintptr_t>(buffer) % alignof(int16_t) == 0) {
        applyLimitedGain(static_cast<int16_t*>(buffer), samples, gain);
    } else {
        std::vector<int16_t> aligned(static_cast<size_t>(samples));
        std::memcpy(aligned.data(), buffer, size_t(samples) * 2);
        applyLimitedGain(aligned.data(), samples, gain);
        std::memcpy(buffer, aligned.data(), size_t(samples) * 2);
    }
    return int32_t(got);
}

void CAVStorage_ClearFile(CAVStorage* s) {
    if (!s || !s->folderPath[0]) return;
    closeFile(s->audioFile);
    if (!closeWritten(s->videoFile)) s->writeFailed = true;
    removeHeldFolder(s->folderPath);  // the store holds the folder until Deinit
}

namespace {

void deinit(CAVStorage* s, bool writeResumePoint) {
    if (!s) return;
    // A recording's info.dat is its encoding's from the start; a follower without the hold
    // writes nothing.
    if (s->tells || s->follows) writeResumePoint = false;
    if (writeResumePoint && s->info.audioReadPos < s->audioTotal && s->folderPath[0])
        writeInfo(s->folderPath, s->info);
    closeFile(s->audioFile);
    if (s->tells) {
        if (!closeWritten(s->videoFile)) s->writeFailed = true;
        s->tells->picturesFlushed(s->frameIndex);
        s->tells->closed(s->lockFd);
        s->lockFd = -1;
    }
    closeFile(s->videoFile);
    {
        std::lock_guard<std::mutex> lock(s->pendingLock);
        while (ListEx_Count(&s->pendingFrames) > 0)
            FrameRecord_Free(reinterpret_cast<FrameRecord*>(ListEx_RemoveHead(&s->pendingFrames)));
    }
    ListEx_Destroy(&s->gainValues);
    ListEx_Destroy(&s->gainPositions);
    ListEx_Destroy(&s->pendingFrames);
    letGoOfFolder(s->lockFd);
    delete s;
}

}  // namespace

void CAVStorage_Deinit(CAVStorage* s) {
    deinit(s, true);
}

void CAVStorage_DeinitUnchanged(CAVStorage* s) {
    deinit(s, false);
}

bool CAVStorage_HoldsNothing(const char* folderPath) {
    if (!folderPath) return true;
    struct stat st;
    if (::stat(filePath(folderPath, kAudioFile).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= 2)
        return false;
    CAVStorageInfo info;
    const bool sized =
        CAVStorage_ReadInfoBlock(folderPath, &info, true) && CAVStorage_CheckInfo(info, nullptr);
    return !holdsPictures(folderPath, listVideoFiles(folderPath, nullptr),
                          sized ? info.frameBytes : 0, 0);
}

bool CAVStorage_PicturesLeft(const CAVStorage* s) {
    if (s && s->follows) return s->frameIndex < s->follows->now().pictures;
    return s &&
           holdsPictures(s->folderPath, s->videoFileNumbers, s->info.frameBytes, s->frameIndex);
}

bool CAVStorage_SaveCheckpoint(CAVStorage* s, const CAVStorageCheckpoint& c) {
    if (!s || !s->folderPath[0] || c.moviePath.empty()) return false;
    std::vector<uint8_t> bytes(kCheckpointHeader);
    put_le64(bytes.data() + 0, uint64_t(c.movieBytes));
    put_le32(bytes.data() + 8, uint32_t(c.audioReadPos));
    put_le32(bytes.data() + 12, uint32_t(c.videoReadFrames));
    put_le32(bytes.data() + 16, uint32_t(c.priorAudioReadPos));
    put_le32(bytes.data() + 20, uint32_t(c.priorVideoReadFrames));
    put_le64(bytes.data() + 24, uint64_t(c.soundSamples));
    put_le64(bytes.data() + 32, uint64_t(c.pictureEnd));
    bytes.insert(bytes.end(), c.moviePath.begin(), c.moviePath.end());
    std::string why;
    if (!replaceFileAtomically(filePath(s->folderPath, kCheckpointFile), bytes.data(), bytes.size(),
                               &why)) {
        logLine(LogLevel::Error, "store", "No checkpoint in %s: %s", s->folderPath, why.c_str());
        return false;
    }
    // The checkpoint settles the resume point should this write not reach the disk.
    if (!writeResumePoint(s->folderPath, s->info, c.audioReadPos, c.videoReadFrames))
        logLine(LogLevel::Error, "store", "The resume point of %s cannot be written",
                s->folderPath);
    return true;
}

CAVStorageCheckpointRead CAVStorage_ReadCheckpoint(const char* folderPath,
                                                   CAVStorageCheckpoint* out) {
    if (!folderPath || !out) return CAVStorageCheckpointRead::None;
    FILE* f = openRegularFile(filePath(folderPath, kCheckpointFile), "rb");
    if (!f)
        return errno == ENOENT ? CAVStorageCheckpointRead::None : CAVStorageCheckpointRead::Damaged;
    std::vector<uint8_t> bytes(kCheckpointHeader + sizeof CAVStorage::folderPath);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got <= kCheckpointHeader || got == bytes.size()) return CAVStorageCheckpointRead::Damaged;
    CAVStorageCheckpoint c;
    c.movieBytes = int64_t(get_le64(bytes.data() + 0));
    c.audioReadPos = int32_t(get_le32(bytes.data() + 8));
    c.videoReadFrames = int32_t(get_le32(bytes.data() + 12));
    c.priorAudioReadPos = int32_t(get_le32(bytes.data() + 16));
    c.priorVideoReadFrames = int32_t(get_le32(bytes.data() + 20));
    c.soundSamples = int64_t(get_le64(bytes.data() + 24));
    c.pictureEnd = int64_t(get_le64(bytes.data() + 32));
    c.moviePath.assign(reinterpret_cast<const char*>(bytes.data()) + kCheckpointHeader,
                       got - kCheckpointHeader);
    if (c.movieBytes <= 0 || c.audioReadPos < 0 || c.videoReadFrames < 0 ||
        c.priorAudioReadPos < 0 || c.priorVideoReadFrames < 0 || c.soundSamples < 0 ||
        c.moviePath.find('\0') != std::string::npos || c.moviePath.front() != '/')
        return CAVStorageCheckpointRead::Damaged;
    *out = std::move(c);
    return CAVStorageCheckpointRead::Read;
}

void CAVStorage_DropCheckpoint(CAVStorage* s) {
    if (s && s->folderPath[0]) unlink(filePath(s->folderPath, kCheckpointFile).c_str());
}

bool CAVStorage_SettleCheckpoint(const char* folderPath, const CAVStorageKeepMovie& keep) {
    CAVStorageCheckpoint c;
    // Only a folder with a checkpoint is held, and quietly: this runs over every project.
    if (!folderPath || CAVStorage_ReadCheckpoint(folderPath, &c) == CAVStorageCheckpointRead::None)
        return false;
    bool busy = false;
    const int fd = lockFolder(folderPath, &busy, nullptr);
    if (fd < 0) return false;
    const bool settled = settleHeldCheckpoint(folderPath, keep);
    letGoOfFolder(fd);
    return settled;
}

bool CAVStorage_SettleCheckpoint(CAVStorage* s, const CAVStorageKeepMovie& keep) {
    return s && s->folderPath[0] && settleHeldCheckpoint(s->folderPath, keep);
}

bool CAVStorage_IsBusy(const char* folderPath) {
    return folderPath && isHeldByWriter(folderPath, true);
}

namespace {

// Does `held` to a project folder while holding it, or `link` to a link in its place (the link
// is someone's pointer to a folder, not the folder: it needs no hold). Each says whether it was
// done, and why not.
bool actOnProject(const char* folderPath, const std::function<bool(std::string* why)>& link,
                  const std::function<bool(std::string* why)>& held, std::string* why) {
    std::string reason;
    struct stat st;
    if (!folderPath || lstat(folderPath, &st) != 0) {
        if (why) *why = std::string("it cannot be found (") + std::strerror(errno) + ")";
        return false;
    }
    if (S_ISLNK(st.st_mode)) return link(why);
    bool busy = false;
    const int fd = lockFolder(folderPath, &busy, &reason);
    if (fd < 0) {
        if (why) *why = reason;
        return false;
    }
    const bool done = held(why);
    letGoOfFolder(fd);
    return done;
}

}  // namespace

bool CAVStorage_RemoveProject(const char* folderPath, std::string* why) {
    auto unlinkIt = [folderPath](std::string* why) {
        if (unlink(folderPath) == 0) return true;
        if (why) *why = std::strerror(errno);
        return false;
    };
    auto removeIt = [folderPath](std::string* why) {
        const int error = removeHeldFolder(folderPath);
        if (error != 0 && why)
            *why = error == ENOTEMPTY || error == EEXIST ? std::string("other files are left in it")
                                                         : std::string(std::strerror(error));
        return error == 0;
    };
    return actOnProject(folderPath, unlinkIt, removeIt, why);
}

bool CAVStorage_MoveProject(const char* folderPath,
                            const std::function<bool(std::string* why)>& move, std::string* why) {
    return actOnProject(folderPath, move, move, why);
}

FrameRecord* FrameRecord_Make(int64_t captureTime, const uint8_t* picture, int32_t byteCount) {
    if (byteCount < 0) return nullptr;
    auto* block = static_cast<uint8_t*>(std::malloc(kRecordHeader + size_t(byteCount)));
    if (!block) return nullptr;
    std::memcpy(block, &captureTime, 8);
    std::memcpy(block + 8, &byteCount, 4);
    if (picture)
        std::memcpy(block + kRecordHeader, picture, size_t(byteCount));
    else
        std::memset(block + kRecordHeader, 0, size_t(byteCount));
    return reinterpret_cast<FrameRecord*>(block);
}

int64_t FrameRecord_Time(const FrameRecord* r) {
    int64_t t = 0;
    if (r) std::memcpy(&t, r, 8);
    return t;
}

int32_t FrameRecord_ByteCount(const FrameRecord* r) {
    int32_t n = 0;
    if (r) std::memcpy(&n, reinterpret_cast<const uint8_t*>(r) + 8, 4);
    return n;
}

uint8_t* FrameRecord_Picture(FrameRecord* r) {
    return r ? reinterpret_cast<uint8_t*>(r) + kRecordHeader : nullptr;
}

const uint8_t* FrameRecord_Picture(const FrameRecord* r) {
    return r ? reinterpret_cast<const uint8_t*>(r) + kRecordHeader : nullptr;
}

void FrameRecord_Free(FrameRecord* r) {
    std::free(r);
}

bool CAVStorage_QueueFrame(CAVStorage* s, FrameRecord* record) {
    if (!s || !record) return false;
    {
        std::lock_guard<std::mutex> lock(s->pendingLock);
        if (!ListEx_AddTail(&s->pendingFrames, reinterpret_cast<intptr_t>(record))) return false;
    }
    s->pendingWake.notify_all();
    return true;
}

void CAVStorage_WaitForFrame(CAVStorage* s, const std::function<bool()>& over) {
    if (!s) return;
    std::unique_lock<std::mutex> lock(s->pendingLock);
    s->pendingWake.wait(lock, [&] { return ListEx_Count(&s->pendingFrames) > 0 || over(); });
}

void CAVStorage_WakeFrameWriter(CAVStorage* s) {
    if (!s) return;
    // Taken and let go: a writer that asked `over` before it held is asleep by now.
    { std::lock_guard<std::mutex> lock(s->pendingLock); }
    s->pendingWake.notify_all();
}

FrameRecord* CAVStorage_TakeFrame(CAVStorage* s) {
    if (!s) return nullptr;
    std::lock_guard<std::mutex> lock(s->pendingLock);
    return reinterpret_cast<FrameRecord*>(ListEx_RemoveHead(&s->pendingFrames));
}

int32_t CAVStorage_PendingFrameCount(CAVStorage* s) {
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(s->pendingLock);
    return ListEx_Count(&s->pendingFrames);
}
