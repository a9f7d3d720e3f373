#pragma once
// A strict JSON reader (RFC 8259) for checking the messages the gateway
// publishes: it keeps the order of an object's members, so a message can be
// compared with the exact template it must follow.
#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    std::string text;  // string contents (unescaped), number or literal as written
    std::vector<JsonValue> items;                            // array
    std::vector<std::pair<std::string, JsonValue>> members;  // object, in order

    // Member `name` of an object, or nullptr.
    const JsonValue *get(const std::string &name) const;
    // Names of an object's members in order.
    std::vector<std::string> keys() const;
};

// Parses the whole of `text`. true, or false with `error` saying where.
bool parse_json(const std::string &text, JsonValue &out, std::string &error);
