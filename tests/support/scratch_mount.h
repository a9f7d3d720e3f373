#pragma once
// File systems a test mounts for itself: a small tmpfs that fills up, a
// directory made read-only by a bind mount and later writable again. Needs
// the right to mount (root, as on the CI machine); a test without it skips.
// Everything mounted is taken down when the holder goes, also when the test
// fails half-way.
#include <string>
#include <vector>

class ScratchMount {
public:
    ScratchMount() = default;
    ~ScratchMount();
    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    // Mounts a tmpfs of `kib` KiB on `dir` (created when missing). "" when
    // done, else why not (the caller skips).
    std::string tmpfs(const std::string &dir, unsigned kib);
    // Binds `dir` onto itself and makes the binding read-only. "" or why not.
    std::string bind_read_only(const std::string &dir);
    // Makes the binding of `dir` writable again. "" or why not.
    std::string make_writable(const std::string &dir);

private:
    std::vector<std::string> mounted_;
};

// Fills the file system of `dir` to the last byte with a file at `path`
// (ENOSPC ends it). Bytes written, or -1 when the file cannot be made.
long long fill_up(const std::string &path);
