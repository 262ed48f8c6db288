#include "store/cavstorage.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "capture/gain.h"
#include "config/le.h"

namespace {

constexpr size_t kInfoBytes = 32;
constexpr size_t kTimeBytes = 8;
constexpr size_t kRecordHeader = 12;  // frame record: time, then byte count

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

bool writeInfo(const char* folder, const CAVStorageInfo& info) {
    FILE* f = std::fopen(filePath(folder, "info.dat").c_str(), "wb");
    if (!f) return false;
    uint8_t bytes[kInfoBytes];
    encodeInfo(info, bytes);
    const bool ok = std::fwrite(bytes, sizeof bytes, 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}

enum class InfoRead { Read, Missing, Bad };

// Reads info.dat into `out`. Only a file that does not exist counts as missing; one that
// exists but cannot be read whole is bad, so its resume point is never overwritten blindly.
InfoRead readInfoFile(const char* folder, CAVStorageInfo* out, std::string* why) {
    const std::string path = filePath(folder, "info.dat");
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        if (errno == ENOENT) {
            if (why) *why = "info.dat is missing";
            return InfoRead::Missing;
        }
        if (why) *why = std::string("info.dat cannot be read (") + std::strerror(errno) + ")";
        return InfoRead::Bad;
    }
    uint8_t bytes[kInfoBytes];
    const size_t got = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    if (got != kInfoBytes) {
        if (why) *why = "info.dat holds " + std::to_string(got) + " bytes, not 32";
        return InfoRead::Bad;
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
    s->audioFile = std::fopen(filePath(s->folderPath, "audio.dat").c_str(), "rb");
    if (!s->audioFile) return false;
    s->audioTotal = fileLength(s->audioFile);
    fseeko(s->audioFile, off_t(s->info.audioReadPos), SEEK_SET);
    return true;
}

void closeFile(FILE*& f) {
    if (f) std::fclose(f);
    f = nullptr;
}

void refuse(const char* folder, const std::string& why) {
    std::printf("Project folder %s refused: %s\n", folder, why.c_str());
    std::fflush(stdout);
}

}  // namespace

int64_t CAVStorage_PictureBytes(int32_t width, int32_t height) {
    const int64_t w = width, h = height;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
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
    } else if (info.sampleRate != 8000) {
        problem = "sampleRate is " + std::to_string(info.sampleRate) + ", not 8000";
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

bool CAVStorage_ReadInfo(const char* folder, CAVStorageInfo* out, std::string* why) {
    if (!folder || !out) {
        if (why) *why = "no folder";
        return false;
    }
    CAVStorageInfo info;
    if (readInfoFile(folder, &info, why) != InfoRead::Read) return false;
    *out = info;
    return CAVStorage_CheckInfo(info, why);
}

CAVStorage* CAVStorage_Init(const char* folderPath, int32_t width, int32_t height,
                            int32_t frameBytes, int32_t sampleRate, int32_t channels,
                            int openExisting, int fromBeginning) {
    if (!folderPath) return nullptr;
    const size_t len = std::strlen(folderPath);
    if (len == 0 || len > kMaxFolderPath) {
        // A cut path would name another folder, an empty one the root directory.
        refuse(folderPath, len == 0 ? "the path is empty" : "the path is too long");
        return nullptr;
    }

    CAVStorageInfo info = {
        CAVSTORAGE_FORMAT_TAG, width, height, frameBytes, sampleRate, channels, 0, 0};
    std::string why;
    // Everything is checked before anything is created, so a refused folder stays as it was.
    if (openExisting && readInfoFile(folderPath, &info, &why) == InfoRead::Bad) {
        refuse(folderPath, why);
        return nullptr;
    }
    if (!CAVStorage_CheckInfo(info, &why)) {
        refuse(folderPath, why);
        return nullptr;
    }

    CAVStorage* s = new (std::nothrow) CAVStorage;
    if (!s) return nullptr;
    std::memcpy(s->folderPath, folderPath, len + 1);
    ListEx_Init(&s->gainValues);
    ListEx_Init(&s->gainPositions);
    ListEx_Init(&s->pendingFrames);
    s->frameIndex = 0;
    s->audioTotal = 0;
    s->info = info;
    mkdir(folderPath, 0755);  // it may exist already; later file operations show any failure

    if (!openExisting) {
        writeInfo(s->folderPath, s->info);
        return s;
    }

    if (fromBeginning) {
        s->info.audioReadPos = 0;
        s->info.videoReadFrames = 0;
        s->frameIndex = 0;
    } else {
        s->frameIndex = s->info.videoReadFrames;
    }
    openAudioForReading(s);

    const int32_t k = s->info.videoReadFrames / CAVSTORAGE_FRAMES_PER_FILE;
    videoFileName(s->videoPath, sizeof s->videoPath, s->folderPath,
                  k * CAVSTORAGE_FRAMES_PER_FILE + 1);
    s->videoFile = std::fopen(s->videoPath, "rb");
    if (s->videoFile) {
        const off_t record = off_t(s->info.frameBytes) + off_t(kTimeBytes);
        const off_t skip = off_t(s->info.videoReadFrames - k * CAVSTORAGE_FRAMES_PER_FILE);
        fseeko(s->videoFile, record * skip, SEEK_SET);
    }
    return s;
}

int32_t CAVStorage_WriteVideoData(CAVStorage* s, int64_t captureTime, int32_t byteCount,
                                  const uint8_t* picture) {
    if (!s || !picture || byteCount <= 0) return 0;
    // Records carry no length: a picture of another size would shift every later record.
    if (byteCount != s->info.frameBytes) return 0;

    if (!s->videoFile) {
        videoFileName(s->videoPath, sizeof s->videoPath, s->folderPath, s->frameIndex + 1);
        s->videoFile = std::fopen(s->videoPath, "wb");
        if (!s->videoFile) return 0;
    }

    const off_t start = ftello(s->videoFile);
    size_t written = 0;
    if (write_le64(s->videoFile, uint64_t(captureTime)))
        written = std::fwrite(picture, 1, size_t(byteCount), s->videoFile);
    if (written == size_t(byteCount)) {
        ++s->frameIndex;
    } else if (start >= 0) {
        // Step back over the broken record so that the next one starts where it should.
        std::clearerr(s->videoFile);
        fseeko(s->videoFile, start, SEEK_SET);
    }
    if (s->frameIndex % CAVSTORAGE_FRAMES_PER_FILE == 0) closeFile(s->videoFile);
    return int32_t(written);
}

int32_t CAVStorage_PutAudioData(CAVStorage* s, const void* samples, int32_t byteCount,
                                uint32_t gainMilli) {
    if (!s || !samples || byteCount <= 0) return 0;
    // Positions are 32-bit in the files; sound past them could not be found again.
    if (byteCount > INT32_MAX - s->audioTotal) return 0;
    if (!s->audioFile) {
        s->audioFile = std::fopen(filePath(s->folderPath, "audio.dat").c_str(), "wb");
        if (!s->audioFile) return 0;
    }

    const size_t written = std::fwrite(samples, 1, size_t(byteCount), s->audioFile);
    std::fflush(s->audioFile);
    s->audioTotal += int32_t(written);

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
    FILE* f = std::fopen(filePath(s->folderPath, "audio-gain.dat").c_str(), "wb");
    if (!f) return;
    const int32_t n = ListEx_Count(&s->gainValues);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t gain = uint32_t(ListEx_RemoveHead(&s->gainValues));
        const int32_t position = int32_t(ListEx_RemoveHead(&s->gainPositions));
        write_le32(f, gain);
        write_le32(f, uint32_t(position));
    }
    write_le32(f, CAVSTORAGE_LAST_GAIN);
    write_le32(f, uint32_t(CAVSTORAGE_LAST_POSITION));
    std::fclose(f);
}

void CAVStorage_LoadGain(CAVStorage* s) {
    if (!s) return;
    FILE* f = std::fopen(filePath(s->folderPath, "audio-gain.dat").c_str(), "rb");
    if (!f) {
        ListEx_AddHead(&s->gainValues, 1000);
        ListEx_AddHead(&s->gainPositions, 0);
        ListEx_AddHead(&s->gainValues, intptr_t(CAVSTORAGE_LAST_GAIN));
        ListEx_AddHead(&s->gainPositions, CAVSTORAGE_LAST_POSITION);
        return;
    }
    uint32_t gain, position;
    while (read_le32(f, &gain) && read_le32(f, &position)) {
        ListEx_AddHead(&s->gainValues, intptr_t(gain));
        ListEx_AddHead(&s->gainPositions, int32_t(position));
    }
    std::fclose(f);
}

int32_t CAVStorage_GetVideoData(CAVStorage* s, int64_t* captureTime, uint8_t* picture) {
    if (!s || !captureTime || !picture || s->info.frameBytes <= 0) return 0;
    if (!s->videoFile) {
        videoFileName(s->videoPath, sizeof s->videoPath, s->folderPath, s->frameIndex + 1);
        s->videoFile = std::fopen(s->videoPath, "rb");
        if (!s->videoFile) return 0;
    }

    uint64_t time;
    if (!read_le64(s->videoFile, &time)) return 0;
    const size_t got = std::fread(picture, 1, size_t(s->info.frameBytes), s->videoFile);
    if (got == 0) return 0;
    *captureTime = int64_t(time);
    if (got == size_t(s->info.frameBytes)) {
        ++s->frameIndex;
        s->info.videoReadFrames = s->frameIndex;
        if (s->frameIndex % CAVSTORAGE_FRAMES_PER_FILE == 0) closeFile(s->videoFile);
    }
    // A short record is not counted and its file stays open at its end, so the next call
    // reports the end instead of reading the same record again.
    return int32_t(got);
}

int32_t CAVStorage_GetAudioData(CAVStorage* s, void* buffer, int32_t maxBytes) {
    if (!s || !buffer || maxBytes <= 0) return 0;
    if (!s->audioFile && !openAudioForReading(s)) return 0;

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
    closeFile(s->videoFile);
    for (const char* name : {"info.dat", "audio.dat", "audio-gain.dat"})
        unlink(filePath(s->folderPath, name).c_str());
    char path[sizeof s->videoPath];
    for (int32_t k = 0; k < CAVSTORAGE_VIDEO_FILE_COUNT; ++k) {
        videoFileName(path, sizeof path, s->folderPath, 1 + CAVSTORAGE_FRAMES_PER_FILE * k);
        unlink(path);
    }
    rmdir(s->folderPath);
}

void CAVStorage_Deinit(CAVStorage* s) {
    if (!s) return;
    if (s->info.audioReadPos < s->audioTotal && s->folderPath[0]) writeInfo(s->folderPath, s->info);
    closeFile(s->audioFile);
    closeFile(s->videoFile);
    {
        std::lock_guard<std::mutex> lock(s->pendingLock);
        while (ListEx_Count(&s->pendingFrames) > 0)
            FrameRecord_Free(reinterpret_cast<FrameRecord*>(ListEx_RemoveHead(&s->pendingFrames)));
    }
    ListEx_Destroy(&s->gainValues);
    ListEx_Destroy(&s->gainPositions);
    ListEx_Destroy(&s->pendingFrames);
    delete s;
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
    std::lock_guard<std::mutex> lock(s->pendingLock);
    return ListEx_AddTail(&s->pendingFrames, reinterpret_cast<intptr_t>(record));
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
