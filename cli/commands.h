#pragma once
// The commands of kestrel-cli. Each takes the arguments after its own name and returns the
// process's exit status: 0 done, 1 failed (with a message on standard error), 2 wrong usage.

int cmd_inspect(int argc, char** argv);
