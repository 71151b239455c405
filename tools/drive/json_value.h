// A small JSON reader and writer helpers for kestrane-drive: the STATS
// objects of the clients in, the run document out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct JsonValue {
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;                 // ARRAY
    std::vector<std::pair<std::string, JsonValue>> members;   // OBJECT, in order

    // A member of an object (a NUL value when there is none).
    const JsonValue& operator[](const std::string& key) const;
    // An item of an array (a NUL value beyond its end).
    const JsonValue& at(size_t i) const;
    bool has(const std::string& key) const;
    double num(const std::string& key, double otherwise = 0.0) const;
    std::string str(const std::string& key) const;
};

// Parses a whole text; false (with *error) when it is not one JSON value.
bool json_parse(const std::string& text, JsonValue* out, std::string* error);
// The text as a JSON string literal, quotes included.
std::string json_quote(const std::string& text);
// The value written back as compact JSON.
std::string json_write(const JsonValue& v);
