#include "platform/gst_camera.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <utility>

#include "config/log.h"
#include "platform/camera_format.h"
#include "platform/camera_planes.h"
#include "platform/host_clock.h"
#include "platform/preview_scale.h"
#include "platform/source_thread.h"

namespace {

// How long a started camera may give no picture before it is restarted; doubled after each
// restart that brought none (a slow camera's first picture), up to the most.
constexpr uint64_t kCameraPatience = kHostTicksPerSecond / 2;
// A camera that never gives a picture is thus restarted after 0.5, 1, 2 and 4 seconds, and from
// then on every 4 seconds.
constexpr uint64_t kMostCameraPatience = 4 * kHostTicksPerSecond;
// Pictures the appsink holds for the camera's thread; older ones give way to newer.
constexpr guint kQueuedPictures = 4;

// findDevices() calls this before its first use of GStreamer, and the other functions reach
// GStreamer's devices through it. The once flag lets several threads ask at the same time.
void initGstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// For full references to GstObjects. A floating reference has to be sunk before it is put in a
// GstPtr, or the first bin to take the object would take over the same reference.
struct UnrefObject {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T>
using GstPtr = std::unique_ptr<T, UnrefObject>;

// Caps and samples are GStreamer mini objects, not GObjects, so gst_object_unref does not fit them
// and each has a deleter of its own.
struct UnrefCaps {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using CapsPtr = std::unique_ptr<GstCaps, UnrefCaps>;

struct UnrefSample {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using SamplePtr = std::unique_ptr<GstSample, UnrefSample>;

// Can be moved but not copied, as it owns its reference to the device. A null `device` stands for
// "not found".
struct Device {
    GstPtr<GstDevice> device;
    std::string id;
    std::string name;
    bool isDefault = false;
};

// The video sources of the device providers, in their rank's order, as a device monitor lists
// them, those of a provider another one stands in for left out. No monitor of our own is made
// for it: one made and dropped for a listing leaves a started monitor (a GstCameraWatch's)
// without the news of devices to come.
GList* videoSources() {
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_MARGINAL);
    std::vector<GstPtr<GstDeviceProvider>> providers;
    std::vector<std::string> hidden;
    for (GList* f = factories; f; f = f->next) {
        auto* factory = GST_DEVICE_PROVIDER_FACTORY(f->data);
        if (!gst_device_provider_factory_has_classes(factory, "Video/Source")) continue;
        GstPtr<GstDeviceProvider> provider(gst_device_provider_factory_get(factory));
        if (!provider) continue;
        if (gchar** names = gst_device_provider_get_hidden_providers(provider.get())) {
            for (gchar** n = names; *n; ++n) hidden.emplace_back(*n);
            g_strfreev(names);
        }
        providers.push_back(std::move(provider));
    }
    gst_plugin_feature_list_free(factories);
    GList* found = nullptr;
    for (const GstPtr<GstDeviceProvider>& provider : providers) {
        const char* name = GST_OBJECT_NAME(gst_device_provider_get_factory(provider.get()));
        if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
        GList* devices = gst_device_provider_get_devices(provider.get());
        for (GList* d = devices; d; d = d->next) {
            if (gst_device_has_classes(GST_DEVICE(d->data), "Video/Source"))
                found = g_list_append(found, d->data);
            else
                gst_object_unref(d->data);
        }
        g_list_free(devices);
    }
    return found;
}

std::vector<Device> findDevices() {
    initGstreamer();
    GList* found = videoSources();
    std::vector<Device> devices;
    for (GList* item = found; item; item = item->next) {
        Device d;
        d.device.reset(GST_DEVICE(item->data));  // the list's reference
        d.id = std::to_string(devices.size());
        gchar* name = gst_device_get_display_name(d.device.get());
        d.name = name ? name : d.id;
        g_free(name);
        if (GstStructure* properties = gst_device_get_properties(d.device.get())) {
            gboolean isDefault = FALSE;
            d.isDefault =
                gst_structure_get_boolean(properties, "is-default", &isDefault) && isDefault;
            gst_structure_free(properties);
        }
        devices.push_back(std::move(d));
    }
    g_list_free(found);
    return devices;
}

// Lists all devices again for each call. The temporary list lives until the loop ends, so the
// match can be moved out of it, and the others are released on return.
Device findDevice(std::string_view id) {
    for (Device& d : findDevices())
        if (d.id == id) return std::move(d);
    return {};
}

// As Qt names the pixel formats, so that a camera's listing reads the same whichever backend.
struct PixelName {
    const char* gst;
    const char* shown;
    CameraPixels pixels;
};
// The kind counts when rates tie in chooseCameraFormat: Yuv goes before Jpeg, and Jpeg before
// Other. A raw format missing from this table is still listed, under GStreamer's name and as
// Other.
constexpr PixelName kPixelNames[] = {
    {"YUY2", "YUYV", CameraPixels::Yuv},       {"UYVY", "UYVY", CameraPixels::Yuv},
    {"NV12", "NV12", CameraPixels::Yuv},       {"NV21", "NV21", CameraPixels::Yuv},
    {"I420", "YUV420P", CameraPixels::Yuv},    {"YV12", "YV12", CameraPixels::Yuv},
    {"Y42B", "YUV422P", CameraPixels::Yuv},    {"AYUV", "AYUV", CameraPixels::Yuv},
    {"P010_10LE", "P010", CameraPixels::Yuv},  {"GRAY8", "Y8", CameraPixels::Other},
    {"GRAY16_LE", "Y16", CameraPixels::Other}, {"BGRx", "BGRX8888", CameraPixels::Other},
    {"BGRA", "BGRA8888", CameraPixels::Other}, {"RGBx", "RGBX8888", CameraPixels::Other},
    {"RGBA", "RGBA8888", CameraPixels::Other}, {"xRGB", "XRGB8888", CameraPixels::Other},
    {"ARGB", "ARGB8888", CameraPixels::Other}, {"xBGR", "XBGR8888", CameraPixels::Other},
    {"ABGR", "ABGR8888", CameraPixels::Other},
};

// One of a camera's formats, with the caps that ask for it.
struct Format {
    CameraFormatInfo info;
    // Holds a single structure, made by addFormat. chooseFormat() later narrows its frame rate in
    // place before the filter gets it.
    CapsPtr caps;
};

// Widens `least` and `most` by each rate in the value, going down through lists and ranges to
// single fractions. Zero means "none yet", so the first rate sets `least` instead of being
// compared with 0. A list of 15/1 and 30/1 gives 15 and 30; a range from 0/1 to 30/1 gives 30 and
// 30, since rates of zero are passed over. A null value changes nothing.
void rateRange(const GValue* value, double* least, double* most) {
    const auto take = [&](double rate) {
        if (rate <= 0) return;
        *least = *least > 0 ? std::min(*least, rate) : rate;
        *most = std::max(*most, rate);
    };
    if (!value) return;
    if (GST_VALUE_HOLDS_FRACTION(value)) {
        take(double(gst_value_get_fraction_numerator(value)) /
             gst_value_get_fraction_denominator(value));
    } else if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            rateRange(gst_value_list_get_value(value, i), least, most);
    } else if (GST_VALUE_HOLDS_FRACTION_RANGE(value)) {
        rateRange(gst_value_get_fraction_range_min(value), least, most);
        rateRange(gst_value_get_fraction_range_max(value), least, most);
    }
}

// Adds one entry for one structure and one pixel format; a null `pixelFormat` means JPEG. The
// caller has already made sure that width and height are plain integers.
void addFormat(std::vector<Format>& formats, const GstStructure* s, const char* pixelFormat) {
    Format f;
    f.info.pixels = CameraPixels::Jpeg;
    f.info.pixelName = "Jpeg";
    if (pixelFormat) {
        f.info.pixels = CameraPixels::Other;
        f.info.pixelName = pixelFormat;
        for (const PixelName& name : kPixelNames) {
            if (std::strcmp(name.gst, pixelFormat) != 0) continue;
            f.info.pixels = name.pixels;
            f.info.pixelName = name.shown;
        }
    }
    gst_structure_get_int(s, "width", &f.info.width);
    gst_structure_get_int(s, "height", &f.info.height);
    rateRange(gst_structure_get_value(s, "framerate"), &f.info.minRate, &f.info.maxRate);
    // A copy, because the structure belongs to the device's caps. Its "format" is then narrowed
    // from a possible list to the one name, so that these caps ask for this entry alone.
    GstStructure* own = gst_structure_copy(s);
    if (pixelFormat) gst_structure_set(own, "format", G_TYPE_STRING, pixelFormat, nullptr);
    // The caps take over `own`, which is therefore not freed here.
    f.caps.reset(gst_caps_new_full(own, nullptr));
    formats.push_back(std::move(f));
}

// Raw and JPEG formats of a fixed size in plain memory; a structure listing several pixel
// formats gives one format for each.
std::vector<Format> deviceFormats(GstDevice* device) {
    std::vector<Format> formats;
    CapsPtr caps(gst_device_get_caps(device));
    if (!caps) return formats;
    for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
        const GstCapsFeatures* features = gst_caps_get_features(caps.get(), i);
        // A structure with no features set is taken as system memory.
        if (features &&
            !gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY))
            continue;
        const GstStructure* s = gst_caps_get_structure(caps.get(), i);
        int width = 0, height = 0;
        // Reading an integer fails on a range or a list, so a structure that offers a span of
        // sizes is passed over.
        if (!gst_structure_get_int(s, "width", &width) ||
            !gst_structure_get_int(s, "height", &height))
            continue;
        if (gst_structure_has_name(s, "image/jpeg")) {
            addFormat(formats, s, nullptr);
            continue;
        }
        if (!gst_structure_has_name(s, "video/x-raw")) continue;
        // The field may hold one name or a list of names; a raw structure without it adds no
        // entry.
        const GValue* pixel = gst_structure_get_value(s, "format");
        if (pixel && G_VALUE_HOLDS_STRING(pixel)) {
            addFormat(formats, s, g_value_get_string(pixel));
        } else if (pixel && GST_VALUE_HOLDS_LIST(pixel)) {
            for (guint j = 0; j < gst_value_list_get_size(pixel); ++j) {
                const GValue* one = gst_value_list_get_value(pixel, j);
                if (G_VALUE_HOLDS_STRING(one)) addFormat(formats, s, g_value_get_string(one));
            }
        }
    }
    return formats;
}

