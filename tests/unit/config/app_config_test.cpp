// Settings record and settings file: byte layout, load, save and the in-memory fallbacks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <optional>

#include "config/app_config.h"
#include "config/regular_file.h"
#include "tests/support/scratch.h"
#include "tests/support/small_disk.h"

using testsupport::readBytes;
using testsupport::ScratchDir;
using testsupport::writeBytes;

namespace {

// The file a fresh start writes, as the user sees it in a hex dump.
const std::vector<uint8_t> kDefaultFile = {
    0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
};

// Stores one 32-bit field of the record least significant byte first: setWord(file, 2, 64) puts
// 0x40 in byte 8 and zeros in bytes 9 to 11. The vector must already reach past the word, since
// nothing here grows it.
void setWord(std::vector<uint8_t>& bytes, size_t word, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[word * 4 + i] = uint8_t(value >> (8 * i));
}

// The copy gives the float's bit pattern without converting its value: 2.0f becomes 0x40000000,
// stored as the bytes 00 00 00 40 at offset 12 of kDefaultFile.
uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Uses EXPECT rather than ASSERT, so one wrong field does not hide the others. Comparing the gain
// with == is exact because 2.0 has no rounding in a float.
void expectDefaults(const AppConfig& c) {
    EXPECT_EQ(c.spare0, 1);
    EXPECT_EQ(c.spare1, 2);
    EXPECT_EQ(c.audioBitrate, 32);
    EXPECT_EQ(c.recordingGain, 2.0f);
    EXPECT_EQ(c.reserved, 0u);
    EXPECT_EQ(c.autoStartEncoding, 1u);
    EXPECT_EQ(c.videoMode, VIDEO_MODE_240X320);
    EXPECT_EQ(c.imageQuality, 2);
}

// GoogleTest builds a new fixture for each test, so no settings file exists until the test writes
// one or a load or save makes it. The path is built from dir, so dir has to stay declared first.
class SettingsFile : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string path = dir / ".camera.d";
};

TEST_F(SettingsFile, MissingFileIsCreatedWithTheDefaultBytes) {
    AppConfig c{};
    // Fills the record with junk, so that a field the load fails to set shows up. Left at zero, a
    // forgotten `reserved` would pass as its default.
    std::memset(&c, 0xAB, sizeof c);
    loadAppConfig(&c, path);
    expectDefaults(c);
    EXPECT_EQ(readBytes(path), kDefaultFile);
}

TEST_F(SettingsFile, Spare1IsTwoInMemoryButTheFileKeepsSevenUntilTheNextSave) {
    std::vector<uint8_t> file = kDefaultFile;
    setWord(file, 1, 7);
    setWord(file, 2, 64);  // a changed field shows the file was read, not replaced
    writeBytes(path, file);

    AppConfig c{};
    loadAppConfig(&c, path);
    // The 7 on the disk never reaches memory, yet the load does not correct the file either.
    EXPECT_EQ(c.spare1, 2);
    EXPECT_EQ(c.audioBitrate, 64);
    EXPECT_EQ(readBytes(path), file);

    // The save writes the record as it is in memory, so this is where word 1 turns from 7 into 2
    // while the 64 stays.
    saveAppConfig(c, path);
    std::vector<uint8_t> saved = file;
    setWord(saved, 1, 2);
    EXPECT_EQ(readBytes(path), saved);
}

TEST_F(SettingsFile, ReservedSurvivesEverySave) {
    std::vector<uint8_t> file = kDefaultFile;
    setWord(file, 4, 5);
    writeBytes(path, file);

    AppConfig c{};
    loadAppConfig(&c, path);
    EXPECT_EQ(c.reserved, 5u);
    for (float gain : {3.0f, 4.5f, 1.0f}) {
        c.recordingGain = gain;
        saveAppConfig(c, path);
        // Starts again from the original bytes each round, so the gain in word 3 is the one
        // difference allowed, and the 5 in word 4 must come through three saves in a row.
        std::vector<uint8_t> expected = file;
        setWord(expected, 3, floatBits(gain));
        EXPECT_EQ(readBytes(path), expected);
    }
    AppConfig again{};
    loadAppConfig(&again, path);
    EXPECT_EQ(again.reserved, 5u);
    EXPECT_EQ(again.recordingGain, 1.0f);
}

