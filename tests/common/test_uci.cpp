// The UCI file format: recorded files from the board's world, the quoting
// rules, malformed input, "@type[index]" addressing and the written form.
#include "uci.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string uci_data(const std::string &relative) { return testdata_dir() + "/uci/" + relative; }

std::string slurp(const std::string &path) { return read_file(path); }

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                names.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return names;
}

struct Parsed {
    int status = -1;
    UciPackage pkg;
    std::string console;
};

Parsed parse(const std::string &text, const char *label = "test")
{
    Parsed r;
    testing::internal::CaptureStdout();
    r.status = uci_parse_text(text.data(), text.size(), label, r.pkg);
    r.console = testing::internal::GetCapturedStdout();
    return r;
}

Parsed parse_file(const std::string &relative)
{
    const std::string path = uci_data(relative);
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << "missing recording " << path;
    return parse(slurp(path), path.c_str());
}

// Lossless, readable text of a model, so that a mismatch shows as a diff.
std::string dump(const UciPackage &pkg)
{
    std::string out;
    for (const UciSection &sec : pkg.sections) {
        out += "config " + sec.type + " [" + (sec.name.empty() ? "-" : sec.name) + "]\n";
        for (const UciOption &opt : sec.options) {
            out += std::string("  ") + (opt.is_list ? "list " : "option ") + opt.name + " =";
            for (const std::string &v : opt.values) {
                out += " <";
                for (char c : v)
                    out += c == '\n' ? std::string("\\n") : std::string(1, c);
                out += ">";
            }
            out += "\n";
        }
    }
    return out;
}

// The value a lookup of "section.option" gives (a list's first element), or
// "<none>" when the section or option is missing.
std::string get(UciPackage &pkg, const std::string &section, const std::string &option)
{
    UciSection *sec = uci_find_section(pkg, section);
    UciOption *opt = sec ? uci_find_option(*sec, option) : nullptr;
    if (opt == nullptr || opt->values.empty())
        return "<none>";
    return opt->values[0];
}

std::vector<std::string> values(UciPackage &pkg, const std::string &section, const std::string &option)
{
    UciSection *sec = uci_find_section(pkg, section);
    UciOption *opt = sec ? uci_find_option(*sec, option) : nullptr;
    return opt ? opt->values : std::vector<std::string>{};
}

// ------------------------------------------------------------ expected trees

// Just enough JSON for the expected parse trees: objects, arrays, strings.
struct Json {
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;
    const Json *field(const char *name) const
    {
        for (const auto &f : fields) {
            if (f.first == name)
                return &f.second;
        }
        return nullptr;
    }
};

void skip_space(const std::string &s, size_t &i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r'))
        ++i;
}

std::string json_string(const std::string &s, size_t &i)
{
    std::string out;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\')
            ++i;
        out.push_back(s[i]);
    }
    ++i;
    return out;
}

Json json_value(const std::string &s, size_t &i)
{
    Json v;
    skip_space(s, i);
    if (s[i] == '"') {
        v.text = json_string(s, i);
    } else if (s[i] == '[' || s[i] == '{') {
        const bool object = s[i] == '{';
        const char close = object ? '}' : ']';
        ++i;
        for (skip_space(s, i); s[i] != close; skip_space(s, i)) {
            if (object) {
                std::string key = json_string(s, i);
                skip_space(s, i);
                ++i; // ':'
                v.fields.emplace_back(key, json_value(s, i));
            } else {
                v.items.push_back(json_value(s, i));
            }
            skip_space(s, i);
            if (s[i] == ',')
                ++i;
        }
        ++i;
    }
    return v;
}

UciPackage expected_tree(const std::string &json_text)
{
    size_t i = 0;
    const Json root = json_value(json_text, i);
    UciPackage pkg;
    const Json *sections = root.field("sections");
    for (const Json &s : sections ? sections->items : std::vector<Json>{}) {
        UciSection sec;
        sec.type = s.field("type")->text;
        if (const Json *name = s.field("name"))
            sec.name = name->text;
        if (const Json *options = s.field("options")) {
            for (const Json &o : options->items) {
                UciOption opt;
                opt.name = o.field("name")->text;
                opt.is_list = o.field("type")->text == "list";
                for (const Json &v : o.field("values")->items)
                    opt.values.push_back(v.text);
                sec.options.push_back(opt);
            }
        }
        pkg.sections.push_back(sec);
    }
    return pkg;
}

