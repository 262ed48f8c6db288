#pragma once
// The commands of kestrel-cli. Each takes the arguments after its own name and returns the
// process's exit status (each command documents its own).

int cmd_inspect(int argc, char** argv);
int cmd_encode(int argc, char** argv);
int cmd_record(int argc, char** argv);
int cmd_devices(int argc, char** argv);
int cmd_photo(int argc, char** argv);
