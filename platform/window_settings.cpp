/*
 * Keeps the window's device, mirror and countdown choices in an INI file through QSettings.
 * Loading starts from the struct's defaults and replaces each one only when its stored value
 * passes its own check, so one bad entry does not cost the others. Saving writes all four values
 * unchecked under the same keys, so a value that loading refuses comes back as its default.
 */
#include "platform/window_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "config/app_config.h"

namespace {

const QString kCamera = QStringLiteral("devices/camera");
const QString kMicrophone = QStringLiteral("devices/microphone");
const QString kMirror = QStringLiteral("preview/mirror");
const QString kCountdown = QStringLiteral("capture/countdown");

// An id is a device's name for the system, never a path or a command; a value with a control
// character cannot be one.
bool plausibleId(const QString& id) {
    // The bound counts UTF-16 units: 1023 pass, 1024 do not. An empty id fails too, which leaves
    // "auto" in place.
    return !id.isEmpty() && id.size() < 1024 &&
           std::none_of(id.begin(), id.end(), [](QChar c) { return c.unicode() < 0x20; });
}

}  // namespace

std::string windowSettingsPath() {
    // Unset and empty both fall back to ~/.config, as an empty string's first character is not
    // '/'.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The desktop's rule: a relative XDG path is to be ignored.
    const std::string base = xdg && xdg[0] == '/' ? std::string(xdg) : homeDirectory() + "/.config";
    return base + "/kestrel/kestrel.ini";
}

WindowSettings loadWindowSettings(const std::string& path) {
    WindowSettings settings;
    if (!QFileInfo(QString::fromStdString(path)).isFile()) return settings;
    QSettings file(QString::fromStdString(path), QSettings::IniFormat);
    if (file.status() != QSettings::NoError) return settings;
    if (const QString camera = file.value(kCamera).toString(); plausibleId(camera))
        settings.camera = camera.toStdString();
    if (const QString mic = file.value(kMicrophone).toString(); plausibleId(mic))
        settings.microphone = mic.toStdString();
    if (const QVariant mirror = file.value(kMirror); mirror.isValid()) {
        const QString text = mirror.toString().trimmed().toLower();
        // QVariant's own toBool would take nearly any text as true; here "1" or "yes" keeps the
        // default, while " TRUE " counts.
        if (text == QLatin1String("true") || text == QLatin1String("false"))
            settings.mirrorPreview = text == QLatin1String("true");
    }
    bool number = false;
    // A missing or non-numeric value also converts to 0, a valid choice, so `number` tells them
    // apart. A stored 5 converts but is not offered, and is dropped.
    const int countdown = file.value(kCountdown).toInt(&number);
    if (number && std::find(std::begin(kCountdownChoices), std::end(kCountdownChoices),
                            countdown) != std::end(kCountdownChoices))
        settings.countdownSeconds = countdown;
    return settings;
}

bool saveWindowSettings(const WindowSettings& settings, const std::string& path, std::string* why) {
    const QString file = QString::fromStdString(path);
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        if (why) *why = "cannot make the folder of " + path;
        return false;
    }
    QSettings out(file, QSettings::IniFormat);
    out.setValue(kCamera, QString::fromStdString(settings.camera));
    out.setValue(kMicrophone, QString::fromStdString(settings.microphone));
    out.setValue(kMirror, settings.mirrorPreview);
    out.setValue(kCountdown, settings.countdownSeconds);
    // setValue reports no write error, so the status means something only after this forced write.
    out.sync();
    if (out.status() != QSettings::NoError) {
        if (why) *why = "cannot write " + path;
        return false;
    }
    return true;
}
