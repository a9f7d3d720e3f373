// gatewayctl: the field engineer's view of a running gateway.
#include "status_report.h"

#include <cstdio>
#include <cstring>

namespace {

void print_usage(FILE *out, const char *program)
{
    std::fprintf(out,
                 "Usage: %s status\n"
                 "  Shows which daemons run, the broker connection, the rows buffered and\n"
                 "  uploaded per sensor, the history files against their limits, the current\n"
                 "  vehicle row and the configuration in effect (password masked).\n"
                 "  Reads only; safe while the daemons run.\n"
                 "Exit status: 0 all five daemons and the manager run, once each;\n"
                 "  1 a daemon or the manager does not run; 2 usage error;\n"
                 "  3 a daemon or the manager runs more than once;\n"
                 "  4 daemons run without the manager (nothing restarts them).\n",
                 program);
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 ? argv[0] : "gatewayctl";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        print_usage(stdout, program);
        return 0;
    }
    if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "status") != 0)) {
        print_usage(stderr, program);
        return 2;
    }
    return print_status(stdout);
}
