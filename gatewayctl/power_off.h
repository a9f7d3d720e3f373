#pragma once
// Whether a file survives the board losing power, from the mount that holds
// it: RAM file systems lose it, jffs2 cannot hold a SQLite write-ahead log's
// shared index, the others keep it.
#include <string>

enum class PowerOff { kept, lost, unusable, unknown };

struct PowerOffVerdict {
    PowerOff kind = PowerOff::unknown;
    std::string fs_type;      // of the file system that stores the file
    std::string mount_point;  // where it is mounted
};

// `mounts` is the text of a mount table (/proc/mounts). Under an overlay the
// file is stored in the overlay's upper layer, mounted at /overlay.
PowerOffVerdict power_off_verdict(const std::string &mounts, const std::string &path);