TEST_F(SettingsFile, ShortFileOverlaysTheDefaultsFromItsStart) {
    // 10 bytes: spare0, spare1 and the low half of audioBitrate.
    const std::vector<uint8_t> file = {0x09, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x40, 0x00};
    // The cut falls inside audioBitrate: bytes 8 and 9 come from the file, bytes 10 and 11 stay
    // the default's zeros, and 0x00000040 reads as 64.
    writeBytes(path, file);

    AppConfig c{};
    loadAppConfig(&c, path);
    EXPECT_EQ(c.spare0, 9);
    // The file holds 7 here, so spare1 is set to 2 for a short file as well.
    EXPECT_EQ(c.spare1, 2);
    EXPECT_EQ(c.audioBitrate, 64);  // upper two bytes from the default 32
    EXPECT_EQ(c.recordingGain, 2.0f);
    EXPECT_EQ(c.reserved, 0u);
    EXPECT_EQ(c.autoStartEncoding, 1u);
    EXPECT_EQ(c.videoMode, VIDEO_MODE_240X320);
    EXPECT_EQ(c.imageQuality, 2);
    EXPECT_EQ(readBytes(path), file);  // loading never writes an existing file
}

TEST_F(SettingsFile, EmptyFileGivesTheDefaultsAndStaysEmpty) {
    writeBytes(path, {});
    AppConfig c{};
    loadAppConfig(&c, path);
    expectDefaults(c);
    // An empty file counts as existing: unlike a missing one, it does not get the default bytes
    // written into it.
    EXPECT_TRUE(readBytes(path).empty());
}

TEST_F(SettingsFile, BytesBeyondThe32ndAreIgnored) {
    std::vector<uint8_t> file = kDefaultFile;
    setWord(file, 0, 42);
    setWord(file, 7, 1);
    // Six extra bytes make 38, which is not a whole number of words, so neither a longer file nor
    // an uneven length may make the load reject the first 32.
    file.insert(file.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22});
    writeBytes(path, file);

    AppConfig c{};
    loadAppConfig(&c, path);
    EXPECT_EQ(c.spare0, 42);
    EXPECT_EQ(c.imageQuality, 1);
    EXPECT_EQ(readBytes(path), file);
}

TEST_F(SettingsFile, EveryFieldIsReadInRecordOrder) {
    std::vector<uint8_t> file(32);
    // Becomes 0xFFFFFFFB, which must read back as -5 through a signed field.
    setWord(file, 0, uint32_t(-5));
    // Has to be 2 for the byte comparison at the end to hold, since any other value would be
    // replaced in memory and then saved as 2.
    setWord(file, 1, 2);
    setWord(file, 2, 16);
    setWord(file, 3, floatBits(7.25f));
    // Four different bytes, so a swapped byte order cannot go unnoticed.
    setWord(file, 4, 0xDEADBEEF);
    setWord(file, 5, 0);
    setWord(file, 6, VIDEO_MODE_ON_THE_FLY);
    setWord(file, 7, 3);
    writeBytes(path, file);

    AppConfig c{};
    loadAppConfig(&c, path);
    EXPECT_EQ(c.spare0, -5);
    EXPECT_EQ(c.audioBitrate, 16);
    EXPECT_EQ(c.recordingGain, 7.25f);
    EXPECT_EQ(c.reserved, 0xDEADBEEFu);
    EXPECT_EQ(c.autoStartEncoding, 0u);
    EXPECT_EQ(c.videoMode, VIDEO_MODE_ON_THE_FLY);
    EXPECT_EQ(c.imageQuality, 3);

    // Saving an unchanged record must give back the very bytes it was loaded from, so reading and
    // writing agree on each field's place.
    saveAppConfig(c, path);
    EXPECT_EQ(readBytes(path), file);
}

// A value outside its range falls back to its default in memory; the file keeps what it holds.
struct Damage {
    // Becomes the last part of the test's name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    // Index of the 32-bit field in the record: 2 is the sound bit rate, 3 the gain, 6 the video
    // mode and 7 the image quality.
    size_t word;
    // The raw bits to store, so that NaN, infinities and negative numbers all fit one type.
    uint32_t value;
};

