// Cameras for the tests, for machines without one: a GStreamer device provider offering three
// virtual cameras of class "Video/Source", each with the formats a real one might list; the
// third freezes after half a second of pictures each time it is started: its pipeline runs on
// and gives nothing, as a camera does that hangs. A fourth is plugged in while a file named
// "plugged" is in the folder KESTREL_TEST_CAMERAS_PLUG_DIR names, and a started provider
// (a device monitor's) tells of it coming and going as the file does. Their
// pictures are videotestsrc's, live, in whatever format the pipeline settles on. Loaded through
// GST_PLUGIN_PATH; nothing in the program links it.

#include <gst/gst.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

typedef struct {
    const char* format;  // a video/x-raw format, or NULL for image/jpeg
    int width, height, fps;
} CameraFormat;

// Elements and devices keep plain pointers to these entries, so the table must stay static and
// constant.
typedef struct {
    const char* name;  // also the element's "camera" property
    const char* displayName;
    const CameraFormat* formats;
    int count;
    int picturesPerStart;  // then no more come; 0: they never end
} CameraSpec;

static const CameraFormat kHdFormats[] = {
    {"YUY2", 640, 480, 30},
    {"YUY2", 1280, 720, 30},
    {"NV12", 1920, 1080, 15},
    {NULL, 1280, 720, 30},
};
static const CameraFormat kSdFormats[] = {
    {"YUY2", 640, 480, 30},
};
static const CameraSpec kCameras[] = {
    {"hd", "Kestrel test camera HD", kHdFormats, G_N_ELEMENTS(kHdFormats), 0},
    {"sd", "Kestrel test camera SD", kSdFormats, G_N_ELEMENTS(kSdFormats), 0},
    {"stops", "Kestrel test camera that stops", kSdFormats, G_N_ELEMENTS(kSdFormats), 15},
    {"plugged", "Kestrel test camera plugged in", kSdFormats, G_N_ELEMENTS(kSdFormats), 0},
};
// The last of them is there only while its file is.
static const guint kAlwaysThere = G_N_ELEMENTS(kCameras) - 1;

static gboolean pluggedIn(void) {
    const char* dir = getenv("KESTREL_TEST_CAMERAS_PLUG_DIR");
    if (!dir || !*dir) return FALSE;
    gchar* path = g_build_filename(dir, "plugged", NULL);
    const gboolean there = g_file_test(path, G_FILE_TEST_EXISTS);
    g_free(path);
    return there;
}

// NULL for a null or unknown name; the match is exact, case included.
static const CameraSpec* findSpec(const char* name) {
    for (guint i = 0; name && i < G_N_ELEMENTS(kCameras); ++i)
        if (strcmp(kCameras[i].name, name) == 0) return &kCameras[i];
    return NULL;
}

// Only raw formats (`jpeg` false) or only JPEG ones.
static GstCaps* specCaps(const CameraSpec* spec, gboolean jpeg) {
    // Stays empty when the camera has no format of the wanted kind, as "sd" has no JPEG;
    // settleChain relies on that. The caller owns the result.
    GstCaps* caps = gst_caps_new_empty();
    for (int i = 0; i < spec->count; ++i) {
        const CameraFormat* f = &spec->formats[i];
        // Compares truth values directly, so `jpeg` has to be exactly TRUE or FALSE: another
        // non-zero value would skip every format.
        if ((f->format == NULL) != jpeg) continue;
        GstStructure* s =
            f->format ? gst_structure_new("video/x-raw", "format", G_TYPE_STRING, f->format, NULL)
                      : gst_structure_new_empty("image/jpeg");
        gst_structure_set(s, "width", G_TYPE_INT, f->width, "height", G_TYPE_INT, f->height,
                          "framerate", GST_TYPE_FRACTION, f->fps, 1, NULL);
        // The caps take ownership of the structure, so it is not freed here.
        gst_caps_append_structure(caps, s);
    }
    return caps;
}

