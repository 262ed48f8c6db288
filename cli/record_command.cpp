// kestrel-cli record --seconds N [--mode MODE] [--fps N] [--camera auto|test|ID|URL|FILE]
//                    [--microphone auto|tone|tone:ppm=N|silence|ID] [--progress]
// kestrel-cli devices

#include <unistd.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/recording_controller.h"
#include "capture/recording_session.h"
#include "cli/commands.h"
#include "cli/job_runner.h"
#include "cli/settings_owner.h"
#include "config/app_config.h"
#include "platform/camera.h"
#include "platform/camera_format.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "platform/run_loop.h"
#include "platform/sleep_inhibitor.h"
#include "platform/stop_signals.h"

namespace {

// The devices need Qt's application object. It always draws off screen: the command line shows
// no window, and a display named but gone (an ended desktop, a closed SSH session) would
// otherwise end the process before anything is recorded.
// Qt keeps the arguments it is given for as long as the application lives.
struct CliApplication {
    int argc = 1;
    char name[12] = "kestrel-cli";
    char* argv[2] = {name, nullptr};
    QGuiApplication app{argc, argv};
};

std::unique_ptr<CliApplication> makeApplication() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::make_unique<CliApplication>();
}

constexpr char kRecordUsage[] =
    "usage: kestrel-cli record --seconds N [--mode MODE] [--fps N]\n"
    "                          [--camera auto|test|ID|URL|FILE]\n"
    "                          [--microphone auto|tone|tone:ppm=N|silence|ID] [--progress]\n"
    "  --seconds     how long to record (a number above 0; Ctrl-C stops earlier)\n"
    "  --mode        what to record, for this recording only (the settings are not changed):\n"
    "                  live     or 0: \"On the fly\", the movie is written while recording\n"
    "                  320x416  or 1: kept as a project, then encoded (\"Max picture size\")\n"
    "                  320x240  or 2: kept as a project, then encoded (\"Best performance\")\n"
    "                  240x320  or 3: kept as a project, then encoded (\"Best performance\")\n"
    "                  480p     or 4: the camera's picture at 640x480, H.264, encoded while\n"
    "                                 recording (\"Camera SD\")\n"
    "                  720p     or 5: the same at 1280x720 (\"Camera HD\")\n"
    "                  1080p    or 6: the same at 1920x1080 (\"Camera Full HD\")\n"
    "                the settings screen lists them from 240x320 at the top to live, then\n"
    "                480p, 720p and 1080p\n"
    "  --fps         the camera modes' pictures a second, 1 to 30 (default 30): the most the\n"
    "                camera is asked for, and the movie's rate\n"
    "  --camera      auto (the first camera, else the test pattern), test (the test pattern),\n"
    "                a camera's id (see `kestrel-cli devices`), or any FFmpeg input: an MJPEG\n"
    "                stream (http://HOST:PORT/PATH), rtsp://..., or a movie file played in\n"
    "                real time, in a loop\n"
    "  --microphone  auto (the default input, else silence), tone (a test tone; tone:ppm=N\n"
    "                for one whose clock is N millionths off), silence, or an input's id\n"
    "  --progress    \"recording m:ss\" on standard error every second and \"stopped at m:ss\"\n"
    "                at the end (also when standard error is a terminal)\n"
    "Prints the movie's path when it is written, or the project's when it is kept to be encoded\n"
    "later (automatic encoding off, Ctrl-C, or an encoding that failed).\n";

int recordUsage(const std::string& problem) {
    // The synopsis, not the whole page: the problem stays in sight.
    const std::string usage(kRecordUsage);
    const std::string synopsis = usage.substr(0, usage.find("  --seconds"));
    std::fprintf(stderr, "kestrel-cli record: %s\n%s(`kestrel-cli record --help` explains them)\n",
                 problem.c_str(), synopsis.c_str());
    return 1;
}

