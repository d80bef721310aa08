/*
 * Writes triangle meshes and point clouds as PLY and reads PLY meshes back, in ASCII and binary.
 * Saving formats one record at a time into a block buffer, which goes to a stream supplied by the
 * atomic file writer. Loading parses the header, checks its counts against the bytes left, then
 * walks the elements in declared order through one buffered reader and fans polygons into
 * triangles. Coordinates are local floats in memory: the origin is added in double precision on
 * saving and subtracted on loading. The mesh receives its arrays only after the whole body has
 * been read, and a failed load leaves it reset.
 */
#include "common/ply.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <vector>

#include "common/atomic_file.h"

// ---------------------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------------------

namespace {

// Appends value as a stream with default formatting would write it: %g with 6 significant digits.
char* Put_Float(char* p, char* end, float value) {
    // Six digits do not keep every float: 1234567 goes out as 1.23457e+06, while 0.1f goes out as
    // 0.1 and not with the extra digits of its double value. The error code is not looked at here
    // or in the two functions below; they rely on the room that Block_Writer keeps free for a
    // record.
    return std::to_chars(p, end, static_cast<double>(value), std::chars_format::general, 6).ptr;
}

// A coordinate in double precision: 17 significant digits, which read back exactly.
char* Put_Double(char* p, char* end, double value) {
    return std::to_chars(p, end, value, std::chars_format::general, 17).ptr;
}

char* Put_Int(char* p, char* end, int value) {
    return std::to_chars(p, end, value).ptr;
}

// Puts the bytes of value at p in little-endian order, as the binary header declares, and returns
// the position after them. The width written is that of T, so callers cast to the exact type named
// in the header; a plain int in place of an unsigned char would shift everything that follows.
template <class T>
char* Put_Binary(char* p, T value) {
    static_assert(sizeof(T) <= 8);
    unsigned char bytes[sizeof(T)];
    // Goes through a byte array because p has no alignment to rely on in the middle of a record.
    std::memcpy(bytes, &value, sizeof(T));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::reverse(bytes, bytes + sizeof(T));
#endif
    std::memcpy(p, bytes, sizeof(T));
    return p + sizeof(T);
}

// Writes lines or records into a buffer and the buffer to the stream in blocks; the stream's sticky failure
// state is checked per block, so a doomed write (full disk) stops early.
class Block_Writer {
  public:
    // The block is 65536 bytes and is allocated once per file. The stream is held by reference and
    // must outlive the writer.
    explicit Block_Writer(std::ostream& out) : out_(out), block_(1 << 16) {}
    // Room for one more record (a line of three coordinates or a facet takes well under 128 bytes).
    char* Begin_Record() { return p_ ? p_ : (p_ = block_.data()); }
    // Takes the position after the finished record and flushes once fewer than 128 bytes are left,
    // that is past byte 65408 of the block. Every record therefore starts with at least 128 bytes
    // of room, which is why the formatting code does not test for space. A record that could grow
    // beyond that needs a larger margin here.
    bool End_Record(char* p) {
        p_ = p;
        return p_ <= block_.data() + block_.size() - 128 || Flush();
    }
    char* Limit() { return block_.data() + block_.size(); }
    // Must be called once after the last record: there is no destructor that writes the rest. It
    // also runs with no record begun, as for an empty mesh, and then just reports the stream's
    // state, so a failure while writing the header shows up too.
    bool Flush() {
        if (p_) out_.write(block_.data(), p_ - block_.data());
        p_ = block_.data();
        return static_cast<bool>(out_);
    }

