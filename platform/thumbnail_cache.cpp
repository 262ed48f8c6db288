/*
 * Finds, writes and checks PNG thumbnails in a cache folder on disk, where a file's name comes
 * from the hash of a URI and the PNG's own text says which state of the file it shows. The two
 * lookups load a PNG by that name and let describes() compare its text with a fresh stat of the
 * file. The two writers stat the file first, gather the text chunks, make the folder and pass
 * everything to savePng(), which encodes through libpng into a temporary file and renames it.
 * Nothing is kept in memory between calls, so they need no set order.
 */
#include "platform/thumbnail_cache.h"

#include <png.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "config/regular_file.h"
#include "config/uri_escape.h"
#include "config/version.h"

namespace thumbnails {

namespace {

// The writers and describes() share these keys; changing one makes thumbnails already on disk fail
// the check or lose that detail.
constexpr char kUriKey[] = "Thumb::URI";
constexpr char kMTimeKey[] = "Thumb::MTime";
constexpr char kSizeKey[] = "Thumb::Size";
constexpr char kMimeKey[] = "Thumb::Mimetype";
constexpr char kLengthKey[] = "Thumb::Movie::Length";
constexpr char kSoftwareKey[] = "Software";

using TextChunks = std::vector<std::pair<QByteArray, QByteArray>>;

QString folderOf(Size size) {
    return size == Size::Large ? "large" : "normal";
}

QString failFolder() {
    // With the version in the name, marks left by another version are not found, so a new version
    // tries those files again. There is no size in the path: one mark counts for both sizes.
    return cacheRoot() + "/fail/kestrel-" + QString::fromLatin1(kKestrelVersion);
}

QString md5Name(const QString& absolutePath) {
    // uriOf() escapes everything outside ASCII, so toLatin1() loses nothing and the hash covers
    // the exact bytes of the URI.
    const QByteArray uri = uriOf(absolutePath).toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) +
           ".png";
}

struct FileState {
    long long mtime = 0;  // whole seconds
    long long bytes = 0;
};

// stat follows links, so a link is judged by its target's time and size although its URI names the
// link itself. `error` is set only on failure.
std::optional<FileState> stateOf(const QString& absolutePath, int* error = nullptr) {
    struct stat st {};
    if (::stat(QFile::encodeName(absolutePath).constData(), &st) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return FileState{static_cast<long long>(st.st_mtime), static_cast<long long>(st.st_size)};
}

// Whether a cached PNG's text describes the file as it is now. Thumb::Size is optional; other
// programs' thumbnails without it are still valid.
bool describes(const QImage& image, const QString& absolutePath) {
    const std::optional<FileState> state = stateOf(absolutePath);
    if (!state || image.text(kUriKey) != uriOf(absolutePath)) return false;
    bool ok = false;
    // Missing or garbled text converts to 0, which would match a file whose time is 0; `ok` rules
    // that out. The size below is checked the same way, or "abc" would pass for an empty file.
    if (image.text(kMTimeKey).toLongLong(&ok) != state->mtime || !ok) return false;
    const QString bytes = image.text(kSizeKey);
    return bytes.isEmpty() || (bytes.toLongLong(&ok) == state->bytes && ok);
}

// Qt reads tEXt, zTXt and iTXt alike, so thumbnails that other programs wrote compressed are
// read as well as ours.
QImage readPng(const QString& path) {
    // Turns away folders and pipes as well as missing files before anything is opened.
    if (!QFileInfo(path).isFile()) return {};
    QImageReader reader(path, "png");
    QImage image;
    // A failed decode gives a null image, so callers have one test for every kind of failure.
    return reader.read(&image) ? image : QImage();
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folder and any missing parents, each 0700: the cache holds what the user looked at.
bool makePrivateFolder(const QString& folder, QString* why) {
    std::string reason;
    if (makePrivateFolders(QFile::encodeName(QDir::cleanPath(folder)).toStdString(), &reason))
        return true;
    if (why) *why = QString::fromStdString(reason);
    return false;
}

// A plain array, so a longjmp can pass over it without skipping a destructor. An empty message
// means that libpng reported nothing.
struct PngErrors {
    char message[160] = {};
};

// libpng does not allow an error handler to return. The text is copied first, cut to 159
// characters if longer, then control jumps to the setjmp in writePng().
void onPngError(png_structp png, png_const_charp text) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", text);
    png_longjmp(png, 1);
}

// Passing no handler would make libpng print its warnings to stderr.
void onPngWarning(png_structp, png_const_charp) {}

// libpng itself rather than Qt's writer: Qt writes any text longer than 40 characters (most
// URIs) as a compressed zTXt chunk, and the cache's readers look for plain tEXt. Only trivially
// destructible locals live here, since libpng's errors return by longjmp.
bool writePng(FILE* file, int width, int height, png_bytep* rows, png_text* text, int textCount,
              PngErrors* errors) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, onPngError, onPngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Returns 0 when first reached; an error in any libpng call below comes back here with a
    // nonzero value. `png` and `info` are set before this point and not changed until the
    // clean-up, so they still hold good values after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Set before png_write_info(), which writes the text ahead of the pixels.
    png_set_text(png, info, text, textCount);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Writes the picture and its text to `target` through a temporary file beside it, so that a
// reader sees the whole thumbnail or none, and two writers never share a file.
bool savePng(const QString& target, const QImage& picture, const TextChunks& chunks, QString* why) {
    auto fail = [&](const QString& text) {
        if (why) *why = text;
        return false;
    };
    const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) return fail("the picture cannot be converted");
    std::vector<png_bytep> rows(size_t(rgba.height()));
    // `rgba` is const, so scanLine() does not detach, and the rows point into its own pixels. It
    // must outlive writePng(), as `chunks` must for the text pointers below.
    for (int y = 0; y < rgba.height(); ++y)
        rows[size_t(y)] = const_cast<png_bytep>(rgba.scanLine(y));
    std::vector<png_text> text(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        text[i].compression = PNG_TEXT_COMPRESSION_NONE;
        text[i].key = const_cast<char*>(chunks[i].first.constData());
        text[i].text = const_cast<char*>(chunks[i].second.constData());
        text[i].text_length = size_t(chunks[i].second.size());
    }

    std::string temporary = QFile::encodeName(target).toStdString() + ".kestrel-XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // made 0600, whatever the umask
    if (fd < 0) {
        // Kept at once, since building the message could change errno.
        const int error = errno;
        return fail(QString("the thumbnail cannot be written in %1 (%2)")
                        .arg(QFileInfo(target).path(), systemError(error)));
    }
    // From here the stream owns the descriptor and fclose() closes it; only when fdopen fails must
    // it be closed by hand.
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail("the thumbnail cannot be written");
    }
    PngErrors errors;
    const bool encoded = writePng(file, rgba.width(), rgba.height(), rows.data(), text.data(),
                                  int(text.size()), &errors);
    bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    int writeError = errno;  // a full disk shows here rather than in libpng's words
    // A failed close counts as a failed write too, but it does not replace the error of an earlier
    // failed flush.
    if (std::fclose(file) != 0 && flushed) {
        flushed = false;
        writeError = errno;
    }
    if (!encoded || !flushed) {
        ::unlink(temporary.c_str());
        // The system's reason comes first when flushing failed; libpng's words are used when the
        // data was flushed and it left a message.
        return fail(QString("the thumbnail cannot be written (%1)")
                        .arg(!flushed || !errors.message[0]
                                 ? systemError(writeError)
                                 : QString::fromLocal8Bit(errors.message)));
    }
    // No fsync: a thumbnail lost to a crash is made again, and many are written in a row.
    if (std::rename(temporary.c_str(), QFile::encodeName(target).constData()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        return fail(
            QString("the thumbnail cannot be put in place (%1)").arg(systemError(renameError)));
    }
    return true;
}

// tEXt holds Latin-1 only, without NUL.
std::optional<QByteArray> latin1(const QString& text) {
    // "é" (U+00E9) passes and "€" (U+20AC) does not; toLatin1() alone would lose such a character
    // without a word. Empty text passes.
    for (const QChar c : text)
        if (c.unicode() == 0 || c.unicode() > 0xff) return std::nullopt;
    return text.toLatin1();
}

bool insideCache(const QString& absolutePath) {
    // The closing slash keeps a neighbour such as thumbnails-old from counting as part of the
    // cache.
    const QString root = QDir::cleanPath(cacheRoot()) + "/";
    return QDir::cleanPath(QFileInfo(absolutePath).absoluteFilePath()).startsWith(root);
}

}  // namespace

