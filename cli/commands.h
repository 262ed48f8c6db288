#pragma once
// The commands of kestrel-cli beyond inspection. Each takes the arguments after its name and
// returns the process's exit status.

int encodeCommand(int argc, char** argv);
int recordCommand(int argc, char** argv);
int devicesCommand(int argc, char** argv);
