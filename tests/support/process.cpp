#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::vector<std::string> launcher_words()
{
    std::vector<std::string> words;
    const char *launcher = std::getenv("QUORIN_LAUNCHER");
    if (launcher == nullptr)
        return words;
    std::istringstream in(launcher);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

int count_occurrences(const std::string &haystack, const std::string &needle)
{
    if (needle.empty())
        return 0;
    int count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

Process::~Process()
{
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    stop_reading_ = true;
    if (out_thread_.joinable())
        out_thread_.join();
    if (err_thread_.joinable())
        err_thread_.join();
}

// Reads until end of file, or until the owner stops caring: a grandchild
// that inherited the pipe must not keep a test waiting.
void Process::collect(int fd, std::string *sink)
{
    char buf[4096];
    while (!stop_reading_) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        sink->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    ++streams_closed_;
}

int Process::start(const std::string &program, const std::vector<std::string> &args, const ProcessOptions &options)
{
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &entry : options.env)
        env[entry.first] = entry.second;
    if (!options.path_prefix.empty()) {
        std::string path;
        for (const auto &dir : options.path_prefix)
            path += dir + ":";
        env["PATH"] = path + env["PATH"];
    }
    // A static build can preload nothing: it links the controller stand-in
    // into a copy of the program, <program>_hci, to be run instead.
    std::string target = program;
    const char *linked = std::getenv("QUORIN_STATIC");
    auto preloaded = env.find("LD_PRELOAD");
    if (linked != nullptr && std::strcmp(linked, "1") == 0 && preloaded != env.end()) {
        if (preloaded->second.find("libquorin_hci.so") != std::string::npos)
            target += "_hci";
        env.erase(preloaded);
    }
    const std::vector<std::string> launcher = options.emulated ? launcher_words() : std::vector<std::string>();
    if (!launcher.empty()) {
        argv = launcher;
        // The preload is meant for the target program, not for the emulator.
        auto preload = env.find("LD_PRELOAD");
        if (preload != env.end()) {
            argv.push_back("-E");
            argv.push_back("LD_PRELOAD=" + preload->second);
            env.erase(preload);
        }
    }
    argv.push_back(target);
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> env_text;
    for (const auto &entry : env)
        env_text.push_back(entry.first + "=" + entry.second);
    std::vector<char *> argv_c, env_c;
    for (auto &a : argv)
        argv_c.push_back(&a[0]);
    argv_c.push_back(nullptr);
    for (auto &e : env_text)
        env_c.push_back(&e[0]);
    env_c.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return 1;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return 1;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // A fresh process group, so that a test can stop a daemon and its shell children.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execve(argv_c[0], argv_c.data(), env_c.data());
        if (errno == ENOENT)
            execvpe(argv_c[0], argv_c.data(), env_c.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid_ < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return 1;
    }
    if (options.stdout_unread) {
        close(out_pipe[0]);
        ++streams_closed_;
    } else {
        out_thread_ = std::thread(&Process::collect, this, out_pipe[0], &out_);
    }
    err_thread_ = std::thread(&Process::collect, this, err_pipe[0], &err_);
    return 0;
}

bool Process::running()
{
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int Process::signal(int sig) const { return pid_ > 0 ? kill(pid_, sig) : -1; }

int Process::wait_exit(std::chrono::milliseconds timeout)
{
    if (status_ >= 0)
        return status_;
    if (!eventually([this] { return !running(); }, timeout))
        return -1;
    eventually([this] { return streams_closed_ == 2; }, std::chrono::milliseconds(500));
    return status_;
}

std::string Process::output() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::errors() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

int Process::count_output(const std::string &text) const { return count_occurrences(output(), text); }

bool Process::wait_for_output(const std::string &text, std::chrono::milliseconds timeout, int count) const
{
    return eventually([&] { return count_output(text) >= count; }, timeout);
}
