// The desktop's thumbnail cache: URIs and names as the desktop's own file library and Qt compute
// them, thumbnails read back through their PNG chunks byte by byte, stale ones refused, failures
// recorded, folders and files private.

#include "platform/thumbnail_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QUrl>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/version.h"
#include "tests/support/movie_test_util.h"
#include "tests/support/scratch.h"

using namespace thumbnails;

namespace {

// A PNG's chunks as the file holds them, read without any PNG library.
struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    // Whether the CRC stored in the file equals the one computed over the chunk's type and data.
    bool crcMatches = false;
};

// PNG's CRC-32, one bit at a time, without the final inversion: the caller must XOR the result
// with 0xffffffff. Left out here, it lets a call go on from an earlier result passed as `crc`.
uint32_t crc32Of(const uint8_t* bytes, size_t count, uint32_t crc = 0xffffffffu) {
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // The low bit, negated, is a mask: 0xffffffff when the bit is set, 0 when it is not. So
        // the polynomial is mixed in just for a set bit.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

// PNG stores its numbers with the high byte first. The caller makes sure that four bytes can be
// read at p.
uint32_t bigEndian(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Empty when the file does not start as a PNG or a chunk runs past its end.
std::vector<Chunk> chunksOf(const std::vector<uint8_t>& file) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The size is tested first, since the comparison would otherwise read past the end of a
    // shorter file.
    if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) return {};
    std::vector<Chunk> chunks;
    size_t at = 8;
    // An empty chunk still takes 12 bytes: 4 of length, 4 of type, 4 of CRC. Fewer than that left
    // at the end are ignored.
    while (at + 12 <= file.size()) {
        const uint32_t length = bigEndian(&file[at]);
        // A chunk cut short discards the chunks already read too, so a truncated file gives an
        // empty list and not a plausible beginning.
        if (at + 12 + length > file.size()) return {};
        Chunk c;
        c.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        c.data.assign(file.begin() + long(at + 8), file.begin() + long(at + 8 + length));
        // The CRC covers type and data but not the length field, hence the start at `at + 4` and
        // the count of 4 + length. The last XOR is the inversion crc32Of leaves to its caller.
        const uint32_t crc = crc32Of(&file[at + 4], 4 + length) ^ 0xffffffffu;
        c.crcMatches = crc == bigEndian(&file[at + 8 + length]);
        chunks.push_back(std::move(c));
        // The 13 data bytes of an IHDR at offset 8, for example, put the next chunk at 8 + 12 + 13
        // = 33.
        at += 12 + length;
    }
    return chunks;
}

struct Text {
    std::string chunk;  // tEXt, zTXt or iTXt
    std::string value;  // tEXt's Latin-1 bytes; left empty for the others
};

// The text chunks by keyword, which is what stands before the first NUL byte in all three kinds. A
// keyword that occurs twice keeps its later chunk.
std::map<std::string, Text> textOf(const std::vector<Chunk>& chunks) {
    std::map<std::string, Text> text;
    for (const Chunk& c : chunks) {
        if (c.type != "tEXt" && c.type != "zTXt" && c.type != "iTXt") continue;
        const std::string data(c.data.begin(), c.data.end());
        const size_t nul = data.find('\0');
        if (nul == std::string::npos) continue;
        // Just tEXt holds its value as plain bytes right after the NUL. The other two kinds have
        // further fields there, so for them the chunk's type is all that is kept.
        text[data.substr(0, nul)] = {c.type, c.type == "tEXt" ? data.substr(nul + 1) : ""};
    }
    return text;
}

// The first chunk of the type, or chunks.size() when there is none, which is past every valid
// index.
size_t indexOf(const std::vector<Chunk>& chunks, const std::string& type) {
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].type == type) return i;
    return chunks.size();
}

