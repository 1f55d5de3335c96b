// SPDX-License-Identifier: MIT
#include "cli/json.h"

#include <cstdio>

namespace quillon::cli {

// On a value that holds no object this changes nothing, and it still returns *this so a chain of
// calls continues.
Json& Json::Set(std::string key, Json value) {
    if (auto* object = std::get_if<Object>(&value_)) object->emplace_back(std::move(key), std::move(value));
    return *this;
}

Json& Json::Push(Json value) {
    if (auto* array = std::get_if<Array>(&value_)) array->push_back(std::move(value));
    return *this;
}

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the c < 0x20 test, whatever
    // the signedness of char.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

void Json::DumpTo(std::string& out) const {
    if (std::holds_alternative<std::nullptr_t>(value_)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&value_)) {
        out += *b ? "true" : "false";
    } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value_)) {
        out += std::to_string(*n);
    } else if (const double* x = std::get_if<double>(&value_)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", *x);
        std::string number = text;
        if (number.find_first_of("0123456789") == std::string::npos || number.find("n") != std::string::npos) {
            out += "null";  // not a finite number: JSON has none
        } else {
            while (number.back() == '0') number.pop_back();
            if (number.back() == '.') number.pop_back();
            out += number;
        }
    } else if (const std::string* s = std::get_if<std::string>(&value_)) {
        out += JsonQuote(*s);
    } else if (const Object* o = std::get_if<Object>(&value_)) {
        out += '{';
        for (std::size_t i = 0; i < o->size(); ++i) {
            if (i) out += ',';
            out += JsonQuote((*o)[i].first);
            out += ':';
            (*o)[i].second.DumpTo(out);
        }
        out += '}';
    } else if (const Array* a = std::get_if<Array>(&value_)) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ',';
            (*a)[i].DumpTo(out);
        }
        out += ']';
    }
}

std::string Json::Dump() const {
    std::string out;
    DumpTo(out);
    return out;
}

}  // namespace quillon::cli
