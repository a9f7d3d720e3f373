#include "uci.h"

#include "console.h"
#include "fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// ---------------------------------------------------------------- reading

struct Scanner {
    const char *p;
    const char *end;
    int line; // 1-based line of *p
};

struct ParseError {
    int line = 0;
    const char *reason = nullptr;
};

// A statement has at most a keyword and two arguments; a fourth word is an
// error at once, so one absurd line cannot make us collect unbounded words.
constexpr int kMaxWords = 3;

struct Statement {
    std::string words[kMaxWords];
    int count = 0;
    int line = 0;
};

// Indices into the package being built. A file may hold tens of thousands of
// sections or options; linear searches per statement would make a large
// (but legal) file quadratic.
struct Builder {
    UciPackage *pkg = nullptr;
    long current = -1; // section that option/list lines go to
    std::unordered_map<std::string, size_t> named_sections;
    std::unordered_map<std::string, size_t> options; // "<section>\n<option>"
};

bool is_blank(char c)
{
    // Carriage returns count as blanks so that files edited on another system
    // (CRLF line ends) read the same as the board's own.
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Length of a backslash-newline continuation at `p` (with an optional CR), or 0.
size_t continuation_length(const Scanner &s)
{
    if (s.p[0] != '\\' || s.end - s.p < 2)
        return 0;
    if (s.p[1] == '\n')
        return 2;
    if (s.p[1] == '\r' && s.end - s.p >= 3 && s.p[2] == '\n')
        return 3;
    return 0;
}

void skip_blanks(Scanner &s)
{
    while (s.p < s.end) {
        if (is_blank(*s.p)) {
            ++s.p;
        } else if (size_t n = continuation_length(s)) {
            s.p += n;
            ++s.line;
        } else {
            return;
        }
    }
}

int read_single_quoted(Scanner &s, std::string &out, ParseError &err)
{
    const int start = s.line;
    ++s.p;
    // Nothing is special inside single quotes: a backslash is a backslash.
    while (s.p < s.end && *s.p != '\'') {
        if (*s.p == '\n')
            ++s.line;
        out.push_back(*s.p++);
    }
    if (s.p == s.end) {
        err = {start, "unterminated single quote"};
        return 1;
    }
    ++s.p;
    return 0;
}

int read_double_quoted(Scanner &s, std::string &out, ParseError &err)
{
    const int start = s.line;
    ++s.p;
    while (s.p < s.end && *s.p != '"') {
        if (size_t n = continuation_length(s)) {
            s.p += n;
            ++s.line;
            continue;
        }
        if (*s.p == '\\' && ++s.p == s.end)
            break;
        if (*s.p == '\n')
            ++s.line;
        out.push_back(*s.p++);
    }
    if (s.p == s.end) {
        err = {start, "unterminated double quote"};
        return 1;
    }
    ++s.p;
    return 0;
}

bool ends_word(char c)
{
    return is_blank(c) || c == '\n' || c == '#' || c == ';';
}

// One word: unquoted runs and quoted pieces written next to each other are
// one value ('a'"b"c is "abc").
int read_word(Scanner &s, std::string &out, ParseError &err)
{
    while (s.p < s.end && !ends_word(*s.p)) {
        const char c = *s.p;
        if (c == '\'') {
            if (read_single_quoted(s, out, err))
                return 1;
        } else if (c == '"') {
            if (read_double_quoted(s, out, err))
                return 1;
        } else if (size_t n = continuation_length(s)) {
            s.p += n;
            ++s.line;
        } else if (c == '\\') {
            // A lone backslash at the very end of the file escapes nothing.
            if (s.end - s.p >= 2)
                out.push_back(s.p[1]);
            s.p += (s.end - s.p >= 2) ? 2 : 1;
        } else {
            out.push_back(c);
            ++s.p;
        }
    }
    return 0;
}

// Collects the words of the statement starting at `s`; stops before the line
// end, ';' or '#' that ends it.
int read_statement(Scanner &s, Statement &st, ParseError &err)
{
    st.line = s.line;
    for (;;) {
        skip_blanks(s);
        if (s.p == s.end || *s.p == '\n' || *s.p == ';' || *s.p == '#')
            return 0;
        if (st.count == kMaxWords) {
            err = {s.line, "too many arguments"};
            return 1;
        }
        if (read_word(s, st.words[st.count++], err))
            return 1;
    }
}

bool keyword_is(const std::string &word, const char *full)
{
    // The format accepts each keyword's first letter as an abbreviation.
    return word == full || (word.size() == 1 && word[0] == full[0]);
}

std::string option_key(size_t section, const std::string &name)
{
    return std::to_string(section) + '\n' + name;
}

UciOption &option_slot(Builder &b, const std::string &name)
{
    UciSection &sec = b.pkg->sections[static_cast<size_t>(b.current)];
    const std::string key = option_key(static_cast<size_t>(b.current), name);
    auto it = b.options.find(key);
    if (it != b.options.end())
        return sec.options[it->second];
    b.options.emplace(key, sec.options.size());
    sec.options.push_back(UciOption{name, false, {}});
    return sec.options.back();
}

// A second "config" line with a name already used continues that section
// and its options are set over the earlier ones. With another type the board's
// tools refuse the whole file (they parse strictly by default), so we do too:
// reading it one way here and another way there would hide the mistake.
int open_section(Builder &b, const std::string &type, const std::string &name)
{
    if (!name.empty()) {
        auto it = b.named_sections.find(name);
        if (it != b.named_sections.end()) {
            if (b.pkg->sections[it->second].type != type)
                return 1;
            b.current = static_cast<long>(it->second);
            return 0;
        }
        b.named_sections.emplace(name, b.pkg->sections.size());
    }
    b.pkg->sections.push_back(UciSection{type, name, {}});
    b.current = static_cast<long>(b.pkg->sections.size() - 1);
    return 0;
}

// "option name" without a value unsets the option, as an empty value does
// in the board's tools: whatever an earlier line of the section set is gone.
void drop_option(Builder &b, const std::string &name)
{
    const auto it = b.options.find(option_key(static_cast<size_t>(b.current), name));
    if (it == b.options.end())
        return;
    const size_t index = it->second;
    std::vector<UciOption> &options = b.pkg->sections[static_cast<size_t>(b.current)].options;
    options.erase(options.begin() + static_cast<long>(index));
    b.options.erase(it);
    // Later options of the section moved down by one; their index entries
    // follow. Dropping is rare (a hand-edited file), so the walk is cheap.
    for (size_t i = index; i < options.size(); ++i)
        b.options[option_key(static_cast<size_t>(b.current), options[i].name)] = i;
}

int apply_config(Builder &b, const Statement &st, ParseError &err)
{
    if (st.count < 2 || !uci_type_ok(st.words[1])) {
        err = {st.line, "invalid section type"};
        return 1;
    }
    const std::string &name = st.count == 3 ? st.words[2] : std::string();
    if (!name.empty() && !uci_name_ok(name)) {
        err = {st.line, "invalid section name"};
        return 1;
    }
    if (open_section(b, st.words[1], name) != 0) {
        err = {st.line, "section declared again with another type"};
        return 1;
    }
    return 0;
}

int apply_option(Builder &b, const Statement &st, bool list, ParseError &err)
{
    if (b.current < 0) {
        err = {st.line, "option outside a section"};
        return 1;
    }
    if (st.count < 2 || !uci_name_ok(st.words[1])) {
        err = {st.line, "invalid option name"};
        return 1;
    }
    if (st.count < 3) {
        // A value-less list line adds no item.
        if (!list)
            drop_option(b, st.words[1]);
        return 0;
    }
    UciOption &opt = option_slot(b, st.words[1]);
    if (list) {
        opt.is_list = true;
    } else {
        opt.is_list = false;
        opt.values.clear();
    }
    opt.values.push_back(st.words[2]);
    return 0;
}

int apply_statement(Builder &b, const Statement &st, ParseError &err)
{
    const std::string &kw = st.words[0];
    if (keyword_is(kw, "package")) {
        // The file name decides the package; the line is checked and ignored.
        if (st.count != 2 || !uci_type_ok(st.words[1])) {
            err = {st.line, "invalid package line"};
            return 1;
        }
        return 0;
    }
    if (keyword_is(kw, "config"))
        return apply_config(b, st, err);
    if (keyword_is(kw, "option"))
        return apply_option(b, st, false, err);
    if (keyword_is(kw, "list"))
        return apply_option(b, st, true, err);
    err = {st.line, "unknown keyword"};
    return 1;
}

int line_of(const char *text, const char *at)
{
    int line = 1;
    for (const char *p = text; p < at; ++p)
        line += (*p == '\n');
    return line;
}

int parse_all(const char *text, size_t size, UciPackage &out, ParseError &err)
{
    // Values travel as C strings to the daemons; an embedded NUL would cut
    // them silently, so such a file is refused as a whole.
    if (const void *nul = std::memchr(text, '\0', size)) {
        err = {line_of(text, static_cast<const char *>(nul)), "NUL byte"};
        return 1;
    }
    Builder b;
    b.pkg = &out;
    Scanner s{text, text + size, 1};
    for (;;) {
        skip_blanks(s);
        if (s.p == s.end)
            return 0;
        if (*s.p == '\n') {
            ++s.line;
            ++s.p;
        } else if (*s.p == ';') {
            ++s.p;
        } else if (*s.p == '#') {
            while (s.p < s.end && *s.p != '\n')
                ++s.p;
        } else {
            Statement st;
            if (read_statement(s, st, err) || apply_statement(b, st, err))
                return 1;
        }
    }
}

// ---------------------------------------------------------------- writing

void append_quoted(std::string &out, const std::string &value)
{
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
}

int write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string directory_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool char_in_name(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The file a write to `path` must replace: the final target when `path` is a
// symbolic link (a package kept on another partition, say), so that the
// rename replaces the target and the link stays a link. 1 for a link that
// leads nowhere.
int write_target(const std::string &path, std::string &target)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        target = path;
        return 0;
    }
    char *resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return 1;
    target = resolved;
    std::free(resolved);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- interface

int uci_parse_text(const char *text, size_t size, const char *label, UciPackage &out)
{
    out.sections.clear();
    ParseError err;
    if (parse_all(text, size, out, err) == 0)
        return 0;
    out.sections.clear();
    con_printf("QUORIN_ERROR : Parse error in %s line %d: %s\n\r", label, err.line, err.reason);
    return 1;
}

int uci_read_package(const std::string &path, UciPackage &out)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno != ENOENT)
            con_printf("QUORIN_ERROR : Cannot open %s: %s\n\r", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            con_printf("QUORIN_ERROR : Cannot read %s: %s\n\r", path.c_str(), std::strerror(errno));
            return 1;
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<size_t>(n) > kUciMaxFileBytes) {
            con_printf("QUORIN_ERROR : Configuration file %s is larger than %zu bytes\n\r", path.c_str(),
                       kUciMaxFileBytes);
            return 1;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    return uci_parse_text(text.data(), text.size(), path.c_str(), out);
}

