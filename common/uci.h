#pragma once
// The UCI configuration file format (/etc/config/<package>): a reader that
// accepts what the board's own tools accept, a writer that produces the form
// they write, and the "package.section.option" addressing with "@type[index]"
// selectors. The model is plain data; nothing here caches or locks.
#include <cstddef>
#include <string>
#include <vector>

// Largest configuration file read, in bytes. Real packages are a few KiB; the
// limit bounds the memory a damaged or hostile file can make us take.
constexpr size_t kUciMaxFileBytes = 1024 * 1024;

struct UciOption {
    std::string name;
    bool is_list = false;            // written as "list" lines
    std::vector<std::string> values; // exactly one for a plain option
};

struct UciSection {
    std::string type;
    std::string name; // empty: anonymous, reachable only as @type[index]
    std::vector<UciOption> options;
};

struct UciPackage {
    std::vector<UciSection> sections;
};

// A split "package[.section[.option]]" path. `section` is either a section
// name or a selector "@type[index]" (see uci_find_section).
struct UciPath {
    std::string package;
    std::string section; // empty when the path names only the package
    std::string option;  // empty when the path stops at the section
};

// Parses `size` bytes of file text into `out` (replaced). Returns 0, or 1
// after one console line naming `label` (the file) and the line number.
int uci_parse_text(const char *text, size_t size, const char *label, UciPackage &out);

// Reads and parses the file at `path`. Returns 0; 1 when the file cannot be
// opened (silently: the caller reports a missing package in its own words),
// or 1 with a console line when it is too large, unreadable or malformed.
int uci_read_package(const std::string &path, UciPackage &out);

// The file text the board's tools would write for `pkg`: every value in
// single quotes, a blank line before each section, no comments.
std::string uci_write_text(const UciPackage &pkg);

// Writes `pkg` to a new temporary file next to `path`, or next to its final
// target when `path` is a symbolic link (the link itself is never replaced),
// with the mode of the file it will replace, and flushes it to the medium.
// Returns 0 and the temporary file's name in `tmp_path`, or 1 (nothing left
// behind).
int uci_save_temp(const std::string &path, const UciPackage &pkg, std::string &tmp_path);

// Atomically replaces `path` (its final target, when it is a symbolic link)
// with `tmp_path` and makes the rename durable. Returns 0, or 1 after
// removing `tmp_path`.
int uci_commit_temp(const std::string &tmp_path, const std::string &path);

// Splits and validates `text`. Returns 0, or 1 for a malformed path (empty
// part, more than three parts, characters outside the allowed sets, a broken
// selector).
int uci_split_path(const char *text, UciPath &out);

// Name rules of the format: option and section names are [A-Za-z0-9_]+;
// section types and package names may also hold '-'.
bool uci_name_ok(const std::string &name);
bool uci_type_ok(const std::string &type);

// Whether `text` is a valid "@type[index]" selector; fills `type`/`index`.
bool uci_parse_selector(const std::string &text, std::string &type, long &index);

// The section named by `ref` (a name or "@type[index]"; a negative index
// counts from the end, -1 being the last section of that type), or nullptr.
UciSection *uci_find_section(UciPackage &pkg, const std::string &ref);

// The option `name` of `section`, or nullptr.
UciOption *uci_find_option(UciSection &section, const std::string &name);

// Makes `name` a plain option holding `value`, in place when it exists (a list
// becomes plain), appended otherwise. An empty value removes the option, as
// the board's tools do.
void uci_put_option(UciSection &section, const std::string &name, const std::string &value);

// Appends `value` to list `name`, creating it; a plain option becomes a list
// whose first element is its old value.
void uci_append_item(UciSection &section, const std::string &name, const std::string &value);