// The settings' names or their numbers; -1 for anything else.
int parseMode(const char* text) {
    static const char* const kNames[VIDEO_MODE_COUNT] = {"live", "320x416", "320x240", "240x320",
                                                         "480p", "720p",    "1080p"};
    for (int mode = 0; mode < VIDEO_MODE_COUNT; ++mode)
        if (!std::strcmp(text, kNames[mode]) || (text[0] == '0' + mode && !text[1])) return mode;
    return -1;
}

}  // namespace

int cmd_record(int argc, char** argv) {
    double seconds = -1;
    int mode = -1;
    int framesPerSecond = CAMERA_MODE_FRAMES_PER_SECOND;
    std::string camera = "auto", microphone = "auto";
    bool progress = isatty(STDERR_FILENO) != 0;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) {
            std::fputs(kRecordUsage, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--progress") == 0) {
            progress = true;
            continue;
        }
        const bool known = !std::strcmp(arg, "--seconds") || !std::strcmp(arg, "--mode") ||
                           !std::strcmp(arg, "--fps") || !std::strcmp(arg, "--camera") ||
                           !std::strcmp(arg, "--microphone");
        if (!known) return recordUsage(std::string("unknown option '") + arg + "'");
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value || !*value) return recordUsage(std::string(arg) + " needs a value");
        char* end = nullptr;
        if (std::strcmp(arg, "--seconds") == 0) {
            seconds = std::strtod(value, &end);
            if (*end || !(seconds > 0) || !std::isfinite(seconds))
                return recordUsage(
                    std::string("--seconds takes a number of seconds above 0, not '") + value +
                    "'");
        } else if (std::strcmp(arg, "--mode") == 0) {
            mode = parseMode(value);
            if (mode < 0)
                return recordUsage(
                    std::string("--mode takes live, 320x416, 320x240, 240x320, 480p, 720p, "
                                "1080p or 0-6, not '") +
                    value + "'");
        } else if (std::strcmp(arg, "--fps") == 0) {
            const long rate = std::strtol(value, &end, 10);
            if (*end || rate < 1 || rate > CAMERA_MODE_FRAMES_PER_SECOND)
                return recordUsage(std::string("--fps takes a whole number from 1 to 30, not '") +
                                   value + "'");
            framesPerSecond = int(rate);
        } else if (std::strcmp(arg, "--camera") == 0) {
            camera = value;
        } else {
            microphone = value;
        }
        ++i;
    }
    if (seconds <= 0) return recordUsage("--seconds is needed: how long to record");

    // Before Qt's and the devices' threads start, so that they leave the signals to the event
    // loop below.
    StopSignals stopSignals;
    auto app = makeApplication();
    SettingsOwner owner;  // outlives the controller and the encoding after it
    AppConfig* config = owner.getAppConfig();
    if (mode >= 0) config->videoMode = mode;  // this recording only; the file is not changed

    const DeviceChoice mic = resolveMicrophone(microphone);
    const DeviceChoice cam = resolveCamera(camera);
    std::fprintf(stderr, "%s\n%s\n", mic.announcement.c_str(), cam.announcement.c_str());

    // Refused before anything starts when the disk cannot take the recording.
    if (const std::string room =
            RecordingController::roomProblem(owner.mediaDirectoryPath(), config->videoMode);
        !room.empty()) {
        std::fprintf(stderr, "%s\n", room.c_str());
        return 1;
    }

    // The store and live roads record what the preview shows, so the command line looks at it
    // as the window would; the camera modes take the camera's own pictures, and nothing shows
    // the preview then.
    std::optional<PreviewWatch> previewWatch;
    if (!isCameraMode(config->videoMode)) previewWatch.emplace(PreviewImage::shared());
    CameraController& preview = CameraController::sharedInstance();
    preview.selectCamera(cam.id);
    preview.setFormatWish(cameraModeWish(config->videoMode, framesPerSecond));
    if (!preview.startPreview()) {
        // A black movie is no recording of what was asked for.
        std::fprintf(stderr, "The camera %s did not start: nothing was recorded\n", cam.id.c_str());
        return 1;
    }
    // As the Record press does: the preview shows a picture before the first grab.
    runCurrentLoopFor(0.25);

    auto controller = std::make_unique<RecordingController>(&owner);
    controller->setMicrophone(mic.id);
    controller->setFramesPerSecond(framesPerSecond);
    // One that came while the devices started ends the process, as it would have before there
    // was a recording to stop.
    if (const int early = stopSignals.take()) StopSignals::actAsByDefault(early);
    // Stop as the capture screen's button would, after the time asked for or on Ctrl-C. The
    // time counts from the recording's time zero; one that never starts ends as long after now.
    QTimer stopTimer;
    stopTimer.setSingleShot(true);
    stopTimer.setTimerType(Qt::PreciseTimer);
    const uint64_t asked = uint64_t(seconds * double(kHostTicksPerSecond));
    const uint64_t commandStart = hostTime100ns();
    QObject::connect(&stopTimer, &QTimer::timeout, [&] {
        const uint64_t origin = controller->timeZero();
        const uint64_t due = (origin != 0 ? origin : commandStart) + asked;
        if (const uint64_t now = hostTime100ns(); now < due) {
            stopTimer.start(int((due - now) / 10000) + 1);
            return;
        }
        controller->stopCapturing(1);
        if (progress) std::fprintf(stderr, "stopped at %s\n", controller->recordedSoFar().c_str());
    });
    stopTimer.start(int(seconds * 1000));
    bool interrupted = false;
    std::optional<QSocketNotifier> stopNotifier;
    if (stopSignals.fd() >= 0) {
        stopNotifier.emplace(stopSignals.fd(), QSocketNotifier::Read);
        QObject::connect(&*stopNotifier, &QSocketNotifier::activated, [&] {
            if (!stopSignals.take()) return;
            interrupted = true;
            controller->stopCapturing(1);
        });
    }
    // Each line as the recording reaches its next whole second, so that what a script does on
    // a line is timed by it.
    QTimer progressLine;
    progressLine.setSingleShot(true);
    progressLine.setTimerType(Qt::PreciseTimer);
    uint64_t secondsShown = 0;
    QObject::connect(&progressLine, &QTimer::timeout, [&] {
        const uint64_t origin = controller->timeZero();
        int untilNext = 50;  // the recording has not started yet
        if (const uint64_t now = hostTime100ns();
            origin != 0 && !controller->stopAsked() && now >= origin) {
            const uint64_t seconds = (now - origin) / kHostTicksPerSecond;
            if (seconds > secondsShown) {
                std::fprintf(stderr, "recording %s\n", controller->recordedSoFar().c_str());
                secondsShown = seconds;
            }
            untilNext = int((origin + (seconds + 1) * kHostTicksPerSecond - now) / 10000) + 1;
        }
        progressLine.start(untilNext);
    });
    if (progress) progressLine.start(0);
    // A recording without sound, or whose camera has stopped giving pictures, is better known
    // while it runs than found out afterwards: the silence once, the camera once a stall.
    QTimer deviceWatch;
    bool silenceTold = false, stallTold = false;
    QObject::connect(&deviceWatch, &QTimer::timeout, [&] {
        if (!silenceTold && RecordingController::microphoneSilent()) {
            std::fprintf(stderr, "warning: no sound from the microphone\n");
            silenceTold = true;
        }
        const bool stalled = RecordingController::cameraSilent();
        if (stalled && !stallTold)
            std::fprintf(stderr,
                         "warning: no picture from the camera for %d s: the last one stands until "
                         "a new one comes\n",
                         int(kCameraSilentTime / kHostTicksPerSecond));
        stallTold = stalled;
    });
    deviceWatch.start(250);

    const SleepHold recordingHold(QStringLiteral("Recording"));  // through the encoding after it
    // The command's event loop runs until the recording has finished, as it tells.
    QEventLoop untilFinished;
    controller->setOnChange([&] {
        QMetaObject::invokeMethod(
            &untilFinished,
            [&] {
                if (controller->hasFinished()) untilFinished.quit();
            },
            Qt::QueuedConnection);
    });
    const bool started = controller->record();
    if (started && !controller->hasFinished()) untilFinished.exec();
    stopNotifier.reset();  // the encoding after the recording reads them itself
    progressLine.stop();
    deviceWatch.stop();
    stopTimer.stop();
    preview.stopPreview();
    // What did not go as asked is said, and the exit status never calls it success.
    const std::string problem = controller->problem();
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    if (const std::string notice = controller->notice(); !notice.empty())
        std::fprintf(stderr, "%s\n", notice.c_str());
    if (!started) return 1;
    const int recorded = controller->failed() ? 1 : 0;
    if (controller->soundTaken()) {
        const double ratio = controller->stats().clockRatio;
        std::fprintf(stderr, "Microphone clock: %+.0f ppm against the computer's (ratio %.6f)\n",
                     (ratio - 1.0) * 1e6, ratio);
    }

    if (controller->liveRoad()) {
        if (controller->moviePath().empty()) {
            if (problem.empty() || controller->microphoneFailed())
                std::fprintf(stderr, "Nothing was recorded: the microphone did not start\n");
            return 1;
        }
        std::printf("%s\n", controller->moviePath().c_str());
        return recorded;
    }
    if (!controller->soundTaken()) {
        // Time zero was never set: the project holds no sound and no picture.
        std::error_code ignored;
        std::filesystem::remove_all(controller->projectPath(), ignored);
        std::fprintf(stderr, "Nothing was recorded: the microphone did not start\n");
        return 1;
    }
    const std::string project = controller->projectPath();
    if (stopSignals.take()) interrupted = true;  // came after the loop's last turn
    if (config->autoStartEncoding == 0 || interrupted) {
        std::printf("%s\n", project.c_str());
        return recorded;
    }
    std::fprintf(stderr, "Recorded into %s\n", project.c_str());
    const int encoded = runEncodeJob(controller->takeJobRecord(), stopSignals);
    // An encoding that failed leaves the recording in its project: that is the result.
    if (encoded == 1) std::printf("%s\n", project.c_str());
    return encoded != 0 ? encoded : recorded;
}

