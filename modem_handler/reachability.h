#pragma once
// Internet reachability: the hosts probed after the link comes up and while it
// is watched, and the probe itself.
#include <cstddef>

// A host name is at most 253 characters (the DNS limit), plus terminator.
constexpr size_t host_capacity = 254;
constexpr int max_reachability_hosts = 8;

struct ReachabilityHosts {
    int count;
    char names[max_reachability_hosts][host_capacity];
};

// The hosts probed, in order. Three public hosts unless configured otherwise.
extern ReachabilityHosts reachability_hosts;

// Where fleets on private networks list their own hosts: list option
// "reachability_host" of the first "device" section of sorviklite_config.
constexpr const char *reachability_package = "sorviklite_config";
constexpr const char *reachability_section = "@device[0]";
constexpr const char *reachability_option = "reachability_host";

// Whether `text` is a host name or an IPv4/IPv6 address text the probe may
// take: 1 to 253 letters, digits, '.', '-' and ':', not beginning with '-'.
bool host_name_ok(const char *text);

// Reads the configured list once (at start-up) into reachability_hosts. A
// configured list replaces the built-in hosts and is echoed; invalid entries
// are dropped with an error line. No list, an unreadable package, or a list
// without one valid entry leave the built-in hosts.
void load_reachability_hosts();

// Probes the hosts in order ("ping <host> -c 2 -W 10", output discarded) and
// stops at the first that answers: 0. 1 when none answers or a stop was
// requested.
int check_reachability();
