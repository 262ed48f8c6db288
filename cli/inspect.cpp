// kestrel-cli inspect FILE: the walk's own line, then WIDTHxHEIGHT (0x0 when there is no video
// track it can read) as the last line.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/mp4_walk.h"
#include "cli/commands.h"

int cmd_inspect(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: kestrel-cli inspect FILE\n");
        return 2;
    }
    const char* path = argv[0];
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "kestrel-cli: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "kestrel-cli: %s is not a file\n", path);
        std::fclose(f);
        return 1;
    }
    int32_t width = 0, height = 0;
    mp4_walk_stream(f, stdout, &width, &height);
    std::fclose(f);
    std::printf("%dx%d\n", int(width), int(height));
    return 0;
}
