/*
 * Asks over D-Bus without blocking, and brings a missing bus, an error and a good answer to one
 * closure, which tries the folder only on failure and then reports.
 */
#include "platform/file_manager.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFileInfo>
#include <QObject>
#include <QStringList>

namespace {

ShownIn openInstead(const QString& path, const std::function<bool(const QUrl&)>& openFolder) {
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    // An empty openFolder counts as Nowhere; calling it would throw.
    return openFolder && openFolder(folder) ? ShownIn::Folder : ShownIn::Nowhere;
}

}  // namespace

void showInFileManager(const QString& path, const QDBusConnection& bus,
                       std::function<bool(const QUrl& folder)> openFolder, QObject* context,
                       std::function<void(ShownIn)> done) {
    // Holds its own copies, since it runs after the caller's arguments are gone.
    auto finish = [path, openFolder = std::move(openFolder), done = std::move(done)](bool shown) {
        const ShownIn where = shown ? ShownIn::FileManager : openInstead(path, openFolder);
        if (done) done(where);
    };
    if (!bus.isConnected()) {
        // Queued, so that done never runs before this function has returned, as with a real
        // answer.
        QMetaObject::invokeMethod(
            context, [finish] { finish(false); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The second argument is a startup notification id; there is none to hand on.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(call, kFileManagerAnswerMsecs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [finish](QDBusPendingCallWatcher* answered) {
                         // Deferred, because the watcher is still emitting this signal.
                         answered->deleteLater();
                         // A timeout arrives as an error too, so a silent file manager also leads
                         // to the folder.
                         finish(!answered->isError());
                     });
}