class DamagedSettings : public SettingsFile, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedSettings, FallsBackInMemoryAndLeavesTheFileAlone) {
    const Damage& d = GetParam();
    std::vector<uint8_t> file = kDefaultFile;
    setWord(file, 0, 77);  // an untouched field still comes from the file
    // These four fields get valid values that differ from their defaults; otherwise a fallback
    // could not be told from a value that was kept.
    setWord(file, 6, VIDEO_MODE_320X240);
    setWord(file, 7, 1);
    setWord(file, 3, floatBits(4.0f));
    setWord(file, 2, 64);
    // Must come after the valid values, because it overwrites one of them.
    setWord(file, d.word, d.value);
    writeBytes(path, file);

    AppConfig c{};
    loadAppConfig(&c, path);
    EXPECT_EQ(c.spare0, 77);
    // Only the damaged field may fall back. With VideoModeSeven the mode becomes 240x320, while
    // quality 1, gain 4.0 and bit rate 64 still come from the file.
    EXPECT_EQ(c.videoMode, d.word == 6 ? VIDEO_MODE_240X320 : VIDEO_MODE_320X240);
    EXPECT_EQ(c.imageQuality, d.word == 7 ? 2 : 1);
    EXPECT_EQ(c.recordingGain, d.word == 3 ? 2.0f : 4.0f);
    // A sound bit rate outside the table would leave the movie without sound.
    EXPECT_EQ(c.audioBitrate, d.word == 2 ? 32 : 64);
    EXPECT_EQ(readBytes(path), file);
    // Whatever the file held, the factor table is never indexed out of range.
    const int32_t kbps = videoKbpsForQuality(c.imageQuality);
    EXPECT_TRUE(kbps == 120 || kbps == 300 || kbps == 600 || kbps == 900) << kbps;
}

