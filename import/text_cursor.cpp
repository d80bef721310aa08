/*
 * Reads an in-memory text front to back as white-space separated tokens and converts them to
 * numbers. Each token read skips white space, notes the line it has reached and takes characters
 * up to the next white space; the numeric readers pass through Number_Token into the Integer and
 * Real templates, which write the caller's variable only on success. A failed read stores its
 * reason, and for a bad number the token as well. Fail words that stored state, so it has to be
 * called before another read replaces it.
 */
#include "import/text_cursor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace {

bool Is_Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool Is_Line_Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

TextCursor::TextCursor(std::string text, std::string source)
    : text_(std::move(text)), source_(std::move(source)) {}

// The stream-buffer iterators copy every byte, white space included, which keeps the line breaks
// that line counting depends on.
bool TextCursor::Slurp(std::istream& in, std::string& text) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

Status TextCursor::Load_File(const std::string& path, std::string& text) {
    std::error_code ec;
    // With an error code is_directory does not throw; a path that does not exist gives false and
    // is reported by the open below.
    if (std::filesystem::is_directory(path, ec))
        return Status::Error("Error: " + path + ": is a folder, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::Error("Error: " + path + ": cannot open the file");
    if (!Slurp(in, text)) return Status::Error("Error: " + path + ": cannot read the file");
    return Status::Ok();
}

void TextCursor::Skip_White_Space() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '\n') {
            // The cursor stays on the break, so every further read fails until Skip_Line or
            // Rest_Of_Line moves past it.
            if (line_mode_) return;
            // Only this function and Skip_Line step over a line break, and both count it; code
            // that moves pos_ elsewhere must stop at '\n' or line_ drifts.
            ++line_;
        } else if (!Is_Space(c)) {
            return;
        }
        ++pos_;
    }
}

void TextCursor::Skip_Line() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    if (pos_ < text_.size()) {
        ++pos_;
        ++line_;
    }
}

std::string_view TextCursor::Rest_Of_Line() {
    std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    // The end is fixed before Skip_Line moves on. "  a b \r\n" gives "a b"; the view points into
    // text_ and lives no longer than the cursor.
    std::size_t end = pos_;
    Skip_Line();
    while (begin < end && Is_Space(text_[begin])) ++begin;
    while (end > begin && Is_Space(text_[end - 1])) --end;
    return std::string_view(text_).substr(begin, end - begin);
}

// Consumes the blanks it passes but leaves the line break in place.
bool TextCursor::At_Line_End() {
    while (pos_ < text_.size() && Is_Line_Space(text_[pos_])) ++pos_;
    return pos_ >= text_.size() || text_[pos_] == '\n';
}

bool TextCursor::Can_Hold(std::uint64_t count, std::uint64_t tokens_each) const {
    // Each token takes at least one character and one separator; the last one of the input may lack its
    // separator, hence the + 1.
    const std::uint64_t bytes_each = 2 * tokens_each;
    // Dividing the remaining size, instead of multiplying the count, keeps a huge count from a
    // damaged file from overflowing. With "1 2 3" left and one token each, (5 + 1) / 2 = 3, so a
    // count of 3 passes and 4 fails.
    return bytes_each == 0 || count <= (static_cast<std::uint64_t>(Remaining()) + 1) / bytes_each;
}

bool TextCursor::Token(std::string_view& tok) {
    Skip_White_Space();
    token_line_ = line_;
    // A '\n' can be met here only in line mode, since otherwise the skipping has passed it.
    if (pos_ >= text_.size() || text_[pos_] == '\n') {
        why_ = pos_ >= text_.size() ? Why::kEnd : Why::kEndOfLine;
        // At the end, name the last line that holds anything rather than the empty one after it.
        if (why_ == Why::kEnd) {
            std::size_t back = text_.size();
            int line = line_;
            while (back > 0 && Is_Space(text_[back - 1])) line -= text_[--back] == '\n';
            token_line_ = std::max(line, 1);
        }
        return false;
    }
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && !Is_Space(text_[pos_])) ++pos_;
    tok = std::string_view(text_).substr(begin, pos_ - begin);
    return true;
}

bool TextCursor::Token(std::string& tok) {
    std::string_view v;
    if (!Token(v)) return false;
    tok.assign(v);
    return true;
}

// "+5" becomes "5", while "+-5" keeps its plus and is refused instead of being read as -5.
bool TextCursor::Number_Token(std::string_view& tok) {
    if (!Token(tok)) return false;
    // Stream extraction accepts a leading '+'; from_chars does not.
    if (tok.size() > 1 && tok[0] == '+' && tok[1] != '-' && tok[1] != '+') tok.remove_prefix(1);
    return true;
}

template <typename T>
bool TextCursor::Integer(T& v) {
    std::string_view tok;
    if (!Number_Token(tok)) return false;
    T parsed{};
    const auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), parsed);
    // Parsing must also reach the token's end, so "3.5" or "12abc" is not taken as the integer in
    // front.
    if (ec == std::errc() && ptr == tok.data() + tok.size()) {
        v = parsed;
        return true;
    }
    why_ = ec == std::errc::result_out_of_range ? Why::kRange : Why::kNotNumber;
    bad_token_.assign(tok);
    return false;
}

template <typename T>
bool TextCursor::Real(T& v, T limit) {
    std::string_view tok;
    if (!Number_Token(tok)) return false;
    T parsed{};
    const auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), parsed);
    // from_chars accepts "inf" and "nan", so finiteness is tested separately.
    const bool number = ec == std::errc() && ptr == tok.data() + tok.size() && std::isfinite(parsed);
    if (number && std::fabs(parsed) <= limit) {
        v = parsed;
        return true;
    }
    // A finite number over the limit is a range error too: "1e39" parses as a double but exceeds
    // the largest float, about 3.4e38.
    why_ = number || ec == std::errc::result_out_of_range ? Why::kRange : Why::kNotNumber;
    bad_token_.assign(tok);
    return false;
}

bool TextCursor::Int(int& v) {
    return Integer(v);
}
bool TextCursor::Int64(std::int64_t& v) {
    return Integer(v);
}
bool TextCursor::Float(float& v) {
    return Real(v, std::numeric_limits<float>::max());
}
bool TextCursor::Double(double& v) {
    return Real(v, std::numeric_limits<double>::max());
}
bool TextCursor::Double_In_Float_Range(double& v) {
    return Real(v, static_cast<double>(std::numeric_limits<float>::max()));
}

bool TextCursor::U64(std::uint64_t& v) {
    // from_chars would read "-1" as a failure anyway; say so plainly.
    Skip_White_Space();
    if (Peek() == '-') {
        std::string_view tok;
        Token(tok);
        // Integer would report kNotNumber here, and the message would deny that "-1" is a number.
        why_ = Why::kRange;
        bad_token_.assign(tok);
        return false;
    }
    return Integer(v);
}

Status TextCursor::Error(const std::string& message) const {
    return Status::Error("Error: " + source_ + ": line " + std::to_string(token_line_) + ": " + message);
}

// Successful reads do not reset why_, so the result is meaningful only directly after a failed
// read.
Status TextCursor::Fail(const std::string& what) const {
    switch (why_) {
        case Why::kEnd:
            return Error("the file ends where " + what + " was expected (truncated file?)");
        case Why::kEndOfLine:
            return Error("the line ends where " + what + " was expected");
        case Why::kNotNumber:
            return Error(what + " is not a valid number: \"" + bad_token_ + "\"");
        case Why::kRange:
            return Error(what + " is out of range: \"" + bad_token_ + "\"");
        case Why::kNone:
            break;
    }
    return Error(what + " cannot be read");
}
