#pragma once
// What the workflow tests share: the application on the test pattern and the test tone, settings
// written ahead of it, movies judged by ffprobe, the sheets' buttons, and standard output caught
// while a call runs.

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/recording_controller.h"
#include "platform/host_clock.h"
#include "ui/action_sheet.h"
#include "ui/capture_view.h"
#include "ui/file_table.h"
#include "ui/navigation_bar.h"
#include "ui_test_support.h"

// The application as `kestrel --camera test --microphone tone` starts it.
inline LaunchOptions testDevices() {
    LaunchOptions options;
    options.camera = QStringLiteral("test");
    options.microphone = QStringLiteral("tone");
    return options;
}

// The settings file the application will find: the defaults with these changes.
inline void writeSettings(const TempHome& home, int videoMode, int autoStartEncoding) {
    AppConfig c = defaultAppConfig();
    c.videoMode = videoMode;
    c.autoStartEncoding = autoStartEncoding;
    writeBytes(home.makeMedia() + "/.camera.d", configBytes(c));
}

// Names in the media folder ending in `suffix` (".mp4", ".proj"), sorted.
inline QStringList mediaEntries(const TempHome& home, const QString& suffix) {
    QStringList names =
        QDir(home.media()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    names = names.filter(QRegularExpression(QRegularExpression::escape(suffix) + "$"));
    names.sort();
    return names;
}

// What ffprobe says about a movie.
struct MovieFacts {
    QString videoCodec;
    QString audioCodec;
    int width = 0;
    int height = 0;
    double duration = 0;  // the container's
    double videoDuration = 0;
    double audioDuration = 0;
    QString error;
};

inline MovieFacts probeMovie(const QString& path) {
    MovieFacts facts;
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {"-v", "error", "-show_entries",
                 "stream=codec_type,codec_name,width,height,duration:format=duration", "-of",
                 "json", path});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0) {
        facts.error = QString::fromUtf8(probe.readAllStandardError());
        if (facts.error.isEmpty()) facts.error = QStringLiteral("ffprobe did not run");
        return facts;
    }
    const QJsonObject root = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    facts.duration = root["format"].toObject()["duration"].toString().toDouble();
    for (const QJsonValue& v : root["streams"].toArray()) {
        const QJsonObject s = v.toObject();
        if (s["codec_type"].toString() == QLatin1String("video")) {
            facts.videoCodec = s["codec_name"].toString();
            facts.width = s["width"].toInt();
            facts.height = s["height"].toInt();
            facts.videoDuration = s["duration"].toString().toDouble();
        } else if (s["codec_type"].toString() == QLatin1String("audio")) {
            facts.audioCodec = s["codec_name"].toString();
            facts.audioDuration = s["duration"].toString().toDouble();
        }
    }
    return facts;
}

// Seconds of sound a project holds (16000 bytes a second).
inline double projectSeconds(const QString& folder) {
    return double(QFileInfo(folder + "/audio.dat").size()) / 16000.0;
}

inline int32_t projectResumePoint(const QString& folder) {
    const QByteArray info = readBytes(folder + "/info.dat");
    if (info.size() < 32) return -1;
    return int32_t(get_le32(reinterpret_cast<const uint8_t*>(info.constData()) + 24));
}

// Clicks the button titled `text` on `sheet`; false when there is none.
inline bool pressButton(ActionSheet* sheet, const QString& text) {
    if (!sheet) return false;
    QAbstractButton* button = findButton(sheet, text);
    if (!button) return false;
    click(button);
    return true;
}

// A real tap on the library row showing `name`, which opens its sheet.
inline bool tapLibraryRow(FileTable* table, const QString& name) {
    const int row = int(table->fileList().indexOf(name));
    if (row < 0) return false;
    const QModelIndex index = table->model()->index(row, 0);
    table->scrollTo(index);
    click(table->viewport(), table->visualRect(index).center());
    return table->visibleSheet() != nullptr;
}

