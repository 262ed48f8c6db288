// Names of new movies and project folders: the four name forms, the counter and the date.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/encode_config.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;
using testsupport::ScratchDir;

namespace {

// The date part of a name at this moment, colons already turned into dashes.
std::string dateNow() {
    const time_t now = std::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &t);
    return buf;
}

void touch(const std::string& path) {
    std::ofstream(path).put('x');
}

struct Outcome {
    std::string date;    // the second the attempt ran in; empty when the clock never held still
    std::string folder;  // the fresh folder the attempt was given
    std::string got;     // what the attempt returned
};

class UniquePath : public ::testing::Test {
  protected:
    ScratchDir dir;
    int attempts = 0;

    // Runs `attempt(date, folder)` in a fresh folder until the clock stayed within one second
    // while it ran, so that the files it made for `date` and the name it asked for share it.
    Outcome atOneSecond(
        const std::function<std::string(const std::string&, const std::string&)>& attempt) {
        for (int tries = 0; tries < 20; ++tries) {
            const std::string folder = dir / ("try" + std::to_string(attempts++));
            fs::create_directory(folder);
            chmod(folder.c_str(), 0755);
            const std::string before = dateNow();
            std::string got = attempt(before, folder);
            if (dateNow() == before) return {before, folder, got};
        }
        return {};
    }
};

TEST_F(UniquePath, EmptyDirectoryGivesARootedName) {
    const Outcome o = atOneSecond(
        [](const std::string&, const std::string&) { return findUniquePath("", "mp4"); });
    ASSERT_FALSE(o.date.empty());
    EXPECT_EQ(o.got, "/Cam-" + o.date + ".mp4");
}

TEST_F(UniquePath, DirectoryWithAndWithoutTrailingSlash) {
    for (const char* slash : {"", "/"}) {
        const Outcome o = atOneSecond([slash](const std::string&, const std::string& folder) {
            return findUniquePath((folder + slash).c_str(), "proj");
        });
        ASSERT_FALSE(o.date.empty());
        EXPECT_EQ(o.got, o.folder + "/Cam-" + o.date + ".proj") << "slash: '" << slash << "'";
    }
}

TEST_F(UniquePath, CounterSkipsEveryTakenName) {
    const struct {
        std::vector<std::string> taken;  // suffixes before ".mp4"
        std::string expected;
    } cases[] = {
        {{}, ""},     {{""}, "-1"}, {{"", "-1"}, "-2"}, {{"", "-1", "-2", "-3"}, "-4"},
        {{"-1"}, ""},  // a gap at the start: the plain name is free
    };
    for (const auto& c : cases) {
        const Outcome o = atOneSecond([&c](const std::string& date, const std::string& folder) {
            for (const auto& t : c.taken) touch(folder + "/Cam-" + date + t + ".mp4");
            return findUniquePath(folder.c_str(), "mp4");
        });
        ASSERT_FALSE(o.date.empty());
        EXPECT_EQ(o.got, o.folder + "/Cam-" + o.date + c.expected + ".mp4");
        EXPECT_FALSE(fs::exists(fs::symlink_status(o.got)));
    }
}

TEST_F(UniquePath, SameSecondDifferentExtensionsBothGetThePlainName) {
    std::string movie;
    const Outcome o = atOneSecond([&movie](const std::string&, const std::string& folder) {
        const std::string project = findUniquePath(folder.c_str(), "proj");
        mkdir(project.c_str(), 0755);  // the recorder makes the folder at once
        movie = findUniquePath(folder.c_str(), "mp4");
        return project;
    });
    ASSERT_FALSE(o.date.empty());
    EXPECT_EQ(o.got, o.folder + "/Cam-" + o.date + ".proj");
    EXPECT_EQ(movie, o.folder + "/Cam-" + o.date + ".mp4");
}

TEST_F(UniquePath, ColonsLeaveOnlyTheNameNeverTheFolder) {
    const Outcome o = atOneSecond([](const std::string&, const std::string& folder) {
        const std::string colon = folder + "/a:b";
        mkdir(colon.c_str(), 0755);
        return findUniquePath(colon.c_str(), "mp4");
    });
    ASSERT_FALSE(o.date.empty());
    EXPECT_EQ(o.got, o.folder + "/a:b/Cam-" + o.date + ".mp4");
    EXPECT_EQ(o.got.find(':', o.folder.size() + 4), std::string::npos);
}

TEST_F(UniquePath, AnyExistingEntryCountsAsTaken) {
    // A dangling link cannot be opened, an unreadable file cannot be opened by its user; writing
    // through either would clobber something, so neither name is handed out.
    const Outcome o = atOneSecond([](const std::string& date, const std::string& folder) {
        symlink("/nonexistent/target", (folder + "/Cam-" + date + ".mp4").c_str());
        mkdir((folder + "/Cam-" + date + "-1.mp4").c_str(), 0755);
        return findUniquePath(folder.c_str(), "mp4");
    });
    ASSERT_FALSE(o.date.empty());
    EXPECT_EQ(o.got, o.folder + "/Cam-" + o.date + "-2.mp4");
}

TEST_F(UniquePath, UnreadableFileIsNeverReused) {
    const Outcome o = atOneSecond([](const std::string& date, const std::string& folder) {
        const std::string taken = folder + "/Cam-" + date + ".mp4";
        touch(taken);
        chmod(taken.c_str(), 0);
        const auto got = testsupport::runAsOrdinaryUser(
            [folder] { return findUniquePath(folder.c_str(), "mp4"); });
        return got.value_or("child failed");
    });
    ASSERT_FALSE(o.date.empty());
    EXPECT_EQ(o.got, o.folder + "/Cam-" + o.date + "-1.mp4");
}

