// Checked token reader over a whole text file held in memory, shared by the sparse-model readers.
//
// Numbers are parsed with std::from_chars (independent of any locale); a token must be a number from its
// first to its last character, and infinities and NaN are refused. A failed read records why (end of
// input, end of line, not a number, out of range) and Fail() turns that into one "Error: <source>: line
// N: ..." message, so that messages are only composed when something is wrong. Remaining() lets a reader
// check a count against what the rest of the input could hold before it allocates anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "common/status.h"

class TextCursor {
  public:
    TextCursor(std::string text, std::string source);

    // Reads the whole stream; false when the stream reports an error.
    static bool Slurp(std::istream& in, std::string& text);
    // Reads the whole file at path; the error names the file.
    static Status Load_File(const std::string& path, std::string& text);

    // Line mode: white space skipping stops at a line break, so reads fail at the end of the line.
    void Set_Line_Mode(bool on) { line_mode_ = on; }

    bool Token(std::string_view& tok);
    bool Token(std::string& tok);
    bool Int(int& v);
    bool Int64(std::int64_t& v);
    bool U64(std::uint64_t& v);
    bool Float(float& v);
    bool Double(double& v);
    // A double whose magnitude a float can hold (the later stages work in floats); a larger one fails as
    // out of range.
    bool Double_In_Float_Range(double& v);

    // The character at the cursor without skipping anything; '\0' at the end.
    char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void Skip_White_Space();
    // Skips the rest of the current line and its line break.
    void Skip_Line();
    // The rest of the current line without its line break or surrounding white space; moves past the break.
    std::string_view Rest_Of_Line();
    // True when only spaces, tabs and carriage returns remain before the line break or the end.
    bool At_Line_End();
    bool At_End() const { return pos_ >= text_.size(); }
    // Whole lines: true when a line (possibly empty) starts at the cursor.
    bool Has_Line() const { return pos_ < text_.size(); }

    std::size_t Remaining() const { return text_.size() - pos_; }
    // True when count items of tokens_each white-space separated tokens could fit in the rest of the input.
    bool Can_Hold(std::uint64_t count, std::uint64_t tokens_each) const;

    int Line() const { return line_; }
    const std::string& Source() const { return source_; }

    // "Error: <source>: line N: " + what the last failed read expected, and why it failed.
    Status Fail(const std::string& what) const;
    // "Error: <source>: line N: " + message.
    Status Error(const std::string& message) const;

  private:
    enum class Why { kNone, kEnd, kEndOfLine, kNotNumber, kRange };
    bool Number_Token(std::string_view& tok);
    template <typename T>
    bool Integer(T& v);
    template <typename T>
    bool Real(T& v, T limit);

    std::string text_;
    std::string source_;
    std::size_t pos_ = 0;
    int line_ = 1;        // line of the cursor
    int token_line_ = 1;  // line of the last token read or attempted
    bool line_mode_ = false;
    Why why_ = Why::kNone;
    std::string bad_token_;
};
