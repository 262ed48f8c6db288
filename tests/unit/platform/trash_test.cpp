// The Trash as file managers keep it: what goes where (the home trash, a disk's own), what its
// records say, and what stays put when no trash can take it. trash-list, a separate reader of
// the same layout, judges the records.

#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/small_disk.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::SmallDisk;

std::string text(const std::string& path) {
    const std::vector<uint8_t> bytes = testsupport::readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void writeText(const std::string& path, const std::string& content) {
    testsupport::writeBytes(path, std::vector<uint8_t>(content.begin(), content.end()));
}

// What trash-list, with this home, says is in the trashes: "DATE TIME ORIGINAL-PATH" lines.
std::string trashList(const std::string& dataHome) {
    // The assignment in front of the command sets XDG_DATA_HOME for trash-list alone. With 2>&1
    // its complaints land in the returned text too, so a trash-list that is missing or fails shows
    // up in the failure message.
    const std::string command = "XDG_DATA_HOME='" + dataHome + "' trash-list 2>&1";
    std::string out;
    // When the pipe cannot be opened the result stays empty, so a search for an entry in it fails
    // instead of passing unnoticed.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A home of the test's own: the home trash lands in it.
class TrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only variables that have a value are kept: one that was unset gets no entry, which is
        // not the same as one set to an empty string.
        for (const char* name : {"HOME", "XDG_DATA_HOME"})
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        // The media folder is made but dataHome is not, because the first test checks that nothing
        // makes it before an entry is moved.
        fs::create_directories(media);
    }
    void TearDown() override {
        // Unset first, so that a variable that had no value before the test has none after it; the
        // loop then puts back a saved one.
        unsetenv("XDG_DATA_HOME");
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

    // The order of these members matters: they are initialised from top to bottom, dataHome and
    // media from home, and trash from dataHome. GoogleTest builds a new fixture for each test, so
    // no test sees another's trash.
    ScratchDir home;
    std::string dataHome = home / "data";
    std::string media = home / "Media/Kestrel";
    std::string trash = dataHome + "/Trash";

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The cases share one trash, so the first move has to create it and the later ones have to work
// with one that already exists.
TEST_F(TrashTest, EntriesOnTheHomeDiskGoToTheHomeTrash) {
    struct Case {
        const char* name;
        bool folder;
        // The escapes stand for the bytes of the UTF-8 name, not its letters: é is the two bytes
        // C3 A9 and becomes %C3%A9, a space becomes %20, and the percent sign itself %25.
        const char* escaped;  // the name as the record spells it
    } cases[] = {
        {"Cam-2027-01-04 15-32-44.mp4", false, "Cam-2027-01-04%2015-32-44.mp4"},
        {"Cam-2027-01-04 15-32-45.proj", true, "Cam-2027-01-04%2015-32-45.proj"},
        {"100% #1 & été?.mp4", false, "100%25%20%231%20%26%20%C3%A9t%C3%A9%3F.mp4"},
    };
    EXPECT_FALSE(fs::exists(dataHome));  // made when first needed, as file managers do
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = media + "/" + c.name;
        if (c.folder) {
            fs::create_directory(path);
            writeText(path + "/audio.dat", "sound");
        } else {
            writeText(path, "movie bytes");
        }
        TrashedEntry moved;
        std::string why;
        ASSERT_TRUE(moveToTrash(path, &moved, &why)) << why;
        // symlink_status looks at the entry itself, so even a dangling link left at the old path
        // would count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_EQ(moved.trash, trash);
        // Under files/ the entry keeps its plain name; only the Path line inside the record is
        // escaped.
        EXPECT_EQ(moved.inTrash, trash + "/files/" + c.name);
        EXPECT_EQ(text(c.folder ? moved.inTrash + "/audio.dat" : moved.inTrash),
                  c.folder ? "sound" : "movie bytes");
        EXPECT_EQ(moved.infoFile, trash + "/info/" + c.name + ".trashinfo");
        const std::string info = text(moved.infoFile);
        // rfind from position 0 can match only at the very start, so this is a "begins with"
        // check. It stops before the date, which depends on the clock. media goes in unescaped, so
        // the scratch path must have no character that the record would escape.
        EXPECT_EQ(
            info.rfind("[Trash Info]\nPath=" + media + "/" + c.escaped + "\nDeletionDate=", 0), 0u)
            << info;
        EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);
        // trash-list prints the decoded path, so this proves that the escapes read back to the
        // same name. The space before and the newline after keep a longer path from matching.
        EXPECT_NE(trashList(dataHome).find(" " + path + "\n"), std::string::npos)
            << trashList(dataHome);
    }
}

TEST_F(TrashTest, InfoFileFollowsTheLayout) {
    // With no top given the path stays absolute. The slashes are kept as they are while the space
    // is escaped.
    EXPECT_EQ(trashInfoText("/home/u/Media/Kestrel/My clip.mp4", "", "2027-01-04T15:32:44"),
              "[Trash Info]\nPath=/home/u/Media/Kestrel/My%20clip.mp4\n"
              "DeletionDate=2027-01-04T15:32:44\n");
    // A disk's own trash names the entry from the disk's top.
    EXPECT_EQ(trashInfoText("/media/card/Kestrel/a.mp4", "/media/card", "2027-01-04T15:32:44"),
              "[Trash Info]\nPath=Kestrel/a.mp4\nDeletionDate=2027-01-04T15:32:44\n");
}

