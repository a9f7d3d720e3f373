#pragma once
// Shell commands of the supervisor, run through the system shell.

// Runs `command` with "/bin/sh -c" and waits for it. When `argument` is not
// null it is handed to the shell as "$1": its text reaches the command as one
// word and is never parsed by the shell, whatever characters it holds.
// 0 when the command's exit status is 0; 1 otherwise (including when the
// shell cannot be started or the command is ended by a signal).
int run_shell(const char *command, const char *argument = nullptr);
