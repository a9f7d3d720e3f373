#pragma once
// A private root directory per test: the daemons see it as $QUORIN_ROOT, so
// /tmp, /etc/config, /sys/class/gpio and /dev live inside it and runs never
// collide or touch the machine's own files.
#include <string>
#include <utility>
#include <vector>

class TestRoot {
public:
    TestRoot();            // creates <TMPDIR or /tmp>/quorin-test.XXXXXX with tmp/ etc/config/ dev/ bin/ var/lock/
    ~TestRoot();           // removes the whole tree unless QUORIN_KEEP_ROOT is set
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &path() const { return path_; }
    // <root><absolute>, for a fixed path such as "/tmp/gps_values.db".
    std::string at(const std::string &absolute) const { return path_ + absolute; }
    // Directory of stand-in shell tools; put first on PATH for the daemons.
    std::string bin() const { return path_ + "/bin"; }

    // Writes /etc/config/<package>.
    void write_config(const std::string &package, const std::string &text) const;
    // Installs a stand-in shell tool under `name` in bin/: sim/tools/<name>
    // when the tree has a dedicated one, else the generic sim/tools/stand-in,
    // which records calls in tools/calls.log and answers as scripted in tools/.
    void install_tool(const std::string &name) const;
    // Scripting and records of the generic stand-in (see sim/tools/stand-in).
    void script_tool(const std::string &name, const std::string &answers) const;  // <name>.script
    void set_tool_status(const std::string &name, int status) const;              // <name>.rc
    void set_tool_output(const std::string &name, const std::string &text) const; // <name>.out
    std::vector<std::string> tool_calls(const std::string &name = "") const;      // "<name> <args>"

private:
    std::string path_;
};

// Installs the packaged configuration files (sorviklite_config and
// sorvikv1-vehicle_config) in `root`, with each edit (text, replacement)
// made at every place of its text in sorviklite_config. "" when done, else
// the first text not found (nothing is written then).
std::string install_packaged_config(const TestRoot &root,
                                    const std::vector<std::pair<std::string, std::string>> &edits);

// Paths of the build and source trees, from the environment CTest sets.
std::string build_dir();
std::string source_dir();
std::string testdata_dir();
// Executable of a daemon or sim tool built in this tree, e.g. "post_handler"
// or "sim/gps_feeder/gps_feeder".
std::string built_program(const std::string &relative);

// Small file helpers for assertions.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);
int make_dirs(const std::string &path);
// `text` with every `from` replaced by `to`, left to right.
std::string replace_all(std::string text, const std::string &from, const std::string &to);
