// packaging/openwrt/quorin-gateway/Makefile evaluated by make with stand-in SDK include files
// (tests/packaging/sdk): the package is linked into the stand-in SDK's
// package directory as the README tells, and must find its checkout, declare
// its dependencies, notice edits to its sources and install what the board
// needs from the tree's CMake install rules.
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

bool has_word(const std::string &text, const std::string &word)
{
    for (const std::string &w : words(text))
        if (w == word)
            return true;
    return false;
}

class PackageMakefile : public ::testing::Test {
protected:
    void SetUp() override
    {
        sdk_ = root_.path() + "/sdk";
        const std::string standins = source_dir() + "/tests/packaging/sdk";
        make_dirs(sdk_ + "/include");
        make_dirs(sdk_ + "/package");
        for (const char *file : {"/rules.mk", "/include/package.mk", "/include/cmake.mk", "/include/uclibc++.mk"})
            ASSERT_TRUE(write_file(sdk_ + file, read_file(standins + file)));
        package_ = sdk_ + "/package/quorin-gateway";
        ASSERT_EQ(symlink((source_dir() + "/packaging/openwrt/quorin-gateway").c_str(), package_.c_str()), 0);
    }

    // Runs make in the package directory as the SDK does; returns its status.
    int make(const std::vector<std::string> &extra, std::string &out)
    {
        // The tests' own QUORIN_SOURCE_DIR stays out of make's environment,
        // as it is out of an SDK user's.
        std::vector<std::string> args = {"-u", "QUORIN_SOURCE_DIR", "make", "--no-print-directory",
                                         "-C", package_, "TOPDIR=" + sdk_};
        args.insert(args.end(), extra.begin(), extra.end());
        Process p;
        ProcessOptions options;
        options.emulated = false;
        EXPECT_EQ(p.start("/usr/bin/env", args, options), 0);
        const int status = p.wait_exit(120s);
        out = p.output() + p.errors();
        return status;
    }