// The board's "show" listing of a package, to compare with recorded output.
std::string show(const std::string &package, const UciPackage &pkg)
{
    std::string out;
    for (size_t i = 0; i < pkg.sections.size(); ++i) {
        const UciSection &sec = pkg.sections[i];
        std::string id = sec.name;
        if (id.empty()) {
            int index = 0;
            for (size_t j = 0; j < i; ++j)
                index += pkg.sections[j].type == sec.type;
            id = "@" + sec.type + "[" + std::to_string(index) + "]";
        }
        out += package + "." + id + "=" + sec.type + "\n";
        for (const UciOption &opt : sec.options) {
            out += package + "." + id + "." + opt.name + "=";
            for (size_t k = 0; k < opt.values.size(); ++k)
                out += (k ? " '" : "'") + opt.values[k] + "'";
            out += "\n";
        }
    }
    return out;
}

// ------------------------------------------------------------ recorded files

TEST(UciRecorded, GoUciFilesGiveTheExpectedTrees)
{
    for (const char *name : {"system", "emptysection", "emptyfile", "ucitrack", "luci"}) {
        SCOPED_TRACE(name);
        Parsed r = parse_file(std::string("go-uci/") + name);
        ASSERT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(dump(r.pkg), dump(expected_tree(slurp(uci_data(std::string("go-uci/") + name + ".json")))));
        EXPECT_EQ(r.console, "");
    }
}

TEST(UciRecorded, GoUciFilesAreWrittenBackInTheCanonicalForm)
{
    for (const char *name : {"system", "emptysection", "emptyfile", "ucitrack", "luci"}) {
        SCOPED_TRACE(name);
        Parsed r = parse_file(std::string("go-uci/") + name);
        ASSERT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(uci_write_text(r.pkg), slurp(uci_data(std::string("go-uci/writeconfig.") + name)));
    }
}

TEST(UciRecorded, GoUciAnonymousAndPackageLineFiles)
{
    Parsed anon = parse_file("go-uci/anonymous");
    ASSERT_EQ(anon.status, 0) << anon.console;
    ASSERT_EQ(anon.pkg.sections.size(), 6u);
    EXPECT_EQ(uci_find_section(anon.pkg, "@anon2[1]"), &anon.pkg.sections[2]);
    EXPECT_EQ(uci_find_section(anon.pkg, "@anon3[-1]"), &anon.pkg.sections[5]);

    Parsed exp = parse_file("go-uci/export");
    ASSERT_EQ(exp.status, 0) << exp.console;
    EXPECT_EQ(get(exp.pkg, "aconfig", "opt"), "val");

    Parsed sys = parse_file("go-uci/system");
    EXPECT_EQ(get(sys.pkg, "@system[0]", "timezone"), "UTC");
}

TEST(UciRecorded, AnXmlFileIsRefusedWithALineNamingIt)
{
    Parsed r = parse_file("go-uci/invalid");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.pkg.sections.empty());
    EXPECT_NE(r.console.find("QUORIN_ERROR : Parse error in " + uci_data("go-uci/invalid") + " line 1"),
              std::string::npos)
        << r.console;
}

TEST(UciRecorded, BrokenFileNamesFileAndLine)
{
    Parsed r = parse_file("openwrt-uci/cram/config/broken");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console, "QUORIN_ERROR : Parse error in " + uci_data("openwrt-uci/cram/config/broken") +
                             " line 1: unterminated single quote\n\r");
}

TEST(UciRecorded, NetworkSectionsAsTheBoardReadsThem)
{
    for (const char *file : {"openwrt-uci/cram/config/network", "openwrt-uci/shunit2/config/network"}) {
        SCOPED_TRACE(file);
        Parsed r = parse_file(file);
        ASSERT_EQ(r.status, 0) << r.console;
        ASSERT_EQ(r.pkg.sections.size(), 6u);
        EXPECT_EQ(uci_find_section(r.pkg, "lan"), &r.pkg.sections[2]);
        EXPECT_EQ(uci_find_section(r.pkg, "wan"), &r.pkg.sections[3]);
        EXPECT_EQ(r.pkg.sections[2].type, "interface");
        EXPECT_EQ(get(r.pkg, "lan", "proto"), "static");
        EXPECT_EQ(get(r.pkg, "lan", "ifname"), "eth0");
        EXPECT_EQ(get(r.pkg, "lan", "test"), "123");
        EXPECT_EQ(get(r.pkg, "lan", "enabled"), "off");
        EXPECT_EQ(get(r.pkg, "lan", "ipaddr"), "2.3.4.5");
        EXPECT_EQ(get(r.pkg, "wan", "proto"), "dhcp");
        EXPECT_EQ(get(r.pkg, "wan", "enabled"), "on");
        EXPECT_EQ(get(r.pkg, "wan", "aliases"), "c d");
        // Named sections count in their type's index too.
        EXPECT_EQ(uci_find_section(r.pkg, "@interface[0]"), &r.pkg.sections[2]);
        EXPECT_EQ(uci_find_section(r.pkg, "@alias[2]"), &r.pkg.sections[4]);
        EXPECT_EQ(uci_find_section(r.pkg, "@alias[-1]"), &r.pkg.sections[5]);
    }
}

