// SPDX-License-Identifier: MIT
// A strict reader of one JSON value, for the tool's --json output.
#pragma once

#include <cctype>
#include <cstddef>
#include <map>
#include <string>

namespace quillon::cli {

// A strict reader of one JSON value: enough to tell that the output parses and to pick out
// top-level members as raw text.
class JsonReader {
public:
    // Only a reference to the text is kept, so the text must outlive the reader. A reader serves
    // for one Document call, as the position is not set back.
    explicit JsonReader(const std::string& text) : s_(text) {}
    // The top level must be an object, with nothing but white space after it. On false, members
    // may already hold the pairs read before the error.
    bool Document(std::map<std::string, std::string>* members) {
        Space();
        if (Peek() != '{') return false;
        if (!Value(members)) return false;
        Space();
        return i_ == s_.size();
    }

private:
    // The end of the text reads as '\0', which matches no token, so callers need no length check
    // of their own.
    char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void Space() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    bool Literal(const char* word) {
        std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    // Escapes are checked, not decoded. A null out checks the string without keeping it.
    bool String(std::string* out) {
        if (Peek() != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
            if (s_[i_] == '\\') {
                ++i_;
                if (i_ >= s_.size() || std::string("\"\\/bfnrtu").find(s_[i_]) == std::string::npos) return false;
                if (s_[i_] == 'u') {
                    // This stops on the last hex digit; the increment shared by all characters
                    // then steps past it.
                    for (int k = 0; k < 4; ++k)
                        if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
                }
            }
            if (out) out->push_back(s_[i_]);
            ++i_;
        }
        if (Peek() != '"') return false;
        ++i_;
        return true;
    }
    // Nested calls pass no map, so only the outermost object's members are collected.
    bool Value(std::map<std::string, std::string>* members = nullptr) {
        Space();
        char c = Peek();
        if (c == '{') {
            ++i_;
            Space();
            if (Peek() == '}') return ++i_, true;
            for (;;) {
                Space();
                std::string key;
                if (!String(&key)) return false;
                Space();
                if (Peek() != ':') return false;
                ++i_;
                Space();
                std::size_t from = i_;
                if (!Value()) return false;
                // The value is cut out as written, quotes and inner spaces included: in {"a":
                // [1,2]} it runs from 6 to 11 and gives [1,2]. A repeated key keeps its last
                // value.
                if (members) (*members)[key] = s_.substr(from, i_ - from);
                Space();
                // After a comma the loop demands another key, so {"a":1,} is refused.
                if (Peek() == ',') { ++i_; continue; }
                if (Peek() == '}') return ++i_, true;
                return false;
            }
        }
        if (c == '[') {
            ++i_;
            Space();
            if (Peek() == ']') return ++i_, true;
            for (;;) {
                if (!Value()) return false;
                Space();
                if (Peek() == ',') { ++i_; continue; }
                if (Peek() == ']') return ++i_, true;
                return false;
            }
        }
        if (c == '"') return String(nullptr);
        if (c == 't') return Literal("true");
        if (c == 'f') return Literal("false");
        if (c == 'n') return Literal("null");
        // Whatever starts no other value ends up here, so a stray letter, a closing bracket or the
        // end of the text fails for want of a digit.
        if (Peek() == '-') ++i_;
        if (!Digits()) return false;
        if (Peek() == '.') {
            ++i_;
            if (!Digits()) return false;
        }
        return true;
    }

    // At least one digit is required, which refuses "-" and "1.".
    bool Digits() {
        const std::size_t from = i_;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++i_;
        return i_ > from;
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

}  // namespace quillon::cli
