#include "config_view.h"

#include "paths.h"

#include <cstdlib>
#include <map>

namespace {

bool load(const char *package, UciPackage &out)
{
    const std::string path = fixed_path((std::string("/etc/config/") + package).c_str());
    return uci_read_package(path, out) == 0;
}

} // namespace

ConfigView load_config_view()
{
    ConfigView view;
    view.gateway_ok = load("sorviklite_config", view.gateway);
    view.vehicle_ok = load("sorvikv1-vehicle_config", view.vehicle);
    return view;
}

std::string config_text(UciPackage &package, const char *section, const char *option)
{
    UciSection *found = uci_find_section(package, section);
    UciOption *value = found != nullptr ? uci_find_option(*found, option) : nullptr;
    return value != nullptr && !value->values.empty() ? value->values.front() : "";
}

bool config_number(UciPackage &package, const char *section, const char *option, unsigned long &value)
{
    const std::string text = config_text(package, section, option);
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char *end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

bool is_secret(const std::string &option)
{
    return option.find("password") != std::string::npos;
}

std::string shown_value(const std::string &option, const std::string &value)
{
    if (is_secret(option))
        return value.empty() ? "" : "********";
    return value;
}

std::vector<std::string> config_lines(const UciPackage &package)
{
    std::vector<std::string> lines;
    std::map<std::string, int> seen_of_type;
    for (const UciSection &section : package.sections) {
        const int index = seen_of_type[section.type]++;
        // Shown the way the daemons address it, named or not.
        const std::string ref = "@" + section.type + "[" + std::to_string(index) + "]";
        for (const UciOption &option : section.options) {
            std::string value;
            for (size_t i = 0; i < option.values.size(); ++i) {
                if (i > 0)
                    value += ", ";
                value += shown_value(option.name, option.values[i]);
            }
            lines.push_back(ref + "." + option.name + " = " + value);
        }
    }
    return lines;
}