static GstCaps* allCaps(const CameraSpec* spec) {
    GstCaps* caps = specCaps(spec, FALSE);
    // Raw formats come first, and order in caps means preference. The appended caps are consumed
    // by the call; only `caps` is left for the caller to release.
    gst_caps_append(caps, specCaps(spec, TRUE));
    return caps;
}

// ---- The source: videotestsrc ! capsfilter, with jpegenc behind when JPEG is asked for.

#define KESTREL_TYPE_TEST_CAMERA_SRC (kestrel_test_camera_src_get_type())
G_DECLARE_FINAL_TYPE(KestrelTestCameraSrc, kestrel_test_camera_src, KESTREL, TEST_CAMERA_SRC,
                     GstBin)

struct _KestrelTestCameraSrc {
    // Has to be the first member: GObject casts between this struct and its parent.
    GstBin parent;
    // Never null: init sets it and setProperty ignores names it does not know.
    const CameraSpec* spec;
    GstElement* source;
    GstElement* filter;
    GstElement* encoder;  // in the bin only while JPEG is given
    GstPad* ghost;
    // Counted on the streaming thread and reset on the thread that changes the state, hence the
    // atomic access.
    gint given;  // pictures since the source last began to stream
};

G_DEFINE_TYPE(KestrelTestCameraSrc, kestrel_test_camera_src, GST_TYPE_BIN)

enum { PROP_0, PROP_CAMERA };

static GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Raw pictures straight out, or through the encoder: settled by what the pipeline behind takes,
// each time the source gets ready, as a camera's driver is told its format before it streams.
static void settleChain(KestrelTestCameraSrc* self) {
    // With nothing linked behind, this query gives ANY, which takes raw too, so the raw chain is
    // chosen.
    GstCaps* peer = gst_pad_peer_query_caps(self->ghost, NULL);
    GstCaps* raw = specCaps(self->spec, FALSE);
    GstCaps* jpeg = specCaps(self->spec, TRUE);
    // JPEG is used only when no raw format of the camera would do. For "hd", a peer that takes
    // only image/jpeg gets the encoder, while one that takes both kinds gets raw. "sd" stays raw
    // whatever the peer asks for.
    const gboolean wantJpeg = peer && !gst_caps_is_empty(jpeg) &&
                              gst_caps_can_intersect(peer, jpeg) &&
                              !gst_caps_can_intersect(peer, raw);
    // The ghost pad lets go of its old target first, since that may be a pad of the encoder about
    // to be removed.
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), NULL);
    if (self->encoder) {
        // An element must be in the NULL state before its last reference goes. The bin holds that
        // reference, so removal destroys the encoder and the pointer is cleared with it. Removal
        // also unlinks the filter, leaving its pad free for the next chain.
        gst_element_set_state(self->encoder, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(self), self->encoder);
        self->encoder = NULL;
    }
    GstPad* target = NULL;
    if (wantJpeg) {
        self->encoder = gst_element_factory_make("jpegenc", NULL);
        // Elements can be linked only inside the same bin, so adding comes before linking.
        gst_bin_add(GST_BIN(self), self->encoder);
        GstCaps* anyRaw = gst_caps_new_empty_simple("video/x-raw");
        // The filter keeps its caps from one start to the next, so both branches set them. Here
        // the camera's raw list must not bind, as it describes raw output; the encoder and the
        // pipeline behind it narrow the format.
        g_object_set(self->filter, "caps", anyRaw, NULL);
        gst_caps_unref(anyRaw);
        gst_element_link(self->filter, self->encoder);
        target = gst_element_get_static_pad(self->encoder, "src");
    } else {
        g_object_set(self->filter, "caps", raw, NULL);
        target = gst_element_get_static_pad(self->filter, "src");
    }
    // The ghost pad does not take over the reference got with `target`, so it is dropped
    // afterwards.
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), target);
    gst_object_unref(target);
    gst_caps_unref(raw);
    gst_caps_unref(jpeg);
    if (peer) gst_caps_unref(peer);
}

