#pragma once
// The configuration in effect, read from the UCI files the daemons read at
// start-up. Read only: nothing is locked or written.
#include "uci.h"

#include <string>
#include <vector>

struct ConfigView {
    UciPackage gateway;        // sorviklite_config
    bool gateway_ok = false;
    UciPackage vehicle;        // sorvikv1-vehicle_config
    bool vehicle_ok = false;
};

// Loads both packages from /etc/config (relocated by fixed_path).
ConfigView load_config_view();

// First value of `option` in section `section` ("@mqtt[0]"); empty when absent.
std::string config_text(UciPackage &package, const char *section, const char *option);

// `option` of `section` as a whole number; false when absent or not a number.
bool config_number(UciPackage &package, const char *section, const char *option, unsigned long &value);

// Secrets are never shown: "********" when set, empty when not.
bool is_secret(const std::string &option);
std::string shown_value(const std::string &option, const std::string &value);

// One line per option, "<section>.<option> = <value>", sections addressed as
// "@type[index]" (or by name when named), secrets masked.
std::vector<std::string> config_lines(const UciPackage &package);
