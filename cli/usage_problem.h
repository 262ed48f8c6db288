#pragma once
// How a command says that its command line is wrong: the problem, then the synopsis, not the
// whole page, so that the problem stays in sight.

#include <cstdio>
#include <cstring>
#include <string>

// "kestrel-cli COMMAND: PROBLEM", the part of `usage` before `firstOption`'s line, and where the
// whole page is; returns `status`, the command's exit status for a wrong command line.
inline int sayUsageProblem(const char* command, const char* usage, const char* firstOption,
                           const std::string& problem, int status) {
    const std::string page(usage);
    const std::string synopsis = page.substr(0, page.find(std::string("  ") + firstOption));
    std::fprintf(stderr, "kestrel-cli %s: %s\n%s(`kestrel-cli %s --help` explains them)\n", command,
                 problem.c_str(), synopsis.c_str(), command);
    return status;
}

// A command's own --help (or -h): its page on standard output, status 0.
inline bool printsHelp(const char* arg, const char* usage) {
    if (std::strcmp(arg, "--help") != 0 && std::strcmp(arg, "-h") != 0) return false;
    std::fputs(usage, stdout);
    return true;
}
