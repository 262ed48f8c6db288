// kestrel-cli inspect FILE: the walk's own line, then WIDTHxHEIGHT (0x0 when there is no video
// track it can read) as the last line.

#include <cstdio>
#include <string>

#include "app/mp4_walk.h"
#include "cli/commands.h"
#include "config/regular_file.h"

int cmd_inspect(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: kestrel-cli inspect FILE\n");
        return 2;
    }
    const char* path = argv[0];
    // A named pipe would hold the command up for ever: only a regular file is opened.
    std::string why;
    FILE* f = openRegularFile(path, "rb", true, &why);
    if (!f) {
        std::fprintf(stderr, "kestrel-cli: cannot open %s: %s\n", path, why.c_str());
        return 1;
    }
    int32_t width = 0, height = 0;
    mp4_walk_stream(f, stdout, &width, &height);
    std::fclose(f);
    std::printf("%dx%d\n", int(width), int(height));
    return 0;
}
