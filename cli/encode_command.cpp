// kestrel-cli encode [--resume] FOLDER: the movie's path on standard output.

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
#include "platform/sleep_inhibitor.h"
#include "platform/stop_signals.h"
#include "store/cavstorage.h"

namespace {

constexpr char kUsage[] =
    "usage: kestrel-cli encode [--resume] FOLDER\n"
    "  FOLDER    a project folder (NAME.proj in ~/Media/Kestrel/); encoded from its beginning\n"
    "  --resume  finish an encoding that was stopped, from where it stopped\n"
    "The movie's path is printed when it is written (status 0); a stopped encoding (Ctrl-C)\n"
    "prints the path of the movie so far and keeps the project to resume (status 2).\n";

int usage(const char* problem, const char* what = nullptr) {
    std::fprintf(stderr, "kestrel-cli encode: %s%s%s\n%s", problem, what ? " " : "",
                 what ? what : "", kUsage);
    return 1;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An earlier encoding left a resume point: from the beginning, the project is encoded again.
bool encodedBefore(const std::string& project) {
    CAVStorageInfo info;
    return CAVStorage_ReadInfoBlock(project.c_str(), &info) && info.audioReadPos > 0;
}

}  // namespace

int cmd_encode(int argc, char** argv) {
    bool resume = false;
    const char* folder = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--resume") == 0)
            resume = true;
        else if (argv[i][0] == '-')
            return usage("unknown option", argv[i]);
        else if (folder)
            return usage("one folder at a time; also given:", argv[i]);
        else
            folder = argv[i];
    }
    if (!folder) return usage("no project folder named");

    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!exists(path)) {
        std::fprintf(stderr, "No such folder: %s\n", path.c_str());
        return 1;
    }
    // A typed path is not a folder the library listed. The job would create a missing folder
    // and make an empty movie of it, and clearing a folder deletes files by their names, so
    // only a folder that holds a recording's files is taken.
    if (!CAVStorage_LooksLikeProject(path.c_str())) {
        std::fprintf(stderr, "Not a project folder: %s\n", path.c_str());
        return 1;
    }

    // Before the job's thread and D-Bus's start, so that they leave the signals to the job's
    // wait.
    StopSignals stopSignals;
    SettingsOwner owner;  // runEncodeJob joins the job's thread before it returns
    const AppConfig* config = owner.getAppConfig();
    // The folder's own picture size wins; this is only used for a folder without one.
    const CaptureRect rect = cameraRectForVideoMode(config->videoMode);

    auto job = newEncodeJob(*config, rect, &owner, path, resume ? 0 : 1);

    std::fprintf(stderr, "%s %s\n",
                 resume                ? "Finish the rest of"
                 : encodedBefore(path) ? "Re-encoding"
                                       : "Encoding",
                 job->projectPath);
    SleepInhibitor inhibitor;
    return runEncodeJob(std::move(job), stopSignals, inhibitor);
}