// The permission bits, with the set-id and sticky bits but without the file type. A path that
// cannot be examined gives 0, which matches none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets access and modification time alike, with zero nanoseconds, so that the whole seconds
// written into a thumbnail describe the file's time exactly.
bool setModified(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// What the desktop's own file library (GLib, through its gio tool) calls the file.
std::string gioUri(const std::string& path) {
    const movietest::CommandResult r = movietest::run("gio info " + movietest::quote(path));
    // The line break in the pattern ties the match to the start of a line. The 6 below is the
    // pattern's length, so the result runs from just after "uri: " to the end of that line.
    const size_t at = r.out.find("\nuri: ");
    // The text returned on failure is no URI, so a missing or failing gio makes the comparison
    // fail instead of passing unnoticed.
    if (r.status != 0 || at == std::string::npos) return "(gio failed)";
    return r.out.substr(at + 6, r.out.find('\n', at + 6) - at - 6);
}

// The expected file name, from the md5sum tool and so independent of the code under test. The '%s'
// format keeps the percent signs of an escaped URI literal and adds no line break, which would
// change the sum. The 32 hex digits come first in the output.
std::string md5Hex(const std::string& text) {
    const movietest::CommandResult r =
        movietest::run("printf '%s' " + movietest::quote(text) + " | md5sum");
    return r.out.substr(0, 32);
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QImage solid(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Points the cache at a folder inside a scratch directory made for each test, so that the user's
// own thumbnails are neither read nor written, and puts the environment back afterwards.
class ThumbnailCache : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CACHE_HOME")) oldCache_ = old;
        // The folder is named but not made: the test of the folders' modes needs store() to create
        // it.
        setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    }
    void TearDown() override {
        // Restoring tells a variable that was unset from one that was set to an empty string.
        if (oldCache_)
            setenv("XDG_CACHE_HOME", oldCache_->c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
    }

    // A file of `bytes` bytes, last modified at a known second.
    QString makeFile(const std::string& name, size_t bytes = 1000, time_t modified = 1700000000) {
        const std::string path = dir / name;
        // Every file has the same filler byte, so the tests tell files apart by name, size and
        // time, not by content.
        testsupport::writeBytes(path, std::vector<uint8_t>(bytes, 0x42));
        // Set after writing, because writing moves the modification time to the present.
        EXPECT_TRUE(setModified(path, modified));
        return q(path);
    }

    testsupport::ScratchDir dir;

  private:
    // Empty when the variable was not set before the test.
    std::optional<std::string> oldCache_;
};

struct UriCase {
    const char* path;
    const char* uri;
    bool qtAgrees;  // Qt leaves ; [ ] as they are, the desktop's file library escapes them
};

// Paths used as text, with no such files made here. Each expected URI is written out by hand, and
// the test of the thumbnail names takes its MD5 from the same strings. A percent sign in a name is
// always escaped itself: "a%20b" becomes "a%2520b", not a name with a space.
const UriCase kUris[] = {
    {"/home/u/My clip.mp4", "file:///home/u/My%20clip.mp4", true},
    {"/home/u/Cam-2026-12-15 14-56-25.mp4", "file:///home/u/Cam-2026-12-15%2014-56-25.mp4", true},
    {"/home/u/café/日本.mp4", "file:///home/u/caf%C3%A9/%E6%97%A5%E6%9C%AC.mp4", true},
    {"/home/u/100% done.mp4", "file:///home/u/100%25%20done.mp4", true},
    {"/home/u/a%20b.mp4", "file:///home/u/a%2520b.mp4", true},
    {"/home/u/a#b?c\"d<e>.mp4", "file:///home/u/a%23b%3Fc%22d%3Ce%3E.mp4", true},
    {"/home/u/!$&'()*+,=:@~_-.mp4", "file:///home/u/!$&'()*+,=:@~_-.mp4", true},
    {"/home/u/a;b[c]{d}|e^f`g\\h.mp4", "file:///home/u/a%3Bb%5Bc%5D%7Bd%7D%7Ce%5Ef%60g%5Ch.mp4",
     false},
    {"/home//u/./x/../clip.mp4", "file:///home/u/clip.mp4", true},
};

TEST(ThumbnailUri, EscapesAsTheDesktopDoes) {
    for (const UriCase& c : kUris) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(uriOf(QString::fromUtf8(c.path)).toStdString(), c.uri);
        if (c.qtAgrees) {
            // QUrl keeps "//", "." and ".." as given, so the path is cleaned first; the last case
            // of the table expects them resolved.
            EXPECT_EQ(uriOf(QString::fromUtf8(c.path)).toLatin1(),
                      QUrl::fromLocalFile(QDir::cleanPath(QString::fromUtf8(c.path))).toEncoded());
        }
    }
}

TEST(ThumbnailUri, IsTheOneTheDesktopsFileLibraryGivesRealFiles) {
    testsupport::ScratchDir dir;
    for (const char* name : {"My clip.mp4", "café 日本.mp4", "100% done;[1].mp4", "a#b?c.mp4",
                             "!$&'()*+,=:@~.mp4", "tab\there.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        // gio looks the file up, so it has to exist; its content does not matter.
        testsupport::writeBytes(path, {1, 2, 3});
        EXPECT_EQ(uriOf(QString::fromUtf8(path.c_str())).toStdString(), gioUri(path));
    }
}

// An XDG_CACHE_HOME that is relative, empty or unset counts as absent, and the root is then
// .cache/thumbnails under HOME. A trailing slash must not be doubled in the result.
TEST_F(ThumbnailCache, RootFollowsAnAbsoluteXdgCacheHomeOnly) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const struct {
        std::optional<std::string> xdg;
        std::string root;
    } cases[] = {
        {dir / "elsewhere", dir / "elsewhere/thumbnails"},
        {dir / "trailing/", dir / "trailing/thumbnails"},
        {std::string("relative/cache"), home + "/.cache/thumbnails"},
        {std::string(""), home + "/.cache/thumbnails"},
        {std::nullopt, home + "/.cache/thumbnails"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)"));
        if (c.xdg)
            setenv("XDG_CACHE_HOME", c.xdg->c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        // The variable changes between the cases of one process, so this holds just as long as
        // cacheRoot() reads it anew on each call.
        EXPECT_EQ(cacheRoot().toStdString(), c.root);
    }
}

TEST_F(ThumbnailCache, NamedByTheMd5OfTheUriInTheSizesFolder) {
    const std::string root = dir / "cache/thumbnails";
    EXPECT_EQ(edgeOf(Size::Normal), 128);
    EXPECT_EQ(edgeOf(Size::Large), 256);
    // A name known by heart: the MD5 of file:///home/jens/photos/me.png.
    EXPECT_EQ(thumbnailPath("/home/jens/photos/me.png", Size::Normal).toStdString(),
              root + "/normal/c6ee772d9e49320e97ec29a7eb5b1697.png");
    for (const UriCase& c : kUris) {
        SCOPED_TRACE(c.path);
        // Taken from the table's URI and not from uriOf(), so a wrong escape shows up here as a
        // wrong file name as well. The uncleaned path of the last case must get the name of the
        // cleaned one.
        const std::string md5 = md5Hex(c.uri);
        EXPECT_EQ(thumbnailPath(QString::fromUtf8(c.path), Size::Large).toStdString(),
                  root + "/large/" + md5 + ".png");
    }
}

TEST_F(ThumbnailCache, StoredPngCarriesItsTextAsPlainChunks) {
    // A long name, so that the URI is far longer than the 40 characters Qt's own writer keeps
    // uncompressed.
    const QString movie = makeFile("a rather long movie name, café, 100% real.mp4", 4321);
    QString why;
    ASSERT_TRUE(store(movie, Size::Normal, solid(320, 240, Qt::red), 7.4, "video/mp4", &why))
        << why.toStdString();

    const std::vector<Chunk> chunks =
        chunksOf(testsupport::readBytes(thumbnailPath(movie, Size::Normal).toStdString()));
    ASSERT_FALSE(chunks.empty());
    for (const Chunk& c : chunks) EXPECT_TRUE(c.crcMatches) << c.type;
    ASSERT_EQ(chunks.front().type, "IHDR");
    // IHDR is 13 bytes: width and height of four bytes each, then bit depth, colour type,
    // compression, filter and interlace, one byte each.
    const std::vector<uint8_t>& ihdr = chunks.front().data;
    ASSERT_EQ(ihdr.size(), 13u);
    // 320 x 240 is fitted to an edge of 128: the factor is 128 / 320 = 0.4, and 240 * 0.4 = 96.
    EXPECT_EQ(bigEndian(&ihdr[0]), 128u);
    EXPECT_EQ(bigEndian(&ihdr[4]), 96u);
    EXPECT_EQ(ihdr[8], 8) << "bit depth";
    EXPECT_EQ(ihdr[9], 6) << "colour type: RGBA";
    EXPECT_EQ(ihdr[12], 0) << "not interlaced";

    const std::map<std::string, Text> text = textOf(chunks);
    const std::map<std::string, std::string> wanted = {
        {"Thumb::URI", uriOf(movie).toStdString()},
        {"Thumb::MTime", "1700000000"},
        {"Thumb::Size", "4321"},
        {"Thumb::Mimetype", "video/mp4"},
        {"Thumb::Movie::Length", "7"},
        {"Software", std::string("Kestrel ") + kKestrelVersion},
    };
    // Guards the test's own premise: with a URI of 40 characters or fewer, even Qt's writer would
    // give a plain chunk and the check below would prove nothing.
    EXPECT_GT(wanted.at("Thumb::URI").size(), 40u);
    for (const auto& [key, value] : wanted) {
        SCOPED_TRACE(key);
        ASSERT_EQ(text.count(key), 1u);
        EXPECT_EQ(text.at(key).chunk, "tEXt");
        EXPECT_EQ(text.at(key).value, value);
    }
    // No text beyond the wanted keys may be in the file.
    EXPECT_EQ(text.size(), wanted.size());
    // Before the picture, where a reader that stops at the picture still finds it.
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].type == "tEXt") {
            EXPECT_LT(i, indexOf(chunks, "IDAT"));
        }
    }
}