TEST(UciRecorded, LibraryReferenceInputs)
{
    Parsed get_data = parse_file("openwrt-uci/shunit2/references/get.data");
    ASSERT_EQ(get_data.status, 0) << get_data.console;
    EXPECT_EQ(get(get_data.pkg, "section", "opt"), "val");
    const auto *section = uci_find_section(get_data.pkg, "section");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->type, "type");

    Parsed multi = parse_file("openwrt-uci/shunit2/references/get_multiline.data");
    EXPECT_EQ(get(multi.pkg, "section", "opt"), "\"Hello, World.\n'");

    Parsed unnamed = parse_file("openwrt-uci/shunit2/references/get_parsing.data");
    EXPECT_EQ(get(unnamed.pkg, "@unnamed[0]", "opt1"), "val1");
}

TEST(UciRecorded, MultilineShowOutputMatches)
{
    Parsed r = parse_file("openwrt-uci/shunit2/references/show_parsing_multiline.data");
    ASSERT_EQ(r.status, 0) << r.console;
    const std::string recorded =
        slurp(uci_data("openwrt-uci/shunit2/references/show_parsing_multiline_package.result"));
    EXPECT_EQ(show("sockd", r.pkg), recorded);
}

TEST(UciRecorded, ImportAndExportResults)
{
    Parsed imp = parse_file("openwrt-uci/shunit2/references/import.data");
    ASSERT_EQ(imp.status, 0) << imp.console;
    EXPECT_EQ(uci_write_text(imp.pkg), slurp(uci_data("openwrt-uci/shunit2/references/import.result")));

    Parsed exp = parse_file("openwrt-uci/shunit2/references/export.data");
    ASSERT_EQ(exp.status, 0) << exp.console;
    EXPECT_EQ("package export\n" + uci_write_text(exp.pkg),
              slurp(uci_data("openwrt-uci/shunit2/references/export.result")));
}