int edgeOf(Size size) {
    return size == Size::Large ? 256 : 128;
}

QString cacheRoot() {
    const QString xdg = qEnvironmentVariable("XDG_CACHE_HOME");
    const QString base =
        xdg.startsWith('/') ? xdg : QFile::decodeName(homeDirectory().c_str()) + "/.cache";
    return QDir::cleanPath(base + "/thumbnails");
}

QString uriOf(const QString& absolutePath) {
    const QByteArray path =
        QFile::encodeName(QDir::cleanPath(QFileInfo(absolutePath).absoluteFilePath()));
    // The characters the desktop's file library leaves as they are in a file URI's path.
    return QString::fromLatin1("file://" + uriEscaped(path.toStdString(), "!$&'()*+,=:@/"));
}

QString thumbnailPath(const QString& absolutePath, Size size) {
    return cacheRoot() + "/" + folderOf(size) + "/" + md5Name(absolutePath);
}

std::optional<Thumbnail> find(const QString& absolutePath, Size size) {
    const QImage image = readPng(thumbnailPath(absolutePath, size));
    if (image.isNull() || !describes(image, absolutePath)) return std::nullopt;
    Thumbnail found{image, std::nullopt};
    bool ok = false;
    const double length = image.text(kLengthKey).toDouble(&ok);
    if (ok && std::isfinite(length) && length >= 0) found.lengthSeconds = length;
    return found;
}

