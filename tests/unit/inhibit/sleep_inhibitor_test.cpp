// The inhibitor against a real D-Bus daemon and a stand-in desktop: what the screen saver and the
// login manager hold while recordings and encodings run, and what is said where a service is
// missing or refuses.

#include "platform/sleep_inhibitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "config/log.h"
#include "tests/support/inhibit_fixture.h"
#include "tests/support/qt_app.h"

namespace {

using namespace inhibittest;

// Registered during static initialisation, before the tests run; the variable exists only to make
// that call happen. GoogleTest takes ownership of the environment and deletes it.
const auto* const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

const QString kRecording = QStringLiteral("Kestrel\tRecording");
const QString kRecordingSleep = QStringLiteral("sleep:idle\tKestrel\tRecording\tblock");

class SleepInhibitorTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a bus
    // without an address. Each test gets a fixture, and so a bus, of its own.
    void SetUp() override { ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start"; }

    PrivateBus bus;
};

TEST_F(SleepInhibitorTest, HoldsBlankingAndSuspendUntilReleased) {
    Desktop desktop(bus);
    ASSERT_TRUE(desktop.ready());
    testing::internal::CaptureStderr();
    {
        SleepInhibitor inhibitor(bus.connect(), bus.connect());
        inhibitor.acquire(QStringLiteral("Recording"));
        EXPECT_TRUE(inhibitor.blankingHeld());
        EXPECT_TRUE(inhibitor.suspendHeld());
        EXPECT_EQ(desktop.cookies(), QStringList{kRecording});
        EXPECT_EQ(desktop.openInhibitors(), QStringList{kRecordingSleep});

        inhibitor.release();
        EXPECT_FALSE(inhibitor.blankingHeld());
        EXPECT_FALSE(inhibitor.suspendHeld());
        EXPECT_EQ(desktop.cookies(), QStringList());
        EXPECT_EQ(desktop.openInhibitors(), QStringList());
        // The cookie given back is the one handed out.
        const QStringList events = desktop.events();
        ASSERT_EQ(events.size(), 4) << events.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(events[0], QStringLiteral("inhibit 41\t") + kRecording);
        EXPECT_EQ(events[2], QStringLiteral("uninhibit 41"));

        // A release too many changes nothing.
        inhibitor.release();
        // The count stops at zero instead of going to -1.
        EXPECT_EQ(inhibitor.holds(), 0);
        EXPECT_EQ(desktop.events(), events);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SleepInhibitorTest, OverlappingHoldsKeepOneInhibitionUntilTheLastEnds) {
    Desktop desktop(bus);
    ASSERT_TRUE(desktop.ready());
    SleepInhibitor inhibitor(bus.connect(), bus.connect());
    // Declared after the inhibitor they point to, so they are destroyed first. That matters here,
    // because the encoding hold is still set when the test ends.
    SleepHold recording(&inhibitor), encoding(&inhibitor);
    // Each change of activity sets the hold again: Starting, Recording, Finalising.
    for (int i = 0; i < 3; ++i) recording.set(true, QStringLiteral("Recording"));
    encoding.set(true, QStringLiteral("Encoding a movie"));
    // Three sets on one hold count once and the other hold adds one, so the total is 2, not 4.
    EXPECT_EQ(inhibitor.holds(), 2);
    // Only the first hold reaches the desktop, so its reason stays in place even after the
    // recording has ended and only the encoding keeps the inhibition alive.
    EXPECT_EQ(desktop.cookies(), QStringList{kRecording});
    EXPECT_EQ(desktop.openInhibitors(), QStringList{kRecordingSleep});

    recording.set(false, QString());
    EXPECT_EQ(desktop.cookies(), QStringList{kRecording});
    EXPECT_EQ(desktop.openInhibitors(), QStringList{kRecordingSleep});
    // The two events are one "inhibit" and one "login1". Letting go and taking again would have
    // added an "uninhibit" or a "closed" as well.
    EXPECT_EQ(desktop.events().size(), 2) << "one inhibition each, never let go in between";

    encoding.set(false, QString());
    EXPECT_EQ(desktop.cookies(), QStringList());
    EXPECT_EQ(desktop.openInhibitors(), QStringList());

    // The next hold is a new inhibition with its own reason.
    encoding.set(true, QStringLiteral("Encoding a movie"));
    EXPECT_EQ(desktop.cookies(), QStringList{QStringLiteral("Kestrel\tEncoding a movie")});
    EXPECT_EQ(desktop.openInhibitors(),
              QStringList{QStringLiteral("sleep:idle\tKestrel\tEncoding a movie\tblock")});
}

TEST_F(SleepInhibitorTest, EndingTheOwnerLetsGo) {
    Desktop desktop(bus);
    ASSERT_TRUE(desktop.ready());
    auto inhibitor = std::make_unique<SleepInhibitor>(bus.connect(), bus.connect());
    {
        SleepHold hold(inhibitor.get());
        hold.set(true, QStringLiteral("Recording"));
        ASSERT_EQ(desktop.cookies().size(), 1);
    }
    EXPECT_EQ(inhibitor->holds(), 0) << "a hold ends with its owner";
    EXPECT_EQ(desktop.cookies(), QStringList());
    EXPECT_EQ(desktop.openInhibitors(), QStringList());

    // Taken directly, without a SleepHold, so nothing but the inhibitor's own destructor can give
    // it back.
    inhibitor->acquire(QStringLiteral("Recording"));
    ASSERT_EQ(desktop.openInhibitors().size(), 1);
    inhibitor.reset();  // as when the program quits with a hold still taken
    EXPECT_EQ(desktop.cookies(), QStringList());
    EXPECT_EQ(desktop.openInhibitors(), QStringList());
}

// Where a service is missing or refuses: one line for it in the whole life of the inhibitor,
// whatever is acquired and released, and the other service still held. A missing service (no
// desktop session) is said only when verbose; a refusing or silent one always.
struct Absence {
    const char* name;
    bool desktopRuns;
    QStringList options;
    // Connects to an address where nothing listens. NothingOnTheBus differs: the daemon runs
    // there, but neither service name is taken.
    bool noBus;
    const char* blankingLine;  // the start of the line said, or nullptr when held
    const char* suspendLine;
};

void PrintTo(const Absence& absence, std::ostream* out) {
    *out << absence.name;
}

// Ends at the opening bracket because the reason that follows comes from the bus. saidQuietly()
// also recognises a missing service by this text, so the table must use these constants for that
// case.
const char kNoScreenSaver[] =
    "Screen blanking is not held off while recording or encoding: no screen saver service (";
const char kNoLoginManager[] =
    "Suspend is not held off while recording or encoding: no login manager (";

const Absence kAbsences[] = {
    {"NothingOnTheBus", false, {}, false, kNoScreenSaver, kNoLoginManager},
    {"NoLoginManager", true, {QStringLiteral("--no-login1")}, false, nullptr, kNoLoginManager},
    {"NoScreenSaver", true, {QStringLiteral("--no-screensaver")}, false, kNoScreenSaver, nullptr},
    {"Refusing",
     true,
     {QStringLiteral("--refuse")},
     false,
     "Screen blanking is not held off while recording or encoding: the screen saver service "
     "refused (Inhibiting is not allowed)",
     "Suspend is not held off while recording or encoding: the login manager refused "
     "(Inhibiting is not allowed)"},
    // A hung desktop costs a short wait at each first hold, never the recording.
    {"Silent",
     true,
     {QStringLiteral("--silent")},
     false,
     "Screen blanking is not held off while recording or encoding: the screen saver service did "
     "not answer (",
     "Suspend is not held off while recording or encoding: the login manager did not answer ("},
    {"NoBusAtAll", false, {}, true, kNoScreenSaver, kNoLoginManager},
};

// Said without --verbose: a desktop that is there but does not hold.
bool saidQuietly(const char* line) {
    // rfind with position 0 can match only at the start, so it returns 0 for a line with that
    // prefix and npos otherwise. A "refused" line gives npos twice and yields true.
    return std::string(line).rfind(kNoScreenSaver, 0) != 0 &&
           std::string(line).rfind(kNoLoginManager, 0) != 0;
}

// The base fixture is already a Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SleepInhibitorAbsence : public SleepInhibitorTest,
                              public ::testing::WithParamInterface<std::tuple<Absence, bool>> {
  protected:
    // Runs even after a failed assertion, so verbose output does not leak into later tests that
    // expect a silent standard error.
    void TearDown() override { logSetVerbose(false); }
};

TEST_P(SleepInhibitorAbsence, SaysSoOnceAndGoesOn) {
    const Absence& c = std::get<0>(GetParam());
    const bool verbose = std::get<1>(GetParam());
    logSetVerbose(verbose);
    std::unique_ptr<Desktop> desktop;
    if (c.desktopRuns) {
        desktop = std::make_unique<Desktop>(bus, c.options);
        ASSERT_TRUE(desktop->ready());
    }
    const QString nowhere = QStringLiteral("unix:path=/nonexistent/kestrel-no-bus");
    QDBusConnection session =
        c.noBus ? QDBusConnection::connectToBus(nowhere, QStringLiteral("nowhere-session"))
                : bus.connect();
    QDBusConnection system =
        c.noBus ? QDBusConnection::connectToBus(nowhere, QStringLiteral("nowhere-system"))
                : bus.connect();

    // Starts after the connections are made, so that only the inhibitor's own lines are counted.
    testing::internal::CaptureStderr();
    {
        SleepInhibitor inhibitor(session, system);
        // The holds drop to zero between rounds, so the second round starts afresh and would show
        // a line being repeated.
        for (int round = 0; round < 2; ++round) {
            inhibitor.acquire(QStringLiteral("Recording"));
            inhibitor.acquire(QStringLiteral("Encoding a movie"));
            // Holds are counted even when neither service granted anything, so acquire and release
            // stay paired.
            EXPECT_EQ(inhibitor.holds(), 2);
            EXPECT_EQ(inhibitor.blankingHeld(), c.blankingLine == nullptr);
            EXPECT_EQ(inhibitor.suspendHeld(), c.suspendLine == nullptr);
            if (desktop && !c.blankingLine) {
                EXPECT_EQ(desktop->cookies(), QStringList{kRecording});
            }
            if (desktop && !c.suspendLine) {
                EXPECT_EQ(desktop->openInhibitors(), QStringList{kRecordingSleep});
            }
            inhibitor.release();
            inhibitor.release();
            EXPECT_EQ(inhibitor.holds(), 0);
        }
        // Checked while the inhibitor still exists, so it is the releases that let go, not the
        // destructor.
        if (desktop) {
            EXPECT_EQ(desktop->cookies(), QStringList());
            EXPECT_EQ(desktop->openInhibitors(), QStringList());
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> lines;
    // Collects only lines ended by a newline: "a\nb\n" gives two, while an unfinished tail would
    // be dropped, which the next check rules out.
    for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(err.substr(at, nl - at));
    EXPECT_TRUE(err.empty() || err.back() == '\n') << err;
    std::vector<const char*> expected;
    // Blanking comes before suspend, and the comparison below is by position, so the order of the
    // lines is tested too. NoLoginManager expects no line when quiet and one when verbose;
    // Refusing expects two either way.
    for (const char* line : {c.blankingLine, c.suspendLine})
        if (line && (verbose || saidQuietly(line))) expected.push_back(line);
    // Fatal on a mismatch, because the loop indexes both vectors by the same i.
    ASSERT_EQ(lines.size(), expected.size()) << err;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
        EXPECT_EQ(lines[i].back(), ')') << "with the bus's reason: " << lines[i];
    }
    // Qt keeps connections by name and would return the old one for a name already in use. This
    // case runs twice, quiet and verbose, so the names are freed.
    if (c.noBus) {
        QDBusConnection::disconnectFromBus(QStringLiteral("nowhere-session"));
        QDBusConnection::disconnectFromBus(QStringLiteral("nowhere-system"));
    }
}

// Six absences times two verbosity values make twelve tests, with names such as RefusingQuiet and
// RefusingVerbose. GoogleTest needs these names to be unique.
INSTANTIATE_TEST_SUITE_P(Services, SleepInhibitorAbsence,
                         ::testing::Combine(::testing::ValuesIn(kAbsences), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Verbose" : "Quiet");
                         });

}  // namespace
