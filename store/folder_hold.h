#pragma once
// A project folder's hold: the folder itself, open, under an exclusive advisory lock.

// Lets a held folder go (-1: none), and says so to whoever watches the media folder (a library
// that lists it as in use): a lock's end changes nothing a watch sees, so the folder's times are
// set again as they are, which a watch sees as a change of its attributes.
void letGoOfFolder(int holdFd);
