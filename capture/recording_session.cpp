#include "capture/recording_session.h"

namespace {

RecordingSession g_idle;
std::atomic<RecordingSession*> g_current{nullptr};

}  // namespace

RecordingSession::RecordingSession() = default;

RecordingSession::~RecordingSession() {
    // A queue still there (a recording whose engine never ran its end) must not call into the
    // context after it is gone.
    AudioCallbackData* data = callbackData.exchange(nullptr);
    if (data && data->queue) data->queue->dispose(true);
    delete data;
}

RecordingSession& RecordingSession::current() {
    RecordingSession* session = g_current.load();
    return session ? *session : g_idle;
}

void RecordingSession::setCurrent(RecordingSession* session) {
    g_current = session;
}

bool RecordingSession::isCurrent(const RecordingSession* session) {
    return g_current.load() == session;
}
