// "Show in folder" against a real D-Bus daemon: a file manager on it is asked to show the file;
// without one, or when it fails, the folder is opened instead.

#include "platform/file_manager.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <optional>

#include "tests/support/inhibit_fixture.h"
#include "tests/support/qt_app.h"

namespace {

using inhibittest::PrivateBus;

const auto* const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

// A file manager as the common ones answer on the session bus; it can be told to fail.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
  public:
    explicit FakeFileManager(QDBusConnection bus) : bus_(std::move(bus)) {
        registered_ = bus_.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this,
                                          QDBusConnection::ExportAllSlots) &&
                      bus_.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }
    ~FakeFileManager() override {
        bus_.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    }
    bool registered() const { return registered_; }
    QStringList shown;
    QString startupId;
    bool fail = false;

  public slots:
    void ShowItems(const QStringList& uris, const QString& startup, const QDBusMessage& call) {
        if (fail) {
            call.setDelayedReply(true);
            bus_.send(call.createErrorReply(QDBusError::Failed, QStringLiteral("no window")));
            return;
        }
        shown += uris;
        startupId = startup;
    }

  private:
    QDBusConnection bus_;
    bool registered_ = false;
};

struct Outcome {
    std::optional<ShownIn> where;
    QList<QUrl> folders;  // what the fallback was given
};

// Shows `path` and serves the event loop until the answer is told.
Outcome show(const QString& path, const QDBusConnection& bus, bool folderOpens) {
    Outcome outcome;
    QObject context;
    QEventLoop loop;
    showInFileManager(
        path, bus,
        [&](const QUrl& folder) {
            outcome.folders << folder;
            return folderOpens;
        },
        &context,
        [&](ShownIn where) {
            outcome.where = where;
            loop.quit();
        });
    QTimer::singleShot(kFileManagerAnswerMsecs * 3, &loop, &QEventLoop::quit);
    loop.exec();
    return outcome;
}

const QString kMovie = QStringLiteral("/home/u/Media/Kestrel/Cam-2027-01-04 15-32-44.mp4");
const QUrl kFolder = QUrl::fromLocalFile(QStringLiteral("/home/u/Media/Kestrel"));

TEST(ShowInFileManager, TheFileManagerShowsTheFile) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    FakeFileManager manager(bus.connect());
    ASSERT_TRUE(manager.registered());
    const Outcome outcome = show(kMovie, bus.connect(), true);
    EXPECT_EQ(outcome.where, ShownIn::FileManager);
    EXPECT_EQ(
        manager.shown,
        QStringList{QStringLiteral("file:///home/u/Media/Kestrel/Cam-2027-01-04%2015-32-44.mp4")});
    EXPECT_TRUE(outcome.folders.isEmpty());
}

TEST(ShowInFileManager, WithoutAFileManagerTheFolderOpens) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    struct Case {
        const char* label;
        bool managerFails;  // false: there is none on the bus
        bool folderOpens;
        ShownIn expected;
    } cases[] = {
        {"no file manager", false, true, ShownIn::Folder},
        {"a file manager that fails", true, true, ShownIn::Folder},
        {"nothing opens the folder either", false, false, ShownIn::Nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<FakeFileManager> manager;
        if (c.managerFails) {
            manager.emplace(bus.connect());
            ASSERT_TRUE(manager->registered());
            manager->fail = true;
        }
        const Outcome outcome = show(kMovie, bus.connect(), c.folderOpens);
        EXPECT_EQ(outcome.where, c.expected);
        EXPECT_EQ(outcome.folders, QList<QUrl>{kFolder});
    }
    // No bus at all, as without a desktop session.
    const Outcome outcome = show(kMovie, QDBusConnection(QStringLiteral("none")), true);
    EXPECT_EQ(outcome.where, ShownIn::Folder);
    EXPECT_EQ(outcome.folders, QList<QUrl>{kFolder});
}

}  // namespace

#include "file_manager_test.moc"
