#pragma once
// Shows a file in the desktop's file manager, selected, through the interface the common file
// managers offer on the session bus (org.freedesktop.FileManager1, ShowItems); where none
// answers, the file's folder is opened instead, as the desktop opens any folder.

#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>

class QObject;

enum class ShownIn {
    FileManager,  // a file manager shows the file, selected
    Folder,       // no file manager answered; the folder was handed to the desktop
    Nowhere,      // neither took it
};

// Asks the file manager on `bus` to show `path` (absolute); never waits for it. `openFolder`
// is given the folder's address when no file manager answers, and says whether something took
// it. `done` is told once, on `context`'s thread, where the file was shown; neither is called
// once `context` is gone.
void showInFileManager(const QString& path, const QDBusConnection& bus,
                       std::function<bool(const QUrl& folder)> openFolder, QObject* context,
                       std::function<void(ShownIn)> done);

// How long a file manager may take to answer, its start included.
inline constexpr int kFileManagerAnswerMsecs = 10000;