bool store(const QString& absolutePath, Size size, const QImage& image,
           std::optional<double> lengthSeconds, const QString& mimeType, QString* why) {
    auto fail = [&](const QString& text) {
        if (why) *why = text;
        return false;
    };
    if (image.isNull()) return fail("there is no picture");
    // Otherwise, showing the cache folder itself would fill it with thumbnails of thumbnails.
    if (insideCache(absolutePath)) return fail("the file is a thumbnail itself");
    int error = 0;
    // These values go into the PNG; once the file's size or whole-second time differs from them,
    // describes() turns the thumbnail away.
    const std::optional<FileState> state = stateOf(absolutePath, &error);
    if (!state)
        return fail(
            QString("the file %1 cannot be read (%2)").arg(absolutePath, systemError(error)));
    const std::optional<QByteArray> mime = latin1(mimeType);
    if (!mime) return fail("the file type cannot be written as plain text");

    TextChunks text = {
        {kUriKey, uriOf(absolutePath).toLatin1()},
        {kMTimeKey, QByteArray::number(state->mtime)},
        {kSizeKey, QByteArray::number(state->bytes)},
        {kSoftwareKey, QByteArray("Kestrel ") + kKestrelVersion},
    };
    if (!mime->isEmpty()) text.emplace_back(kMimeKey, *mime);
    // An unusable length is left out rather than failing the save. Others are rounded: 61.6 is
    // written as "62".
    if (lengthSeconds && std::isfinite(*lengthSeconds) && *lengthSeconds >= 0)
        text.emplace_back(kLengthKey, QByteArray::number(std::llround(*lengthSeconds)));

    const int edge = edgeOf(size);
    // For Large, 1920 x 1080 becomes 256 x 144, while 100 x 50 stays as it is, since small
    // pictures are not enlarged.
    const QImage fitted =
        image.width() > edge || image.height() > edge
            ? image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            : image;
    const QString target = thumbnailPath(absolutePath, size);
    // The folder must exist first, because mkstemp does not make it. Whichever step fails puts its
    // own reason in `why`.
    return makePrivateFolder(QFileInfo(target).path(), why) && savePng(target, fitted, text, why);
}

bool markFailed(const QString& absolutePath) {
    const std::optional<FileState> state = stateOf(absolutePath);
    if (!state) return false;
    // No size is recorded, so describes() goes by the URI and the time alone for a mark.
    const TextChunks text = {
        {kUriKey, uriOf(absolutePath).toLatin1()},
        {kMTimeKey, QByteArray::number(state->mtime)},
    };
    QImage blank(1, 1, QImage::Format_RGBA8888);
    // A new QImage's pixels are uninitialised until filled.
    blank.fill(Qt::transparent);
    const QString folder = failFolder();
    return makePrivateFolder(folder, nullptr) &&
           savePng(folder + "/" + md5Name(absolutePath), blank, text, nullptr);
}

bool hasFailed(const QString& absolutePath) {
    const QImage mark = readPng(failFolder() + "/" + md5Name(absolutePath));
    // A mark stops counting as soon as the file's time differs from the recorded one, with no need
    // to delete it.
    return !mark.isNull() && describes(mark, absolutePath);
}

}  // namespace thumbnails