TEST(UciRecorded, RealBoardFilesAndLookups)
{
    struct Case {
        const char *file, *section, *option, *value;
    };
    const Case cases[] = {
        {"real/freifunk-node/system", "@button[0]", "handler", "logger reboot"},
        {"real/freifunk-node/system", "@button[-1]", "handler", "logger factory default"},
        {"real/freifunk-node/system", "@button[1]", "max", "30"},
        {"real/freifunk-node/system", "ntp", "server", "ntp1.ptb.de"},
        {"real/freifunk-node/system", "@system[0]", "hostname", "ffnode"},
        {"real/freifunk-node/system", "@system[0]", "timezone", "CET-1CEST,M3.5.0,M10.5.0/3"},
        {"real/freifunk-node/system", "mesh", "webif_password", ""},
        {"real/freifunk-node/system", "position", "automatic", "true"},
        {"real/mt76x8-ec200t-router/network", "cell", "username", ""},
        {"real/mt76x8-ec200t-router/network", "cell", "dialnumber", "*99#"},
        {"real/mt76x8-ec200t-router/network", "cell", "device", "/dev/ttyUSB3"},
        {"real/mt76x8-ec200t-router/network", "@device[0]", "ports", "eth0.1"},
        {"real/mt76x8-ec200t-router/network", "@switch_vlan[-1]", "ports", "0 1 5t"},
        {"real/mt76x8-ec200t-router/network", "@interface[0]", "ipaddr", "127.0.0.1"},
        {"real/mt76x8-ec200t-router/wireless", "wwan", "key", "UPSTREAM_PASSWORD"},
        {"real/mt76x8-ec200t-router/dhcp", "wwan", "ignore", "1"},
        {"real/mt76x8-ec200t-router/firewall", "@zone[1]", "network", "wwan"},
        {"real/mt76x8-ec200t-router/firewall", "@forwarding[0]", "dest", "wan"},
        {"openwrt-uci/fuzz/inputs/dhcp", "@host[-1]", "name", "moo-ap01"},
        {"openwrt-uci/fuzz/inputs/dhcp", "lan", "ra_flags", "managed-config"},
        {"openwrt-uci/fuzz/inputs/firewall", "@defaults[0]", "syn_flood", "1"},
        {"openwrt-uci/fuzz/inputs/firewall", "@defaults[0]", "disable_ipv6", "<none>"},
        {"openwrt-uci/fuzz/inputs/firewall", "@zone[1]", "network", "wan"},
        {"openwrt-uci/fuzz/inputs/firewall", "@rule[-1]", "dest_port", "33434:33689"},
        {"openwrt-uci/fuzz/inputs/firewall", "@include[0]", "path", "/etc/firewall.user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.section + "." + c.option);
        Parsed r = parse_file(c.file);
        ASSERT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(get(r.pkg, c.section, c.option), c.value);
    }
    Parsed sys = parse_file("real/freifunk-node/system");
    EXPECT_EQ(values(sys.pkg, "ntp", "server"), (std::vector<std::string>{"ntp1.ptb.de", "ntp2.ptb.de"}));
    Parsed fw = parse_file("real/mt76x8-ec200t-router/firewall");
    EXPECT_EQ(values(fw.pkg, "@zone[-1]", "network"), (std::vector<std::string>{"wwan", "cell", "usb0"}));
}

// The recorded cellular interface edited the way a technician does on the
// board: a value deleted, the section declared again further down.
TEST(UciRecorded, EditedBoardFileReadsAsTheBoardReadsIt)
{
    const std::string original = slurp(uci_data("real/mt76x8-ec200t-router/network"));
    const size_t at = original.find("option username ''");
    ASSERT_NE(at, std::string::npos);
    std::string valueless = original;
    valueless.replace(at, std::string("option username ''").size(), "option username");

    struct Case {
        std::string text;
        const char *option, *value;
    };
    const Case cases[] = {
        {valueless, "username", "<none>"},
        {valueless, "password", ""},
        {valueless, "apn", "YOUR_APN"},
        {original + "\nconfig interface 'cell'\n  option apn\n", "apn", "<none>"},
        {original + "\nconfig interface 'cell'\n  option apn\n", "device", "/dev/ttyUSB3"},
        {original + "\nconfig interface cell\n  option apn 'other'\n", "apn", "other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        Parsed r = parse(c.text);
        ASSERT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(get(r.pkg, "cell", c.option), c.value);
        EXPECT_EQ(uci_find_section(r.pkg, "@interface[-1]"), uci_find_section(r.pkg, "usb0"));
    }

    const std::string retyped = original + "\nconfig device 'cell'\n  option name 'ppp0'\n";
    const int line = static_cast<int>(std::count(original.begin(), original.end(), '\n')) + 2;
    Parsed r = parse(retyped, "/etc/config/network");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console, "QUORIN_ERROR : Parse error in /etc/config/network line " + std::to_string(line) +
                             ": section declared again with another type\n\r");
}

// Whatever the file, what we write must read back as the same model.
TEST(UciRecorded, EveryReadableFileSurvivesAWriteAndReread)
{
    std::vector<std::string> files = files_in(uci_data("go-uci"));
    for (const char *dir : {"real/freifunk-node", "real/mt76x8-ec200t-router", "openwrt-uci/fuzz/inputs",
                            "openwrt-uci/fuzz/corpus", "openwrt-uci/cram/config", "openwrt-uci/shunit2/config",
                            "openwrt-uci/shunit2/references"}) {
        for (const std::string &f : files_in(uci_data(dir)))
            files.push_back(f);
    }
    ASSERT_GT(files.size(), 40u);
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        Parsed first = parse(slurp(file), file.c_str());
        if (first.status != 0) {
            EXPECT_NE(first.console.find("Parse error in " + file + " line "), std::string::npos);
            continue;
        }
        Parsed again = parse(uci_write_text(first.pkg));
        ASSERT_EQ(again.status, 0) << again.console;
        EXPECT_EQ(dump(again.pkg), dump(first.pkg));
    }
}

TEST(UciRecorded, FuzzCorpusIsRefusedOrReadWithoutHarm)
{
    const std::vector<std::string> corpus = files_in(uci_data("openwrt-uci/fuzz/corpus"));
    ASSERT_EQ(corpus.size(), 11u);
    for (const std::string &file : corpus) {
        SCOPED_TRACE(file);
        Parsed r = parse(slurp(file), file.c_str());
        if (r.status == 0)
            EXPECT_EQ(r.console, "");
        else
            EXPECT_EQ(r.console.rfind("QUORIN_ERROR : Parse error in " + file + " line ", 0), 0u) << r.console;
    }
}

// ------------------------------------------------------------ quoting