// The longer side is brought down to the edge and the other follows: 1920 x 1080 in 256 gives 1080
// * 256 / 1920 = 144 rows. A picture that already fits, such as 100 x 50, is not enlarged.
TEST_F(ThumbnailCache, FoundAgainFittedToItsSize) {
    const struct {
        int width, height;
        Size size;
        int wantWidth, wantHeight;
    } cases[] = {
        {640, 480, Size::Normal, 128, 96}, {640, 480, Size::Large, 256, 192},
        {240, 320, Size::Normal, 96, 128}, {1920, 1080, Size::Large, 256, 144},
        {100, 50, Size::Normal, 100, 50},  {256, 256, Size::Large, 256, 256},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " in " << edgeOf(c.size));
        // A new movie for each case, since the check at the end needs one whose other size was
        // never stored.
        const QString movie = makeFile("movie-" + std::to_string(n++) + ".mp4");
        // Left half red, right half blue: smooth scaling keeps each half where it was.
        QImage picture = solid(c.width, c.height, Qt::red);
        for (int y = 0; y < c.height; ++y)
            for (int x = c.width / 2; x < c.width; ++x) picture.setPixel(x, y, qRgb(0, 0, 255));
        QString why;
        ASSERT_TRUE(store(movie, c.size, picture, std::nullopt, "video/mp4", &why))
            << why.toStdString();
        const std::optional<Thumbnail> found = find(movie, c.size);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->image.width(), c.wantWidth);
        EXPECT_EQ(found->image.height(), c.wantHeight);
        // Stored without a length, so none may be read back, not even 0.
        EXPECT_FALSE(found->lengthSeconds);
        // Sampled next to the outer edges, well away from the middle, where smooth scaling blends
        // red and blue. The limits leave room for small rounding differences.
        const QColor left = found->image.pixelColor(1, c.wantHeight / 2);
        const QColor right = found->image.pixelColor(c.wantWidth - 2, c.wantHeight / 2);
        EXPECT_GT(left.red(), 240);
        EXPECT_LT(left.blue(), 15);
        EXPECT_GT(right.blue(), 240);
        EXPECT_LT(right.red(), 15);
        EXPECT_EQ(left.alpha(), 255);
        // The other size was not made.
        EXPECT_FALSE(find(movie, c.size == Size::Large ? Size::Normal : Size::Large));
    }
}

