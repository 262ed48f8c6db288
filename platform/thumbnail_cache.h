#pragma once
// The desktop's shared thumbnail cache, kept the way file managers keep it, so that a movie
// thumbnailed by either is not thumbnailed again by the other: one PNG per file and size,
// named by the MD5 of the file's URI, carrying that URI and the file's modification time, and a
// folder of our own for the files that could not be thumbnailed. It never makes a picture of a
// file itself (the caller brings the picture), never hands out a thumbnail that no longer
// matches its file, and never leaves a half-written one where another program could read it.

#include <QImage>
#include <QString>

#include <optional>

namespace thumbnails {

enum class Size { Normal, Large };  // 128 and 256 pixels on the longer edge

int edgeOf(Size size);

// $XDG_CACHE_HOME/thumbnails, else ~/.cache/thumbnails; a relative XDG_CACHE_HOME is ignored,
// as the desktop's other programs ignore it.
QString cacheRoot();

// The file's canonical file:// URI: its absolute path, cleaned of "." and ".." and doubled
// slashes (links are not resolved, so that the URI is the one a file manager showing the same
// path computes), each byte of its UTF-8 name outside A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * + , = : @ /
// written as %XX.
QString uriOf(const QString& absolutePath);

// ROOT/normal|large/MD5-hex-of-URI.png
QString thumbnailPath(const QString& absolutePath, Size size);

struct Thumbnail {
    QImage image;
    std::optional<double> lengthSeconds;  // the movie's length, when the thumbnail says it
};

// The file's thumbnail from the cache when it is valid for the file as it is now: its URI is the
// file's and its modification time the file's in whole seconds (and its size, when it gives one,
// the file's). A stale or unreadable one, or a missing file, gives nothing.
std::optional<Thumbnail> find(const QString& absolutePath, Size size);

// Saves `image` as the file's thumbnail of `size`: scaled down (smoothly, proportions kept) to
// fit the size when larger, as an 8-bit RGBA PNG whose text (tEXt chunks) gives the file's URI,
// modification time and size, `mimeType` (when not empty), this program and its version, and
// `lengthSeconds` (in whole seconds, as the cache keeps it) when given. Written to a temporary
// name in the same folder and renamed, folders made 0700, the file 0600. False, with the reason
// in `why`, when it could not be saved: no picture, a file that cannot be read, a file inside
// the cache itself, a folder that cannot be made or written to.
bool store(const QString& absolutePath, Size size, const QImage& image,
           std::optional<double> lengthSeconds, const QString& mimeType, QString* why);

// Records that no thumbnail could be made of the file as it is now, in ROOT/fail/kestrel-VERSION/
// (a 1 x 1 PNG with the file's URI and modification time), so that it is not tried again until
// the file changes. False when the record could not be written.
bool markFailed(const QString& absolutePath);
// Whether a failure is recorded for the file as it is now (its modification time).
bool hasFailed(const QString& absolutePath);

}  // namespace thumbnails
