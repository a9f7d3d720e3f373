// Arbitrary bytes as a package file. Besides not crashing, whatever the
// reader accepts must survive being written and read again unchanged, and
// lookups on it must stay inside the model.
#include "uci.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

bool same(const UciPackage &a, const UciPackage &b)
{
    if (a.sections.size() != b.sections.size())
        return false;
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const UciSection &x = a.sections[i];
        const UciSection &y = b.sections[i];
        if (x.type != y.type || x.name != y.name || x.options.size() != y.options.size())
            return false;
        for (size_t j = 0; j < x.options.size(); ++j) {
            const UciOption &p = x.options[j];
            const UciOption &q = y.options[j];
            if (p.name != q.name || p.is_list != q.is_list || p.values != q.values)
                return false;
        }
    }
    return true;
}

void look_up_everything(UciPackage &pkg)
{
    for (size_t i = 0; i < pkg.sections.size(); ++i) {
        const std::string type = pkg.sections[i].type;
        for (const char *index : {"[0]", "[-1]"}) {
            UciSection *sec = uci_find_section(pkg, "@" + type + index);
            if (sec == nullptr || sec->type != type)
                std::abort();
        }
        const std::string name = pkg.sections[i].name;
        if (!name.empty() && uci_find_section(pkg, name) != &pkg.sections[i])
            std::abort();
        for (const UciOption &opt : pkg.sections[i].options) {
            if (opt.values.empty() || uci_find_option(pkg.sections[i], opt.name) == nullptr)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Parse errors are console lines; thousands a second would drown the
    // fuzzer's own report.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The same bytes as a lookup path must never crash the splitter.
    const std::string text(reinterpret_cast<const char *>(data), size);
    UciPath path;
    uci_split_path(text.c_str(), path);

    UciPackage pkg;
    if (uci_parse_text(text.data(), text.size(), "fuzz", pkg) != 0) {
        if (!pkg.sections.empty())
            std::abort();
        return 0;
    }
    look_up_everything(pkg);
    const std::string written = uci_write_text(pkg);
    UciPackage again;
    if (uci_parse_text(written.data(), written.size(), "fuzz-rewritten", again) != 0 || !same(pkg, again))
        std::abort();
    return 0;
}
