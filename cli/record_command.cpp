// kestrel-cli record --seconds N [--mode MODE] [--fps N] [--camera auto|test|ID|URL|FILE]
//                    [--microphone auto|tone|tone:ppm=N|silence|ID] [--progress]
//                    (SIGUSR1 pauses, SIGUSR2 resumes)
// kestrel-cli devices

#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "capture/recording_controller.h"
#include "cli/cli_application.h"
#include "cli/commands.h"
#include "cli/job_runner.h"
#include "cli/option_numbers.h"
#include "cli/settings_owner.h"
#include "cli/usage_problem.h"
#include "config/app_config.h"
#include "config/clock_text.h"
#include "platform/audio_backends.h"
#include "platform/camera.h"
#include "platform/camera_format.h"
#include "platform/devices.h"
#include "platform/host_clock.h"
#include "platform/run_loop.h"
#include "platform/sleep_inhibitor.h"
#include "platform/stop_signals.h"

namespace {

constexpr char kRecordUsage[] =
    "usage: kestrel-cli record --seconds N [--mode MODE] [--fps N]\n"
    "                          [--camera auto|test|ID|URL|FILE]\n"
    "                          [--microphone auto|tone|tone:ppm=N|silence|ID] [--progress]\n"
    "  --seconds     how long to record (a number above 0; Ctrl-C stops earlier): the\n"
    "                recorded time, which a pause does not count\n"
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
    "SIGUSR1 pauses the recording and SIGUSR2 resumes it (`kill -USR1 PID`): what comes\n"
    "meanwhile is left out of the movie, which goes on from the pause; each is said on\n"
    "standard error (\"Paused at 00:00:12\", \"Resumed at 00:00:12\", the recorded time).\n"
    "Prints the movie's path when it is written, or the project's when it is kept to be encoded\n"
    "later (automatic encoding off, Ctrl-C, or an encoding that failed).\n";

int recordUsage(const std::string& problem) {
    return sayUsageProblem("record", kRecordUsage, "--seconds", problem, 1);
}

// The settings' names or their numbers; -1 for anything else.
int parseMode(const char* text) {
    static const char* const kNames[VIDEO_MODE_COUNT] = {"live", "320x416", "320x240", "240x320",
                                                         "480p", "720p",    "1080p"};
    for (int mode = 0; mode < VIDEO_MODE_COUNT; ++mode)
        if (!std::strcmp(text, kNames[mode]) || (text[0] == '0' + mode && !text[1])) return mode;
    return -1;
}

// What `kestrel-cli record` was asked for.
struct RecordOptions {
    double seconds = -1;
    int mode = -1;  // -1: the settings' own
    int framesPerSecond = CAMERA_MODE_FRAMES_PER_SECOND;
    std::string camera = "auto", microphone = "auto";
    bool progress = isatty(STDERR_FILENO) != 0;
};

// The longest recording asked for: the Stop timer counts milliseconds in an int.
constexpr double kMostSeconds = double(std::numeric_limits<int>::max() / 1000);

// The value of one option that takes one; false, with the usage said, when it is not right.
bool takeRecordOption(const char* arg, const char* value, RecordOptions* options, int* status) {
    if (std::strcmp(arg, "--seconds") == 0) {
        const std::optional<double> seconds = parsePositiveDecimal(value, kMostSeconds);
        if (!seconds) {
            *status = recordUsage(std::string("--seconds takes a number of seconds above 0 and "
                                              "at most ") +
                                  std::to_string(long(kMostSeconds)) +
                                  " (about 24 days) in plain digits, such as 30 or 2.5, not '" +
                                  value + "'");
            return false;
        }
        options->seconds = *seconds;
    } else if (std::strcmp(arg, "--mode") == 0) {
        options->mode = parseMode(value);
        if (options->mode < 0) {
            *status = recordUsage(
                std::string("--mode takes live, 320x416, 320x240, 240x320, 480p, 720p, 1080p or "
                            "0-6, not '") +
                value + "'");
            return false;
        }
    } else if (std::strcmp(arg, "--fps") == 0) {
        const std::optional<long> rate = parseWholeNumber(value, 1, CAMERA_MODE_FRAMES_PER_SECOND);
        if (!rate) {
            *status = recordUsage(std::string("--fps takes a whole number from 1 to 30, not '") +
                                  value + "'");
            return false;
        }
        options->framesPerSecond = int(*rate);
    } else if (std::strcmp(arg, "--camera") == 0) {
        options->camera = value;
    } else {
        // The test tone's rate error is a number too: a wrong one is no microphone's id.
        if (double ppm = 0; std::strncmp(value, "tone:", 5) == 0 && !parseToneId(value, &ppm)) {
            *status = recordUsage(
                std::string("--microphone tone:ppm=N takes a whole N from -100000 to 100000, "
                            "not '") +
                value + "'");
            return false;
        }
        options->microphone = value;
    }
    return true;
}

// Reads the arguments. The exit status when the command ends here (its help, a mistake), else -1.
int parseRecordOptions(int argc, char** argv, RecordOptions* options) {
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (printsHelp(arg, kRecordUsage)) return 0;
        if (std::strcmp(arg, "--progress") == 0) {
            options->progress = true;
            continue;
        }
        const bool known = !std::strcmp(arg, "--seconds") || !std::strcmp(arg, "--mode") ||
                           !std::strcmp(arg, "--fps") || !std::strcmp(arg, "--camera") ||
                           !std::strcmp(arg, "--microphone");
        if (!known) return recordUsage(std::string("unknown option '") + arg + "'");
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value || !*value) return recordUsage(std::string(arg) + " needs a value");
        int status = 1;
        if (!takeRecordOption(arg, value, options, &status)) return status;
        ++i;
    }
    if (options->seconds <= 0) return recordUsage("--seconds is needed: how long to record");
    return -1;
}