  private:
    std::ostream& out_;
    std::vector<char> block_;
    // Next free byte of the block, null until the first record begins.
    char* p_ = nullptr;
};

// The header and the record writers must agree on order, type and count of the properties, since a
// binary body has nothing else to tell its fields apart. vertex_extras comes after z and before
// the face element, so its lines belong to the vertex. A negative num_f leaves the face element
// out; 0 still declares one with no instances.
void Write_Header(std::ostream& out, const PlyWriteOptions& options, int num_v, const char* vertex_extras,
                  int num_f) {
    // The same test of the origin decides in Put_Position between 4-byte and 8-byte coordinates;
    // change both together. Double is needed with an origin because the sum can have more digits
    // than a float holds.
    const char* type = Is_Zero(options.origin) ? "float" : "double";
    out << "ply\n"
        << (options.binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n")
        << "element vertex " << num_v << "\n"
        << "property " << type << " x\n"
        << "property " << type << " y\n"
        << "property " << type << " z\n"
        << vertex_extras;
    if (num_f >= 0)
        out << "element face " << num_f << "\n"
            << "property list uchar int vertex_indices\n";
    out << "end_header\n";
}

// One vertex's coordinates: the local single-precision values, moved back by origin in double precision
// when it is not 0.
char* Put_Position(char* p, char* end, const float* v, const PlyWriteOptions& options) {
    const bool local = !Is_Zero(options.origin);
    for (int a = 0; a < 3; ++a) {
        if (options.binary) {
            // The float is widened before the addition, so the sum is formed in double precision
            // and the local value keeps its digits next to a large origin.
            p = local ? Put_Binary(p, double(v[a]) + options.origin[a]) : Put_Binary(p, v[a]);
        } else {
            // Separators go between coordinates only; the caller adds what follows z, a newline
            // for a mesh or a blank and the colour for a point.
            if (a) *p++ = ' ';
            p = local ? Put_Double(p, end, double(v[a]) + options.origin[a]) : Put_Float(p, end, v[a]);
        }
    }
    return p;
}

// The warning line of a failed save, then the error line that says why.
Status Save_Failure(const std::string& path, const std::string& reason) {
    std::cout << "Warning: cannot save " << path << std::endl;
    const std::string line = "Error: cannot save " + path + ": " + reason;
    std::cout << line << std::endl;
    return Status::Error(line);
}

// Vertices come first and facets second, in the order the header declares them. False means that
// the stream has failed, and it is returned as soon as a block shows it.
bool Write_Body(std::ostream& out, const TriMesh& mesh, const PlyWriteOptions& options) {
    Write_Header(out, options, mesh.num_v, "", mesh.num_f);
    Block_Writer w(out);
    const float* v = mesh.vertices.data();
    for (int i = 0; i < mesh.num_v; ++i) {
        char* p = Put_Position(w.Begin_Record(), w.Limit(), v + 3 * i, options);
        if (!options.binary) *p++ = '\n';
        if (!w.End_Record(p)) return false;
    }
    const int* f = mesh.facets.data();
    for (int j = 0; j < mesh.num_f; ++j) {
        char* p = w.Begin_Record();
        if (options.binary) {
            // One unsigned char for the corner count and three 32-bit indices, 13 bytes per facet,
            // matching "list uchar int".
            p = Put_Binary(p, static_cast<unsigned char>(3));
            for (int k = 0; k < 3; ++k) p = Put_Binary(p, static_cast<std::int32_t>(f[3 * j + k]));
        } else {
            *p++ = '3';
            for (int k = 0; k < 3; ++k) {
                *p++ = ' ';
                p = Put_Int(p, w.Limit(), f[3 * j + k]);
            }
            *p++ = '\n';
        }
        if (!w.End_Record(p)) return false;
    }
    return w.Flush();
}

// Each record is the position, three colour bytes and the number of entries in proj2d, in the
// order of the extra properties given to the header. The -1 asks for no face element.
bool Write_Points(std::ostream& out, const std::vector<PointRays>& points, const PlyWriteOptions& options) {
    Write_Header(out, options, static_cast<int>(points.size()),
                 "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty int views\n", -1);
    Block_Writer w(out);
    for (const PointRays& pt : points) {
        // Points are held in double precision in the local frame; they go out as the mesh's vertices do.
        const float v[3] = {static_cast<float>(pt.position.x), static_cast<float>(pt.position.y),
                            static_cast<float>(pt.position.z)};
        char* p = Put_Position(w.Begin_Record(), w.Limit(), v, options);
        const int rgb[3] = {pt.r, pt.g, pt.b};
        const int views = static_cast<int>(pt.proj2d.size());
        for (int c : rgb) {
            // Clamped because the colour goes out as one byte: 260 becomes 255, where a bare cast
            // would wrap it to 4.
            const auto byte = static_cast<unsigned char>(std::clamp(c, 0, 255));
            if (options.binary) {
                p = Put_Binary(p, byte);
            } else {
                *p++ = ' ';
                p = Put_Int(p, w.Limit(), byte);
            }
        }
        if (options.binary) {
            p = Put_Binary(p, static_cast<std::int32_t>(views));
        } else {
            *p++ = ' ';
            p = Put_Int(p, w.Limit(), views);
            *p++ = '\n';
        }
        if (!w.End_Record(p)) return false;
    }
    return w.Flush();
}

}  // namespace

Status Save_PLY(const TriMesh& mesh, const std::string& path, const PlyWriteOptions& options) {
    std::cout << "saving " << path << std::endl;
    auto fail = [&](const std::string& reason) { return Save_Failure(path, reason); };
    // Runs before the file is touched, since Write_Body indexes the arrays by num_v and num_f
    // without looking at their sizes. The signs are tested first because a negative count cast to
    // size_t would become huge. Arrays longer than the counts are accepted, and the surplus is not
    // written.
    if (mesh.num_v < 0 || mesh.num_f < 0 || mesh.vertices.size() / 3 < static_cast<std::size_t>(mesh.num_v) ||
        mesh.facets.size() / 3 < static_cast<std::size_t>(mesh.num_f))
        return fail("the mesh arrays do not hold num_v vertices and num_f facets");
    // The lambda is called with the stream to fill and hands back whether all blocks were taken;
    // the message of a failed Status becomes the reason in the error line.
    const Status st =
        Write_File_Atomically(path, [&](std::ostream& out) { return Write_Body(out, mesh, options); });
    if (!st) return fail(st.message);
    return Status::Ok();
}

Status Save_Point_Cloud_PLY(const std::vector<PointRays>& points, const std::string& path,
                            const PlyWriteOptions& options) {
    std::cout << "saving " << path << std::endl;
    const Status st =
        Write_File_Atomically(path, [&](std::ostream& out) { return Write_Points(out, points, options); });
    if (!st) return Save_Failure(path, st.message);
    return Status::Ok();
}

// ---------------------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------------------

namespace {

// The scalar types of PLY. A new one needs an entry in the name table and a case in the size,
// name, range and binary reading switches.
enum class Type { kInt8, kUint8, kInt16, kUint16, kInt32, kUint32, kFloat32, kFloat64 };

// Accepts both the C-like names and the ones with a bit size, with exact case. On an unknown word
// it returns false and leaves type as it was.
bool Parse_Type(const std::string& word, Type& type) {
    static const struct {
        const char* name;
        Type type;
    } kTypes[] = {{"char", Type::kInt8},      {"int8", Type::kInt8},       {"uchar", Type::kUint8},
                  {"uint8", Type::kUint8},    {"short", Type::kInt16},     {"int16", Type::kInt16},
                  {"ushort", Type::kUint16},  {"uint16", Type::kUint16},   {"int", Type::kInt32},
                  {"int32", Type::kInt32},    {"uint", Type::kUint32},     {"uint32", Type::kUint32},
                  {"float", Type::kFloat32},  {"float32", Type::kFloat32}, {"double", Type::kFloat64},
                  {"float64", Type::kFloat64}};
    for (const auto& t : kTypes)
        if (word == t.name) {
            type = t.type;
            return true;
        }
    return false;
}

// Bytes of one value in a binary body. Read_Binary has an 8-byte buffer, so no type may be larger
// than that.
int Type_Size(Type t) {
    switch (t) {
        case Type::kInt8:
        case Type::kUint8:
            return 1;
        case Type::kInt16:
        case Type::kUint16:
            return 2;
        case Type::kInt32:
        case Type::kUint32:
        case Type::kFloat32:
            return 4;
        case Type::kFloat64:
            return 8;
    }
    return 1;
}

bool Is_Integer(Type t) {
    return t != Type::kFloat32 && t != Type::kFloat64;
}

// For messages. Two spellings share one Type, so a property declared int8 is reported as char.
const char* Type_Name(Type t) {
    switch (t) {
        case Type::kInt8:
            return "char";
        case Type::kUint8:
            return "uchar";
        case Type::kInt16:
            return "short";
        case Type::kUint16:
            return "ushort";
        case Type::kInt32:
            return "int";
        case Type::kUint32:
            return "uint";
        case Type::kFloat32:
            return "float";
        case Type::kFloat64:
            return "double";
    }
    return "?";
}

// Whether an integer fits the declared type; every value that does is exact as a double.
bool Fits(Type t, long long v) {
    switch (t) {
        case Type::kInt8:
            return v >= INT8_MIN && v <= INT8_MAX;
        case Type::kUint8:
            return v >= 0 && v <= UINT8_MAX;
        case Type::kInt16:
            return v >= INT16_MIN && v <= INT16_MAX;
        case Type::kUint16:
            return v >= 0 && v <= UINT16_MAX;
        case Type::kInt32:
            return v >= INT32_MIN && v <= INT32_MAX;
        case Type::kUint32:
            return v >= 0 && v <= static_cast<long long>(UINT32_MAX);
        // The floating-point types have no integer range to test and count as fitting.
        case Type::kFloat32:
        case Type::kFloat64:
            break;
    }
    return true;
}

struct Property {
    std::string name;
    bool is_list = false;
    Type count_type = Type::kUint8;  // lists only
    Type type = Type::kFloat32;      // the value type, or the item type of a list
};

// One element line of the header with the property lines that follow it. The order of props is the
// order of the values in the body. count is 64 bits wide so that an oversized number can be
// compared and reported before anything is narrowed to int.
struct Element {
    std::string name;
    long long count = 0;
    int line = 0;  // header line that declares it
    std::vector<Property> props;
};

enum class Format { kAscii, kBinaryLittle, kBinaryBig };

struct Header {
    Format format = Format::kAscii;
    std::vector<Element> elements;
    // Gives the body reader its first line number, so ASCII errors name lines of the whole file.
    int lines = 0;  // header lines, end_header included
};

Status Fail(const std::string& name, const std::string& what) {
    const std::string msg = "Error: " + name + ": " + what;
    std::cout << msg << std::endl;
    return Status::Error(msg);
}

// Splits at runs of blanks and yields no empty words. Carriage returns count as blanks, so a
// header with CRLF line ends gives the same words as one with LF.
std::vector<std::string> Split_Words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Quotes at most a few dozen characters of a word for a message.
std::string Quote(const std::string& word) {
    constexpr std::size_t kMax = 40;
    return "\"" + (word.size() > kMax ? word.substr(0, kMax) + "..." : word) + "\"";
}

// True only if the whole word is one integer that fits 64 bits: "12a" and "1.0" fail.
bool Parse_Int64(const char* begin, const char* end, long long& value) {
    // from_chars takes no leading plus, so it is stepped over here. "+-5" keeps its plus and is
    // refused; without that test it would read as -5.
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    const auto res = std::from_chars(begin, end, value);
    return res.ec == std::errc() && res.ptr == end;
}

// True for a decimal integer word too long for 64 bits.
bool Beyond_Int64(const char* begin, const char* end) {
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    long long value = 0;
    const auto res = std::from_chars(begin, end, value);
    // from_chars moves past all the digits even when the value overflows, so ptr == end separates
    // a pure number such as 99999999999999999999 from one with trailing junk, which is malformed.
    return res.ec == std::errc::result_out_of_range && res.ptr == end;
}

// Parses a decimal floating-point word as a stream would: optional sign, digits, fraction, exponent.
bool Parse_Real(const char* begin, const char* end, Type type, double& value) {
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
    if (begin == end) return false;
    // from_chars also accepts "inf" and "nan"; a stream does not, and neither is a usable coordinate.
    const char c0 = (*begin == '-') ? (end - begin > 1 ? begin[1] : '\0') : *begin;
    // Looks at the first character after an optional minus: "-inf" gives 'i' and is refused, a
    // lone "-" gives a null character and is refused, ".5" passes on to from_chars.
    if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return false;
    // A float property is parsed directly as float, which rounds once; parsing as double and
    // narrowing afterwards could round twice and land on a neighbouring float.
    if (type == Type::kFloat32) {
        float f = 0.0f;
        const auto res = std::from_chars(begin, end, f);
        if (res.ptr != end) return false;
        if (res.ec == std::errc()) {
            value = f;
            return true;
        }
        if (res.ec != std::errc::result_out_of_range) return false;
        // Underflow to a subnormal or zero is a value; overflow is not.
        double d = 0.0;
        const auto res2 = std::from_chars(begin, end, d);
        if (res2.ptr != end || !(std::fabs(d) <= FLT_MAX)) return false;
        value = static_cast<float>(d);
        return true;
    }
    const auto res = std::from_chars(begin, end, value);
    return res.ec == std::errc() && res.ptr == end;
}

// Buffered reader over the body of the file, for ASCII words and binary values alike.
class Body_Reader {
  public:
    Body_Reader(std::istream& in, Format format, int first_line)
        : in_(in), format_(format), line_(first_line), buf_(1 << 16) {
        // Tells the host's byte order by looking at the first byte of a 16-bit 1.
        const bool little_host = [] {
            const std::uint16_t one = 1;
            unsigned char b[2];
            std::memcpy(b, &one, 2);
            return b[0] == 1;
        }();
        // True when the file's order differs from the host's. The value has no meaning for ASCII,
        // where only Read_Word runs.
        swap_ = (format == Format::kBinaryLittle) != little_host;
    }

