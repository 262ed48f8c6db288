#include "encoder/photo_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "config/le.h"

namespace {

// TIFF's field types as EXIF uses them.
enum FieldType : uint16_t { kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

struct Field {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> value;  // little-endian, `count` items of `type`
};

Field ascii(uint16_t tag, const std::string& text) {
    std::vector<uint8_t> value(text.begin(), text.end());
    value.push_back(0);
    return {tag, kAscii, uint32_t(value.size()), value};
}

Field shortField(uint16_t tag, uint16_t number) {
    return {tag, kShort, 1, {uint8_t(number), uint8_t(number >> 8)}};
}

Field longField(uint16_t tag, uint32_t number) {
    std::vector<uint8_t> value(4);
    put_le32(value.data(), number);
    return {tag, kLong, 1, value};
}

Field rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    std::vector<uint8_t> value(8);
    put_le32(value.data(), numerator);
    put_le32(value.data() + 4, denominator);
    return {tag, kRational, 1, value};
}

Field undefined(uint16_t tag, const char (&bytes)[5]) {
    return {tag, kUndefined, 4, std::vector<uint8_t>(bytes, bytes + 4)};
}

// The bytes an IFD of `fields` takes: its count, entries and next-IFD offset, then the values
// too long for an entry, each on an even offset.
size_t ifdSize(const std::vector<Field>& fields) {
    size_t size = 2 + 12 * fields.size() + 4;
    for (const Field& f : fields)
        if (f.value.size() > 4) size += (f.value.size() + 1) & ~size_t(1);
    return size;
}

// Appends the IFD (fields sorted by tag, as TIFF wants) at `tiff`'s end, offsets counted from
// the TIFF header's start, with no IFD after it.
void appendIfd(std::vector<uint8_t>& tiff, const std::vector<Field>& fields) {
    const size_t start = tiff.size();
    tiff.resize(start + ifdSize(fields));
    uint8_t* at = tiff.data() + start;
    at[0] = uint8_t(fields.size());
    at[1] = uint8_t(fields.size() >> 8);
    size_t entry = start + 2;
    size_t data = start + 2 + 12 * fields.size() + 4;
    for (const Field& f : fields) {
        uint8_t* e = tiff.data() + entry;
        e[0] = uint8_t(f.tag);
        e[1] = uint8_t(f.tag >> 8);
        e[2] = uint8_t(f.type);
        e[3] = uint8_t(f.type >> 8);
        put_le32(e + 4, f.count);
        if (f.value.size() <= 4) {
            std::memcpy(e + 8, f.value.data(), f.value.size());
        } else {
            put_le32(e + 8, uint32_t(data));
            std::memcpy(tiff.data() + data, f.value.data(), f.value.size());
            data += (f.value.size() + 1) & ~size_t(1);
        }
        entry += 12;
    }
    put_le32(tiff.data() + entry, 0);
}

// EXIF's "YYYY:MM:DD HH:MM:SS" and "+HH:MM" of the local time `when`.
void localStamp(time_t when, std::string* stamp, std::string* offset) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local);
    *stamp = text;
    const long minutes = local.tm_gmtoff / 60;
    const long away = minutes < 0 ? -minutes : minutes;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', away / 60,
                  away % 60);
    *offset = text;
}

// libjpeg ends the process on an error unless told otherwise: here it jumps back instead.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void jumpBack(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    info->err->format_message(info, errors->message);
    std::longjmp(errors->back, 1);
}

// libjpeg's work, apart from anything with a destructor, which a jump back would skip.
bool compress(const uint8_t* rgb, int width, int height, int quality,
              const std::vector<uint8_t>& exif, unsigned char** out, unsigned long* outSize,
              char* message) {
    jpeg_compress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpBack;
    if (setjmp(errors.back)) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", errors.message);
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, outSize);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // EXIF's block comes first after the start of the image, where EXIF readers look for it.
    info.write_JFIF_header = FALSE;
    jpeg_start_compress(&info, TRUE);
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    const size_t stride = size_t(width) * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(info.next_scanline) * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

