/*
 * A recursive-descent reader turns JSON text into a tree of JsonValue, and two small functions
 * write strings and floats in a form that the reader takes back. Parse_Json clears the caller's
 * value and hands it to a Parser, whose Document starts at Value; that method picks the next one
 * by the first character and recurses through Object and Array. The parsing steps share one
 * cursor, at_, and one message, error_. A step that fails stores its message and returns false,
 * its callers return false at once, and Fail turns the cursor into a line and column.
 */
#include "tools/tiles/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

const JsonValue* JsonValue::Find(const std::string& key) const {
    if (kind != Kind::kObject) return nullptr;
    // A linear search in file order: Object appends repeated names without checking, so the first
    // one wins here. The pointer leads into members and lasts only while that vector stays
    // unchanged.
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

namespace {

class Parser {
  public:
    Parser(const std::string& text, const std::string& source) : s_(text), source_(source) {}

    Status Document(JsonValue& value) {
        Skip_Space();
        if (!Value(value, 0)) return Fail();
        Skip_Space();
        if (at_ != s_.size()) {
            error_ = "text after the end of the document";
            return Fail();
        }
        return Status::Ok();
    }

  private:
    // Both are references, so the text and the source name must outlive the Parser. Parse_Json
    // keeps to this by using a Parser within a single call.
    const std::string& s_;
    const std::string& source_;
    size_t at_ = 0;
    std::string error_;

    Status Fail() const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < at_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return Status::Error("Error: " + source_ + ": line " + std::to_string(line) + ", column " +
                             std::to_string(column) + ": " + error_);
    }

    bool Error(const std::string& what) {
        error_ = what;
        return false;
    }

    void Skip_Space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }

    bool Literal(const char* word) {
        size_t n = 0;
        while (word[n] != '\0') ++n;
        // compare clamps the range to what is left of the text, so a cut-off "tru" is just
        // unequal. What follows the word is left to the caller: "truex" passes here and fails on
        // the x.
        if (s_.compare(at_, n, word) != 0) return Error("unknown word");
        at_ += n;
        return true;
    }

    bool Value(JsonValue& v, int depth) {
        // Document passes 0 and each container passes its own depth plus one. The limit bounds the
        // recursion, so a long run of opening brackets ends in an error instead of using up the
        // stack.
        if (depth > 64) return Error("nested deeper than 64 levels");
        if (at_ >= s_.size()) return Error("the document ends where a value should be");
        const char c = s_[at_];
        if (c == '{') return Object(v, depth);
        if (c == '[') return Array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::Kind::kString;
            return String(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Kind::kBool;
            v.boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Kind::kNull;
            return Literal("null");
        }
        // Any other character lands here too, and Number then reports that a value was expected.
        return Number(v);
    }

    bool Object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::kObject;
        ++at_;
        Skip_Space();
        // Only this test, before the loop, accepts a closing brace without a member. After a comma
        // the loop insists on a quote, so {"a": 1,} is refused.
        if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
        for (;;) {
            Skip_Space();
            if (at_ >= s_.size() || s_[at_] != '"') return Error("a member name (a string) was expected");
            std::string key;
            if (!String(key)) return false;
            Skip_Space();
            if (at_ >= s_.size() || s_[at_] != ':') return Error("':' was expected after a member name");
            ++at_;
            Skip_Space();
            // The member is built aside and moved in only once it has parsed completely.
            JsonValue member;
            if (!Value(member, depth + 1)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            Skip_Space();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            return Error("',' or '}' was expected");
        }
    }

    bool Array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::kArray;
        ++at_;
        Skip_Space();
        if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
        // After a comma a value must follow: in [1,] Value meets the bracket, falls through to
        // Number and fails.
        for (;;) {
            Skip_Space();
            JsonValue item;
            if (!Value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            Skip_Space();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            return Error("',' or ']' was expected");
        }
    }

    // The lead byte takes the top bits and each later byte takes six more. 0x20AC, for example,
    // needs three bytes: 0xE2, 0x82, 0xAC.
    static void Append_Utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    bool Hex4(unsigned& cp) {
        // The length is checked once for all four digits, so the loop can index without testing
        // for the end.
        if (at_ + 4 > s_.size()) return Error("a \\u escape needs four hex digits");
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[at_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
                cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                cp |= unsigned(h - 'A' + 10);
            else
                return Error("a \\u escape needs four hex digits");
        }
        return true;
    }

    // The cursor must be on the opening quote, which the callers have checked; on success it is
    // just past the closing one. Bytes from 0x80 up are copied as they are.
    bool String(std::string& out) {
        ++at_;  // the opening quote
        out.clear();
        while (at_ < s_.size()) {
            // Unsigned, because a negative char would pass the test for control characters below
            // and refuse non-ASCII text.
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return Error("a control character inside a string");
            if (c != '\\') {
                out += char(c);
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as a string that
            // does not end.
            if (at_ >= s_.size()) break;
            const char e = s_[at_++];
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
                    unsigned cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair
                        unsigned low = 0;
                        if (s_.compare(at_, 2, "\\u") != 0) return Error("a lone surrogate in a \\u escape");
                        at_ += 2;
                        if (!Hex4(low)) return false;
                        if (low < 0xDC00 || low >= 0xE000) return Error("a lone surrogate in a \\u escape");
                        // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 +
                        // 0xF400 + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        return Error("a lone surrogate in a \\u escape");
                    }
                    Append_Utf8(out, cp);
                    break;
                }
                default: return Error("an unknown escape in a string");
            }
        }
        return Error("a string that does not end");
    }

    bool Number(JsonValue& v) {
        const size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
            return at_ - from;
        };
        // A leading zero stands alone, so 01 ends after the 0 and the caller refuses the 1.
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (digits() == 0) {
            // Back before a possible minus sign, so that the message points at the start of the
            // value.
            at_ = start;
            return Error("a value was expected");
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (digits() == 0) return Error("digits were expected after the decimal point");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (digits() == 0) return Error("digits were expected in the exponent");
        }
        v.kind = JsonValue::Kind::kNumber;
        // strtod sees only the characters checked above, so the other spellings it knows, such as
        // hex or "inf", never reach it.
        v.number = std::strtod(s_.substr(start, at_ - start).c_str(), nullptr);
        // An overflow such as 1e999 comes back from strtod as infinity.
        if (!std::isfinite(v.number)) {
            at_ = start;
            return Error("a number out of range");
        }
        return true;
    }
};

}  // namespace

Status Parse_Json(const std::string& text, const std::string& source, JsonValue& value) {
    // Object and Array append, so leftovers of an earlier parse would mix with the new ones. After
    // a failure value may hold a partly filled tree.
    value = JsonValue();
    return Parser(text, source).Document(value);
}

std::string Json_Quote(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // As a signed char, a byte from 0x80 up would be negative and end up in the control
        // character branch.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string Json_Float(float x) {
    char buf[32];
    // x must be finite: this format prints infinities and NaN as words that the reader refuses.
    std::snprintf(buf, sizeof buf, "%.9g", double(x));
    return buf;
}
