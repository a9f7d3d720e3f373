#pragma once
// Output of the shell pipelines that the uploader runs at start-up.
#include <cstddef>
#include <string>

// Runs `command` through the system shell and collects at most `limit` bytes
// of its standard output (the rest is read and dropped, so the command is
// never left blocked). 0, or 1 when the shell could not be started.
int read_command_output(const char *command, std::string &output, size_t limit);

// `path` as one shell word: unchanged when it holds only characters that the
// shell takes literally, else in single quotes.
std::string shell_word(const std::string &path);