TEST(UciQuoting, ValueTable)
{
    struct Case {
        const char *written; // as it stands after "option v "
        const char *value;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"'single quoted'", "single quoted"},
        {"\"double quoted\"", "double quoted"},
        {"'a'\"b\"c", "abc"},
        {"'back\\slash'", "back\\slash"},
        {"'ends with \\'", "ends with \\"},
        {"\"esc\\\"aped\"", "esc\"aped"},
        {"\"a\\\\b\"", "a\\b"},
        {"\"a\\'b\"", "a'b"},
        {"\"a\\,b\"", "a,b"},
        {"a\\ b", "a b"},
        {"a\\\\b", "a\\b"},
        {"a\\'b", "a'b"},
        {"'it'\\''s'", "it's"},
        {"\"joined\\\nline\"", "joinedline"},
        {"joined\\\nline", "joinedline"},
        {"'two\nlines'", "two\nlines"},
        {"\"two\nlines\"", "two\nlines"},
        {"'\ttab and  spaces '", "\ttab and  spaces "},
        {"value # comment", "value"},
        {"value\t \t", "value"},
        {"value\r", "value"},
        {"''", ""},
        {"\"\"", ""},
        {"'a;b#c'", "a;b#c"},
        {"\"a;b#c\"", "a;b#c"},
        {"'\"'", "\""},
        {"\"'\"", "'"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        Parsed r = parse(std::string("config t 's'\n\toption v ") + c.written + "\n\toption after 'x'\n");
        ASSERT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(get(r.pkg, "s", "v"), c.value);
        EXPECT_EQ(get(r.pkg, "s", "after"), "x");
    }
}

TEST(UciQuoting, WrittenValuesReadBackUnchanged)
{
    const char *tricky[] = {"", "it's", "''", "'\\''", "\\", "a\\", "\"q\"", "two\nlines", "\n", " pad ",
                            "# not a comment", "a;b", "\t", "\r\n", "\\\n", "caf\xc3\xa9"};
    UciPackage pkg;
    pkg.sections.push_back(UciSection{"t", "s", {}});
    for (size_t i = 0; i < sizeof tricky / sizeof tricky[0]; ++i)
        pkg.sections[0].options.push_back(UciOption{"o" + std::to_string(i), i % 2 == 1, {tricky[i]}});
    Parsed r = parse(uci_write_text(pkg));
    ASSERT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(dump(r.pkg), dump(pkg));
}

TEST(UciQuoting, CanonicalWrittenForm)
{
    UciPackage pkg;
    pkg.sections.push_back(UciSection{"core", "main", {UciOption{"lang", false, {"it's"}}}});
    pkg.sections.push_back(UciSection{"anon", "", {UciOption{"l", true, {"a", ""}}}});
    EXPECT_EQ(uci_write_text(pkg), "\nconfig core 'main'\n"
                                   "\toption lang 'it'\\''s'\n"
                                   "\nconfig anon\n"
                                   "\tlist l 'a'\n"
                                   "\tlist l ''\n"
                                   "\n");
}

// ------------------------------------------------------------ statements

TEST(UciStatements, AcceptedForms)
{
    struct Case {
        const char *text, *section, *option, *value;
    };
    const Case cases[] = {
        {"c t n\no a b\n", "n", "a", "b"},
        {"config t n\nl a first\nlist a second\n", "n", "a", "first"},
        {"config t n; option a b; option c d\n", "n", "c", "d"},
        {"config t ''\n\toption a b\n", "@t[0]", "a", "b"},
        {"config 't' 'n'\r\n\toption 'a' 'b'\r\n", "n", "a", "b"},
        {"\n\n   \t\nconfig t n   \n\t# note\n  # indented note\n\toption a b\t\n\n", "n", "a", "b"},
        {"package p\nconfig t n\noption a b\n", "n", "a", "b"},
        {"package 'p-1'\n\nconfig t n\noption a b", "n", "a", "b"},
        {"config t n # trailing comment\noption a b # c\n", "n", "a", "b"},
        {"config wifi-iface n\noption a b\n", "@wifi-iface[0]", "a", "b"},
        {"config t n\noption \\\n a b\n", "n", "a", "b"},
        {"config t n\noption a 'x'\noption a 'y'\n", "n", "a", "y"},
        {"config t n\noption a 1\nlist a 2\n", "n", "a", "1"},
        {"config t n\nlist a 1\noption a 2\n", "n", "a", "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed r = parse(c.text);
        ASSERT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(r.console, "");
        EXPECT_EQ(get(r.pkg, c.section, c.option), c.value);
    }
}

TEST(UciStatements, MalformedInputNamesTheLine)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        int line;
        const char *reason;
    };
    const Case cases[] = {
        {"option a b\n", 1, "option outside a section"},
        {"\n# c\nlist a b\n", 3, "option outside a section"},
        {"config t\n\tbogus a b\n", 2, "unknown keyword"},
        {"config t\n\t'' a b\n", 2, "unknown keyword"},
        {"config t\n\toption 'a-b' x\n", 2, "invalid option name"},
        {"config t\n\toption 'a b' x\n", 2, "invalid option name"},
        {"config t 'na me'\n", 1, "invalid section name"},
        {"config t 'a.b'\n", 1, "invalid section name"},
        {"config 't.x'\n", 1, "invalid section type"},
        {"config\n", 1, "invalid section type"},
        {"config t n extra\n", 1, "too many arguments"},
        {"config a n\nconfig b m\nconfig c n\n", 3, "section declared again with another type"},
        {"config a n\n option x 1\nconfig a n\nconfig 'b' 'n'\n", 4, "section declared again with another type"},
        {"config t\n\toption a b c\n", 2, "too many arguments"},
        {"config t\n\toption a 'x\n\n\n", 2, "unterminated single quote"},
        {"config t\n\toption a \"x\n", 2, "unterminated double quote"},
        {"config t\n\toption a \"x\\", 2, "unterminated double quote"},
        {"config t\n\toption a 'multi\nline'\n\tbad x y\n", 4, "unknown keyword"},
        {"config t\n\toption a \"x\\\ny\"\n oops\n", 4, "unknown keyword"},
        {"config t\n\toption a b\n\0\n"s, 3, "NUL byte"},
        {"package\n", 1, "invalid package line"},
        {"package a b\n", 1, "invalid package line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed r = parse(c.text, "/etc/config/pkg");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.pkg.sections.empty());
        EXPECT_EQ(r.console, "QUORIN_ERROR : Parse error in /etc/config/pkg line " + std::to_string(c.line) + ": " +
                                 c.reason + "\n\r");
    }
}