// One recording on the command's event loop: started once the preview has settled, paused and
// resumed on SIGUSR1 and SIGUSR2, stopped as the capture screen's Stop would be (once the
// recorded time reaches the time asked for, or on Ctrl-C), with a progress line at each whole
// second of recorded time and a warning when a device gives nothing. Everything it shows is
// driven by the controller's news and by timers due when a line is.
class CommandRecording {
  public:
    CommandRecording(const RecordOptions& options, RecordingController& controller,
                     StopSignals& stopSignals, PauseSignals& pauseSignals)
        : options_(options),
          controller_(controller),
          stopSignals_(stopSignals),
          pauseSignals_(pauseSignals) {}

    // Runs until the recording has finished, or could not start.
    void run() {
        stopTimer_.setSingleShot(true);
        stopTimer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&stopTimer_, &QTimer::timeout, [this] { stopWhenDue(); });
        progressLine_.setSingleShot(true);
        progressLine_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&progressLine_, &QTimer::timeout, [this] { showProgress(); });
        controller_.setOnChange([this] {
            QMetaObject::invokeMethod(
                &loop_, [this] { follow(); }, Qt::QueuedConnection);
        });
        commandStart_ = hostTime100ns();
        // As the Record press does: the preview shows a picture before the first grab.
        QTimer::singleShot(RecordingController::kPreviewSettleMsecs, &loop_, [this] { begin(); });
        loop_.exec();
        stopNotifier_.reset();  // the encoding after the recording reads them itself
        pauseNotifier_.reset();
        controller_.setOnChange({});
    }
    // Ctrl-C (or a termination request) ended the recording.
    bool interrupted() const { return interrupted_; }
    // The encoding that followed the recording, if the settings started one with it.
    std::unique_ptr<CommandJob> takeFollower() { return std::move(follower_); }

  private:
    // Record, and from then on Stop as the capture screen's would be: when the time asked for
    // is up, or on Ctrl-C. A signal that came before is still waiting in the descriptor.
    void begin() {
        if (!controller_.record()) {
            loop_.quit();
            return;
        }
        if (auto follow = controller_.projectFollow())
            follower_ = std::make_unique<CommandJob>(controller_.copyJobRecord(), follow);
        if (controller_.hasFinished()) {
            loop_.quit();
            return;
        }
        stopWhenDue();
        if (pauseSignals_.fd() >= 0) {
            pauseNotifier_.emplace(pauseSignals_.fd(), QSocketNotifier::Read);
            QObject::connect(&*pauseNotifier_, &QSocketNotifier::activated, [this] {
                while (const int signal = pauseSignals_.next()) pauseOrResume(signal);
            });
        }
        if (stopSignals_.fd() < 0) return;
        stopNotifier_.emplace(stopSignals_.fd(), QSocketNotifier::Read);
        QObject::connect(&*stopNotifier_, &QSocketNotifier::activated, [this] {
            if (!stopSignals_.take()) return;
            interrupted_ = true;
            // An interrupted recording stays a project, as it would without the follower.
            if (follower_) follower_->job().abandon();
            controller_.stopCapturing(1);
        });
    }

    // SIGUSR1 or SIGUSR2. One that finds nothing to do (a pause while paused, one before the
    // sound began or after Stop) changes nothing and says nothing. A pause is said once it holds:
    // the sound has reached it, so that everything from before it is recorded (a kill while
    // paused loses none of it); a resume at once.
    void pauseOrResume(int signal) {
        const bool pausing = signal == PauseSignals::kPause;
        if (!(pausing ? controller_.pause() : controller_.resume())) return;
        if (pausing) {
            pauseUntold_ = true;
            tellPause(controller_.pauseHeld());
        } else {
            tellPause(true);  // a pause resumed before it held was a pause all the same
            sayAt("Resumed");
        }
        // The recorded time stands still while paused: so do the Stop and the progress line.
        stopWhenDue();
        if (options_.progress && secondsShown_ > 0) showProgress();
    }

    void tellPause(bool held) {
        if (!pauseUntold_ || !held) return;
        pauseUntold_ = false;
        sayAt("Paused");
    }

    void sayAt(const char* what) {
        std::fprintf(
            stderr, "%s at %s\n", what,
            hoursClockText(int64_t(controller_.recordedTime() / kHostTicksPerSecond)).c_str());
    }

    // The time counts the recording's recorded time, from its time zero with its pauses left
    // out; one that never starts ends as long after the command began.
    void stopWhenDue() {
        stopTimer_.stop();
        if (controller_.paused()) return;  // resuming sets it again
        const uint64_t asked = uint64_t(options_.seconds * double(kHostTicksPerSecond));
        const uint64_t now = hostTime100ns();
        const uint64_t done = controller_.timeZero() != 0 ? controller_.recordedTime()
                              : now > commandStart_       ? now - commandStart_
                                                          : 0;
        if (done < asked) {
            stopTimer_.start(int((asked - done) / 10000) + 1);
            return;
        }
        controller_.stopCapturing(1);
        if (options_.progress)
            std::fprintf(stderr, "stopped at %s\n", controller_.recordedSoFar().c_str());
    }

    // Each line as the recording reaches its next whole second, so that what a script does on
    // a line is timed by it.
    void showProgress() {
        progressLine_.stop();
        if (controller_.timeZero() == 0 || controller_.stopAsked()) return;
        const uint64_t recorded = controller_.recordedTime();
        const uint64_t seconds = recorded / kHostTicksPerSecond;
        if (seconds > secondsShown_) {
            std::fprintf(stderr, "recording %s\n", controller_.recordedSoFar().c_str());
            secondsShown_ = seconds;
        }
        if (controller_.paused()) return;  // resuming shows it again
        progressLine_.start(int(((seconds + 1) * kHostTicksPerSecond - recorded) / 10000) + 1);
    }

    // The controller's news: its end, time zero, a device's state.
    void follow() {
        if (controller_.hasFinished()) {
            loop_.quit();
            return;
        }
        tellPause(controller_.pauseHeld());
        if (options_.progress && controller_.soundTaken() && !progressLine_.isActive() &&
            secondsShown_ == 0)
            showProgress();
        // A recording without sound, or whose camera has stopped giving pictures, is better
        // known while it runs than found out afterwards: the silence once, the camera once a
        // stall.
        if (!silenceTold_ && controller_.microphoneSilent()) {
            std::fprintf(stderr, "warning: no sound from the microphone\n");
            silenceTold_ = true;
        }
        const bool stalled = controller_.cameraSilent();
        if (stalled && !stallTold_)
            std::fprintf(stderr,
                         "warning: no picture from the camera for %d s: the last one stands until "
                         "a new one comes\n",
                         int(kCameraSilentTime / kHostTicksPerSecond));
        stallTold_ = stalled;
    }

    const RecordOptions& options_;
    RecordingController& controller_;
    StopSignals& stopSignals_;
    PauseSignals& pauseSignals_;
    QEventLoop loop_;
    QTimer stopTimer_;
    QTimer progressLine_;
    std::optional<QSocketNotifier> stopNotifier_;
    std::optional<QSocketNotifier> pauseNotifier_;
    uint64_t commandStart_ = 0;
    uint64_t secondsShown_ = 0;
    bool interrupted_ = false;
    bool pauseUntold_ = false;  // paused, and not said yet
    bool silenceTold_ = false;
    bool stallTold_ = false;
    std::unique_ptr<CommandJob> follower_;
};

