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
std::string testdata_dir() { return env_or("QUORIN_TESTDATA_DIR", "../shared/testdata"); }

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
    write_file(target, read_file(source_dir() + "/sim/tools/" + name));
    chmod(target.c_str(), 0755);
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
