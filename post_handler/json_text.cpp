#include "json_text.h"

#include <cstdio>
#include <ctime>

namespace {

// Length of the well-formed UTF-8 sequence starting at `p` (a lead byte of
// 0x80 or above), or 0 when it is not one: a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, or a cut sequence.
size_t utf8_sequence(const unsigned char *p)
{
    const unsigned char lead = p[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

void json_append_escaped(std::string &out, const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != '\0') {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            }
            }
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The terminator stops utf8_sequence at a cut sequence, so it never
            // reads past the end of the text.
            const size_t length = utf8_sequence(p);
            if (length == 0) {
                out += "\\ufffd";
            } else {
                out.append(reinterpret_cast<const char *>(p), length);
                p += length;
                continue;
            }
        }
        ++p;
    }
}

void json_append_member(std::string &out, const char *key, const char *value)
{
    out += '"';
    out += key;
    out += "\":\"";
    json_append_escaped(out, value);
    out += '"';
}

std::string local_time_text(long long when)
{
    const time_t t = static_cast<time_t>(when);
    struct tm parts;
    char text[32] = "";
    if (localtime_r(&t, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}