TEST_F(TrashTest, ANameInTheTrashIsNeverReplaced) {
    const std::string path = media + "/clip.mp4";
    std::vector<TrashedEntry> moved(3);
    for (int i = 0; i < 3; ++i) {
        // Each move takes the file away, so it is written anew at the same path, with a number in
        // its content that tells the takes apart.
        writeText(path, "take " + std::to_string(i));
        std::string why;
        ASSERT_TRUE(moveToTrash(path, &moved[i], &why)) << why;
    }
    EXPECT_EQ(moved[0].inTrash, trash + "/files/clip.mp4");
    // The number goes after the whole name, extension included, and counting starts at 2, the
    // first entry having kept the plain name.
    EXPECT_EQ(moved[1].inTrash, trash + "/files/clip.mp4.2");
    EXPECT_EQ(moved[2].inTrash, trash + "/files/clip.mp4.3");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text(moved[i].inTrash), "take " + std::to_string(i));
        EXPECT_TRUE(fs::exists(moved[i].infoFile));
    }
    // A file left in files/ without its record keeps its name too.
    writeText(trash + "/files/left.mp4", "left");
    writeText(media + "/left.mp4", "new");
    TrashedEntry left;
    std::string why;
    ASSERT_TRUE(moveToTrash(media + "/left.mp4", &left, &why)) << why;
    // A name must be free in files/ as well as in info/: here info/ has no left.mp4.trashinfo, yet
    // the plain name is taken.
    EXPECT_EQ(left.inTrash, trash + "/files/left.mp4.2");
    EXPECT_EQ(text(trash + "/files/left.mp4"), "left");
    // The stray file must not gain a record from this move, or it would be listed with the path
    // and date of another file.
    EXPECT_FALSE(fs::exists(trash + "/info/left.mp4.trashinfo"));
}

TEST_F(TrashTest, ALinkGoesItselfNotWhatItPointsTo) {
    const std::string target = home / "elsewhere.mp4";
    writeText(target, "someone else's");
    fs::create_symlink(target, media + "/link.mp4");
    TrashedEntry moved;
    std::string why;
    ASSERT_TRUE(moveToTrash(media + "/link.mp4", &moved, &why)) << why;
    EXPECT_TRUE(fs::is_symlink(moved.inTrash));
    // Had the move followed the link, the target would be gone from here.
    EXPECT_EQ(text(target), "someone else's");
}

TEST_F(TrashTest, WhatCannotBeFoundIsSaid) {
    TrashedEntry moved;
    std::string why;
    EXPECT_FALSE(moveToTrash(media + "/missing.mp4", &moved, &why));
    EXPECT_NE(why.find("cannot be found"), std::string::npos) << why;
    // Only the refusal of a path that is not absolute is checked here, not the wording of the
    // reason.
    EXPECT_FALSE(moveToTrash("relative.mp4", &moved, &why));
}

// Another disk: a real tmpfs, as a memory card or a second drive would be.
TEST_F(TrashTest, AnotherDiskKeepsItsOwnTrash) {
    struct Case {
        const char* label;
        bool sharedTrash;       // an administrator's .Trash at the disk's top
        bool sticky;            // with the sticky bit, without which it must not be used
        bool blocked;           // .Trash-UID cannot be made: a file stands there
        const char* trashName;  // where it goes; empty: it stays
    } cases[] = {
        {"own trash", false, false, false, ".Trash-UID"},
        {"administrator's trash", true, true, false, ".Trash/UID"},
        {"administrator's trash without the sticky bit", true, false, false, ".Trash-UID"},
        {"no trash can be made", false, false, true, ""},
    };
    const std::string uid = std::to_string(getuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a disk of its own, so a trash made in one case cannot be found by the
        // next.
        SmallDisk disk(1 << 20);
        // The skip returns from the whole test, not just from this case, so without the mount none
        // of the cases is checked.
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        const std::string top = disk.path();
        if (c.sharedTrash) {
            // The mode is set by a separate chmod because the umask would take bits away from one
            // given at creation.
            fs::create_directory(top + "/.Trash");
            ::chmod((top + "/.Trash").c_str(), c.sticky ? 01777 : 0777);
        }
        // A plain file under that name stops the folder from being made even for root, whom
        // permissions would not hold back and who is needed for the mount.
        if (c.blocked) writeText(top + "/.Trash-" + uid, "not a folder");
        fs::create_directories(top + "/Kestrel");
        const std::string path = top + "/Kestrel/card clip.mp4";
        writeText(path, "on the card");

        TrashedEntry moved;
        std::string why;
        const bool ok = moveToTrash(path, &moved, &why);
        if (!c.trashName[0]) {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find("no Trash on its disk"), std::string::npos) << why;
            EXPECT_EQ(text(path), "on the card");
            // The home trash is on another disk and must not be used as a fallback: the file stays
            // where it was.
            EXPECT_FALSE(fs::exists(trash + "/files/card clip.mp4"));
            continue;
        }
        ASSERT_TRUE(ok) << why;
        std::string expected = std::string(c.trashName);
        // For user 0, ".Trash-UID" becomes ".Trash-0" and ".Trash/UID" becomes ".Trash/0". The
        // empty name must have left the loop before this, since replace throws when find has found
        // nothing.
        expected.replace(expected.find("UID"), 3, uid);
        EXPECT_EQ(moved.trash, top + "/" + expected);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(text(moved.inTrash), "on the card");
        EXPECT_EQ(text(moved.infoFile).rfind("[Trash Info]\nPath=Kestrel/card%20clip.mp4\n", 0),
                  0u);
        // lstat does not follow links, so a link standing in for the trash folder would be judged
        // itself. In the shared case this is the user's folder inside .Trash, not .Trash.
        struct stat st;
        ASSERT_EQ(::lstat(moved.trash.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The record holds only Kestrel/card%20clip.mp4, so trash-list gives the full path only if
        // it found this trash and joined the disk's top to it.
        EXPECT_NE(trashList(dataHome).find(" " + path + "\n"), std::string::npos)
            << trashList(dataHome);
    }
}

}  // namespace