std::string uci_write_text(const UciPackage &pkg)
{
    std::string out;
    for (const UciSection &sec : pkg.sections) {
        out += "\nconfig ";
        out += sec.type;
        if (!sec.name.empty()) {
            out.push_back(' ');
            append_quoted(out, sec.name);
        }
        out.push_back('\n');
        for (const UciOption &opt : sec.options) {
            for (const std::string &value : opt.values) {
                out += opt.is_list ? "\tlist " : "\toption ";
                out += opt.name;
                out.push_back(' ');
                append_quoted(out, value);
                out.push_back('\n');
            }
        }
    }
    out.push_back('\n');
    return out;
}

int uci_save_temp(const std::string &link_or_path, const UciPackage &pkg, std::string &tmp_path)
{
    std::string path;
    if (write_target(link_or_path, path) != 0)
        return 1;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A dot-file: the board's tools list packages without them, so a
    // temporary file left by a power cut is never taken for a package.
    std::string name = directory_of(path) + "/." + base + ".XXXXXX";
    UniqueFd fd(mkostemp(&name[0], O_CLOEXEC));
    if (!fd.valid())
        return 1;
    struct stat st;
    const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    const std::string text = uci_write_text(pkg);
    if (fchmod(fd.get(), mode) != 0 || write_all(fd.get(), text) != 0 || fsync(fd.get()) != 0 ||
        close(fd.release()) != 0) {
        unlink(name.c_str());
        return 1;
    }
    tmp_path = name;
    return 0;
}

