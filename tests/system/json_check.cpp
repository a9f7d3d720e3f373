#include "json_check.h"

#include <cstring>

namespace {

struct Reader {
    explicit Reader(const std::string &t) : text(t) {}
    const std::string &text;
    size_t at = 0;
    std::string error;
    int depth = 0;

    bool fail(const char *what)
    {
        if (error.empty())
            error = std::string(what) + " at offset " + std::to_string(at);
        return false;
    }
    void skip_space()
    {
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr)
            ++at;
    }
    bool literal(const char *word, JsonValue &out, JsonValue::Kind kind)
    {
        const size_t n = std::strlen(word);
        if (text.compare(at, n, word) != 0)
            return fail("unexpected character");
        out.kind = kind;
        out.text = word;
        at += n;
        return true;
    }
    bool hex4(unsigned &code)
    {
        if (at + 4 > text.size())
            return fail("short \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= c - '0';
            else if (c >= 'a' && c <= 'f')
                code |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                code |= c - 'A' + 10;
            else
                return fail("bad \\u escape");
        }
        return true;
    }
    static void utf8(unsigned code, std::string &out)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool string(std::string &out)
    {
        if (at >= text.size() || text[at] != '"')
            return fail("expected a string");
        ++at;
        while (at < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[at++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at >= text.size())
                break;
            const char e = text[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!hex4(code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    unsigned low = 0;
                    if (text.compare(at, 2, "\\u") != 0)
                        return fail("lone surrogate");
                    at += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return fail("bad surrogate pair");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return fail("lone surrogate");
                }
                utf8(code, out);
                break;
            }
            default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    bool number(JsonValue &out)
    {
        const size_t start = at;
        if (at < text.size() && text[at] == '-')
            ++at;
        if (at < text.size() && text[at] == '0') {
            ++at;
        } else if (at < text.size() && text[at] >= '1' && text[at] <= '9') {
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
        } else {
            return fail("bad number");
        }
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (at >= text.size() || text[at] < '0' || text[at] > '9')
                return fail("bad fraction");
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                ++at;
            if (at >= text.size() || text[at] < '0' || text[at] > '9')
                return fail("bad exponent");
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
        }
        out.kind = JsonValue::number;
        out.text = text.substr(start, at - start);
        return true;
    }
    bool value(JsonValue &out)
    {
        if (++depth > 64)
            return fail("nested too deeply");
        skip_space();
        if (at >= text.size())
            return fail("unexpected end");
        bool ok;
        switch (text[at]) {
        case '{': ok = object(out); break;
        case '[': ok = array(out); break;
        case '"': out.kind = JsonValue::string; ok = string(out.text); break;
        case 't': ok = literal("true", out, JsonValue::boolean); break;
        case 'f': ok = literal("false", out, JsonValue::boolean); break;
        case 'n': ok = literal("null", out, JsonValue::null); break;
        default: ok = number(out); break;
        }
        --depth;
        return ok;
    }
    bool array(JsonValue &out)
    {
        out.kind = JsonValue::array;
        ++at;
        skip_space();
        if (at < text.size() && text[at] == ']') {
            ++at;
            return true;
        }
        for (;;) {
            out.items.emplace_back();
            if (!value(out.items.back()))
                return false;
            skip_space();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == ']') {
                ++at;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }
    bool object(JsonValue &out)
    {
        out.kind = JsonValue::object;
        ++at;
        skip_space();
        if (at < text.size() && text[at] == '}') {
            ++at;
            return true;
        }
        for (;;) {
            skip_space();
            std::string name;
            if (!string(name))
                return false;
            skip_space();
            if (at >= text.size() || text[at] != ':')
                return fail("expected ':'");
            ++at;
            out.members.emplace_back(name, JsonValue());
            if (!value(out.members.back().second))
                return false;
            skip_space();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                ++at;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }
};

} // namespace

const JsonValue *JsonValue::get(const std::string &name) const
{
    for (const auto &member : members)
        if (member.first == name)
            return &member.second;
    return nullptr;
}

std::vector<std::string> JsonValue::keys() const
{
    std::vector<std::string> names;
    for (const auto &member : members)
        names.push_back(member.first);
    return names;
}

bool parse_json(const std::string &text, JsonValue &out, std::string &error)
{
    Reader reader(text);
    out = JsonValue();
    if (!reader.value(out)) {
        error = reader.error;
        return false;
    }
    reader.skip_space();
    if (reader.at != text.size()) {
        error = "trailing text at offset " + std::to_string(reader.at);
        return false;
    }
    return true;
}
