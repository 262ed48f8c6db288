// kestrel-cli record and encode with both buses pointed at a dbus-daemon of the test's own: what
// the stand-in desktop holds while the command works and after it has ended, and what the
// command says when there is no bus at all.

#include <gtest/gtest.h>

#include <signal.h>

#include <QRegularExpression>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/cli_child.h"
#include "tests/support/inhibit_fixture.h"
#include "tests/support/qt_app.h"

namespace {

using namespace inhibittest;

const auto* const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

// "inhibit COOKIE..." events: inhibitions the screen saver gave.
qsizetype inhibitions(const QStringList& events) {
    return events.filter(QRegularExpression(QStringLiteral("^inhibit "))).size();
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

size_t linesStartingWith(const std::string& text, const std::string& start) {
    return occurrences("\n" + text, "\n" + start);
}

std::string lastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The children see both buses at `address`.
class InhibitCli : public ::testing::Test {
  protected:
    void useBuses(const QString& address) {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8().constData(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8().constData(), 1);
    }
    void TearDown() override {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // kestrel-cli record of the test pattern and silence, once it has recorded a second.
    clichild::CliChild recording(int seconds) {
        clichild::CliChild r =
            clichild::start(home.path(), {"--seconds", std::to_string(seconds), "--camera", "test",
                                          "--microphone", "silence", "--progress"});
        if (r.pid > 0)
            clichild::readUntil(
                r, [](const std::string& line) { return clichild::recordedAtLeast(line, 1); });
        return r;
    }

    testsupport::ScratchDir home;
};

// With the stand-in desktop on a bus of the test's own.
class InhibitCliOnBus : public InhibitCli {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.ready());
        useBuses(bus.address());
    }

    PrivateBus bus;
    Desktop desktop{bus};
};

TEST_F(InhibitCliOnBus, RecordHoldsOffBlankingAndSuspendUntilItsMovieIsMade) {
    clichild::CliChild r = recording(3);
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(desktop.cookies(), QStringList{QStringLiteral("Kestrel\tRecording")});
    EXPECT_EQ(desktop.openInhibitors(),
              QStringList{QStringLiteral("sleep:idle\tKestrel\tRecording\tblock")});

    clichild::finish(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string movie = lastLine(r.out);
    EXPECT_TRUE(movie.ends_with(".mp4") && std::filesystem::exists(movie)) << r.out;
    EXPECT_EQ(desktop.cookies(), QStringList());
    EXPECT_EQ(desktop.openInhibitors(), QStringList());
    // One inhibition from the recording through its encoding, and the cookie given back (the
    // stand-in does not drop it when the program ends).
    const QStringList events = desktop.events();
    EXPECT_EQ(inhibitions(events), 1) << events.join('\n').toStdString();
    EXPECT_EQ(events.value(0), QStringLiteral("inhibit 41\tKestrel\tRecording"));
    EXPECT_TRUE(events.contains(QStringLiteral("uninhibit 41")));
    EXPECT_EQ(occurrences(r.err, "held off"), 0u) << r.err;
}

TEST_F(InhibitCliOnBus, EncodeHoldsOffBlankingAndSuspendWhileItEncodes) {
    // A project folder to encode: a recording stopped with Ctrl-C is kept unencoded.
    clichild::CliChild rec = recording(60);
    ASSERT_GT(rec.pid, 0);
    kill(rec.pid, SIGINT);
    clichild::finish(rec);
    const std::string project = lastLine(rec.out);
    ASSERT_TRUE(project.ends_with(".proj") && std::filesystem::is_directory(project)) << rec.out;
    const int recordEvents = int(desktop.events().size());
    ASSERT_EQ(desktop.cookies(), QStringList()) << "the stopped recording let go";

    clichild::CliChild enc = clichild::startCli(home.path(), {"encode", project});
    ASSERT_GT(enc.pid, 0);
    clichild::finish(enc);
    ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
    const QStringList events = desktop.events().mid(recordEvents);
    ASSERT_EQ(events.size(), 4) << events.join('\n').toStdString();
    EXPECT_EQ(events[0], QStringLiteral("inhibit 42\tKestrel\tEncoding a movie"));
    EXPECT_TRUE(
        events[1].startsWith(QStringLiteral("login1 ")) &&
        events[1].endsWith(QStringLiteral("\tsleep:idle\tKestrel\tEncoding a movie\tblock")))
        << events[1].toStdString();
    EXPECT_EQ(events[2], QStringLiteral("uninhibit 42"));
    EXPECT_TRUE(events[3].startsWith(QStringLiteral("closed ")));
    // Standard error says what is encoded, and nothing about blanking or Qt's own complaints.
    EXPECT_EQ(enc.err, "Encoding " + project + "\n");
}

// Whether a recording says that blanking and suspend are not held off: a machine without a
// desktop session (no bus at all) has nothing to hold off, which only --verbose mentions; a
// desktop that refuses is said without it. Said once though both the recording and its encoding
// held off sleep.
TEST_F(InhibitCli, SaysWhatIsNotHeldOffWhereADesktopRefusesOrWhenVerbose) {
    const struct {
        const char* name;
        bool desktop;  // else no bus at all
        bool verbose;
        const char* blankingLine;  // the start of the line said, or nullptr for none
        const char* suspendLine;
    } cases[] = {
        {"no bus", false, false, nullptr, nullptr},
        {"no bus, verbose", false, true,
         "Screen blanking is not held off while recording or encoding: no screen saver service (",
         "Suspend is not held off while recording or encoding: no login manager ("},
        {"a refusing desktop", true, false,
         "Screen blanking is not held off while recording or encoding: the screen saver service "
         "refused (",
         "Suspend is not held off while recording or encoding: the login manager refused ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        std::unique_ptr<Desktop> desktop;
        if (c.desktop) {
            desktop = std::make_unique<Desktop>(bus, QStringList{QStringLiteral("--refuse")});
            ASSERT_TRUE(desktop->ready());
            useBuses(bus.address());
        } else {
            useBuses(QStringLiteral("unix:path=/nonexistent/kestrel-no-bus"));
        }
        clichild::CliChild r = clichild::start(
            home.path(), {"--seconds", "2", "--camera", "test", "--microphone", "silence",
                          "--progress", c.verbose ? "--verbose" : "--progress"});
        clichild::finish(r);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string movie = lastLine(r.out);
        EXPECT_TRUE(movie.ends_with(".mp4") && std::filesystem::exists(movie)) << r.out;
        size_t said = 0;
        for (const char* line : {c.blankingLine, c.suspendLine}) {
            if (!line) continue;
            EXPECT_EQ(linesStartingWith(r.err, line), 1u) << r.err;
            ++said;
        }
        EXPECT_EQ(occurrences(r.err, "held off"), said) << r.err;
    }
}

}  // namespace
