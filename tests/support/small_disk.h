#pragma once
// A real small disk for full-disk faults: a tmpfs of a few kilobytes mounted on a scratch
// folder (these machines run the tests as root), unmounted when it goes.

#include <sys/mount.h>

#include <cstddef>
#include <string>

#include "tests/support/scratch.h"

namespace testsupport {

class SmallDisk {
  public:
    explicit SmallDisk(size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Nothing more can be written to it, as on a disk mounted read-only.
    bool makeReadOnly() {
        return mounted_ &&
               ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    std::string path() const { return dir_.path(); }

  private:
    ScratchDir dir_;
    bool mounted_ = false;
};

}  // namespace testsupport
