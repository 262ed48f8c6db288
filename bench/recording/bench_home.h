#pragma once
// What the in-process recording benchmarks share: their numeric options, a HOME of their own
// under TMPDIR (so that nothing reaches the user's media folder) and the test pattern camera.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "platform/camera.h"
#include "platform/run_loop.h"

namespace benchhome {

// The number after `name` on the command line, or `fallback`.
inline double argValue(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    return fallback;
}

// The comma-separated numbers after `name` on the command line ("--seconds 10,60"), or
// `fallback`.
inline std::vector<double> argList(int argc, char** argv, const char* name,
                                   std::vector<double> fallback) {
    std::vector<double> list;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) continue;
        for (const char* p = argv[i + 1]; *p;) {
            list.push_back(std::atof(p));
            const char* comma = std::strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
    }
    return list.empty() ? fallback : list;
}

// Points HOME at a new folder "TMPDIR/NAME-XXXXXX" with the media folders in it, and Qt at the
// offscreen platform unless one is named; before the Qt application is made. Empty when the
// folder could not be made.
inline std::string useOwnHome(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return std::string();
    setenv("HOME", pattern.c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    createMediaDirectories();
    return pattern;
}

// The test pattern in `camera`'s preview, settled; false (said on standard error) when it did
// not start.
inline bool startTestPattern(CameraController& camera) {
    camera.selectCamera("test");
    if (!camera.startPreview()) {
        std::fprintf(stderr, "the test pattern did not start\n");
        return false;
    }
    runCurrentLoopFor(0.5);
    return true;
}

}  // namespace benchhome