// Keeps the order, so that an index chosen from these infos also points at the matching Format
// with its caps.
std::vector<CameraFormatInfo> infos(const std::vector<Format>& formats) {
    std::vector<CameraFormatInfo> list;
    for (const Format& f : formats) list.push_back(f.info);
    return list;
}

// The pictures' layouts the camera's thread reads, as FFmpeg and GStreamer name them; the
// pipeline converts anything else into the first.
struct Layout {
    GstVideoFormat gst;
    AVPixelFormat ffmpeg;
};
// Serves both ends: readableCaps() offers these formats to the pipeline and framePlanes() looks
// them up again, so a new entry takes effect in both. I420 and YV12 share one FFmpeg layout, and
// framePlanes() makes up for their different plane order.
constexpr Layout kLayouts[] = {
    {GST_VIDEO_FORMAT_I420, AV_PIX_FMT_YUV420P}, {GST_VIDEO_FORMAT_YV12, AV_PIX_FMT_YUV420P},
    {GST_VIDEO_FORMAT_Y42B, AV_PIX_FMT_YUV422P}, {GST_VIDEO_FORMAT_Y444, AV_PIX_FMT_YUV444P},
    {GST_VIDEO_FORMAT_YUY2, AV_PIX_FMT_YUYV422}, {GST_VIDEO_FORMAT_UYVY, AV_PIX_FMT_UYVY422},
    {GST_VIDEO_FORMAT_NV12, AV_PIX_FMT_NV12},    {GST_VIDEO_FORMAT_NV21, AV_PIX_FMT_NV21},
    {GST_VIDEO_FORMAT_GRAY8, AV_PIX_FMT_GRAY8},  {GST_VIDEO_FORMAT_BGRx, AV_PIX_FMT_BGR0},
    {GST_VIDEO_FORMAT_BGRA, AV_PIX_FMT_BGRA},    {GST_VIDEO_FORMAT_RGBx, AV_PIX_FMT_RGB0},
    {GST_VIDEO_FORMAT_RGBA, AV_PIX_FMT_RGBA},    {GST_VIDEO_FORMAT_xRGB, AV_PIX_FMT_0RGB},
    {GST_VIDEO_FORMAT_ARGB, AV_PIX_FMT_ARGB},    {GST_VIDEO_FORMAT_RGB, AV_PIX_FMT_RGB24},
    {GST_VIDEO_FORMAT_BGR, AV_PIX_FMT_BGR24},
};