// What the finished recording left, said: its movie, or its project (encoded now when the
// settings ask for it and nothing interrupted the recording). The exit status, which never calls
// a failure success.
int reportRecording(RecordingController& controller, const AppConfig& config, bool interrupted,
                    StopSignals& stopSignals, SleepInhibitor& inhibitor,
                    std::unique_ptr<CommandJob> follower) {
    const WorkResult result = controller.result();
    // What did not go as asked is said.
    if (!result.problem.empty()) std::fprintf(stderr, "%s\n", result.problem.c_str());
    if (!result.notice.empty()) std::fprintf(stderr, "%s\n", result.notice.c_str());
    if (result.outcome == Outcome::Refused) return 1;
    const int recorded = exitStatusOf(result);
    if (controller.soundTaken()) {
        const double ratio = controller.stats().clockRatio;
        std::fprintf(stderr, "Microphone clock: %+.0f ppm against the computer's (ratio %.6f)\n",
                     (ratio - 1.0) * 1e6, ratio);
    }
    if (result.kept.empty()) {
        // Time zero was never set: a project holds no sound and no picture.
        follower.reset();  // gives up, and lets the folder go
        std::error_code ignored;
        if (!controller.liveRoad()) std::filesystem::remove_all(controller.projectPath(), ignored);
        return 1;
    }
    if (controller.liveRoad()) {
        std::printf("%s\n", result.kept.c_str());
        return recorded;
    }
    const std::string& project = result.kept;
    if (stopSignals.take()) interrupted = true;  // came after the loop's last turn
    if (config.autoStartEncoding == 0 || interrupted) {
        follower.reset();
        std::printf("%s\n", project.c_str());
        return recorded;
    }
    std::fprintf(stderr, "Recorded into %s\n", project.c_str());
    const int encoded = follower ? follower->bringForward(stopSignals, inhibitor)
                                 : runEncodeJob(controller.takeJobRecord(), stopSignals, inhibitor);
    // An encoding that failed leaves the recording in its project: that is the result.
    if (encoded == 1) std::printf("%s\n", project.c_str());
    return encoded != 0 ? encoded : recorded;
}

}  // namespace

