#pragma once
// The one way every daemon runs a shell command. Unlike system(), the caller
// keeps its own signal handling while the command runs: a stop request is
// never ignored or held back until the command ends.

// Runs `command` with "/bin/sh -c" and waits for it. When `argument` is not
// null it is handed to the shell as "$1": its text reaches the command as one
// word and is never parsed by the shell, whatever characters it holds.
//
// `stop_fd`, when not -1, is a descriptor that becomes readable once the
// daemon is asked to stop. The command then runs in a process group of its
// own; once `stop_fd` is readable (also before the start) the wait ends, the
// group is sent SIGTERM (SIGKILL if it is still there 2 s later) and the
// command counts as failed. Without it, the daemon's signals interrupt the
// wait but the command still runs to its end.
//
// 0 when the command's exit status is 0; 1 otherwise (including when the
// shell cannot be started, the command is ended by a signal, or a stop ended
// the wait).
int run_shell(const char *command, const char *argument = nullptr, int stop_fd = -1);

// Whether `fd` (a stop descriptor as above; -1 never is) is readable now.
bool stop_pending(int fd);
