// kestrel-cli inspect [--streams] FILE: WIDTHxHEIGHT of the movie's first video track on
// standard output, then with --streams a line for each stream (codec, profile, size and rate,
// sound's rate and channels, bit rate, length). A file that holds no video track the walk can
// read, or nothing but its header (a recording killed before any of it reached the movie), is
// not a movie: exit status 1.

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "config/regular_file.h"
#include "encoder/movie_check.h"
#include "encoder/mp4_walk.h"

int cmd_inspect(int argc, char** argv) {
    if (argc == 1 && (!std::strcmp(argv[0], "--help") || !std::strcmp(argv[0], "-h"))) {
        std::printf(
            "usage: kestrel-cli inspect [--streams] FILE\n"
            "Prints WIDTHxHEIGHT of the movie's first video track; status 1 for a file\n"
            "that is not such a movie. --streams adds a line for each of its streams:\n"
            "codec and profile, picture size and rate or sound's rate and channels,\n"
            "bit rate, length.\n");
        return 0;
    }
    const bool streams = argc >= 1 && !std::strcmp(argv[0], "--streams");
    if (streams) {
        --argc;
        ++argv;
    }
    // A word of dashes is an option this command does not know, not a file's name.
    for (int i = 0; i < argc; ++i)
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr,
                         "kestrel-cli inspect: unknown option '%s'\nusage: kestrel-cli inspect "
                         "[--streams] FILE\n",
                         argv[i]);
            return 2;
        }
    if (argc != 1) {
        std::fprintf(stderr,
                     "kestrel-cli inspect: %s\nusage: kestrel-cli inspect [--streams] FILE\n",
                     argc == 0 ? "no file named" : "one file only");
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
    mp4_walk_logged(f, &width, &height);
    std::fclose(f);
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "kestrel-cli: %s is not a movie: no video track was found in it\n",
                     path);
        return 1;
    }
    if (Encoder_MovieIsEmpty(path)) {
        std::fprintf(stderr,
                     "kestrel-cli: %s is not a movie: no picture or sound was found in it\n", path);
        return 1;
    }
    std::printf("%dx%d\n", int(width), int(height));
    if (streams)
        for (const std::string& line : Encoder_DescribeStreams(path))
            std::printf("%s\n", line.c_str());
    return 0;
}