    // Where the last value started: a line for ASCII, a byte offset into the body for binary.
    std::string Where() const {
        // The line is that of the word's first character, counted from 1 at the top of the file;
        // the byte offset counts from 0 at the start of the body.
        if (format_ == Format::kAscii) return "line " + std::to_string(word_line_);
        return "body byte " + std::to_string(value_offset_);
    }

    // Reads one value of the given type. Returns false at the end of the file (eof() then tells) or on a
    // malformed word (bad_word() holds it; out_of_range() tells an integer beyond its declared type).
    bool Read(Type type, double& value) {
        // Cleared for each value, so that after a failure the flag speaks of this value and not of
        // an earlier one.
        out_of_range_ = false;
        if (format_ == Format::kAscii) return Read_Word(type, value);
        return Read_Binary(type, value);
    }

    bool eof() const { return eof_; }
    bool out_of_range() const { return out_of_range_; }
    const std::string& bad_word() const { return word_; }

  private:
    // Makes sure that buf_[pos_] is an unread byte, and reads the next block only once the current
    // one is used up. A short last block sets the stream's fail state but is still handed out; the
    // call after it sees that state and returns false.
    bool Fill() {
        if (pos_ < end_) return true;
        if (!in_) return false;
        in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        end_ = static_cast<std::size_t>(in_.gcount());
        pos_ = 0;
        return end_ > 0;
    }

