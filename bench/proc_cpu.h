#pragma once
// CPU time the kernel charged, read from a /proc stat file.
#include <string>
#include <sys/types.h>

// User plus system seconds from a stat file: /proc/<pid>/stat for a whole
// process, /proc/<pid>/task/<tid>/stat for one thread. -1 when it cannot be
// read (the process is gone).
double stat_cpu_seconds(const std::string &stat_path);

// The same for the whole of process `pid`.
double cpu_seconds_of(pid_t pid);
