/*
 * Reads JSON text into a JsonValue tree by recursive descent and writes such a tree back as
 * compact text. json_parse runs a Reader over the caller's buffer: value() picks a branch by the
 * first character and calls itself for members and items, while the cursor p only moves forward.
 * The first failure ends the parse with p where it stopped, which gives the offset in the error
 * text. Lookups in the finished tree answer a shared NUL value for what is missing, so chains such
 * as v["a"]["b"] need no checks in between.
 */
#include "json_value.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Allocated once and never deleted, so references to it stay valid even while other static objects
// are destroyed at exit.
const JsonValue& null_value() {
    static const JsonValue* none = new JsonValue();
    return *none;
}

// The text belongs to the caller and must outlive the Reader. After a false return the Reader is
// finished: depth is not restored and the output may be half filled.
struct Reader {
    const char* p;
    const char* end;
    std::string error;
    int depth = 0;

    void skip() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    bool fail(const char* what) {
        if (error.empty()) error = what;
        return false;
    }
    bool literal(const char* word) {
        size_t n = strlen(word);
        // The length is compared first to keep strncmp inside the buffer: with "tru" left, 3 < 4
        // fails.
        if ((size_t)(end - p) < n || strncmp(p, word, n) != 0) return fail("bad literal");
        p += n;
        return true;
    }
    // Expects p on the opening quote and leaves it behind the closing one. Bytes outside escapes
    // are copied as they are, so UTF-8 passes through.
    bool string(std::string* out) {
        if (p >= end || *p != '"') return fail("string expected");
        ++p;
        out->clear();
        while (p < end && *p != '"') {
            char c = *p++;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (p >= end) return fail("bad escape");
            char e = *p++;
            switch (e) {
            case '"':
            case '\\':
            case '/': out->push_back(e); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                if (end - p < 4) return fail("bad escape");
                char hex[5] = {p[0], p[1], p[2], p[3], 0};
                char* stop = nullptr;
                long code = strtol(hex, &stop, 16);
                // strtol stops at the first character that is no hex digit: "12G4" leaves stop on
                // the G and is refused.
                if (*stop != '\0') return fail("bad escape");
                p += 4;
                if (code < 0x80) {
                    out->push_back((char)code);
                } else if (code < 0x800) {
                    out->push_back((char)(0xC0 | (code >> 6)));
                    out->push_back((char)(0x80 | (code & 0x3F)));
                } else {
                    out->push_back((char)(0xE0 | (code >> 12)));
                    out->push_back((char)(0x80 | ((code >> 6) & 0x3F)));
                    out->push_back((char)(0x80 | (code & 0x3F)));
                }
                break;
            }
            default: return fail("bad escape");
            }
        }
        if (p >= end) return fail("unterminated string");
        ++p;
        return true;
    }
    bool value(JsonValue* v) {
        // Bounds the recursion and so the stack. Scalars count too: 63 arrays around a number
        // pass, 64 do not.
        if (++depth > 64) return fail("nested too deeply");
        skip();
        if (p >= end) return fail("value expected");
        bool ok = true;
        switch (*p) {
        case '{': {
            v->kind = JsonValue::OBJECT;
            ++p;
            skip();
            // The empty object ends here because the loop demands a member each time round, which
            // also refuses a trailing comma.
            if (p < end && *p == '}') {
                ++p;
                break;
            }
            for (;;) {
                skip();
                std::pair<std::string, JsonValue> m;
                if (!string(&m.first)) return false;
                skip();
                if (p >= end || *p != ':') return fail("':' expected");
                ++p;
                if (!value(&m.second)) return false;
                // Equal keys are not merged; both stay, and operator[] finds the first.
                v->members.push_back(std::move(m));
                skip();
                if (p < end && *p == ',') {
                    ++p;
                    continue;
                }
                if (p < end && *p == '}') {
                    ++p;
                    break;
                }
                return fail("',' or '}' expected");
            }
            break;
        }
        case '[': {
            v->kind = JsonValue::ARRAY;
            ++p;
            skip();
            if (p < end && *p == ']') {
                ++p;
                break;
            }
            for (;;) {
                JsonValue item;
                if (!value(&item)) return false;
                v->items.push_back(std::move(item));
                skip();
                if (p < end && *p == ',') {
                    ++p;
                    continue;
                }
                if (p < end && *p == ']') {
                    ++p;
                    break;
                }
                return fail("',' or ']' expected");
            }
            break;
        }
        case '"':
            v->kind = JsonValue::STRING;
            ok = string(&v->text);
            break;
        case 't':
            v->kind = JsonValue::BOOL;
            v->boolean = true;
            ok = literal("true");
            break;
        case 'f':
            v->kind = JsonValue::BOOL;
            ok = literal("false");
            break;
        case 'n':
            v->kind = JsonValue::NUL;
            ok = literal("null");
            break;
        default: {
            // strtod needs a terminated string, hence the copy. It judges the whole run: 1.5e3
            // gives 1500, 1-2 leaves stop on the minus and fails. An unknown first character
            // leaves the run empty and is reported as a bad number too.
            std::string number;
            while (p < end && (isdigit((unsigned char)*p) || strchr("+-.eE", *p))) number.push_back(*p++);
            char* stop = nullptr;
            v->kind = JsonValue::NUMBER;
            v->number = strtod(number.c_str(), &stop);
            if (number.empty() || *stop != '\0') return fail("bad number");
            break;
        }
        }
        --depth;
        return ok;
    }
};

}  // namespace