// A later "config" with a name already used (and the same type) continues the
// earlier section in its place; later options are set over earlier ones. With
// another type the file is refused (see MalformedInputNamesTheLine).
TEST(UciStatements, RepeatedSectionNameMergesInPlace)
{
    Parsed r = parse("config c n\n option x 1\n option y 2\n list l p\n"
                     "config b m\n option k v\n"
                     "config 'c' \"n\"\n option x 3\n option z 4\n list l q\n");
    ASSERT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(dump(r.pkg), "config c [n]\n"
                           "  option x = <3>\n"
                           "  option y = <2>\n"
                           "  list l = <p> <q>\n"
                           "  option z = <4>\n"
                           "config b [m]\n"
                           "  option k = <v>\n");
}

// "option name" with no value (or nothing but a comment after it) is an
// absent option: it drops what an earlier line of the same section set. A
// value-less "list" line adds nothing. Other sections keep their options.
TEST(UciStatements, ValuelessLinesLeaveTheOptionAbsent)
{
    struct Case {
        const char *text, *dump;
    };
    const Case cases[] = {
        {"config t n\n option user\n option b 1\n", "config t [n]\n  option b = <1>\n"},
        {"config t n\n option user 'x'\n option user\n", "config t [n]\n"},
        {"config t n\n option user 'x'\n option user # cleared\n option b 1\n", "config t [n]\n  option b = <1>\n"},
        {"config t n\n option user 'x'\n option user ;option b 1\n", "config t [n]\n  option b = <1>\n"},
        {"config t n\n option user 'x'\n option user\n option user 'y'\n", "config t [n]\n  option user = <y>\n"},
        {"config t n\n list user a\n list user b\n option user\n", "config t [n]\n"},
        {"config t n\n list l a\n list l\n list l b\n", "config t [n]\n  list l = <a> <b>\n"},
        {"config t n\n list l\n", "config t [n]\n"},
        {"config t n\n option user 'x'\nconfig t m\n option user\n",
         "config t [n]\n  option user = <x>\nconfig t [m]\n"},
        {"config t n\n option user 'x'\n option b 1\nconfig u m\nconfig t n\n option user\n",
         "config t [n]\n  option b = <1>\nconfig u [m]\n"},
        {"config t\n option user 'x'\nconfig t\n option user\n", "config t [-]\n  option user = <x>\nconfig t [-]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed r = parse(c.text);
        ASSERT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(r.console, "");
        EXPECT_EQ(dump(r.pkg), c.dump);
        // What we write back reads as the same model.
        Parsed again = parse(uci_write_text(r.pkg));
        ASSERT_EQ(again.status, 0) << again.console;
        EXPECT_EQ(dump(again.pkg), c.dump);
    }
}

TEST(UciStatements, AnonymousSectionsNeverMerge)
{
    Parsed r = parse("config t\n option a 1\nconfig t\n option a 2\nconfig t ''\n option a 3\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.pkg.sections.size(), 3u);
    EXPECT_EQ(get(r.pkg, "@t[-1]", "a"), "3");
}

TEST(UciStatements, FileSizeLimitIsReadExactlyUpToTheLimit)
{
    char dir[] = "/tmp/uci-size.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/pkg";
    std::string text = "config t n\noption a b\n#";
    text.append(kUciMaxFileBytes - text.size() - 1, 'x');
    text.push_back('\n');
    ASSERT_EQ(text.size(), kUciMaxFileBytes);
    std::ofstream(path, std::ios::binary) << text;

    UciPackage pkg;
    testing::internal::CaptureStdout();
    EXPECT_EQ(uci_read_package(path, pkg), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(get(pkg, "n", "a"), "b");

    std::ofstream(path, std::ios::binary | std::ios::app) << "#";
    testing::internal::CaptureStdout();
    EXPECT_EQ(uci_read_package(path, pkg), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QUORIN_ERROR : Configuration file " + path + " is larger than 1048576 bytes\n\r");
    unlink(path.c_str());
    rmdir(dir);
}

// A large legal file: indexing by name keeps this linear, and a quadratic
// regression shows up as a test that no longer finishes in time.
TEST(UciStatements, LargeFileWithManySectionsAndOptions)
{
    std::string text = "config big b\n";
    for (int i = 0; i < 30000; ++i)
        text += "option o" + std::to_string(i) + " v\n";
    for (int i = 0; i < 20000; ++i)
        text += "config t s" + std::to_string(i) + "\n";
    text += "config big b\noption o29999 last\n";
    Parsed r = parse(text);
    ASSERT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(r.pkg.sections.size(), 20001u);
    EXPECT_EQ(r.pkg.sections[0].options.size(), 30000u);
    EXPECT_EQ(get(r.pkg, "b", "o29999"), "last");
    EXPECT_EQ(get(r.pkg, "@t[-1]", "x"), "<none>");
    EXPECT_EQ(uci_find_section(r.pkg, "s19999"), &r.pkg.sections.back());
}

// ------------------------------------------------------------ addressing

TEST(UciAddressing, SelectorIndices)
{
    Parsed r = parse_file("go-uci/anonymous"); // anon1 x1, anon2 x2, anon3 x3
    ASSERT_EQ(r.status, 0);
    struct Case {
        const char *ref;
        int expected; // position in the package, -1 for none
    };
    const Case cases[] = {
        {"@anon1[0]", 0},  {"@anon1[-1]", 0},  {"@anon1[1]", -1},  {"@anon1[-2]", -1}, {"@anon2[0]", 1},
        {"@anon2[1]", 2},  {"@anon2[-1]", 2},  {"@anon2[-2]", 1},  {"@anon3[0]", 3},   {"@anon3[2]", 5},
        {"@anon3[-3]", 3}, {"@anon3[-4]", -1}, {"@anon3[3]", -1},  {"@anon3[28]", -1}, {"@anon4[0]", -1},
        {"@anon3[-0]", 3}, {"anon1", -1},      {"@anon[0]", -1},   {"@anon3[999999999]", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref);
        UciSection *sec = uci_find_section(r.pkg, c.ref);
        if (c.expected < 0)
            EXPECT_EQ(sec, nullptr);
        else
            EXPECT_EQ(sec, &r.pkg.sections[static_cast<size_t>(c.expected)]);
    }
}

TEST(UciAddressing, MalformedSelectors)
{
    for (const char *text : {"aa[0]", "@@[0]", "@[[0]", "@][0]", "@aa0]", "@a[b]", "@a[]", "@a[1", "@a[--1]",
                             "@a[1]x", "@[0]", "@a[1234567890]", "@a[+1]", "@a[ 1]", "@a.b[0]", "@"}) {
        SCOPED_TRACE(text);
        std::string type;
        long index = 0;
        EXPECT_FALSE(uci_parse_selector(text, type, index));
    }
    std::string type;
    long index = 0;
    ASSERT_TRUE(uci_parse_selector("@wifi-iface[-12]", type, index));
    EXPECT_EQ(type, "wifi-iface");
    EXPECT_EQ(index, -12);
}

TEST(UciAddressing, PathSplitting)
{
    struct Case {
        const char *path, *package, *section, *option;
    };
    const Case good[] = {
        {"p", "p", "", ""},
        {"p.s", "p", "s", ""},
        {"p.s.o", "p", "s", "o"},
        {"sorviklite_config.@mqtt[0].mqtt_server_addr", "sorviklite_config", "@mqtt[0]", "mqtt_server_addr"},
        {"sorvikv1-vehicle_config.@a[-1].x_1", "sorvikv1-vehicle_config", "@a[-1]", "x_1"},
    };
    for (const Case &c : good) {
        SCOPED_TRACE(c.path);
        UciPath p;
        ASSERT_EQ(uci_split_path(c.path, p), 0);
        EXPECT_EQ(p.package, c.package);
        EXPECT_EQ(p.section, c.section);
        EXPECT_EQ(p.option, c.option);
    }
    for (const char *bad : {"", ".", "test.", "test.section.", "test.section.opt.", "test.section.opt.val.",
                            "test.section.opt.val.qsdf.qsd", "test.section.opt.valqsqsd", "test.@", "test.@zer.",
                            "test.@.", "test.@.opt", "test.@[28]", "test.@[1].", "test.@[1].val.", ".s.o", "p..o",
                            "p.s.o-x", "p.s-x.o", "../x.s.o", "p/x.s.o", "p.s.o=v", "p.s.o ", " p.s.o"}) {
        SCOPED_TRACE(bad);
        UciPath p;
        EXPECT_EQ(uci_split_path(bad, p), 1);
    }
    UciPath p;
    EXPECT_EQ(uci_split_path(nullptr, p), 1);
}

// ------------------------------------------------------------ editing

TEST(UciEditing, PutOptionAndAppendItem)
{
    UciSection sec{"t", "s", {UciOption{"a", false, {"1"}}, UciOption{"l", true, {"x", "y"}}, UciOption{"z", false, {"9"}}}};

    uci_put_option(sec, "a", "2");      // in place
    uci_put_option(sec, "l", "plain");  // a list becomes plain
    uci_put_option(sec, "new", "n");    // appended
    uci_put_option(sec, "z", "");       // removed
    uci_put_option(sec, "absent", "");  // nothing to remove
    uci_append_item(sec, "a", "3");     // plain becomes a list, old value first
    uci_append_item(sec, "fresh", "f"); // new list

    UciPackage pkg{{sec}};
    EXPECT_EQ(dump(pkg), "config t [s]\n"
                         "  list a = <2> <3>\n"
                         "  option l = <plain>\n"
                         "  option new = <n>\n"
                         "  list fresh = <f>\n");
}

TEST(UciEditing, NameRules)
{
    for (const char *ok : {"a", "A_1", "_", "0"})
        EXPECT_TRUE(uci_name_ok(ok)) << ok;
    for (const char *bad : {"", "a-b", "a b", "a.b", "a'b", "\xc3\xa9", "a\n"})
        EXPECT_FALSE(uci_name_ok(bad)) << bad;
    EXPECT_TRUE(uci_type_ok("wifi-iface"));
    EXPECT_FALSE(uci_type_ok("a.b"));
    EXPECT_FALSE(uci_type_ok(""));
}

// ------------------------------------------------------------ saving

std::vector<std::string> dot_files(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name[0] == '.')
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::string link_text(const std::string &path)
{
    char buf[512];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A package file that is a symbolic link (to a file on another partition, or
// through a second link) is written where the link points; the link stays.
TEST(UciSaving, SymbolicLinkedPackageIsWrittenAtItsTarget)
{
    char tmpl[] = "/tmp/uci-link.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string config = root + "/config", store = root + "/store";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    std::ofstream(store + "/pkg") << "config t 's'\n\toption o 'old'\n";
    ASSERT_EQ(chmod((store + "/pkg").c_str(), 0600), 0);

    struct Case {
        const char *link, *points_to;
    };
    const Case cases[] = {
        {"relative", "../store/pkg"},
        {"absolute", nullptr}, // filled with the full path below
        {"chained", "relative"},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = config + "/" + c.link;
        const std::string target = c.points_to ? c.points_to : store + "/pkg";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

        const std::string value = "v" + std::to_string(++round);
        UciPackage pkg;
        ASSERT_EQ(uci_read_package(link, pkg), 0);
        uci_put_option(pkg.sections[0], "o", value);
        std::string tmp;
        ASSERT_EQ(uci_save_temp(link, pkg, tmp), 0);
        ASSERT_EQ(uci_commit_temp(tmp, link), 0);

        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(link_text(link), target);
        UciPackage back;
        ASSERT_EQ(uci_read_package(store + "/pkg", back), 0);
        EXPECT_EQ(get(back, "s", "o"), value);
        ASSERT_EQ(stat((store + "/pkg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(dot_files(config).empty());
        EXPECT_TRUE(dot_files(store).empty());
    }

    // A link to nowhere is refused and creates nothing.
    const std::string dangling = config + "/dangling";
    ASSERT_EQ(symlink("../store/missing", dangling.c_str()), 0);
    UciPackage pkg;
    pkg.sections.push_back(UciSection{"t", "s", {}});
    std::string tmp;
    EXPECT_EQ(uci_save_temp(dangling, pkg, tmp), 1);
    EXPECT_EQ(access((store + "/missing").c_str(), F_OK), -1);
    EXPECT_TRUE(dot_files(config).empty());
    EXPECT_TRUE(dot_files(store).empty());

    for (const char *name : {"relative", "absolute", "chained", "dangling"})
        unlink((config + "/" + name).c_str());
    unlink((store + "/pkg").c_str());
    rmdir(config.c_str());
    rmdir(store.c_str());
    rmdir(root.c_str());
}

} // namespace
