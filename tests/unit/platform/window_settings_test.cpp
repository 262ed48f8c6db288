// The window's own settings file: what it keeps survives a save and a load, and whatever a
// damaged, foreign or missing file says, the loaded settings are the defaults where it says
// nothing sound.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/window_settings.h"
#include "tests/support/scratch.h"

namespace {

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before anything loads it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The fields are compared one by one: a new setting has to be added here, or the tests will not
// notice when it is lost.
bool sameSettings(const WindowSettings& a, const WindowSettings& b) {
    return a.camera == b.camera && a.microphone == b.microphone &&
           a.mirrorPreview == b.mirrorPreview && a.countdownSeconds == b.countdownSeconds;
}

}  // namespace

TEST(WindowSettings, KeptChoicesComeBack) {
    testsupport::ScratchDir dir;
    // The folder "deeper" does not exist yet, so saving has to make it.
    const std::string path = dir.path() + "/deeper/kestrel.ini";
    // The microphone's name has a space and an equals sign, which must survive a file of key=value
    // lines. Mirror and countdown differ from the true and 0 expected below for bad values, so a
    // load that fell back would be noticed.
    const WindowSettings chosen{"/dev/video2", "alsa_input.usb-Mic 2=stereo", false, 10};
    std::string why;
    ASSERT_TRUE(saveWindowSettings(chosen, path, &why)) << why;
    EXPECT_TRUE(sameSettings(loadWindowSettings(path), chosen));
}

TEST(WindowSettings, WhatCannotBeReadIsTheDefault) {
    struct Case {
        const char* name;
        const char* text;  // null: no file at all
        WindowSettings expected;
    };
    const WindowSettings defaults;
    // Each value is judged alone: among the bad ones camera=test is kept, while the empty
    // microphone gives "auto" and the countdown of -3 gives 0. A countdown of 7 is refused
    // although 3 and 10 are accepted, so lying between two good values is not enough. In the
    // control character case the file holds a backslash and a t, which become a tab only when the
    // reader decodes them.
    const Case cases[] = {
        {"no file", nullptr, defaults},
        {"empty", "", defaults},
        {"binary", "\x01\x02\xff\xfe[[[=\n\x00\x00", defaults},
        {"foreign keys", "[other]\nkey=1\n", defaults},
        {"countdown out of range", "[capture]\ncountdown=7\n", defaults},
        {"countdown not a number", "[capture]\ncountdown=ten\n", defaults},
        {"mirror neither", "[preview]\nmirror=maybe\n", defaults},
        {"id with a control character", "[devices]\ncamera=\"a\\tb\"\n", defaults},
        {"one sound value among bad ones",
         "[devices]\ncamera=test\nmicrophone=\n[capture]\ncountdown=-3\n",
         {"test", "auto", true, 0}},
        {"all sound",
         "[devices]\ncamera=test\nmicrophone=tone\n[preview]\nmirror=false\n"
         "[capture]\ncountdown=3\n",
         {"test", "tone", false, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchDir dir;
        const std::string path = dir.path() + "/kestrel.ini";
        // A null text writes nothing, while an empty one makes an empty file; both have to load as
        // the defaults.
        if (c.text) writeText(path, c.text);
        EXPECT_TRUE(sameSettings(loadWindowSettings(path), c.expected));
    }
    // A folder where the file should be reads as no file.
    testsupport::ScratchDir dir;
    EXPECT_TRUE(sameSettings(loadWindowSettings(dir.path()), defaults));
}

TEST(WindowSettings, AFileThatCannotBeWrittenIsSaid) {
    testsupport::ScratchDir dir;
    // A plain file stands where the folder would be made.
    writeText(dir.path() + "/kestrel", "x");
    std::string why;
    // The parent of the path is a plain file, so the folder cannot be made, whoever runs the test.
    EXPECT_FALSE(saveWindowSettings(WindowSettings{}, dir.path() + "/kestrel/kestrel.ini", &why));
    EXPECT_NE(why.find("kestrel"), std::string::npos) << why;
}

TEST(WindowSettings, TheFileStandsInTheDesktopsConfigFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv below may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    const char* home = std::getenv("HOME");
    const std::string homeDir = home ? home : "/";
    setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(windowSettingsPath(), "/somewhere/config/kestrel/kestrel.ini");
    // A relative folder is ignored as if the variable were unset, so the path falls back to
    // .config under the home.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(windowSettingsPath(), homeDir + "/.config/kestrel/kestrel.ini");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(windowSettingsPath(), homeDir + "/.config/kestrel/kestrel.ini");
    // A variable that was unset before stays unset. The checks above are EXPECTs, so even a
    // failing one lets the test get here and restore it.
    if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
}