int cmd_devices(int argc, char** argv) {
    if (argc == 1 && (!std::strcmp(argv[0], "--help") || !std::strcmp(argv[0], "-h"))) {
        std::printf("usage: kestrel-cli devices\n");
        return 0;
    }
    if (argc != 0) {
        std::fprintf(stderr,
                     "kestrel-cli devices: takes no arguments\nusage: kestrel-cli devices\n");
        return 1;
    }
    auto app = makeApplication();
    std::printf("Cameras:\n");
    for (const DeviceInfo& d : listCameras()) {
        std::printf("  %-24s %s%s\n", d.id.c_str(), d.description.c_str(),
                    d.isDefault ? " (default)" : "");
        for (const CameraFormatInfo& f : listCameraFormats(d.id))
            std::printf("  %-24s   %s\n", "", describeCameraFormat(f).c_str());
    }
    // Network and file cameras are not listed but named: say how.
    std::printf("  %-24s %s\n", "URL or FILE",
                "any FFmpeg input: http://HOST:PORT/PATH (an MJPEG stream), "
                "rtsp://HOST:PORT/PATH, or a movie file played in real time, in a loop");
    std::printf("Microphones:\n");
    for (const DeviceInfo& d : listMicrophones())
        std::printf("  %-24s %s%s\n", d.id.c_str(), d.description.c_str(),
                    d.isDefault ? " (default)" : "");
    return 0;
}
