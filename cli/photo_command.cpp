// kestrel-cli photo [--camera auto|test|ID|URL|FILE] [--out FILE]

#include <QEventLoop>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/photo.h"
#include "cli/cli_application.h"
#include "cli/commands.h"
#include "cli/settings_owner.h"
#include "cli/usage_problem.h"
#include "platform/camera.h"
#include "platform/devices.h"

namespace {

constexpr char kPhotoUsage[] =
    R"(usage: kestrel-cli photo [--camera auto|test|ID|URL|FILE] [--out FILE]
  --camera  the camera, as `kestrel-cli record --help` describes it: auto (the default),
            test, an id from `kestrel-cli devices`, a stream's URL or a movie file
  --out     where the photo goes (a file there is replaced); by default the media folder,
            as "Cam-YYYY-MM-DD HH-MM-SS.jpg" ("-2", "-3" ... added when that is taken)
Starts the camera at its largest size (a device camera's largest format, the test
pattern's 1920x1080, a stream's own), takes its first picture as a JPEG of quality 92
with the date and time and the camera's name in its EXIF block, and prints its path.
)";

int photoUsage(const std::string& problem) {
    return sayUsageProblem("photo", kPhotoUsage, "--camera", problem, 2);
}

// The values that hold when an option is not given; an option given twice keeps its last value.
struct PhotoOptions {
    std::string camera = "auto";
    std::string out;
};

// The exit status when the command ends here (its help, a mistake), else -1.
int parsePhotoOptions(int argc, char** argv, PhotoOptions* options) {
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (printsHelp(arg, kPhotoUsage)) return 0;
        // Each option maps to the field it fills, so both share one check for a missing or empty
        // value. A null pointer means the word is neither option.
        std::string* value = !std::strcmp(arg, "--camera") ? &options->camera
                             : !std::strcmp(arg, "--out")  ? &options->out
                                                           : nullptr;
        if (!value) return photoUsage(std::string("unknown option '") + arg + "'");
        if (i + 1 >= argc || !*argv[i + 1]) return photoUsage(std::string(arg) + " needs a value");
        *value = argv[++i];
    }
    // No exit status is negative, so -1 tells cmd_photo to go on, while 0 after the help ends it.
    return -1;
}

}  // namespace

int cmd_photo(int argc, char** argv) {
    PhotoOptions options;
    // Parsed before the application is made, so help and mistakes start neither Qt nor a camera.
    if (const int status = parsePhotoOptions(argc, argv, &options); status >= 0) return status;

    // The application object must exist before the event loop below runs. Being declared ahead of
    // the camera and the photo, it is also destroyed after them.
    auto app = makeApplication();
    SettingsOwner owner;
    const DeviceChoice cam = resolveCamera(options.camera);
    std::fprintf(stderr, "%s\n", cam.announcement.c_str());

    PhotoRequest request;
    request.wish = photoWish(cam.id);
    request.cameraName = photoCameraName(cam.id);
    request.mediaDirectory = owner.mediaDirectoryPath();
    request.path = options.out;

    CameraController camera;
    // The camera and the wished format are set before the preview starts, and the notice about the
    // format is read only after it has started.
    camera.selectCamera(cam.id);
    camera.setFormatWish(request.wish);
    if (!camera.startPreview()) {
        std::fprintf(stderr, "The camera %s did not start: no photo was taken\n", cam.id.c_str());
        return 1;
    }
    if (const std::string notice = camera.formatNotice(); !notice.empty())
        std::fprintf(stderr, "%s\n", notice.c_str());

    // The camera's threads may need the main thread's events meanwhile, as in the window.
    QEventLoop loop;
    // The callback may run on another thread, so the quit is queued to the thread that owns the
    // loop. Queuing also covers a photo that ends before exec() begins: the event waits and ends
    // the loop once it runs, whereas a direct quit() would come too early and be lost.
    Photo photo(camera.feed(), request, {[&loop] {
                    QMetaObject::invokeMethod(
                        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
                }});
    photo.start();
    loop.exec();
    // The photo was given the camera's feed, so its work is waited for before the preview stops
    // and before the result is read.
    photo.waitForEnd();
    camera.stopPreview();

    const WorkResult& result = photo.result();
    // The problem and the path are tested separately, so a result with both prints both; only the
    // path goes to standard output, where a script can read it.
    if (!result.problem.empty()) std::fprintf(stderr, "%s\n", result.problem.c_str());
    if (!result.kept.empty()) std::printf("%s\n", result.kept.c_str());
    return exitStatusOf(result);
}
