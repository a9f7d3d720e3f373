#include "reachability.h"

#include "console.h"
#include "paths.h"
#include "shell_command.h"
#include "stop_request.h"
#include "uci.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Public resolvers answer ICMP from any network and are reached by address,
// so a broken name service cannot pass for a dead link.
const char *const default_hosts[] = {"8.8.8.8", "1.1.1.1", "9.9.9.9"};

// The host reaches ping as "$1": the shell never parses it.
constexpr const char *probe_command = "ping \"$1\" -c 2 -W 10 > /dev/null  2>&1";

ReachabilityHosts built_in_hosts()
{
    ReachabilityHosts hosts = {};
    for (const char *host : default_hosts) {
        std::snprintf(hosts.names[hosts.count], host_capacity, "%s", host);
        ++hosts.count;
    }
    return hosts;
}

bool host_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':';
}

// The configured list, or an empty vector when there is none.
std::vector<std::string> configured_hosts()
{
    try {
        UciPackage pkg;
        const std::string file = fixed_path((std::string("/etc/config/") + reachability_package).c_str());
        if (uci_read_package(file, pkg) != 0)
            return {};
        UciSection *section = uci_find_section(pkg, reachability_section);
        UciOption *option = section != nullptr ? uci_find_option(*section, reachability_option) : nullptr;
        return option != nullptr ? option->values : std::vector<std::string>();
    } catch (const std::bad_alloc &) {
        // Out of memory at start-up costs the configured hosts, not the link.
        return {};
    }
}

} // namespace

ReachabilityHosts reachability_hosts = built_in_hosts();

bool host_name_ok(const char *text)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length >= host_capacity || text[0] == '-')
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (!host_char_ok(text[i]))
            return false;
    }
    return true;
}

void load_reachability_hosts()
{
    reachability_hosts = built_in_hosts();
    const std::vector<std::string> configured = configured_hosts();
    if (configured.empty())
        return;
    ReachabilityHosts accepted = {};
    int position = 0;
    for (const std::string &host : configured) {
        ++position;
        if (host.size() != std::strlen(host.c_str()) || !host_name_ok(host.c_str())) {
            // The text itself is not echoed: it may hold anything.
            con_printf("QUORIN_ERROR : Invalid %s entry %d ignored\n\r", reachability_option, position);
            continue;
        }
        if (accepted.count == max_reachability_hosts) {
            con_printf("QUORIN_ERROR : More than %d %s entries, entry %d ignored\n\r", max_reachability_hosts,
                       reachability_option, position);
            continue;
        }
        std::snprintf(accepted.names[accepted.count], host_capacity, "%s", host.c_str());
        ++accepted.count;
    }
    if (accepted.count == 0) {
        con_printf("QUORIN_ERROR : No valid %s, using the built-in hosts\n\r", reachability_option);
        return;
    }
    reachability_hosts = accepted;
    for (int i = 0; i < accepted.count; ++i)
        con_printf("%s\t\t= %s\n\r", reachability_option, accepted.names[i]);
}

int check_reachability()
{
    for (int i = 0; i < reachability_hosts.count; ++i) {
        // A stop skips the remaining probes: each may take many seconds.
        if (quit_flag)
            return 1;
        if (run_shell(probe_command, reachability_hosts.names[i]) == 0)
            return 0;
    }
    return 1;
}