// Builds raw video caps whose format is the list of kLayouts. Set on the appsink, they make
// videoconvert pass a listed format through and convert any other.
CapsPtr readableCaps() {
    GValue list = G_VALUE_INIT;
    gst_value_list_init(&list, G_N_ELEMENTS(kLayouts));
    for (const Layout& layout : kLayouts) {
        GValue name = G_VALUE_INIT;
        g_value_init(&name, G_TYPE_STRING);
        g_value_set_string(&name, gst_video_format_to_string(layout.gst));
        // Moves the string into the list, so `name` needs no unset of its own.
        gst_value_list_append_and_take_value(&list, &name);
    }
    CapsPtr caps(gst_caps_new_empty_simple("video/x-raw"));
    // The caps copy the list, which is why it is released right after.
    gst_caps_set_value(caps.get(), "format", &list);
    g_value_unset(&list);
    return caps;
}

// The planes of a mapped picture, as FFmpeg reads them.
CameraPlanes framePlanes(const GstVideoFrame& frame) {
    // The pointers lead into the mapped frame and end with its unmapping, so the planes must be
    // used up before that.
    CameraPlanes planes;
    const GstVideoFormat format = GST_VIDEO_FRAME_FORMAT(&frame);
    // A format outside the table would leave the layout at none, for which cameraPlanesPicture
    // gives null. The appsink's caps admit only formats from the table.
    for (const Layout& layout : kLayouts)
        if (layout.gst == format) planes.layout = layout.ffmpeg;
    planes.width = GST_VIDEO_FRAME_WIDTH(&frame);
    planes.height = GST_VIDEO_FRAME_HEIGHT(&frame);
    for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(&frame) && i < 4; ++i) {
        planes.data[i] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i));
        planes.stride[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i);
    }
    // YV12 is YUV 4:2:0 with its chroma planes the other way round.
    if (format == GST_VIDEO_FORMAT_YV12) {
        std::swap(planes.data[1], planes.data[2]);
        std::swap(planes.stride[1], planes.stride[2]);
    }
    const GstVideoColorimetry& colours = frame.info.colorimetry;
    switch (colours.matrix) {
        case GST_VIDEO_COLOR_MATRIX_BT709:
            planes.colorspace = AVCOL_SPC_BT709;
            break;
        case GST_VIDEO_COLOR_MATRIX_BT2020:
            planes.colorspace = AVCOL_SPC_BT2020_NCL;
            break;
        // An unknown matrix is read as BT.601, the same default that CameraPlanes starts with.
        default:
            planes.colorspace = AVCOL_SPC_SMPTE170M;
            break;
    }
    // Any other range, an unknown one included, is read as limited.
    planes.fullRange = colours.range == GST_VIDEO_COLOR_RANGE_0_255;
    return planes;
}

