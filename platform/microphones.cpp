/*
 * Lists the sound inputs a recording can use and turns a requested name into the id to open plus a
 * line of text to show for it. Both take real devices from Qt, and only when an application object
 * exists; the built-in silence and tone need neither. Of the requests, only "auto" tries the
 * device first, by briefly starting a queue on it, and falls back to silence.
 */
#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>

#include <cstdio>

#include "platform/audio_backends.h"
#include "platform/audio_input_queue.h"
#include "platform/devices.h"

namespace {

std::string describe(const QAudioDevice& device) {
    return device.description().toStdString() + " (" + device.id().toStdString() + ")";
}

// The trial queue needs a callback, but its samples are not wanted.
void discard(void*, AudioInputQueue*, AudioQueueBuffer*, uint64_t) {}

// Whether the input can start: start it, then stop it at once.
bool canStart(const std::string& id) {
    // Owns the trial queue, so each early return below releases it.
    std::unique_ptr<AudioInputQueue> queue;
    if (AudioInputQueue::newInput(AudioStreamFormat::mono16(kNarrowSampleRate), discard, nullptr,
                                  &queue, id) != kAudioQueueOk)
        return false;
    AudioQueueBuffer* buffer = nullptr;
    if (queue->allocateBuffer(1600, &buffer) != kAudioQueueOk) return false;
    queue->enqueueBuffer(buffer);
    if (queue->start() != kAudioQueueOk) return false;
    queue->stop(true);
    return true;
}

}  // namespace

std::vector<DeviceInfo> listMicrophones() {
    std::vector<DeviceInfo> list;
    if (QCoreApplication::instance()) {
        const QByteArray defaultId = QMediaDevices::defaultAudioInput().id();
        for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
            list.push_back({device.id().toStdString(), device.description().toStdString(),
                            device.id() == defaultId, false});
        }
    }
    // Added with or without Qt, so the list is never empty.
    list.push_back({"silence", "silence, paced by the clock", false, true});
    list.push_back({"tone", "test tone: 1 kHz for 150 ms at every whole second", false, true});
    return list;
}

DeviceChoice resolveMicrophone(std::string_view requested) {
    if (requested == "silence") return {"silence", "Microphone: silence"};
    if (requested == "tone")
        return {"tone", "Microphone: test tone, 1 kHz for 150 ms at every whole second"};
    // A tone id with a clock error keeps its full text as the id; an error of 50 is shown as "+50
    // ppm off".
    if (double ppm = 0; parseToneId(requested, &ppm)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Microphone: test tone, 1 kHz for 150 ms at every whole second, its "
                      "clock %+.0f ppm off",
                      ppm);
        return {std::string(requested), text};
    }
    const bool haveQt = QCoreApplication::instance() != nullptr;
    if (requested == "auto" || requested == "default") {
        const QAudioDevice device = haveQt ? QMediaDevices::defaultAudioInput() : QAudioDevice();
        if (requested == "default") {
            // Unlike "auto", this neither switches to silence nor tests the device: with no input
            // now, the id stays "default".
            if (device.isNull()) return {"default", "Microphone: the default input (none now)"};
            return {device.id().toStdString(), "Microphone: " + describe(device)};
        }
        if (device.isNull()) return {"silence", "Microphone: none found, recording silence"};
        const std::string id = device.id().toStdString();
        if (!canStart(id))
            return {"silence",
                    "Microphone: " + describe(device) + " cannot start, recording silence"};
        return {id, "Microphone: " + describe(device)};
    }
    const std::string id(requested);
    if (haveQt) {
        for (const QAudioDevice& device : QMediaDevices::audioInputs()) {
            if (device.id().toStdString() == id) return {id, "Microphone: " + describe(device)};
        }
    }
    // An id that matches no device is passed on unchanged, and only the text tells that it was not
    // found.
    return {id, "Microphone: " + id + " (not listed now)"};
}