TEST_F(UniquePath, LongDirectoryIsKeptWhole) {
    std::string folder = dir.path();
    while (folder.size() < 700) {
        folder += "/deeper-and-deeper-folder";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    const Outcome o = atOneSecond([&folder](const std::string& date, const std::string&) {
        touch(folder + "/Cam-" + date + ".proj");
        return findUniquePath(folder.c_str(), "proj");
    });
    ASSERT_FALSE(o.date.empty());
    EXPECT_EQ(o.got, folder + "/Cam-" + o.date + "-1.proj");
}

TEST_F(UniquePath, DateIsLocalTime) {
    // A zone five hours east of UTC with no daylight saving: a name taken in UTC would be off.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "XYZ-5", 1);
    tzset();
    std::string east;
    const Outcome o = atOneSecond([&east](const std::string&, const std::string& folder) {
        const time_t now = std::time(nullptr) + 5 * 3600;
        struct tm t;
        gmtime_r(&now, &t);
        char buf[64];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &t);
        east = buf;
        return findUniquePath(folder.c_str(), "mp4");
    });
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    ASSERT_FALSE(o.date.empty());
    EXPECT_EQ(o.got, o.folder + "/Cam-" + east + ".mp4");
}

// A name chosen after another (a movie after its project) is that name while it is free, and
// otherwise the next free one by the same rule, its count going on from the chosen one's; a
// finished file published under a name taken meanwhile gets the next after it.
TEST(NamedFile, ChosenNameOrTheNextFreeOne) {
    struct Case {
        std::string source;              // what the name is chosen after
        std::vector<std::string> taken;  // already in the folder
        std::string created;             // what createNamedFile takes
        std::string published;           // what publishUniqueFile gives a finished file
    };
    const Case cases[] = {
        {"/m/Cam-2026-12-15 18-28-31.proj",
         {},
         "Cam-2026-12-15 18-28-31.mp4",
         "Cam-2026-12-15 18-28-31.mp4"},
        {"Cam-2026-12-15 18-28-31.proj",
         {"Cam-2026-12-15 18-28-31.mp4"},
         "Cam-2026-12-15 18-28-31-1.mp4",
         "Cam-2026-12-15 18-28-31-1.mp4"},
        {"Cam-2026-12-15 18-28-31.proj",
         {"Cam-2026-12-15 18-28-31.mp4.part"},
         "Cam-2026-12-15 18-28-31-1.mp4",
         "Cam-2026-12-15 18-28-31.mp4"},
        {"Cam-2026-12-15 18-28-31-4.proj",
         {"Cam-2026-12-15 18-28-31-4.mp4"},
         "Cam-2026-12-15 18-28-31-5.mp4",
         "Cam-2026-12-15 18-28-31-5.mp4"},
        {"/x/holiday.proj", {"holiday.mp4", "holiday-1.mp4"}, "holiday-2.mp4", "holiday-2.mp4"},
        {"trip", {}, "trip.mp4", "trip.mp4"},
    };
    for (const Case& c : cases) {
        testsupport::ScratchDir dir;
        for (const std::string& name : c.taken) touch(dir / name);
        const std::string wanted = nameAfter(c.source, "mp4");

        int fd = -1;
        const std::string created = createNamedFile(dir.path().c_str(), wanted, ".part", &fd);
        EXPECT_EQ(created, dir / c.created) << c.source;
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_TRUE(fs::exists(created + ".part"));
        EXPECT_FALSE(fs::exists(created));

        const std::string published =
            publishUniqueFile(created + ".part", dir / wanted, dir.path().c_str());
        EXPECT_EQ(published, dir / c.published) << c.source;
        EXPECT_TRUE(fs::exists(published));
        for (const std::string& name : c.taken) EXPECT_EQ(fs::file_size(dir / name), 1u);
    }
}

// The names the program gives are told from any other: the names it makes (with their counter)
// are its own, a name that only looks alike is not.
TEST(UniqueName, TellsTheProgramsNamesFromOthers) {
    struct Case {
        std::string name;
        bool own;
    };
    testsupport::ScratchDir dir;
    const std::string made =
        std::filesystem::path(findUniquePath(dir.path().c_str(), "mp4")).filename().string();
    const Case cases[] = {
        {made, true},
        {"Cam-2026-12-15 14-56-25.mp4", true},
        {"Cam-2026-12-15 14-56-25-12.mp4", true},
        {"Cam-2026-12-15 14-56-25.proj", false},  // another extension
        {"Cam-2026-12-15 14-56-25.mp4.part", false},
        {"Cam-2026-12-15 14-56-25-.mp4", false},
        {"Cam-2026-12-15 14-56-25-x.mp4", false},
        {"Cam-2026-12-15 14:56:25.mp4", false},
        {"Cam-2026-12-15 14-56-2.mp4", false},
        {"cam-2026-12-15 14-56-25.mp4", false},
        {"My Cam-2026-12-15 14-56-25.mp4", false},
        {"holiday.mp4", false},
        {"Cam-.mp4", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUniqueName(c.name, "mp4"), c.own) << "'" << c.name << "'";
}

}  // namespace