// Takes the oldest waiting error off the bus without waiting for one, and gives an empty text when
// there is none. Messages ahead of that error are thrown away, and the error itself is not given
// twice.
std::string busError(GstElement* pipeline) {
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
    GstMessage* message = gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR);
    if (!message) return {};
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error ? error->message : "";
    if (error) g_error_free(error);
    gst_message_unref(message);
    return text;
}

// Thread model: start() and stop() come from the owner's thread; everything else, the pipeline
// included, belongs to the camera's thread, but for the appsink's new-sample call, which only
// wakes that thread, and formatNotice().
class GstCamera final : public CameraSource {
  public:
    GstCamera(std::string id, PreviewImage& target, CameraFeed& feed, CameraFeed::Wish wish)
        : id_(std::move(id)), target_(target), feed_(feed), wish_(wish) {}
    // The thread has to end before any member goes. Members are destroyed in reverse order, so the
    // pipeline, the pool and the scaler, declared after thread_, would otherwise go first while
    // run() still used them.
    ~GstCamera() override { stop(); }

    // Waits until the new thread has tried open() once and returns its result. A camera that is
    // already running is stopped first. A failure here is final until the next start(), whereas
    // failures of later restarts are tried again by run().
    bool start() override {
        stop();
        // Shared with the thread, which may still be telling when start() has heard.
        auto opened = std::make_shared<std::promise<bool>>();
        std::future<bool> started = opened->get_future();
        thread_.start([this, opened] { run(*opened); });
        if (started.get()) return true;
        thread_.stop();
        return false;
    }

