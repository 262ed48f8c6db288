// kestrel-cli encode [--resume] FOLDER

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/job_runner.h"
#include "cli/settings_owner.h"
#include "config/app_config.h"
#include "config/encode_config.h"
#include "config/owner.h"
#include "config/shared_state.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: kestrel-cli encode [--resume] FOLDER\n");
    return 1;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A typed path is not a folder the library listed. The job would create a missing folder and
// make an empty movie of it, and clearing a folder deletes files by their names, so only a
// folder that holds a recording's files is taken.
bool isProjectFolder(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    for (const char* name : {"/info.dat", "/audio.dat", "/video-1.dat"})
        if (exists(path + name)) return true;
    return false;
}

}  // namespace

int cmd_encode(int argc, char** argv) {
    bool resume = false;
    const char* folder = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--resume") == 0)
            resume = true;
        else if (argv[i][0] == '-' || folder)
            return usage();
        else
            folder = argv[i];
    }
    if (!folder) return usage();

    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!isProjectFolder(path)) {
        std::printf("Not a project folder: %s\n", path.c_str());
        return 1;
    }

    static SettingsOwner owner;  // outlives the job thread
    const AppConfig* config = owner.getAppConfig();
    // The folder's own picture size wins; this is only used for a folder without one.
    const CaptureRect rect = cameraRectForVideoMode(config->videoMode);

    auto job = newEncodeJob(*config, rect, &owner, path, resume ? 0 : 1);

    std::printf("%s %s\n", resume ? "Finish the rest of" : "Re-encoding", job->projectPath);
    encodeExit = false;
    installStopOnInterrupt();
    return runEncodeJob(std::move(job));
}