// The values sit just outside what is accepted: modes 0 to 6, qualities 0 to 3, gains 0.2 to 10,
// and bit rates 16, 32 or 64. NaN needs its own case because every ordering comparison with it is
// false, so a plain "too small or too large" test would let it through. std::nextafter gives the
// closest float beyond a limit. 48 lies between two valid rates, and 128 is the number shown in a
// label, not the 64 stored for it.
INSTANTIATE_TEST_SUITE_P(
    Values, DamagedSettings,
    ::testing::Values(Damage{"VideoModeNegative", 6, uint32_t(-1)}, Damage{"VideoModeSeven", 6, 7},
                      Damage{"VideoModeHuge", 6, 0x7FFFFFFF},
                      Damage{"QualityNegative", 7, uint32_t(-1)}, Damage{"QualityFour", 7, 4},
                      Damage{"QualityMinimum", 7, 0x80000000u}, Damage{"GainNaN", 3, 0x7FC00000u},
                      Damage{"GainInfinite", 3, 0x7F800000u},
                      Damage{"GainMinusInfinite", 3, 0xFF800000u}, Damage{"GainZero", 3, 0},
                      Damage{"GainNegative", 3, floatBits(-2.0f)},
                      Damage{"GainJustBelowMinimum", 3, floatBits(std::nextafter(0.2f, 0.0f))},
                      Damage{"GainJustAboveMaximum", 3, floatBits(std::nextafter(10.0f, 20.0f))},
                      Damage{"AudioBitrateNegative", 2, uint32_t(-1)},
                      Damage{"AudioBitrateZero", 2, 0}, Damage{"AudioBitrateBetween", 2, 48},
                      Damage{"AudioBitrateLabelValue", 2, 128}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, RangeLimitsThemselvesAreKept) {
    std::vector<uint8_t> file = kDefaultFile;
    setWord(file, 3, floatBits(0.2f));
    setWord(file, 6, VIDEO_MODE_ON_THE_FLY);
    setWord(file, 7, 0);
    writeBytes(path, file);
    AppConfig c{};
    loadAppConfig(&c, path);
    EXPECT_EQ(c.recordingGain, 0.2f);
    EXPECT_EQ(c.videoMode, 0);
    EXPECT_EQ(c.imageQuality, 0);

    setWord(file, 3, floatBits(10.0f));
    setWord(file, 6, VIDEO_MODE_CAMERA_FULL_HD);
    setWord(file, 7, 3);
    writeBytes(path, file);
    // Loads into the record that holds the lower limits, so each of the three fields must really
    // be overwritten to pass.
    loadAppConfig(&c, path);
    EXPECT_EQ(c.recordingGain, 10.0f);
    EXPECT_EQ(c.videoMode, 6);
    EXPECT_EQ(c.imageQuality, 3);
}

TEST_F(SettingsFile, UnreadableFileIsNeitherUsedNorReplaced) {
    // Writable but not readable by the user: a blind re-create would wipe the user's choices.
    std::vector<uint8_t> file = kDefaultFile;
    setWord(file, 0, 99);
    setWord(file, 2, 64);
    writeBytes(path, file);
    // Leaves write permission alone, so a program that took a failed read for a missing file could
    // still overwrite it.
    ASSERT_EQ(chmod(path.c_str(), 0222), 0);

    const std::string p = path;
    // Root may read a file whatever its mode, so the load has to run as an ordinary user for the
    // permission to count. The record comes back as raw bytes in a string.
    const auto loaded = testsupport::runAsOrdinaryUser([p] {
        AppConfig c{};
        loadAppConfig(&c, p);
        return std::string(reinterpret_cast<const char*>(&c), sizeof c);
    });
    ASSERT_TRUE(loaded.has_value());
    // Checked before the copy below, which would otherwise read past a short result.
    ASSERT_EQ(loaded->size(), sizeof(AppConfig));
    AppConfig c;
    std::memcpy(&c, loaded->data(), sizeof c);
    expectDefaults(c);

    // The test itself needs read permission again to compare the bytes.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(readBytes(path), file);
}

// A save that fails says why and changes nothing, in memory or on the disk.
TEST_F(SettingsFile, FailuresAreSaidAndMemoryKeepsItsValues) {
    const std::string nowhere = dir / "missing-folder/.camera.d";
    AppConfig c{};
    loadAppConfig(&c, nowhere);
    // A missing parent folder still gives usable settings, but the load does not make the folder.
    expectDefaults(c);
    EXPECT_FALSE(std::filesystem::exists(nowhere));

    c.recordingGain = 5.0f;
    std::string why;
    EXPECT_FALSE(saveAppConfig(c, nowhere, &why));
    EXPECT_EQ(why, std::strerror(ENOENT));
    EXPECT_EQ(c.recordingGain, 5.0f);
    EXPECT_FALSE(std::filesystem::exists(nowhere));

    // A folder in the file's place reads as nothing and is not touched.
    const std::string folder = dir / "folder";
    std::filesystem::create_directory(folder);
    // The record still holds a gain of 5.0 from above, so the defaults must be written over it.
    loadAppConfig(&c, folder);
    expectDefaults(c);
    // Clears the earlier reason, so the text checked next can only come from this save.
    why.clear();
    EXPECT_FALSE(saveAppConfig(c, folder, &why));
    EXPECT_EQ(why, "it is not a regular file");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Earlier failures leave nothing behind that would stop a save to a good path.
    EXPECT_TRUE(saveAppConfig(c, path));
}

// The media folder and its parent are made where missing; what stands in the way is named.
TEST(MakeFolder, MakesWhatIsMissingAndNamesWhatStandsInTheWay) {
    testsupport::ScratchDir scratch;
    testsupport::SmallDisk disk(64 * 1024);
    // Read-only is tried only if the small disk could be mounted; where either step fails, that
    // one case is skipped and the rest still run.
    const bool readOnly = disk.mounted() && disk.makeReadOnly();
    const std::string file = scratch.path() + "/file";
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        std::string path;
        const char* why;  // empty: made
    };
    // The order matters: the first case makes the folder that the second expects to find.
    const Case cases[] = {
        {"both missing", scratch.path() + "/Media/Kestrel", ""},
        {"already there", scratch.path() + "/Media/Kestrel", ""},
        {"a file in its place", file, "Not a directory"},
        {"a file as its parent", file + "/Kestrel", "Not a directory"},
        {"a read-only disk", disk.path() + "/Media/Kestrel", "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "a read-only disk" && !readOnly) continue;
        std::string why;
        const bool made = makeFolder(c.path, &why);
        EXPECT_EQ(made, *c.why == '\0');
        EXPECT_EQ(std::filesystem::is_directory(c.path), made);
        // The reason names the full path and the system's error, as in "the folder
        // .../file/Kestrel cannot be made (Not a directory)".
        if (!made) EXPECT_EQ(why, "the folder " + c.path + " cannot be made (" + c.why + ")");
    }
}

// A named pipe in the settings file's place would hold the program up for ever: it is neither
// waited on nor replaced.
TEST_F(SettingsFile, NamedPipeIsNeverWaitedOn) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // Runs on its own thread so that a blocked open cannot hang the test. std::launch::async is
    // needed, since a deferred call would not start until get().
    auto loading = std::async(std::launch::async, [p = path] {
        AppConfig c{};
        loadAppConfig(&c, p);
        c.imageQuality = 0;
        saveAppConfig(c, p);
        return c;
    });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the blocked open go, so that the test can end.
        for (int i = 0; i < 2; ++i) {
            // On Linux, opening a pipe for both reading and writing does not wait, and it supplies
            // the other end that a blocked open is waiting for. Without this, leaving the test
            // would hang, because the future from std::async waits for its thread when destroyed.
            const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
        FAIL() << "the settings file's pipe was waited on";
    }
    const AppConfig c = loading.get();
    EXPECT_EQ(c.videoMode, VIDEO_MODE_240X320);
    EXPECT_EQ(c.audioBitrate, 32);
    struct stat st;
    // Looks at the path itself after both the load and the save: it must still be the pipe, not a
    // regular file put in its place.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Every start, the window's and the command line's, makes both media folders and then reads the
// settings file in them, or makes it when there is none.
TEST(StartUp, MakesTheMediaFoldersThenReadsOrMakesTheSettings) {
    ScratchDir home;
    // HOME points into the scratch folder for this test only.
    struct HomeAt {
        std::optional<std::string> saved;
        explicit HomeAt(const std::string& path) {
            // Copies the text, because setenv may invalidate the pointer getenv returned. `saved`
            // stays empty when HOME was not set, which is different from an empty HOME.
            if (const char* h = std::getenv("HOME")) saved = h;
            setenv("HOME", path.c_str(), 1);
        }
        // Puts HOME back even when an ASSERT leaves the test early, and removes it if it was not
        // set before.
        ~HomeAt() { saved ? setenv("HOME", saved->c_str(), 1) : unsetenv("HOME"); }
    } homeAt(home.path());
    // The mask can only be read by setting a new one, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);

    AppConfig c{};
    loadSettingsAtStartUp(&c);
    for (const std::string& dir : {home / "Media", home / "Media/Kestrel"}) {
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        // The folders ask for 0755 and the user's mask still applies: 022 leaves 0755, 077 leaves
        // 0700.
        EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << dir;
    }
    EXPECT_EQ(readBytes(home / "Media/Kestrel/.camera.d"), kDefaultFile);
    expectDefaults(c);

    // The next start finds the folders and takes the settings from the file.
    std::vector<uint8_t> changed = kDefaultFile;
    setWord(changed, 6, VIDEO_MODE_MAX_PICTURE);
    writeBytes(home / "Media/Kestrel/.camera.d", changed);
    loadSettingsAtStartUp(&c);
    EXPECT_EQ(c.videoMode, VIDEO_MODE_MAX_PICTURE);
    EXPECT_EQ(readBytes(home / "Media/Kestrel/.camera.d"), changed);
}

TEST(SettingsRecord, VideoBitRateFollowsTheQualityInSinglePrecision) {
    const struct {
        int32_t quality;
        int32_t kbps;
    } cases[] = {{0, 120}, {1, 300}, {2, 600}, {3, 900}};
    // The match is exact, so a rate worked out as a fraction and cut to 299 instead of 300 would
    // fail.
    for (const auto& c : cases) EXPECT_EQ(videoKbpsForQuality(c.quality), c.kbps) << c.quality;
}

TEST(SettingsRecord, GainSliderSnapsNearUnityToExactlyOne) {
    const float nearest098 = 0.98f;  // 0.98000002 in single precision
    const float nearest102 = 1.02f;  // 1.01999998
    // Confirms the rounding the table relies on: the closest floats to both limits lie just inside
    // the band from 0.98 to 1.02, so both snap to 1. The next float outwards on either side lies
    // outside and must come back unchanged.
    ASSERT_GT(double(nearest098), 0.98);
    ASSERT_LT(double(nearest102), 1.02);
    const struct {
        float in;
        float out;
    } cases[] = {
        {0.99f, 1.0f},
        {1.015f, 1.0f},
        {1.0f, 1.0f},
        {nearest098, 1.0f},
        {nearest102, 1.0f},
        {std::nextafter(nearest098, 0.0f), std::nextafter(nearest098, 0.0f)},
        {std::nextafter(nearest102, 2.0f), std::nextafter(nearest102, 2.0f)},
        {0.97f, 0.97f},
        {1.03f, 1.03f},
        {0.2f, 0.2f},
        {10.0f, 10.0f},
    };
    for (const auto& c : cases) {
        const float got = snapRecordingGain(c.in);
        // Compares bits, so a value outside the band must be returned untouched, not merely close.
        EXPECT_EQ(floatBits(got), floatBits(c.out)) << c.in;
    }
}

TEST(SettingsRecord, RowLabelsAndStoredValues) {
    const char* const modes[] = {"On the fly (low frame rate)", "Max picture size (320x416)",
                                 "Best performance (320x240)",  "Best performance (240x320)",
                                 "Camera SD (640x480)",         "Camera HD (1280x720)",
                                 "Camera Full HD (1920x1080)"};
    // A mode added without its label here stops the build, and the loop below cannot run past the
    // array.
    static_assert(std::size(modes) == VIDEO_MODE_COUNT);
    for (int i = 0; i < VIDEO_MODE_COUNT; ++i) EXPECT_STREQ(VIDEO_MODE_LABELS[i], modes[i]);
    const char* const qualities[] = {"Lowest (save disk space)", "Lower", "Better (default)",
                                     "Best "};
    for (int i = 0; i < IMAGE_QUALITY_COUNT; ++i)
        EXPECT_STREQ(IMAGE_QUALITY_LABELS[i], qualities[i]);
    // The audio rows show twice the stored number.
    const struct {
        const char* label;
        int32_t stored;
    } rates[] = {{"32k bps", 16}, {"64k bps", 32}, {"128k bps", 64}};
    // Label and stored number share an index, so the row "64k bps" must store 32. Reordering one
    // table alone would save the wrong rate.
    for (int i = 0; i < AUDIO_BITRATE_COUNT; ++i) {
        EXPECT_STREQ(AUDIO_BITRATE_LABELS[i], rates[i].label);
        EXPECT_EQ(AUDIO_BITRATE_VALUES[i], rates[i].stored);
    }
}

}  // namespace