// The states the application publishes (MainApp::stateDescription), in order, and what a
// quick user does on seeing one: `onFirst` runs its action in the very event that published
// the first state containing `text`, before the application moves on.
class StateLog : public QObject {
  public:
    explicit StateLog(MainApp& app) {
        connect(&app, &MainApp::stateChanged, this, [this](const QString& state) {
            states << state;
            for (Reaction& r : reactions_) {
                if (r.done || !state.contains(r.text)) continue;
                r.done = true;
                r.action();
            }
        });
    }
    void onFirst(const QString& text, std::function<void()> action) {
        reactions_.push_back({text, std::move(action), false});
    }
    bool seen(const QString& text) const {
        return std::any_of(states.begin(), states.end(),
                           [&](const QString& s) { return s.contains(text); });
    }
    QStringList states;

  private:
    struct Reaction {
        QString text;
        std::function<void()> action;
        bool done;
    };
    std::vector<Reaction> reactions_;
};

// Serves events until `done` or the time is up; returns whether `done` came true.
template <typename Predicate>
bool serveUntil(Predicate done, int timeoutMs, int sliceMs = 10) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMs);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qSleep(sliceMs);
    }
    return true;
}

// Presses "Record" as a user would and serves events while the preview settles: true once the
// recording runs, or the press was refused or ended before it began (the activity says which).
inline bool pressRecord(MainApp& app, int timeoutMs = 10000) {
    click(app.startButton());
    return serveUntil([&] { return app.activity() != MainApp::Activity::Starting; }, timeoutMs);
}

// Presses "Record" and serves events until the recording holds `seconds` of sound, counted from
// time zero: a loaded machine may start the input late.
inline bool recordFor(MainApp& app, int seconds, int timeoutMs) {
    if (!pressRecord(app) || app.activity() != MainApp::Activity::Recording) return false;
    const RecordingController& recorder = *app.recorder();
    if (!serveUntil([&] { return recorder.timeZero() != 0; }, timeoutMs)) return false;
    const uint64_t end = recorder.timeZero() + uint64_t(seconds) * kHostTicksPerSecond;
    return serveUntil([&] { return hostTime100ns() >= end; }, timeoutMs);
}

// Serves events until the application is idle again (a recording or a job has ended).
inline bool serveUntilIdle(MainApp& app, int timeoutMs) {
    return serveUntil([&] { return app.activity() == MainApp::Activity::Idle; }, timeoutMs);
}

// Presses the capture screen's "Stop" as a user would.
inline bool pressCaptureStop(MainApp& app) {
    CaptureView* view = app.captureView();
    if (!view || !view->bar()->leftButton()) return false;
    click(view->bar()->leftButton());
    return true;
}

// Holds the application's encoding jobs (those started while it lives) inside their Nth sound
// step until released, so that what the test does meanwhile (a Stop, a quit, a removal) meets a
// job in the middle of its project.
class JobGate {
  public:
    JobGate(MainApp& app, int soundSteps) : app_(app), state_(std::make_shared<State>()) {
        std::shared_ptr<State> state = state_;
        app.setSubmissionObserver([state, soundSteps](EncodeJob&, const uint8_t*, int64_t, int32_t,
                                                      int32_t, int32_t, const int16_t* samples,
                                                      int32_t) {
            if (!samples) return;
            std::unique_lock<std::mutex> lock(state->m);
            if (++state->steps != soundSteps) return;
            state->reached = true;
            state->cv.wait(lock, [&] { return state->released; });
        });
    }
    ~JobGate() {
        release();
        app_.setSubmissionObserver(nullptr);
    }
    bool reached() const {
        std::lock_guard<std::mutex> lock(state_->m);
        return state_->reached;
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->released = true;
        state_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        int steps = 0;
        bool reached = false;
        bool released = false;
    };
    MainApp& app_;
    std::shared_ptr<State> state_;
};