    void stop() override { thread_.stop(); }

    // Gives a copy under the lock, since the camera's thread may be writing the notice during a
    // restart. Empty as long as no chosen format was smaller than the wish.
    std::string formatNotice() const override {
        std::lock_guard<std::mutex> guard(noticeLock_);
        return notice_;
    }

  private:
    // The thread's whole life: open once and report, then wait, take pictures and restart on
    // silence until told to stop.
    void run(std::promise<bool>& opened) {
        pthread_setname_np(pthread_self(), "kestrel-gstcam");
        const bool started = open();
        opened.set_value(started);
        // Nothing is left to close: open() takes down whatever it had built before it returns
        // false.
        if (!started) return;
        uint64_t patience = kCameraPatience;
        bool restartFailed = false;
        uint64_t since = hostTime100ns();  // the newest picture, or the latest (re)start
        bool pictureSinceStart = false;
        while (thread_.waitUntil(since + patience)) {
            if (take()) {
                // A picture ends the silence and also brings the patience back to its shortest, so
                // waits grow only over restarts that bring nothing.
                since = hostTime100ns();
                patience = kCameraPatience;
                pictureSinceStart = true;
                continue;
            }
            const uint64_t now = hostTime100ns();
            // A wake may find nothing, for instance when the previous take() had already drained
            // the picture it announced. The silence then goes on counting from `since`.
            if (now - since < patience) continue;
            const double silent = double(now - since) / double(kHostTicksPerSecond);
            // Not doubled for a camera that gave pictures and then fell silent: it is restarted
            // after 0.5 seconds, gets 0.5 seconds again, and only then 1, 2 and 4.
            if (!pictureSinceStart) patience = std::min(patience * 2, kMostCameraPatience);
            since = now;
            pictureSinceStart = false;
            if (pipeline_) {
                // Asked before open(), which closes the old pipeline and with it the bus that
                // holds the reason. After a failed restart there is no pipeline to ask.
                const std::string error = busError(pipeline_.get());
                if (!error.empty())
                    logLine(LogLevel::Warning, "camera", "camera %s: %s", id_.c_str(),
                            error.c_str());
            }
            if (open()) {
                logLine(LogLevel::Warning, "camera",
                        "The camera \"%s\" gave no picture for %.1f s: it was restarted.",
                        name_.c_str(), silent);
                restartFailed = false;
                continue;
            }
            // Told once for a row of failed restarts, until one succeeds; open() still logs its
            // own reason each time. The loop goes on trying.
            if (!restartFailed)
                logLine(LogLevel::Warning, "camera",
                        "The camera \"%s\" gave no picture for %.1f s and could not be restarted.",
                        name_.c_str(), silent);
            restartFailed = true;
        }
        close();
    }