std::vector<uint8_t> photoExif(const PhotoDetails& details, int width, int height) {
    std::string stamp, offset;
    localStamp(details.taken, &stamp, &offset);
    // Field tags from EXIF 2.32; both IFDs hold what the standard asks every photo to have.
    std::vector<Field> exifFields = {
        undefined(0x9000, "0232"),            // ExifVersion
        ascii(0x9003, stamp),                 // DateTimeOriginal
        ascii(0x9004, stamp),                 // DateTimeDigitized
        ascii(0x9010, offset),                // OffsetTime
        ascii(0x9011, offset),                // OffsetTimeOriginal
        undefined(0x9101, "\1\2\3\0"),        // ComponentsConfiguration: Y, Cb, Cr
        undefined(0xA000, "0100"),            // FlashpixVersion
        shortField(0xA001, 1),                // ColorSpace: sRGB
        longField(0xA002, uint32_t(width)),   // PixelXDimension
        longField(0xA003, uint32_t(height)),  // PixelYDimension
    };
    std::vector<Field> mainFields;
    if (!details.cameraName.empty()) mainFields.push_back(ascii(0x0110, details.cameraName));
    mainFields.push_back(rational(0x011A, 72, 1));  // XResolution
    mainFields.push_back(rational(0x011B, 72, 1));  // YResolution
    mainFields.push_back(shortField(0x0128, 2));    // ResolutionUnit: inches
    if (!details.software.empty()) mainFields.push_back(ascii(0x0131, details.software));
    mainFields.push_back(ascii(0x0132, stamp));   // DateTime
    mainFields.push_back(shortField(0x0213, 1));  // YCbCrPositioning: centred
    mainFields.push_back(longField(0x8769, 0));   // the EXIF IFD's offset, set below

    // "Exif\0\0", then TIFF: byte order, 42, the first IFD's offset (8).
    constexpr size_t kHeader = 6;
    std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0};
    put_le32(mainFields.back().value.data(), uint32_t(8 + ifdSize(mainFields)));
    std::vector<uint8_t> tiff(block.begin() + kHeader, block.end());
    appendIfd(tiff, mainFields);
    appendIfd(tiff, exifFields);
    block.resize(kHeader);
    block.insert(block.end(), tiff.begin(), tiff.end());
    return block;
}

bool encodePhotoJpeg(const AVFrame& picture, const PhotoDetails& details, int quality,
                     std::vector<uint8_t>* jpeg, std::string* why) {
    const auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    const int width = picture.width, height = picture.height;
    const auto format = AVPixelFormat(picture.format);
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return fail("a picture of " + std::to_string(width) + "x" + std::to_string(height) +
                    " cannot be a JPEG");
    // Chroma interpolated on every pixel and rounded exactly: the photo is looked at closely,
    // unlike a movie's picture that is gone in a thirtieth of a second.
    SwsContext* scale = sws_getContext(width, height, format, width, height, AV_PIX_FMT_RGB24,
                                       SWS_BICUBIC | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, nullptr,
                                       nullptr, nullptr);
    if (!scale) {
        const char* name = av_get_pix_fmt_name(format);
        return fail(std::string("pictures in ") + (name ? name : "an unknown format") +
                    " cannot be converted");
    }
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {width * 3, 0, 0, 0};
    const int rows = sws_scale(scale, picture.data, picture.linesize, 0, height, planes, strides);
    sws_freeContext(scale);
    if (rows != height) return fail("the picture could not be converted");

    const std::vector<uint8_t> exif = photoExif(details, width, height);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const bool done = compress(rgb.data(), width, height, quality, exif, &out, &outSize, message);
    if (done) jpeg->assign(out, out + outSize);
    std::free(out);
    if (!done) return fail(std::string("the JPEG could not be made: ") + message);
    return true;
}
