#pragma once
// Which microphone and camera to use: listings with ids, and the resolution of a requested id
// ("auto" included) into the one to use with a one-line announcement for the caller to print.
// Call these on the main thread at start-up, after the Qt application object exists (without
// one, Qt's devices are neither listed nor chosen: GStreamer's cameras and the synthetic sources
// are).

#include <string>
#include <string_view>
#include <vector>

#include "platform/camera_format.h"

struct DeviceInfo {
    std::string id;           // what --microphone / --camera and the selection take
    std::string description;  // for people
    bool isDefault = false;   // the system's default device
    bool synthetic = false;   // made here, needs no device ("silence", "tone", "test")
    bool operator==(const DeviceInfo&) const = default;
};

struct DeviceChoice {
    std::string id;            // a concrete id: never "auto"
    std::string announcement;  // one line, no newline
};

// Qt's inputs first (none without a sound server), then "silence" and "tone".
std::vector<DeviceInfo> listMicrophones();
// "auto": the default microphone when one exists and can start, else "silence".
// "default": the default microphone's id when there is one. Anything else: as given.
DeviceChoice resolveMicrophone(std::string_view requested);

// The device cameras first (GStreamer's or Qt's, as gstCamerasInUse() says), then "test" (the
// test pattern).
std::vector<DeviceInfo> listCameras();
// A device camera's formats as it lists them; none for any other camera.
std::vector<CameraFormatInfo> listCameraFormats(std::string_view id);
// "auto": the default camera when one exists, else "test". "default": the default camera's
// id. Anything else: as given (an FFmpeg input URL or a movie file announced as such).
DeviceChoice resolveCamera(std::string_view requested);