    // The camera's thread: a new pipeline for the camera, playing; false when it cannot start.
    bool open() {
        // The old pipeline goes first, so that it has let go of the device before the new one
        // opens it.
        close();
        Device device = findDevice(id_);
        if (!device.device) {
            logLine(LogLevel::Warning, "camera", "camera %s: no such camera", id_.c_str());
            return false;
        }
        name_ = device.name;
        std::vector<Format> formats = deviceFormats(device.device.get());
        // Points into `formats`, which must stay alive and unchanged until the filter has its
        // caps. Null means that no particular format is asked for.
        const Format* chosen = chooseFormat(formats);
        GstElement* source = gst_device_create_element(device.device.get(), nullptr);
        if (!source) {
            logLine(LogLevel::Warning, "camera", "camera %s: GStreamer makes no source for it",
                    id_.c_str());
            return false;
        }
        // A new pipeline comes with a floating reference; sinking it gives the full one that
        // pipeline_ releases.
        pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("kestrel-camera"))));
        GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement* decoder = chosen && chosen->info.pixels == CameraPixels::Jpeg
                                  ? gst_element_factory_make("jpegdec", nullptr)
                                  : nullptr;
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // A missing decoder counts only when the chosen format is JPEG.
        const bool madeAll = filter && convert && sink &&
                             (decoder || !chosen || chosen->info.pixels != CameraPixels::Jpeg);
        // Added before the check, so that the pipeline owns the elements that could be made and
        // close() frees them with it, also when another one is missing.
        for (GstElement* e : {source, filter, decoder, convert, sink})
            if (e) gst_bin_add(GST_BIN(pipeline_.get()), e);
        if (!madeAll) {
            logLine(LogLevel::Warning, "camera", "camera %s: GStreamer lacks an element it needs",
                    id_.c_str());
            close();
            return false;
        }
        // Without a choice the filter keeps its default, which lets any caps through, and the
        // elements agree on a format among themselves.
        if (chosen) g_object_set(filter, "caps", chosen->caps.get(), nullptr);
        const bool linked =
            decoder ? gst_element_link_many(source, filter, decoder, convert, sink, nullptr)
                    : gst_element_link_many(source, filter, convert, sink, nullptr);
        if (!linked) {
            logLine(LogLevel::Warning, "camera", "camera %s: cannot link its pipeline",
                    id_.c_str());
            close();
            return false;
        }
        // Borrowed from the pipeline, which owns the element; close() clears it before the
        // pipeline goes.
        appSink_ = GST_APP_SINK(sink);
        const CapsPtr readable = readableCaps();
        gst_app_sink_set_caps(appSink_, readable.get());
        // Pictures are handed over as they come instead of being held until their time on the
        // clock; takenAt() works out their age from their time stamps.
        gst_base_sink_set_sync(GST_BASE_SINK(sink), FALSE);
        gst_app_sink_set_max_buffers(appSink_, kQueuedPictures);
        // Without this a full appsink would hold up the pipeline's streaming thread until the
        // camera's thread pulled a picture.
        gst_app_sink_set_drop(appSink_, TRUE);
        GstAppSinkCallbacks callbacks = {};
        // Runs on a streaming thread, so it must not touch the members that belong to the camera's
        // thread. It pulls nothing itself: take() does that after the wake.
        callbacks.new_sample = [](GstAppSink*, gpointer self) {
            static_cast<GstCamera*>(self)->thread_.wake();
            return GST_FLOW_OK;
        };
        // The appsink keeps a bare pointer to this object. That holds because run() closes the
        // pipeline before its thread ends, and the destructor stops the thread first.
        gst_app_sink_set_callbacks(appSink_, &callbacks, this, nullptr);
        // Only an outright refusal is caught here. A camera that accepts the change but then gives
        // nothing is left to the patience in run().
        if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            const std::string error = busError(pipeline_.get());
            logLine(LogLevel::Warning, "camera", "camera %s: cannot start%s%s", id_.c_str(),
                    error.empty() ? "" : ": ", error.c_str());
            close();
            return false;
        }
        return true;
    }

    // The format chooseCameraFormat picks for the wish, told when it is smaller (once, however
    // often the camera is restarted); null for a wish of no size or a camera that lists none.
    const Format* chooseFormat(std::vector<Format>& formats) {
        if (wish_.width <= 0 || wish_.height <= 0) return nullptr;
        const CameraFormatChoice choice = chooseCameraFormat(infos(formats), wish_);
        if (choice.index < 0) return nullptr;
        Format& chosen = formats[size_t(choice.index)];
        logLine(LogLevel::Trace, "camera", "camera %s: asking for %s", id_.c_str(),
                describeCameraFormat(chosen.info).c_str());
        // The camera's rate nearest the one the choice counted on, where it lists several.
        const double rate = wish_.framesPerSecond > 0
                                ? std::min(chosen.info.maxRate, double(wish_.framesPerSecond))
                                : chosen.info.maxRate;
        // With 30 wished and a camera listing 15, 30 and 60, the rate is min(60, 30) = 30, turned
        // into 30/1, and the list is narrowed to its nearest entry. A field that already holds one
        // rate stays as it is.
        int numerator = 0, denominator = 1;
        gst_util_double_to_fraction(rate, &numerator, &denominator);
        // These caps were made by addFormat and have no other holder yet, so their only structure
        // may be changed in place.
        GstStructure* s = gst_caps_get_structure(chosen.caps.get(), 0);
        if (rate > 0 && gst_structure_has_field(s, "framerate"))
            gst_structure_fixate_field_nearest_fraction(s, "framerate", numerator, denominator);
        if (choice.smaller) {
            std::lock_guard<std::mutex> guard(noticeLock_);
            // Nothing clears the notice, so the first one also stays through stop() and a new
            // start().
            if (notice_.empty()) {
                notice_ = cameraScalingNotice(chosen.info, wish_);
                logLine(LogLevel::Warning, "camera", "%s", notice_.c_str());
            }
        }
        return &chosen;
    }

    // The camera's thread, once woken: every picture the appsink holds goes to the feed where
    // it is wanted, and the newest to the preview, so that a thread woken late catches up.
    // False when there was none.
    bool take() {
        // There is no appsink after a failed restart; run() then counts the time as further
        // silence.
        if (!appSink_) return false;
        SamplePtr newest;
        uint64_t newestTime = 0;
        CameraFeed& feed = feed_;
        // A timeout of zero gives null at once when the queue is empty, which ends the loop
        // instead of waiting for the next picture.
        while (GstSample* got = gst_app_sink_try_pull_sample(appSink_, 0)) {
            // Releases the sample before it, so only the newest is still held after the loop.
            newest.reset(got);
            newestTime = takenAt(got);
            if (!feed.wanted()) continue;
            GstVideoFrame frame;
            // A sample that cannot be mapped is not offered to the feed, but still counts as a
            // picture that came.
            if (!mapped(got, &frame)) continue;
            if (FramePtr picture = cameraPlanesPicture(framePlanes(frame), pool_))
                feed.offer(*picture, newestTime);
            gst_video_frame_unmap(&frame);
        }
        if (!newest) return false;
        // Straight from the camera's planes into the preview, in one step, while someone looks;
        // the picture counts as come either way.
        GstVideoFrame frame;
        // Maps the newest sample again, as the feed's mapping was undone in the loop. `watched` is
        // asked first, which saves the mapping when nobody looks.
        if (target_.watched() && mapped(newest.get(), &frame)) {
            AVFrame view;
            viewCameraPlanes(framePlanes(frame), &view);
            // The view owns no buffer and only points into the mapping, so the scaling has to be
            // done before the unmap below.
            toPreview_.store(view, target_, newestTime);
            gst_video_frame_unmap(&frame);
        }
        // Called once with the newest time, however many pictures the loop drained.
        if (observer_) observer_(newestTime);
        return true;
    }

    // When this returns true the caller has to unmap the frame; when false there is nothing to
    // unmap. `info` may be local because mapping copies it into the frame.
    static bool mapped(GstSample* sample, GstVideoFrame* frame) {
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        return caps && buffer && gst_video_info_from_caps(&info, caps) &&
               gst_video_frame_map(frame, &info, buffer, GST_MAP_READ);
    }

    // The host time a picture was taken: its running time on the pipeline's clock, placed by
    // how long ago on that clock it was; the time it was taken from the appsink when it has none.
    uint64_t takenAt(GstSample* sample) {
        // Example: a picture with a running time of 5.00 s is looked at when the clock stands 5.04
        // s past the base time. Its age is 40,000,000 ns / 100 = 400,000 units, so it is placed 40
        // ms before `now`.
        const uint64_t now = hostTime100ns();
        if (!clock_) {
            // The pipeline has its clock and base time once playing, as it is when it gives.
            clock_.reset(gst_element_get_clock(pipeline_.get()));
            // Read once per pipeline along with the clock. close() drops the clock, so the next
            // pipeline's own pair is read at its first picture.
            baseTime_ = gst_element_get_base_time(pipeline_.get());
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstSegment* segment = gst_sample_get_segment(sample);
        if (!clock_ || !buffer || !segment || !GST_BUFFER_PTS_IS_VALID(buffer)) return now;
        const GstClockTime running =
            gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        // A time stamp outside the segment has no running time, so the picture counts as taken
        // now.
        if (!GST_CLOCK_TIME_IS_VALID(running)) return now;
        const GstClockTime clockNow = gst_clock_get_time(clock_.get());
        const GstClockTime taken = baseTime_ + running;
        // Both are unsigned: a picture stamped ahead of the clock would wrap to a huge age, so it
        // gets 0. GStreamer counts in nanoseconds, the host clock in units of 100.
        const uint64_t age = clockNow > taken ? (clockNow - taken) / 100 : 0;
        return now > age ? now - age : now;
    }

    // The camera's thread: the pipeline to NULL, which wakes whatever its streaming threads wait
    // for, and gone.
    void close() {
        // Cleared first, since the pointer is worthless once the pipeline is gone and take() tests
        // it. With no pipeline open the call ends early, so open() and run() may call it at any
        // point.
        appSink_ = nullptr;
        clock_.reset();
        if (!pipeline_) return;
        // GStreamer requires an element to be at NULL before its last reference is released.
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        pipeline_.reset();
    }

    const std::string id_;
    PreviewImage& target_;
    CameraFeed& feed_;
    const CameraFeed::Wish wish_;
    SourceThread thread_;
    mutable std::mutex noticeLock_;
    std::string notice_;  // under noticeLock_
    // The camera's thread only, from here on.
    std::string name_ = id_;  // as the system calls it
    GstPtr<GstElement> pipeline_;
    GstAppSink* appSink_ = nullptr;  // in the pipeline
    GstPtr<GstClock> clock_;
    GstClockTime baseTime_ = 0;
    // Kept through restarts, so its buffers serve on when the camera comes back with the same
    // format and size.
    PicturePool pool_;
    PreviewFrameScaler toPreview_;
};

}  // namespace

