// Stand-alone GPIO board for the demo: lays out the sysfs tree under a root,
// plays the kernel's export and, with --modem, the modem; logs the status LED
// and user-reset line as "<ms> <pin> <level>" lines. Runs until SIGTERM or
// SIGINT.
//
//   gpio_board --root R [--lines 0,1,2,3,19] [--modem] [--modem-on] [--led-log FILE]
//
// The modem keeps the proportions of the daemons' delays: it reads the same
// QUORIN_DELAY_PERCENT setting through the shared delay helper.
#include "delays.h"
#include "gpio_board.h"
#include "modem_model.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string root;
    std::vector<int> lines = {0, 1, 2, 3, 19};
    bool modem = false;
    bool modem_on = false;
    std::string led_log;
};

int usage(const char *program)
{
    std::fprintf(stderr, "usage: %s --root DIR [--lines N,N,...] [--modem] [--modem-on] [--led-log FILE]\n", program);
    return 2;
}

int parse_lines(const char *text, std::vector<int> &lines)
{
    lines.clear();
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char *end = nullptr;
        const long pin = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || pin < 0 || pin > 511)
            return 1;
        lines.push_back(static_cast<int>(pin));
    }
    return lines.empty() ? 1 : 0;
}

int parse_options(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--root" && has_value)
            options.root = argv[++i];
        else if (arg == "--lines" && has_value) {
            if (parse_lines(argv[++i], options.lines) != 0)
                return 1;
        } else if (arg == "--led-log" && has_value)
            options.led_log = argv[++i];
        else if (arg == "--modem")
            options.modem = true;
        else if (arg == "--modem-on")
            options.modem = options.modem_on = true;
        else
            return 1;
    }
    return options.root.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (parse_options(argc, argv, options) != 0)
        return usage(argv[0]);
    if (options.modem) {
        for (int pin : {modem_reset_pin, modem_power_key_pin, modem_status_pin})
            options.lines.push_back(pin);
    }
    if (gpio_board_layout(options.root, options.lines) != 0) {
        std::perror(options.root.c_str());
        return 1;
    }
    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::FILE *led_log = nullptr;
    if (!options.led_log.empty() && (led_log = std::fopen(options.led_log.c_str(), "a")) == nullptr) {
        std::perror(options.led_log.c_str());
        return 1;
    }
    GpioBoard board(options.root);
    if (led_log != nullptr) {
        board.on_write([led_log](const GpioWrite &w) {
            if (w.file != "value" || (w.pin != 2 && w.pin != 3))
                return;
            std::fprintf(led_log, "%lld %d %s\n", static_cast<long long>(w.at_ms), w.pin, w.text.c_str());
            std::fflush(led_log);
        });
    }
    if (board.start() != 0) {
        std::fprintf(stderr, "gpio_board: cannot watch %s\n", options.root.c_str());
        return 1;
    }
    // The percent the daemons apply to a fixed delay, in the units the model takes.
    const int percent = static_cast<int>(fixed_delay_us(1000000) / 10000);
    std::unique_ptr<ModemModel> modem;
    if (options.modem) {
        modem.reset(new ModemModel(board, percent));
        if (modem->start(options.modem_on) != 0) {
            std::fprintf(stderr, "gpio_board: cannot follow the modem lines\n");
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    if (modem)
        modem->stop();
    board.stop();
    if (led_log != nullptr)
        std::fclose(led_log);
    return 0;
}