// The camera modes record the camera's own picture at their size; the window frames it at the
// mode's shape. The other modes have no such size.
TEST(SettingsRecord, CameraModesAndTheirSizes) {
    const struct {
        int32_t mode;
        int width, height;
    } cases[] = {{VIDEO_MODE_ON_THE_FLY, 0, 0},
                 {VIDEO_MODE_MAX_PICTURE, 0, 0},
                 {VIDEO_MODE_320X240, 0, 0},
                 {VIDEO_MODE_240X320, 0, 0},
                 {VIDEO_MODE_CAMERA_SD, 640, 480},
                 {VIDEO_MODE_CAMERA_HD, 1280, 720},
                 {VIDEO_MODE_CAMERA_FULL_HD, 1920, 1080},
                 {7, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A width of 0 in the table also means "not a camera mode". That includes 7, the first
        // number after the last mode, which must give a size of 0 by 0.
        EXPECT_EQ(isCameraMode(c.mode), c.width > 0);
        EXPECT_EQ(cameraModeSize(c.mode).width, c.width);
        EXPECT_EQ(cameraModeSize(c.mode).height, c.height);
        if (c.width == 0) continue;
        const CaptureRect r = cameraRectForVideoMode(c.mode);
        EXPECT_FLOAT_EQ(r.width, float(WINDOW_WIDTH));
        // Compares shapes by cross-multiplying, which avoids a division: for 1280x720, width times
        // 720 must equal height times 1280.
        EXPECT_FLOAT_EQ(r.width * float(c.height), r.height * float(c.width));
        // The space above the frame, counted twice, plus its height fills the window without the
        // navigation bar, so the frame is centred from top to bottom.
        EXPECT_FLOAT_EQ(r.y * 2 + r.height, float(WINDOW_HEIGHT - NAV_BAR_HEIGHT));
    }
}
