// kestrel-cli: the Kestrel engine without a window, one command per invocation.

#include <cstdio>
#include <cstring>

#include "cli/commands.h"

namespace {

struct Command {
    const char* name;
    const char* args;
    const char* summary;
    int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"inspect", "FILE", "print the picture size of a movie's first video track", cmd_inspect},
    {"encode", "[--resume] FOLDER", "encode a project folder into a movie", cmd_encode},
    {"record", "--seconds N [--mode 0-3] [--camera ID|URL|FILE] [--microphone ID]",
     "record from the camera and microphone", cmd_record},
    {"devices", "", "list cameras and microphones with their ids", cmd_devices},
};

void usage(FILE* out) {
    std::fprintf(out, "usage: kestrel-cli COMMAND [ARGS]\n\ncommands:\n");
    for (const Command& c : kCommands)
        std::fprintf(out, "  %-8s %s\n           %s\n", c.name, c.args, c.summary);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") ||
        !std::strcmp(argv[1], "help")) {
        usage(stdout);
        return 0;
    }
    for (const Command& c : kCommands)
        if (!std::strcmp(argv[1], c.name)) return c.run(argc - 2, argv + 2);
    std::fprintf(stderr, "kestrel-cli: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