// Until the source is made ready its chain shows only raw pictures, and a camera lists JPEG too:
// before then, every format of the camera is offered.
static gboolean ghostQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    KestrelTestCameraSrc* self = KESTREL_TEST_CAMERA_SRC(parent);
    // Once the element is ready, the default handler answers from the settled chain. Back in the
    // NULL state the full list is offered again, as the next start may settle otherwise.
    if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS || GST_STATE(self) != GST_STATE_NULL)
        return gst_pad_query_default(pad, parent, query);
    GstCaps* filter = NULL;
    // The filter still belongs to the query and is not released here.
    gst_query_parse_caps(query, &filter);
    GstCaps* caps = allCaps(self->spec);
    if (filter) {
        // Keeps the order of the first argument, so the asker's preference wins over the camera's.
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    gst_query_set_caps_result(query, caps);
    gst_caps_unref(caps);
    return TRUE;
}

// Runs for each buffer leaving videotestsrc, before the filter and the encoder.
static GstPadProbeReturn countPicture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    (void)pad;
    (void)info;
    KestrelTestCameraSrc* self = data;
    const int most = self->spec->picturesPerStart;
    // The add returns the count before it: with a limit of 15, the first fifteen pictures see 0 to
    // 14 and pass, the sixteenth sees 15 and is dropped. A drop counts as success for the source,
    // so it runs on with no error or end of stream. A limit of 0 skips the counting.
    return most > 0 && g_atomic_int_add(&self->given, 1) >= most ? GST_PAD_PROBE_DROP
                                                                 : GST_PAD_PROBE_OK;
}

// Both steps come before the parent's handler. The chain must be complete when the bin takes its
// children to READY, or a new encoder would miss that change; the count must be zero before
// pictures flow. Going between PAUSED and PLAYING does not reset the count.
static GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    KestrelTestCameraSrc* self = KESTREL_TEST_CAMERA_SRC(element);
    // A camera streams afresh each time it is started.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) g_atomic_int_set(&self->given, 0);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) settleChain(self);
    return GST_ELEMENT_CLASS(kestrel_test_camera_src_parent_class)
        ->change_state(element, transition);
}

static void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    KestrelTestCameraSrc* self = KESTREL_TEST_CAMERA_SRC(object);
    if (id != PROP_CAMERA) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    const CameraSpec* spec = findSpec(g_value_get_string(value));
    // An unknown name leaves the camera as it was. A new one reaches the filter only at the next
    // change from NULL to READY, when settleChain runs.
    if (spec) self->spec = spec;
}

static void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    KestrelTestCameraSrc* self = KESTREL_TEST_CAMERA_SRC(object);
    if (id != PROP_CAMERA) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    g_value_set_string(value, self->spec->name);
}

static void kestrel_test_camera_src_init(KestrelTestCameraSrc* self) {
    // Set before the pad exists, because ghostQuery and getProperty read it without a check.
    self->spec = &kCameras[0];
    self->source = gst_element_factory_make("videotestsrc", NULL);
    self->filter = gst_element_factory_make("capsfilter", NULL);
    // Live makes the source give pictures at the pace of the clock, as a camera does, and none
    // while paused.
    g_object_set(self->source, "is-live", TRUE, NULL);
    // The bin takes ownership of both elements; the struct's pointers only borrow them.
    gst_bin_add_many(GST_BIN(self), self->source, self->filter, NULL);
    gst_element_link(self->source, self->filter);
    GstPad* made = gst_element_get_static_pad(self->source, "src");
    gst_pad_add_probe(made, GST_PAD_PROBE_TYPE_BUFFER, countPicture, self, NULL);
    gst_object_unref(made);
    GstPad* target = gst_element_get_static_pad(self->filter, "src");
    // The pad exists from the start, so the element can be linked before it is ready. The filter
    // is only a first target: settleChain sets the final one.
    self->ghost =
        gst_ghost_pad_new_from_template("src", target, gst_static_pad_template_get(&srcTemplate));
    gst_object_unref(target);
    gst_pad_set_query_function(self->ghost, ghostQuery);
    gst_element_add_pad(GST_ELEMENT(self), self->ghost);
}

