#include "test_root.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string env_or(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

} // namespace

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

int make_dirs(const std::string &path)
{
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string partial = path.substr(0, pos);
        if (!partial.empty() && mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return 1;
    }
    return 0;
}

std::string build_dir() { return env_or("QUORIN_BUILD_DIR", "."); }
std::string source_dir() { return env_or("QUORIN_SOURCE_DIR", "."); }
std::string testdata_dir()
{
    // Run by hand, outside CTest: the recordings sit beside the source tree.
    const std::string here = __FILE__;
    const std::string beside = here.substr(0, here.rfind("tests/support/")) + "../shared/testdata";
    return env_or("QUORIN_TESTDATA_DIR", beside.c_str());
}

std::string built_program(const std::string &relative)
{
    if (relative.find('/') == std::string::npos)
        return build_dir() + "/" + relative + "/" + relative;
    return build_dir() + "/" + relative;
}

TestRoot::TestRoot()
{
    std::string pattern = env_or("TMPDIR", "/tmp") + "/quorin-test.XXXXXX";
    char *made = mkdtemp(&pattern[0]);
    path_ = made != nullptr ? made : "";
    for (const char *dir : {"/tmp", "/etc/config", "/dev", "/bin", "/var/lock", "/sys/class/gpio"})
        make_dirs(path_ + dir);
}

TestRoot::~TestRoot()
{
    if (path_.empty() || std::getenv("QUORIN_KEEP_ROOT") != nullptr)
        return;
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void TestRoot::write_config(const std::string &package, const std::string &text) const
{
    write_file(at("/etc/config/" + package), text);
}

void TestRoot::install_tool(const std::string &name) const
{
    const std::string target = bin() + "/" + name;
    std::string source = source_dir() + "/sim/tools/" + name;
    if (!file_exists(source))
        source = source_dir() + "/sim/tools/stand-in";
    write_file(target, read_file(source));
    chmod(target.c_str(), 0755);
    make_dirs(path_ + "/tools");
}

void TestRoot::script_tool(const std::string &name, const std::string &answers) const
{
    make_dirs(path_ + "/tools");
    write_file(path_ + "/tools/" + name + ".script", answers);
}

void TestRoot::set_tool_status(const std::string &name, int status) const
{
    make_dirs(path_ + "/tools");
    write_file(path_ + "/tools/" + name + ".rc", std::to_string(status));
}

void TestRoot::set_tool_output(const std::string &name, const std::string &text) const
{
    make_dirs(path_ + "/tools");
    write_file(path_ + "/tools/" + name + ".out", text);
}

std::vector<std::string> TestRoot::tool_calls(const std::string &name) const
{
    std::vector<std::string> calls;
    std::istringstream log(read_file(path_ + "/tools/calls.log"));
    std::string line;
    while (std::getline(log, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string call = line.substr(space + 1);
        if (name.empty() || call.compare(0, name.size() + 1, name + " ") == 0 || call == name)
            calls.push_back(call);
    }
    return calls;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string install_packaged_config(const TestRoot &root,
                                    const std::vector<std::pair<std::string, std::string>> &edits)
{
    const std::string packaged = source_dir() + "/packaging/openwrt/files/";
    std::string main = read_file(packaged + "sorviklite_config");
    for (const auto &edit : edits) {
        if (main.find(edit.first) == std::string::npos)
            return edit.first;
        main = replace_all(main, edit.first, edit.second);
    }
    root.write_config("sorviklite_config", main);
    root.write_config("sorvikv1-vehicle_config", read_file(packaged + "sorvikv1-vehicle_config"));
    return "";
}