// Only the exact value "ffmpeg" turns GStreamer's cameras off; an unset variable or any other
// value leaves them on. The environment is read at each call.
bool gstCamerasInUse() {
    const char* backend = std::getenv("QT_MEDIA_BACKEND");
    return !backend || std::strcmp(backend, "ffmpeg") != 0;
}

std::vector<DeviceInfo> listGstCameras() {
    std::vector<DeviceInfo> list;
    for (const Device& d : findDevices()) list.push_back({d.id, d.name, d.isDefault, false});
    return list;
}

struct GstCameraWatch::Monitor {
    GstPtr<GstDeviceMonitor> monitor;
    std::function<void()> changed;
    bool started = false;
};

namespace {
GstBusSyncReply tellDeviceNews(GstBus*, GstMessage* message, gpointer data) {
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED ||
        type == GST_MESSAGE_DEVICE_CHANGED)
        static_cast<GstCameraWatch::Monitor*>(data)->changed();
    // Nobody reads the bus: what it was told goes.
    return GST_BUS_DROP;
}
}  // namespace

GstCameraWatch::GstCameraWatch(std::function<void()> changed) : monitor_(new Monitor) {
    initGstreamer();
    monitor_->changed = std::move(changed);
    monitor_->monitor.reset(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor_->monitor.get(), "Video/Source", nullptr);
    GstPtr<GstBus> bus(gst_device_monitor_get_bus(monitor_->monitor.get()));
    gst_bus_set_sync_handler(bus.get(), tellDeviceNews, monitor_.get(), nullptr);
    monitor_->started = gst_device_monitor_start(monitor_->monitor.get());
}

GstCameraWatch::~GstCameraWatch() {
    if (monitor_->started) gst_device_monitor_stop(monitor_->monitor.get());
    GstPtr<GstBus> bus(gst_device_monitor_get_bus(monitor_->monitor.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
}

// An id that matches no device gives an empty list, just like a camera that lists no usable
// format.
std::vector<CameraFormatInfo> listGstCameraFormats(std::string_view id) {
    const Device device = findDevice(id);
    if (!device.device) return {};
    return infos(deviceFormats(device.device.get()));
}

std::unique_ptr<CameraSource> makeGstCamera(std::string id, PreviewImage& target, CameraFeed& feed,
                                            CameraFeed::Wish wish) {
    // Opens nothing yet: the camera is looked up in start(). The target and the feed are held by
    // reference and must outlive the source.
    return std::make_unique<GstCamera>(std::move(id), target, feed, wish);
}
