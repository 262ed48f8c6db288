#pragma once
// The commands of kestrel-cli beyond inspection. Each takes the arguments after its name and
// returns the process's exit status.

int cmd_encode(int argc, char** argv);
int cmd_record(int argc, char** argv);
int cmd_devices(int argc, char** argv);
