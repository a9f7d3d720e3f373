#pragma once
// Values placed between quotes in the uploader's JSON messages.
#include <string>

// Appends `text` as the inside of a JSON string: quote, backslash and control
// characters escaped, a byte that is not part of valid UTF-8 replaced by
// U+FFFD. Printable ASCII and valid UTF-8 come out unchanged.
void json_append_escaped(std::string &out, const char *text);

// Appends `"key":"value"` with the value escaped.
void json_append_member(std::string &out, const char *key, const char *value);

// Local time `when` (seconds since the epoch) as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(long long when);
