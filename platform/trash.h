#pragma once
// The desktop's Trash, as file managers keep it (the freedesktop.org trash layout), so that a
// deleted movie or project can be put back from any file manager: what is on the home folder's
// disk goes to the home trash ($XDG_DATA_HOME/Trash), what is on another disk to that disk's own
// trash at its top ($topdir/.Trash/UID when an administrator made .Trash for it, else
// $topdir/.Trash-UID). An entry is only ever renamed into a trash on its own disk: it is never
// copied, never put over something already there, and when no trash can take it, it stays
// where it was and the caller is told why.

#include <string>

struct TrashedEntry {
    std::string trash;     // the trash folder it went to
    std::string inTrash;   // where it is now: TRASH/files/NAME
    std::string infoFile;  // what the trash knows of it: TRASH/info/NAME.trashinfo
};

// Moves the file, folder or link at `path` (an absolute path) into the Trash; a link goes
// itself, never what it points to. False, with nothing moved and the reason in `why` ("there is
// no Trash on its disk"), when that cannot be done.
bool moveToTrash(const std::string& path, TrashedEntry* moved, std::string* why);

// The home trash's folder: $XDG_DATA_HOME/Trash, or ~/.local/share/Trash.
std::string homeTrashFolder();

// The text a trash's info file holds for an entry that was at `originalPath`, deleted at
// `deletionDate` (local time, "2027-01-04T15:32:44"): the path escaped as in a URL and relative
// to `topdir` when one is given (a disk's own trash), absolute otherwise.
std::string trashInfoText(const std::string& originalPath, const std::string& topdir,
                          const std::string& deletionDate);