// Linear search in input order; a parsed value that is no object has no members and so ends in the
// NUL value.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    for (const auto& m : members) {
        if (m.first == key) return m.second;
    }
    return null_value();
}

const JsonValue& JsonValue::at(size_t i) const { return i < items.size() ? items[i] : null_value(); }

// Tells a member set to null from a missing one, which operator[] cannot.
bool JsonValue::has(const std::string& key) const {
    for (const auto& m : members) {
        if (m.first == key) return true;
    }
    return false;
}

// The fallback also serves a member of another kind, such as the string "5".
double JsonValue::num(const std::string& key, double otherwise) const {
    const JsonValue& v = (*this)[key];
    return v.kind == NUMBER ? v.number : otherwise;
}

std::string JsonValue::str(const std::string& key) const { return (*this)[key].text; }

bool json_parse(const std::string& text, JsonValue* out, std::string* error) {
    Reader r{text.data(), text.data() + text.size(), std::string()};
    *out = JsonValue();
    bool ok = r.value(out);
    if (ok) {
        r.skip();
        // Only white space may follow the value: "1 2" fails at offset 2.
        if (r.p != r.end) ok = r.fail("text after the value");
    }
    if (!ok && error) *error = r.error + " at offset " + std::to_string(r.p - text.data());
    return ok;
}

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    // As unsigned char, bytes from 0x80 up do not compare as below 0x20 and are copied unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back((char)c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.push_back((char)c);
        }
    }
    return out + "\"";
}

std::string json_write(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::NUL: return "null";
    case JsonValue::BOOL: return v.boolean ? "true" : "false";
    case JsonValue::NUMBER: {
        // JSON has no infinity or NaN.
        if (!std::isfinite(v.number)) return "null";
        char b[64];
        // Whole numbers print without point or exponent, 3.0 as 3. For the others 17 significant
        // digits are enough to read back the same double: 0.1 becomes 0.10000000000000001.
        if (v.number == std::floor(v.number) && std::fabs(v.number) < 1e15) {
            snprintf(b, sizeof b, "%.0f", v.number);
        } else {
            snprintf(b, sizeof b, "%.17g", v.number);
        }
        return b;
    }
    case JsonValue::STRING: return json_quote(v.text);
    case JsonValue::ARRAY: {
        std::string s = "[";
        for (size_t i = 0; i < v.items.size(); i++) s += (i ? "," : "") + json_write(v.items[i]);
        return s + "]";
    }
    case JsonValue::OBJECT: {
        std::string s = "{";
        for (size_t i = 0; i < v.members.size(); i++) {
            s += (i ? "," : "") + json_quote(v.members[i].first) + ":" + json_write(v.members[i].second);
        }
        return s + "}";
    }
    }
    return "null";
}
