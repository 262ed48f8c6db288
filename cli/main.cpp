// kestrel-cli: the Kestrel engine without a window, one command per invocation. Standard output
// carries the results only; everything else goes to standard error.

#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/commands.h"
#include "config/log.h"
#include "config/version.h"
#include "encoder/encoder.h"
#include "platform/qt_log.h"

namespace {

// One row serves both main's dispatch and the usage text, so the two cannot disagree about which
// commands exist.
struct Command {
    const char* name;
    const char* args;
    const char* summary;
    int (*run)(int argc, char** argv);
};

// The usage text lists the rows in this order. A line break inside a summary carries its own
// indent, to line up with the column usage() prints summaries in.
const Command kCommands[] = {
    {"record", "--seconds N [--mode MODE] [--camera ID|URL|FILE] [--microphone ID] [--progress]",
     "record from the camera and microphone; prints the movie's (or the project's) path",
     cmd_record},
    {"photo", "[--camera ID|URL|FILE] [--out FILE]",
     "take a photo with the camera at its largest size; prints the photo's path", cmd_photo},
    {"encode", "[--resume] FOLDER", "encode a project folder into a movie; prints its path",
     cmd_encode},
    {"inspect", "[--streams] FILE",
     "print the picture size (WIDTHxHEIGHT) of a movie's first video track; --streams\n"
     "           describes each stream (codec, size, rates, length)",
     cmd_inspect},
    {"devices", "", "list cameras and microphones with their ids", cmd_devices},
};

// The caller picks the stream: standard output when help was asked for, standard error when it
// follows a mistake.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: kestrel-cli [--verbose] COMMAND [ARGS]\n"
                 "       kestrel-cli --version\n\ncommands:\n");
    for (const Command& c : kCommands)
        std::fprintf(out, "  %-8s %s\n           %s\n", c.name, c.args, c.summary);
    std::fprintf(out,
                 "\n`kestrel-cli COMMAND --help` explains a command's options. --verbose also\n"
                 "shows the engine's and the media libraries' own diagnostic lines. --version\n"
                 "prints the program's version.\n");
}

// The bare word help counts too, but main tests only the first argument, so a command's own --help
// reaches that command.
bool isHelp(const char* arg) {
    return !std::strcmp(arg, "-h") || !std::strcmp(arg, "--help") || !std::strcmp(arg, "help");
}

}  // namespace

int main(int argc, char** argv) {
    // --verbose may stand anywhere; the commands never see it.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Index 0 is the program's name and is kept whatever it is. The flag is taken out before
        // the command is looked up, so it may come ahead of the command's name.
        if (i > 0 && (!std::strcmp(argv[i], "--verbose") || !std::strcmp(argv[i], "-v")))
            logSetVerbose(true);
        else
            args.push_back(argv[i]);
    }
    // The count is taken before the null is added, keeping the convention that argv[argc] is null.
    // argv then points into the vector's storage, so nothing may be added to args after this.
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    routeQtMessagesToLog();
    Encoder_SetTrace();

    if (argc < 2) {
        std::fprintf(stderr, "kestrel-cli: no command given\n");
        usage(stderr);
        return 2;
    }
    if (isHelp(argv[1])) {
        usage(stdout);
        return 0;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("kestrel-cli %s\n", kKestrelVersion);
        return 0;
    }
    // The program's and the command's names are dropped: for `kestrel-cli inspect a.mp4`, argc 3
    // becomes 1 and the command's argv[0] is a.mp4. With no arguments left, argv[0] is the closing
    // null.
    for (const Command& c : kCommands)
        if (!std::strcmp(argv[1], c.name)) return c.run(argc - 2, argv + 2);
    std::fprintf(stderr, "kestrel-cli: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
