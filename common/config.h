#pragma once
// Configuration access over the UCI store (/etc/config/<package>, relocated
// by fixed_path). Every call parses the package file afresh; nothing is cached.
#include <cstddef>

// Reads the option at `path` ("package.section.option"; the section may be
// "@type[index]", negative indices counting from the end) into `buffer` of
// `capacity` bytes. A plain option's text, or a list's first element, replaces
// the buffer's text; a missing or empty option leaves the buffer as it was.
// A value that does not fit in `capacity` (with its terminator) is treated as
// missing and reported with a console line naming the path. A package that
// cannot be loaded prints "Cannot Lookup for <path>".
void config_get(const char *path, char *buffer, size_t capacity);

// Sets option `option` of `section` in `package` to `value` (creating it) and
// commits the file atomically. 0, or 1 with a console line.
int config_set(const char *package, const char *section, const char *option, const char *value);

// Appends `value` to list option `option` and commits. 0, or 1.
int config_add_list(const char *package, const char *section, const char *option, const char *value);