    bool Read_Word(Type type, double& value) {
        constexpr std::size_t kMaxWord = 128;  // no number needs more; a longer word is malformed
        word_.clear();
        // Skip blanks, counting line ends.
        for (;;) {
            // End of the input before a word has begun is the only way for ASCII to set eof_.
            if (!Fill()) {
                eof_ = true;
                return false;
            }
            const char c = buf_[pos_];
            if (c == '\n') {
                ++line_;
            } else if (!(c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f')) {
                break;
            }
            // The newline that ends a word is left unread by the loop below and counted here on
            // the next call, so an error in the last word of a line still names that line.
            ++pos_;
        }
        word_line_ = line_;
        // The end of the input also ends a word, so the last number of a file needs no newline
        // after it.
        while (Fill()) {
            const char c = buf_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') break;
            // Stores at most 129 characters, one over the limit, as the mark of an overlong word.
            // The rest is consumed but not kept, so input without blanks cannot make word_ grow.
            if (word_.size() < kMaxWord + 1) word_.push_back(c);
            ++pos_;
        }
        if (word_.size() > kMaxWord) return false;
        const char* b = word_.data();
        const char* e = b + word_.size();
        if (Is_Integer(type)) {
            long long n = 0;
            const bool parsed = Parse_Int64(b, e, n);
            // Digits beyond the declared type's range (or beyond 64 bits) are out of range, not malformed.
            out_of_range_ = parsed ? !Fits(type, n) : Beyond_Int64(b, e);
            if (!parsed || out_of_range_) return false;
            value = static_cast<double>(n);
            return true;
        }
        return Parse_Real(b, e, type, value);
    }

    bool Read_Binary(Type type, double& value) {
        const int size = Type_Size(type);
        unsigned char b[8];
        value_offset_ = offset_;
        // Taken byte by byte because a value may lie across two blocks: three bytes at the end of
        // one, the fourth at the start of the next.
        for (int k = 0; k < size; ++k) {
            if (!Fill()) {
                eof_ = true;
                return false;
            }
            b[k] = static_cast<unsigned char>(buf_[pos_++]);
        }
        // Advanced only after a complete value; value_offset_ keeps the start of the value for
        // Where().
        offset_ += size;
        if (swap_) std::reverse(b, b + size);
        // b is now in host order. Each type is copied into a variable of its own and then widened;
        // a double holds every 8, 16 and 32-bit integer and every float exactly, so the callers
        // can cast back without loss.
        switch (type) {
            case Type::kInt8: {
                std::int8_t x;
                std::memcpy(&x, b, 1);
                value = x;
                break;
            }
            case Type::kUint8:
                value = b[0];
                break;
            case Type::kInt16: {
                std::int16_t x;
                std::memcpy(&x, b, 2);
                value = x;
                break;
            }
            case Type::kUint16: {
                std::uint16_t x;
                std::memcpy(&x, b, 2);
                value = x;
                break;
            }
            case Type::kInt32: {
                std::int32_t x;
                std::memcpy(&x, b, 4);
                value = x;
                break;
            }
            case Type::kUint32: {
                std::uint32_t x;
                std::memcpy(&x, b, 4);
                value = x;
                break;
            }
            case Type::kFloat32: {
                float x;
                std::memcpy(&x, b, 4);
                value = x;
                break;
            }
            case Type::kFloat64: {
                std::memcpy(&value, b, 8);
                break;
            }
        }
        return true;
    }

    // The reader takes whole blocks, so the stream's own position runs ahead of the values handed
    // out. Nothing else may read from the stream while the reader is in use.
    std::istream& in_;
    Format format_;
    bool swap_ = false;
    // Line of the next unread character; word_line_ is the line on which the last word began.
    int line_ = 1;
    int word_line_ = 1;
    long long offset_ = 0;
    long long value_offset_ = 0;
    // Set when the input ends before a value is complete, and never cleared.
    bool eof_ = false;
    bool out_of_range_ = false;
    std::string word_;
    std::vector<char> buf_;
    // The bytes from pos_ up to end_ are loaded but not yet consumed.
    std::size_t pos_ = 0, end_ = 0;
};

// Reads one header line of at most kMaxLine characters. Returns false at the end of the input, or sets
// too_long for a longer line (a header never needs one; a binary file without a header might produce one).
bool Read_Header_Line(std::istream& in, std::string& line, bool& too_long) {
    constexpr std::size_t kMaxLine = 4096;
    line.clear();
    too_long = false;
    std::streambuf* sb = in.rdbuf();
    if (!sb) return false;
    // Reads single characters from the stream buffer and stops right after the newline. The stream
    // is thus left on the first byte of the body once end_header is read, which a binary body
    // depends on.
    for (;;) {
        const int c = sb->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            // A last line without a newline still counts; the next call then finds nothing and
            // returns false.
            return !line.empty();
        }
        if (c == '\n') return true;
        // A line of exactly 4096 characters passes; one more sets too_long.
        if (line.size() >= kMaxLine) {
            too_long = true;
            return false;
        }
        line.push_back(static_cast<char>(c));
    }
}

// Fills header from the lines up to and including end_header, and stops with a printed error at
// the first line it cannot accept. It checks each line by itself; whether the elements make up a
// mesh is for Load_PLY to decide.
Status Parse_Header(std::istream& in, const std::string& name, Header& header) {
    std::string line;
    Element* current = nullptr;
    bool seen_end = false;
    bool too_long = false;
    int n = 0;
    while (Read_Header_Line(in, line, too_long)) {
        ++n;
        const std::string where = "header line " + std::to_string(n) + ": ";
        const std::vector<std::string> w = Split_Words(line);
        // Blank lines are dropped first because everything after this reads w[0].
        if (w.empty() || w[0] == "ply" || w[0] == "comment" || w[0] == "obj_info") continue;
        if (w[0] == "end_header") {
            seen_end = true;
            break;
        }
        if (w[0] == "format") {
            if (w.size() < 2) return Fail(name, where + "format line without a format");
            if (w[1] == "ascii") {
                header.format = Format::kAscii;
            } else if (w[1] == "binary_little_endian") {
                header.format = Format::kBinaryLittle;
            } else if (w[1] == "binary_big_endian") {
                header.format = Format::kBinaryBig;
            } else {
                return Fail(name, where + "unknown format " + Quote(w[1]));
            }
            continue;
        }
        if (w[0] == "element") {
            if (w.size() != 3) return Fail(name, where + "an element line needs a name and a count");
            Element e;
            e.name = w[1];
            e.line = n;
            if (!Parse_Int64(w[2].data(), w[2].data() + w[2].size(), e.count) || e.count < 0)
                return Fail(name, where + "element " + e.name + " has a malformed count " + Quote(w[2]));
            // Names must be unique, since Load_PLY looks up the vertex and face elements by name.
            for (const Element& other : header.elements)
                if (other.name == e.name) return Fail(name, where + "second element " + e.name);
            header.elements.push_back(e);
            // push_back may move the elements, so the pointer is taken anew after each one. The
            // property lines add only to the element it points to and leave it valid.
            current = &header.elements.back();
            continue;
        }
        if (w[0] == "property") {
            if (!current) return Fail(name, where + "property line before any element line");
            Property p;
            if (w.size() >= 2 && w[1] == "list") {
                if (w.size() != 5) return Fail(name, where + "a list property needs two types and a name");
                p.is_list = true;
                if (!Parse_Type(w[2], p.count_type)) return Fail(name, where + "unknown type " + Quote(w[2]));
                if (!Parse_Type(w[3], p.type)) return Fail(name, where + "unknown type " + Quote(w[3]));
                // The count controls how many items are read, so a float type cannot serve for it.
                if (!Is_Integer(p.count_type))
                    return Fail(name, where + "the count type of list " + w[4] + " is not an integer type");
                p.name = w[4];
            } else {
                if (w.size() != 3) return Fail(name, where + "a property needs a type and a name");
                if (!Parse_Type(w[1], p.type)) return Fail(name, where + "unknown type " + Quote(w[1]));
                p.name = w[2];
            }
            // Find_Property returns the first match, so a second property of the same name would
            // be silently ignored.
            for (const Property& other : current->props)
                if (other.name == p.name)
                    return Fail(name, where + "second property " + p.name + " of element " + current->name);
            current->props.push_back(p);
            continue;
        }
        return Fail(name, where + "unknown header line starting with " + Quote(w[0]));
    }
    // An overlong line ends the loop before n counts it, hence the 1 added.
    if (too_long) return Fail(name, "header line " + std::to_string(n + 1) + " is too long");
    if (!seen_end) return Fail(name, "the header has no end_header line");
    header.lines = n;
    return Status::Ok();
}

// Bytes left between the current position and the end, or -1 when the stream cannot tell.
long long Remaining(std::istream& in) {
    // Must be called after the header and before a Body_Reader exists, because here is taken as
    // the start of the body.
    const std::streamoff here = in.tellg();
    if (here < 0) {
        // The query itself may have set the fail bit, and the body could then not be read. It is
        // cleared here and below, since an input that cannot seek is still readable.
        in.clear(in.rdstate() & ~std::ios::failbit);
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    // The state left by the jump to the end is cleared before the jump back, as seekg does nothing
    // on a failed stream.
    in.clear(in.rdstate() & ~(std::ios::failbit | std::ios::eofbit));
    in.seekg(here);
    if (end < here || !in) {
        in.clear(in.rdstate() & ~std::ios::failbit);
        return -1;
    }
    return end - here;
}

// Index into props, or -1 if the element has no such property.
int Find_Property(const Element& e, const std::string& prop) {
    for (std::size_t i = 0; i < e.props.size(); ++i)
        if (e.props[i].name == prop) return static_cast<int>(i);
    return -1;
}

// The fewest bytes one instance of the element can take. ASCII: one digit and one separator per value; a
// face's index list holds at least three values.
long long Min_Instance_Bytes(const Element& e, Format format, int face_list) {
    // An ASCII triangle "3 0 1 2" with its newline takes 8 bytes, which is 2 * (1 + 3). In binary,
    // with a uchar count and int indices, it takes 1 + 3 * 4 = 13. Other lists may be empty, so
    // only their count is charged. The result is 0 only for an element without properties.
    long long bytes = 0;
    for (std::size_t i = 0; i < e.props.size(); ++i) {
        const Property& p = e.props[i];
        const long long items = (static_cast<int>(i) == face_list) ? 3 : 0;
        if (format == Format::kAscii) {
            bytes += 2 * (1 + (p.is_list ? items : 0));
        } else {
            bytes += p.is_list ? Type_Size(p.count_type) + items * Type_Size(p.type) : Type_Size(p.type);
        }
    }
    return bytes;
}

// Leaves an empty mesh after a failed load. Swapping with a temporary gives the memory back, which
// clear() on the vector would not do.
void Reset(TriMesh& mesh) {
    Clear(mesh);
    mesh.num_v = 0;
    mesh.num_f = 0;
    std::vector<VertexInfo>().swap(mesh.vertex_infos);
    std::vector<std::vector<int>>().swap(mesh.vertex_facets);
}

}  // namespace

Status Load_PLY(TriMesh& mesh, std::istream& in, const std::string& name, const Origin3d& origin) {
    Clear(mesh);
    in.imbue(std::locale::classic());
    // For every failure found here: the mesh is reset and the error line is printed and returned.
    auto fail = [&](const std::string& what) {
        Reset(mesh);
        return Fail(name, what);
    };

    Header header;
    {
        const Status st = Parse_Header(in, name, header);
        // Parse_Header has already printed its error, so going through fail would print a second
        // line.
        if (!st) {
            Reset(mesh);
            return st;
        }
    }

    // Locate the mesh's elements and properties.
    int vi = -1, fi = -1;
    // An absent element keeps -1. A file without a face element loads as vertices alone.
    for (std::size_t i = 0; i < header.elements.size(); ++i) {
        if (header.elements[i].name == "vertex") vi = static_cast<int>(i);
        if (header.elements[i].name == "face") fi = static_cast<int>(i);
    }
    int px = -1, py = -1, pz = -1, plist = -1;
    if (vi >= 0) {
        const Element& e = header.elements[vi];
        px = Find_Property(e, "x");
        py = Find_Property(e, "y");
        pz = Find_Property(e, "z");
        const char* axes[3] = {"x", "y", "z"};
        const int idx[3] = {px, py, pz};
        for (int k = 0; k < 3; ++k) {
            if (idx[k] < 0) return fail("the vertex element has no property " + std::string(axes[k]));
            if (e.props[idx[k]].is_list)
                return fail("property " + std::string(axes[k]) + " of the vertex element is a list");
        }
        // Keeps 3 * num_v within int, the type of the mesh's counts.
        if (e.count > INT_MAX / 3)
            return fail("header line " + std::to_string(e.line) + ": too many vertices (" +
                        std::to_string(e.count) + ")");
    }
    if (fi >= 0) {
        const Element& e = header.elements[fi];
        plist = Find_Property(e, "vertex_indices");
        // Both spellings of this property occur in PLY files; the plural wins if both are there.
        if (plist < 0) plist = Find_Property(e, "vertex_index");
        if (plist < 0) return fail("the face element has no property vertex_indices");
        if (!e.props[plist].is_list || !Is_Integer(e.props[plist].type))
            return fail("property " + e.props[plist].name + " of the face element is not a list of integers");
        if (e.count > INT_MAX / 3)
            return fail("header line " + std::to_string(e.line) + ": too many faces (" +
                        std::to_string(e.count) + ")");
    }

    // Refuse counts the rest of the input cannot hold, before anything is allocated.
    const long long remaining = Remaining(in);
    if (remaining >= 0) {
        // In ASCII the last value of the file may lack its separator.
        long long budget = remaining + (header.format == Format::kAscii ? 1 : 0);
        for (std::size_t i = 0; i < header.elements.size(); ++i) {
            const Element& e = header.elements[i];
            const long long min_bytes =
                Min_Instance_Bytes(e, header.format, static_cast<int>(i) == fi ? plist : -1);
            // Skips elements that need no bytes and so also avoids dividing by 0 below.
            if (min_bytes == 0 || e.count == 0) continue;
            // Compared by division because the product could overflow for a huge count. With 1000
            // bytes left and 12 per vertex, 83 vertices pass and 84 are refused. A count that
            // passes makes the product at most budget, so the subtraction cannot go below 0, and
            // later elements share what is left.
            if (e.count > budget / min_bytes)
                return fail("header line " + std::to_string(e.line) + ": element " + e.name + " count " +
                            std::to_string(e.count) + " is larger than the file can hold");
            budget -= e.count * min_bytes;
        }
    }
    // With an input of unknown size, arrays grow with the data actually read.
    auto reserve_count = [&](long long count) {
        // With the size known, the check above has already bounded the count. Otherwise at most
        // 65536 elements are reserved ahead, so a large number in the header alone cannot claim
        // the memory.
        return static_cast<std::size_t>(remaining >= 0 ? count : std::min<long long>(count, 1 << 16));
    };

    const long long num_v = vi >= 0 ? header.elements[vi].count : 0;
    std::vector<float> vertices;
    std::vector<int> facets;
    vertices.reserve(3 * reserve_count(num_v));
    if (fi >= 0) facets.reserve(3 * reserve_count(header.elements[fi].count));

    // The body starts on the line after end_header.
    Body_Reader body(in, header.format, header.lines + 1);
    // Values can only be found by reading what comes before them, so elements the mesh has no use
    // for are read through as well and their values dropped.
    for (std::size_t ei = 0; ei < header.elements.size(); ++ei) {
        const Element& e = header.elements[ei];
        if (e.props.empty()) continue;
        const bool is_vertex = static_cast<int>(ei) == vi;
        const bool is_face = static_cast<int>(ei) == fi;
        // Reused from face to face, which saves an allocation for each.
        std::vector<long long> corners;
        for (long long i = 0; i < e.count; ++i) {
            // A lambda so that the text is built only when an error needs it; i counts from 0, as
            // vertex indices do.
            auto item = [&] { return e.name + " " + std::to_string(i); };
            auto read = [&](Type type, double& value) -> Status {
                if (body.Read(type, value)) return Status::Ok();
                // The end of the file is tested first, because bad_word() has nothing to say when
                // no complete value was read.
                if (body.eof()) return fail("the file ends in " + item() + " of " + std::to_string(e.count));
                if (body.out_of_range())
                    return fail(body.Where() + ": " + item() + ": " + Quote(body.bad_word()) +
                                " is out of range for " + Type_Name(type));
                return fail(body.Where() + ": " + item() + ": malformed number " + Quote(body.bad_word()));
            };
            float xyz[3] = {0.0f, 0.0f, 0.0f};
            for (std::size_t pi = 0; pi < e.props.size(); ++pi) {
                const Property& p = e.props[pi];
                double value = 0.0;
                if (!p.is_list) {
                    if (Status st = read(p.type, value); !st) return st;
                    if (is_vertex) {
                        // Maps the property's place to its axis, so x, y and z may be declared in
                        // any order and among other properties. Those others, such as normals or
                        // colours, get -1 and are read but not kept.
                        const int axis = static_cast<int>(pi) == px   ? 0
                                         : static_cast<int>(pi) == py ? 1
                                         : static_cast<int>(pi) == pz ? 2
                                                                      : -1;
                        if (axis >= 0) {
                            // Subtracted in double before narrowing. For 500000.123 and an origin
                            // of 500000 this keeps about 0.123; narrowed first, the value would
                            // become 500000.125, as floats of that size are 0.03125 apart.
                            const float f = static_cast<float>(value - origin[axis]);
                            // Needed beyond the word parser's checks, because a binary body can
                            // hold NaN or infinity directly.
                            if (!std::isfinite(f))
                                return fail(body.Where() + ": " + item() + ": coordinate " + p.name +
                                            " is not a finite float");
                            xyz[axis] = f;
                        }
                    }
                    continue;
                }
                if (Status st = read(p.count_type, value); !st) return st;
                // Exact, since count types are integers of at most 32 bits. Signed ones can be
                // negative, which the next line refuses.
                const long long k = static_cast<long long>(value);
                if (k < 0) return fail(body.Where() + ": " + item() + ": negative list count");
                const bool corner_list = is_face && static_cast<int>(pi) == plist;
                if (corner_list && k < 3)
                    return fail(body.Where() + ": " + item() + ": " + std::to_string(k) +
                                " corners, a face needs at least 3");
                if (corner_list) corners.clear();
                for (long long c = 0; c < k; ++c) {
                    if (Status st = read(p.type, value); !st) return st;
                    // Items of other lists must still be read to reach the next property.
                    if (!corner_list) continue;
                    const long long index = static_cast<long long>(value);
                    // Checked against the count from the header and not against the vertices read
                    // so far, so the face element may come before the vertex element.
                    if (index < 0 || index >= num_v)
                        return fail(body.Where() + ": " + item() + ": vertex index " + std::to_string(index) +
                                    " is outside 0 .. " + std::to_string(num_v - 1));
                    corners.push_back(index);
                }
                if (corner_list) {
                    // A polygon becomes the fan (c0, c[t], c[t+1]) of k - 2 triangles.
                    if (static_cast<long long>(facets.size() / 3) + (k - 2) > INT_MAX / 3)
                        return fail(body.Where() + ": " + item() + ": too many triangles");
                    // Corners 4 7 9 2 give (4, 7, 9) and (4, 9, 2); a triangle gives just itself.
                    // The bound above keeps 3 * num_f within int. The fan keeps the winding of the
                    // polygon.
                    for (long long t = 1; t + 1 < k; ++t) {
                        facets.push_back(static_cast<int>(corners[0]));
                        facets.push_back(static_cast<int>(corners[t]));
                        facets.push_back(static_cast<int>(corners[t + 1]));
                    }
                }
            }
            // Appended once per vertex after all its properties, so the array ends with exactly 3
            // * num_v values.
            if (is_vertex) vertices.insert(vertices.end(), xyz, xyz + 3);
        }
    }

    // The first change to the mesh since it was cleared. The colours start at 0 and the infos at
    // their defaults, sized to the new vertex count, and any old vertex_facets are released
    // because they would describe other facets.
    mesh.num_v = static_cast<int>(num_v);
    mesh.num_f = static_cast<int>(facets.size() / 3);
    mesh.vertices = std::move(vertices);
    mesh.facets = std::move(facets);
    mesh.vertex_colors.assign(3 * static_cast<std::size_t>(num_v), 0);
    mesh.vertex_infos.assign(static_cast<std::size_t>(num_v), VertexInfo());
    std::vector<std::vector<int>>().swap(mesh.vertex_facets);
    return Status::Ok();
}

Status Load_PLY(TriMesh& mesh, const std::string& path, const Origin3d& origin) {
    std::cout << "reading " << path << std::endl;
    // Binary mode also for ASCII files: the format is known only after the header, and translated
    // line ends would corrupt a binary body.
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        Reset(mesh);
        std::cout << path << " not found" << std::endl;
        return Status::Error(path + " not found");
    }
    // The path serves as the name in the error lines.
    return Load_PLY(mesh, in, path, origin);
}
