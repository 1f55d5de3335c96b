// SPDX-License-Identifier: MIT
// A small JSON value for the tool's --json output: objects keep the order of their keys.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillon::cli {

class Json {
public:
    using Object = std::vector<std::pair<std::string, Json>>;
    using Array = std::vector<Json>;

    Json() : value_(nullptr) {}
    Json(std::nullptr_t) : value_(nullptr) {}
    Json(bool b) : value_(b) {}
    Json(int n) : value_(static_cast<std::int64_t>(n)) {}
    Json(std::int64_t n) : value_(n) {}
    Json(std::uint32_t n) : value_(static_cast<std::int64_t>(n)) {}
    Json(double x) : value_(x) {}  // written with at most three decimals
    Json(const char* s) : value_(std::string(s)) {}
    Json(std::string s) : value_(std::move(s)) {}
    Json(Object o) : value_(std::move(o)) {}
    Json(Array a) : value_(std::move(a)) {}

    static Json MakeObject() { return Json(Object{}); }
    static Json MakeArray() { return Json(Array{}); }

    // For objects: appends a key (no check for duplicates). For arrays: appends a value.
    Json& Set(std::string key, Json value);
    Json& Push(Json value);

    std::string Dump() const;

private:
    void DumpTo(std::string& out) const;
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Object, Array> value_;
};

// A JSON string literal of `text` (UTF-8 passed through, control characters escaped).
std::string JsonQuote(const std::string& text);

}  // namespace quillon::cli