// Lengths are rounded to the nearest second. 2.5 giving 3 excludes both cutting off and rounding
// halves to the even number, and 0.4 must come back as a length of 0, not as no length.
TEST_F(ThumbnailCache, LengthIsKeptInWholeSeconds) {
    const struct {
        double given;
        double read;
    } cases[] = {{0.4, 0}, {2.5, 3}, {59.97, 60}, {3600, 3600}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const QString movie = makeFile("length-" + std::to_string(n++) + ".mp4");
        ASSERT_TRUE(
            store(movie, Size::Normal, solid(64, 48, Qt::green), c.given, "video/mp4", nullptr));
        const std::optional<Thumbnail> found = find(movie, Size::Normal);
        ASSERT_TRUE(found);
        ASSERT_TRUE(found->lengthSeconds);
        EXPECT_EQ(*found->lengthSeconds, c.read);
    }
}

TEST_F(ThumbnailCache, FoldersAndFileArePrivateAndNoTemporaryIsLeft) {
    const QString movie = makeFile("clip.mp4");
    const mode_t oldMask = ::umask(0);  // the modes must not depend on it
    QString why;
    // The result is kept and checked after the mask is restored: a failing ASSERT returns at once
    // and would leave the whole process with a mask of 0.
    const bool stored = store(movie, Size::Large, solid(300, 200, Qt::gray), 1, "video/mp4", &why);
    ::umask(oldMask);
    ASSERT_TRUE(stored) << why.toStdString();
    const std::string root = dir / "cache/thumbnails";
    EXPECT_EQ(modeOf(dir / "cache"), 0700u);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root + "/large"), 0700u);
    const std::string file = thumbnailPath(movie, Size::Large).toStdString();
    EXPECT_EQ(modeOf(file), 0600u);
    // Lists the whole folder, so that a temporary file left beside the thumbnail makes the
    // comparison fail.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "/large"))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{std::filesystem::path(file).filename()});
}