int cmd_record(int argc, char** argv) {
    RecordOptions options;
    if (const int status = parseRecordOptions(argc, argv, &options); status >= 0) return status;

    // Before Qt's and the devices' threads start, so that they leave the signals to the event
    // loop.
    StopSignals stopSignals;
    PauseSignals pauseSignals;
    auto app = makeApplication();
    SettingsOwner owner;  // outlives the controller and the encoding after it
    AppConfig* config = owner.getAppConfig();
    if (options.mode >= 0) config->videoMode = options.mode;  // this recording only

    const DeviceChoice mic = resolveMicrophone(options.microphone);
    const DeviceChoice cam = resolveCamera(options.camera);
    std::fprintf(stderr, "%s\n%s\n", mic.announcement.c_str(), cam.announcement.c_str());

    // Refused before anything starts when the disk cannot take the recording.
    if (const std::string refusal =
            RecordingController::refusal(owner.mediaDirectoryPath(), config->videoMode);
        !refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }

    // The store and live roads record what the preview shows, so the command line looks at it
    // as the window would; the camera modes take the camera's own pictures, and nothing shows
    // the preview then.
    CameraController camera;
    std::optional<PreviewWatch> previewWatch;
    if (!isCameraMode(config->videoMode)) previewWatch.emplace(camera.preview());
    camera.selectCamera(cam.id);
    camera.setFormatWish(cameraModeWish(config->videoMode, options.framesPerSecond));
    if (!camera.startPreview()) {
        // A black movie is no recording of what was asked for.
        std::fprintf(stderr, "The camera %s did not start: nothing was recorded\n", cam.id.c_str());
        return 1;
    }

    RecordingController controller(&owner, camera);
    controller.setMicrophone(mic.id);
    controller.setFramesPerSecond(options.framesPerSecond);
    // One that came while the devices started ends the process, as it would have before there
    // was a recording to stop.
    if (const int early = stopSignals.take()) StopSignals::actAsByDefault(early);

    SleepInhibitor inhibitor;
    const SleepHold recordingHold(QStringLiteral("Recording"), &inhibitor);  // and the encoding
    CommandRecording recording(options, controller, stopSignals, pauseSignals);
    recording.run();
    camera.stopPreview();
    return reportRecording(controller, *config, recording.interrupted(), stopSignals, inhibitor,
                           recording.takeFollower());
}

int cmd_devices(int argc, char** argv) {
    if (argc == 1 && (!std::strcmp(argv[0], "--help") || !std::strcmp(argv[0], "-h"))) {
        std::printf("usage: kestrel-cli devices\n");
        return 0;
    }
    if (argc != 0) {
        std::fprintf(stderr,
                     "kestrel-cli devices: takes no arguments\nusage: kestrel-cli devices\n");
        return 2;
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