int uci_commit_temp(const std::string &tmp_path, const std::string &link_or_path)
{
    std::string path;
    if (write_target(link_or_path, path) != 0) {
        unlink(tmp_path.c_str());
        return 1;
    }
    if (rename(tmp_path.c_str(), path.c_str()) != 0) {
        unlink(tmp_path.c_str());
        return 1;
    }
    // Best effort: the new file is already what every reader sees; should
    // the directory entry not reach the flash before a power cut, the old
    // complete file comes back, which is still one whole file.
    UniqueFd dir(open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        fsync(dir.get());
    return 0;
}

bool uci_name_ok(const std::string &name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        if (!char_in_name(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool uci_type_ok(const std::string &type)
{
    if (type.empty())
        return false;
    for (char c : type) {
        if (!char_in_name(static_cast<unsigned char>(c)) && c != '-')
            return false;
    }
    return true;
}

bool uci_parse_selector(const std::string &text, std::string &type, long &index)
{
    const size_t open = text.find('[');
    if (text.size() < 4 || text[0] != '@' || open == std::string::npos || text.back() != ']')
        return false;
    type = text.substr(1, open - 1);
    if (!uci_type_ok(type))
        return false;
    std::string digits = text.substr(open + 1, text.size() - open - 2);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative)
        digits.erase(0, 1);
    // Nine digits keep the number far inside a 32-bit long.
    if (digits.empty() || digits.size() > 9)
        return false;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    index = negative ? -value : value;
    return true;
}

int uci_split_path(const char *text, UciPath &out)
{
    if (text == nullptr)
        return 1;
    std::string parts[3];
    int count = 1;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '.') {
            parts[count - 1].push_back(*p);
        } else if (++count > 3) {
            return 1;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (parts[i].empty())
            return 1;
    }
    std::string type;
    long index = 0;
    if (!uci_type_ok(parts[0]))
        return 1;
    if (count >= 2 && !uci_name_ok(parts[1]) && !uci_parse_selector(parts[1], type, index))
        return 1;
    if (count == 3 && !uci_name_ok(parts[2]))
        return 1;
    out.package = parts[0];
    out.section = parts[1];
    out.option = parts[2];
    return 0;
}

UciSection *uci_find_section(UciPackage &pkg, const std::string &ref)
{
    std::string type;
    long index = 0;
    if (!uci_parse_selector(ref, type, index)) {
        for (UciSection &sec : pkg.sections) {
            if (!sec.name.empty() && sec.name == ref)
                return &sec;
        }
        return nullptr;
    }
    long count = 0;
    for (const UciSection &sec : pkg.sections)
        count += (sec.type == type);
    if (index < 0)
        index += count;
    if (index < 0 || index >= count)
        return nullptr;
    for (UciSection &sec : pkg.sections) {
        if (sec.type == type && index-- == 0)
            return &sec;
    }
    return nullptr;
}

UciOption *uci_find_option(UciSection &section, const std::string &name)
{
    for (UciOption &opt : section.options) {
        if (opt.name == name)
            return &opt;
    }
    return nullptr;
}

void uci_put_option(UciSection &section, const std::string &name, const std::string &value)
{
    for (auto it = section.options.begin(); it != section.options.end(); ++it) {
        if (it->name != name)
            continue;
        if (value.empty()) {
            section.options.erase(it);
        } else {
            it->is_list = false;
            it->values.assign(1, value);
        }
        return;
    }
    if (!value.empty())
        section.options.push_back(UciOption{name, false, {value}});
}

void uci_append_item(UciSection &section, const std::string &name, const std::string &value)
{
    if (UciOption *opt = uci_find_option(section, name)) {
        opt->is_list = true;
        opt->values.push_back(value);
        return;
    }
    section.options.push_back(UciOption{name, true, {value}});
}