// Each case stores a thumbnail, sees it found, makes one change and expects it refused. The
// earlier time shows that the recorded time must be equal, not merely no older than the file's.
TEST_F(ThumbnailCache, StaleOneIsNotReturned) {
    const struct {
        const char* change;
        std::function<void(const std::string& movie, const std::string& thumbnail)> make;
    } cases[] = {
        {"modified a second later",
         [](const std::string& m, const std::string&) { setModified(m, 1700000001); }},
        {"modified earlier", [](const std::string& m, const std::string&) { setModified(m, 5); }},
        {"longer, same time",
         [](const std::string& m, const std::string&) {
             testsupport::writeBytes(m, std::vector<uint8_t>(1001, 0x42));
             // Puts back the time that writing changed, so the size, 1001 against the recorded
             // 1000, is all that gives the change away.
             setModified(m, 1700000000);
         }},
        {"removed", [](const std::string& m, const std::string&) { std::filesystem::remove(m); }},
        {"thumbnail of another file in its place",
         [](const std::string&, const std::string& t) {
             QImage other = solid(8, 8, Qt::red);
             other.setText("Thumb::URI", "file:///somewhere/else.mp4");
             // The movie's own time, so that the URI is what must cause the refusal.
             other.setText("Thumb::MTime", "1700000000");
             std::filesystem::remove(t);
             // A failing ASSERT leaves just this lambda; the loop still goes on to its own check.
             ASSERT_TRUE(other.save(q(t), "PNG"));
         }},
        {"thumbnail damaged",
         [](const std::string&, const std::string& t) {
             std::vector<uint8_t> bytes = testsupport::readBytes(t);
             // The first half still starts as a PNG, but the end of the file, with its closing
             // chunk, is gone.
             bytes.resize(bytes.size() / 2);
             testsupport::writeBytes(t, bytes);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        const QString movie = makeFile("stale-" + std::to_string(n++) + ".mp4");
        ASSERT_TRUE(store(movie, Size::Normal, solid(64, 48, Qt::blue), 3, "video/mp4", nullptr));
        // Without this, a thumbnail that could never be found would pass as stale.
        ASSERT_TRUE(find(movie, Size::Normal));
        c.make(movie.toStdString(), thumbnailPath(movie, Size::Normal).toStdString());
        EXPECT_FALSE(find(movie, Size::Normal));
    }
}

// The size and type of the file are optional in a thumbnail: here URI and time match, and that is
// enough. Compressed text must be read as well as plain.
TEST_F(ThumbnailCache, AnotherProgramsCompressedThumbnailIsFound) {
    const QString movie = makeFile("from a file manager, with a long name.mp4", 500, 1600000000);
    // Qt's own writer, as another program might write it: no size, the length as a number.
    QImage picture = solid(128, 72, QColor(10, 200, 30));
    picture.setText("Thumb::URI", uriOf(movie));
    picture.setText("Thumb::MTime", "1600000000");
    picture.setText("Thumb::Movie::Length", "12");
    const std::string path = thumbnailPath(movie, Size::Normal).toStdString();
    // store() is not used here, so nothing else makes the size's folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(picture.save(q(path), "PNG"));
    // What makes it another program's: Qt compresses text longer than 40 characters.
    EXPECT_EQ(textOf(chunksOf(testsupport::readBytes(path))).at("Thumb::URI").chunk, "zTXt");

    const std::optional<Thumbnail> found = find(movie, Size::Normal);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->image.size(), QSize(128, 72));
    // PNG loses nothing and the picture already fits, so the colour comes back exactly.
    EXPECT_EQ(found->image.pixelColor(5, 5).green(), 200);
    ASSERT_TRUE(found->lengthSeconds);
    EXPECT_EQ(*found->lengthSeconds, 12);
}

TEST_F(ThumbnailCache, StoreRefusedSaysWhy) {
    const QString movie = makeFile("clip.mp4");
    // A plain file where a folder is needed: nothing can be created beneath it.
    const std::string blocker = dir / "not-a-folder";
    testsupport::writeBytes(blocker, {1});
    const struct {
        const char* what;
        QString path;
        QImage image;
        std::string cache;
    } cases[] = {
        {"no picture", movie, QImage(), dir / "cache"},
        {"no file", q(dir / "missing.mp4"), solid(10, 10, Qt::red), dir / "cache"},
        {"a file in the cache", q(dir / "cache/thumbnails/normal/x.png"), solid(10, 10, Qt::red),
         dir / "cache"},
        {"a cache that cannot be made", movie, solid(10, 10, Qt::red), blocker + "/cache"},
    };
    std::filesystem::create_directories(dir / "cache/thumbnails/normal");
    // The file has to exist, or its case would be refused as a missing file and not for lying in
    // the cache.
    testsupport::writeBytes(dir / "cache/thumbnails/normal/x.png", {1, 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
        QString why;
        EXPECT_FALSE(store(c.path, Size::Normal, c.image, 1, "video/mp4", &why));
        EXPECT_FALSE(why.isEmpty());
        // With an error code, exists() reports a problem through it instead of throwing out of the
        // test.
        std::error_code error;
        EXPECT_FALSE(
            std::filesystem::exists(thumbnailPath(c.path, Size::Normal).toStdString(), error));
    }
}

TEST_F(ThumbnailCache, FailureIsRecordedUntilTheFileChanges) {
    const QString movie = makeFile("broken movie.mp4");
    EXPECT_FALSE(hasFailed(movie));
    ASSERT_TRUE(markFailed(movie));
    EXPECT_TRUE(hasFailed(movie));
    // The mark of a failure must not be taken for a thumbnail.
    EXPECT_FALSE(find(movie, Size::Normal));

    // Marks lie in a folder named after the program and its version, so another version looks in a
    // different folder and does not see them. The file name is made as for a thumbnail.
    const std::string mark = dir / "cache/thumbnails/fail/kestrel-" + kKestrelVersion + "/" +
                             md5Hex(uriOf(movie).toStdString()) + ".png";
    EXPECT_EQ(modeOf(mark), 0600u);
    EXPECT_EQ(modeOf(dir / "cache/thumbnails/fail"), 0700u);
    const std::map<std::string, Text> text = textOf(chunksOf(testsupport::readBytes(mark)));
    ASSERT_EQ(text.count("Thumb::URI"), 1u);
    EXPECT_EQ(text.at("Thumb::URI").chunk, "tEXt");
    EXPECT_EQ(text.at("Thumb::URI").value, uriOf(movie).toStdString());
    ASSERT_EQ(text.count("Thumb::MTime"), 1u);
    EXPECT_EQ(text.at("Thumb::MTime").value, "1700000000");

    // The time no longer equals the one in the mark, so the mark stops counting and the file may
    // be tried again.
    ASSERT_TRUE(setModified(movie.toStdString(), 1700000100));
    EXPECT_FALSE(hasFailed(movie));
    EXPECT_FALSE(markFailed(q(dir / "missing.mp4")));
    EXPECT_FALSE(hasFailed(q(dir / "missing.mp4")));
}

}  // namespace
