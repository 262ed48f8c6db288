#pragma once
// The window's own choices beyond the 32-byte settings record: which camera and microphone, the
// mirrored preview and the countdown. They live in an INI file of their own under the desktop's
// config folder, so that the record's file stays the exact image older versions read.

#include <string>

struct WindowSettings {
    // Ids as the device listings give them; "auto" is the default device.
    std::string camera = "auto";
    std::string microphone = "auto";
    // The preview shown as a mirror shows it; what is recorded is never mirrored.
    bool mirrorPreview = true;
    // Seconds counted down before a recording or a photo: 0, 3 or 10.
    int countdownSeconds = 0;
};

// The countdowns the settings offer, shortest first.
constexpr int kCountdownChoices[] = {0, 3, 10};

// $XDG_CONFIG_HOME/kestrel/kestrel.ini, else ~/.config/kestrel/kestrel.ini.
std::string windowSettingsPath();

// What the file says; each value that is missing, unreadable or out of range keeps its default,
// so a damaged or missing file is never a reason not to start.
WindowSettings loadWindowSettings(const std::string& path);
// False, with the reason in `why`, when the file could not be written.
bool saveWindowSettings(const WindowSettings& settings, const std::string& path,
                        std::string* why = nullptr);