static void kestrel_test_camera_src_class_init(KestrelTestCameraSrcClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    // This default only describes the property; it is not applied at construction, so init sets
    // the same camera itself.
    g_object_class_install_property(
        object, PROP_CAMERA,
        g_param_spec_string("camera", "Camera", "Which test camera: hd, sd or stops", "hd",
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    element->change_state = changeState;
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    gst_element_class_set_static_metadata(element, "Kestrel test camera", "Source/Video",
                                          "A virtual camera for Kestrel's tests", "Kestrel");
}

// ---- The devices and their provider.

#define KESTREL_TYPE_TEST_CAMERA (kestrel_test_camera_get_type())
G_DECLARE_FINAL_TYPE(KestrelTestCamera, kestrel_test_camera, KESTREL, TEST_CAMERA, GstDevice)

struct _KestrelTestCamera {
    GstDevice parent;
    const CameraSpec* spec;
};

G_DEFINE_TYPE(KestrelTestCamera, kestrel_test_camera, GST_TYPE_DEVICE)

static GstElement* createElement(GstDevice* device, const gchar* name) {
    // A null name lets GStreamer make one up. The reference returned is floating, for the bin that
    // receives the element to take.
    GstElement* element = g_object_new(KESTREL_TYPE_TEST_CAMERA_SRC, "name", name, NULL);
    // Passes the device's camera on by name, so the element offers the formats the device listed.
    g_object_set(element, "camera", KESTREL_TEST_CAMERA(device)->spec->name, NULL);
    return element;
}

static void kestrel_test_camera_init(KestrelTestCamera* self) {
    (void)self;
}

static void kestrel_test_camera_class_init(KestrelTestCameraClass* klass) {
    GST_DEVICE_CLASS(klass)->create_element = createElement;
}

static GstDevice* newCamera(const CameraSpec* spec) {
    GstCaps* caps = allCaps(spec);
    GstStructure* properties =
        gst_structure_new("kestrel-test-camera", "device.path", G_TYPE_STRING, spec->name, NULL);
    // A device's caps, name, class and properties can be given only at construction, so they all
    // go in here. The device keeps references or copies of its own, and the local ones are
    // released below.
    KestrelTestCamera* camera =
        g_object_new(KESTREL_TYPE_TEST_CAMERA, "display-name", spec->displayName, "device-class",
                     "Video/Source", "caps", caps, "properties", properties, NULL);
    // Not a GObject property, so it is set after construction; createElement needs it.
    camera->spec = spec;
    gst_caps_unref(caps);
    gst_structure_free(properties);
    return GST_DEVICE(camera);
}

#define KESTREL_TYPE_TEST_CAMERA_PROVIDER (kestrel_test_camera_provider_get_type())
G_DECLARE_FINAL_TYPE(KestrelTestCameraProvider, kestrel_test_camera_provider, KESTREL,
                     TEST_CAMERA_PROVIDER, GstDeviceProvider)

struct _KestrelTestCameraProvider {
    GstDeviceProvider parent;
    // While started: the plug folder's watch, and a pipe whose writing ends it.
    GThread* watcher;
    int inotifyFd;
    int stopPipe[2];
    GstDevice* plugged;  // the plugged camera as told, while it is
};

G_DEFINE_TYPE(KestrelTestCameraProvider, kestrel_test_camera_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* probe(GstDeviceProvider* provider) {
    (void)provider;
    GList* devices = NULL;
    const guint count = pluggedIn() ? G_N_ELEMENTS(kCameras) : kAlwaysThere;
    for (guint i = 0; i < count; ++i) devices = g_list_append(devices, newCamera(&kCameras[i]));
    return devices;
}

// Tells of the plugged camera coming or going, as its file is now.
static void followPlug(KestrelTestCameraProvider* self) {
    const gboolean there = pluggedIn();
    if (there && !self->plugged) {
        self->plugged = gst_object_ref(newCamera(&kCameras[kAlwaysThere]));
        gst_device_provider_device_add(GST_DEVICE_PROVIDER(self), self->plugged);
    } else if (!there && self->plugged) {
        gst_device_provider_device_remove(GST_DEVICE_PROVIDER(self), self->plugged);
        gst_object_unref(self->plugged);
        self->plugged = NULL;
    }
}

static gpointer watchPlug(gpointer data) {
    KestrelTestCameraProvider* self = data;
    struct pollfd fds[2] = {{self->inotifyFd, POLLIN, 0}, {self->stopPipe[0], POLLIN, 0}};
    char events[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (read(self->inotifyFd, events, sizeof events) > 0) followPlug(self);
    }
    return NULL;
}

static gboolean start(GstDeviceProvider* provider) {
    KestrelTestCameraProvider* self = KESTREL_TEST_CAMERA_PROVIDER(provider);
    for (guint i = 0; i < kAlwaysThere; ++i)
        gst_device_provider_device_add(provider, newCamera(&kCameras[i]));
    const char* dir = getenv("KESTREL_TEST_CAMERAS_PLUG_DIR");
    self->watcher = NULL;
    self->plugged = NULL;
    followPlug(self);
    if (!dir || !*dir) return TRUE;
    self->inotifyFd = inotify_init1(IN_CLOEXEC);
    if (self->inotifyFd < 0) return TRUE;
    if (inotify_add_watch(self->inotifyFd, dir,
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0 ||
        pipe(self->stopPipe) != 0) {
        close(self->inotifyFd);
        return TRUE;
    }
    // A file made between the first look and the watch is seen now.
    followPlug(self);
    self->watcher = g_thread_new("kestrel-test-plug", watchPlug, self);
    return TRUE;
}

static void stop(GstDeviceProvider* provider) {
    KestrelTestCameraProvider* self = KESTREL_TEST_CAMERA_PROVIDER(provider);
    if (self->watcher) {
        const char end = 1;
        if (write(self->stopPipe[1], &end, 1) != 1) return;
        g_thread_join(self->watcher);
        self->watcher = NULL;
        close(self->stopPipe[0]);
        close(self->stopPipe[1]);
        close(self->inotifyFd);
    }
    if (self->plugged) {
        gst_object_unref(self->plugged);
        self->plugged = NULL;
    }
}

static void kestrel_test_camera_provider_init(KestrelTestCameraProvider* self) {
    self->watcher = NULL;
    self->plugged = NULL;
}

static void kestrel_test_camera_provider_class_init(KestrelTestCameraProviderClass* klass) {
    GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = probe;
    provider->start = start;
    provider->stop = stop;
    gst_device_provider_class_set_static_metadata(provider, "Kestrel test cameras", "Source/Video",
                                                  "Virtual cameras for the tests", "Kestrel");
}

static gboolean pluginInit(GstPlugin* plugin) {
    // Rank none keeps automatic source selection away from the element, which is reached by name
    // or through its device. The provider needs a real rank, as device monitors pass over those
    // without one. If the element fails to register, the provider is not tried and the plugin does
    // not load.
    return gst_element_register(plugin, "kestreltestcamerasrc", GST_RANK_NONE,
                                KESTREL_TYPE_TEST_CAMERA_SRC) &&
           gst_device_provider_register(plugin, "kestreltestcameraprovider", GST_RANK_PRIMARY,
                                        KESTREL_TYPE_TEST_CAMERA_PROVIDER);
}

// GST_PLUGIN_DEFINE uses PACKAGE, so it must be defined before it.
#define PACKAGE "kestrel-tests"
// The plugin's name has to agree with the module's file name, from which GStreamer derives the
// symbol it looks up on loading.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kestreltestcameras,
                  "Virtual cameras for Kestrel's tests", pluginInit, "0.1", "LGPL", "Kestrel",
                  "https://example.invalid/kestrel")