    std::map<std::string, std::string> vars(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = extra;
        args.push_back("standin-vars");
        std::string out;
        EXPECT_EQ(make(args, out), 0) << out;
        std::map<std::string, std::string> found;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                found[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return found;
    }

    TestRoot root_;
    std::string sdk_;
    std::string package_;
};

TEST_F(PackageMakefile, FindsItsCheckoutAndDeclaresWhatTheBoardNeeds)
{
    std::map<std::string, std::string> v = vars();
    EXPECT_EQ(v["source_dir"], real_path(source_dir()));
    EXPECT_EQ(v["dir_name"], "quorin-gateway");
    // The SDK's tools read the maintainer as "Name <address>".
    const std::string maintainer = v["maintainer"];
    const size_t open = maintainer.find(" <");
    EXPECT_TRUE(open != std::string::npos && open > 0 && maintainer.back() == '>' &&
                maintainer.find('@', open) != std::string::npos)
        << maintainer;

    // As the SDK resolves them for a toolchain with libstdc++.
    const std::string depends = v["resolved_depends"];
    const struct {
        const char *word;
        bool wanted;
    } cases[] = {
        {"libmosquitto-ssl", true},  // the configuration offers TLS to the broker
        {"libmosquitto", false},
        {"libmosquitto-nossl", false},
        {"libstdcpp", true},  // the daemons need libstdc++.so.6 (and libgcc_s.so.1 through it)
        {"uclibcxx", false},
        {"libsqlite3", true},
        {"bluez-libs", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(has_word(depends, c.word), c.wanted) << c.word << " in " << depends;

    for (const char *option : {"-DQUORIN_WERROR=OFF", "-DQUORIN_TESTS=OFF", "-DQUORIN_TEST_HOOKS=OFF"})
        EXPECT_TRUE(has_word(v["cmake_options"], option)) << option << " in " << v["cmake_options"];

    // Given on the command line, another checkout is built instead; the
    // SDK's own way of saying so counts as well.
    make_dirs(root_.path() + "/other");
    EXPECT_EQ(vars({"QUORIN_SOURCE_DIR=" + root_.path() + "/other"})["source_dir"], root_.path() + "/other");
    EXPECT_EQ(vars({"USE_SOURCE_DIR=" + root_.path() + "/other"})["source_dir"], root_.path() + "/other");
}

// The SDK prepares (copies) the sources again when the sum in the prepared
// stamp changes; the sum covers the files the package depends on.
TEST_F(PackageMakefile, AnEditToTheSourcesPreparesThePackageAgain)
{
    const std::string checkout = root_.path() + "/checkout";
    for (const char *dir : {"/common", "/post_handler", "/system", "/cmake", "/packaging/openwrt/files"})
        make_dirs(checkout + dir);
    write_file(checkout + "/CMakeLists.txt", "project(x)\n");
    write_file(checkout + "/common/db.cpp", "int a;\n");
    write_file(checkout + "/system/gateway-manager", "#!/bin/sh\n");
    write_file(checkout + "/README.md", "readme\n");
    write_file(checkout + "/packaging/openwrt/files/quorin-gateway.init", "#!/bin/sh /etc/rc.common\n");
    const std::vector<std::string> on = {"QUORIN_SOURCE_DIR=" + checkout};
    const std::string first = vars(on)["stamp"];
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(vars(on)["stamp"], first) << "nothing changed";

    const struct {
        const char *what;
        std::string path;
        bool rebuilds;
    } edits[] = {
        {"a daemon source", checkout + "/common/db.cpp", true},
        {"a new file", checkout + "/post_handler/main.cpp", true},
        {"the manager", checkout + "/system/gateway-manager", true},
        {"the service script", checkout + "/packaging/openwrt/files/quorin-gateway.init", true},
        {"a file the board build does not read", checkout + "/README.md", false},
    };
    std::string before = first;
    int generation = 0;
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        write_file(e.path, "edited\n");
        // Modification times a whole second apart, whatever the filesystem keeps.
        const struct timespec times[2] = {{1700000000 + ++generation, 0}, {1700000000 + generation, 0}};
        utimensat(AT_FDCWD, e.path.c_str(), times, 0);
        const std::string after = vars(on)["stamp"];
        EXPECT_EQ(after != before, e.rebuilds) << before << " -> " << after;
        before = after;
    }
}

TEST_F(PackageMakefile, InstallsTheProgramsFromTheTreesInstallRules)
{
    const std::string dest = root_.path() + "/dest";
    std::string out;
    const char *built = std::getenv("QUORIN_BUILD_DIR");
    ASSERT_NE(built, nullptr);
    const std::vector<std::string> install = {"STANDIN_BUILT_TREE=" + std::string(built), "STANDIN_DEST=" + dest,
                                              "PKG_BUILD_DIR=" + root_.path() + "/build", "standin-install"};
    ASSERT_EQ(make(install, out), 0) << out;
    const struct {
        const char *path;
        mode_t mode;
    } files[] = {
        {"/usr/sbin/post_handler", 0755},      {"/usr/sbin/ble_handler", 0755},
        {"/usr/sbin/gps_handler", 0755},       {"/usr/sbin/modem_handler", 0755},
        {"/usr/sbin/status_handler", 0755},    {"/usr/sbin/gatewayctl", 0755},
        {"/usr/sbin/gateway-manager", 0755},   {"/etc/init.d/quorin-gateway", 0755},
        {"/etc/config/sorviklite_config", 0600}, {"/etc/config/sorvikv1-vehicle_config", 0600},
        {"/etc/uci-defaults/90-quorin-gateway", 0755},
    };
    for (const auto &f : files) {
        struct stat st;
        ASSERT_EQ(stat((dest + f.path).c_str(), &st), 0) << f.path << " not installed\n" << out;
        EXPECT_EQ(st.st_mode & 0777, f.mode) << f.path;
    }
    // The manager is the tree's script as it stands, not a stale copy.
    EXPECT_EQ(read_file(dest + "/usr/sbin/gateway-manager"), read_file(source_dir() + "/system/gateway-manager"));

    // What must stop the package build.
    const struct {
        const char *what;
        const char *setting;
        const char *says;
    } failures[] = {
        {"a daemon the build did not produce", "STANDIN_DROP=gps_handler", "gps_handler"},
        {"no C++ runtime among the dependencies", "CXX_DEPENDS=", "is missing dependencies for the following libraries"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.what);
        std::vector<std::string> args = install;
        args.insert(args.begin(), f.setting);
        args[2] = "STANDIN_DEST=" + root_.path() + "/dest-" + std::to_string(&f - failures);
        EXPECT_NE(make(args, out), 0) << out;
        EXPECT_NE(out.find(f.says), std::string::npos) << out;
    }
}

}  // namespace
