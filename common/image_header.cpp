#include "common/image_header.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The image library's default limits on the size a header may claim; larger sizes are refused by a
// decode, so they are left to it.
constexpr std::uint64_t kMaxWidth = 1u << 20;
constexpr std::uint64_t kMaxHeight = 1u << 20;
constexpr std::uint64_t kMaxPixels = 1u << 30;

bool Within_Limits(std::uint64_t width, std::uint64_t height) {
    // Limits set in the environment may be lower than the defaults.
    for (const char* name :
         {"OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT", "OPENCV_IO_MAX_IMAGE_PIXELS"})
        if (std::getenv(name)) return false;
    return width >= 1 && height >= 1 && width <= kMaxWidth && height <= kMaxHeight &&
           width * height <= kMaxPixels;
}

std::uint32_t Big_Endian_32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// CRC-32 as PNG chunks carry it (ISO 3309, polynomial 0xEDB88320, reflected).
std::uint32_t Crc32(const unsigned char* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

bool Png_Size(std::ifstream& in, std::uint64_t file_size, cv::Size& size) {
    // Signature (8), then IHDR: length (4), type (4), 13 bytes of data, CRC (4).
    unsigned char h[33];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (int i = 0; i < 8; ++i)
        if (h[i] != kSignature[i]) return false;
    if (Big_Endian_32(h + 8) != 13 || std::string(reinterpret_cast<const char*>(h + 12), 4) != "IHDR")
        return false;
    if (Crc32(h + 12, 17) != Big_Endian_32(h + 29)) return false;
    const std::uint32_t width = Big_Endian_32(h + 16), height = Big_Endian_32(h + 20);
    const int depth = h[24], colour = h[25];
    // Bit depths allowed per colour type: grey 1-16, RGB 8/16, palette 1-8, grey-alpha and RGBA 8/16.
    const bool low_depth = depth == 1 || depth == 2 || depth == 4;
    const bool valid = (colour == 0 && (low_depth || depth == 8 || depth == 16)) ||
                       (colour == 3 && (low_depth || depth == 8)) ||
                       ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
    if (!valid || h[26] != 0 || h[27] != 0 || h[28] > 1) return false;
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || !Within_Limits(width, height)) return false;

    // The chunks that follow, by their lengths, up to IEND: a file cut short does not reach it.
    std::uint64_t at = sizeof h;
    bool data = false;
    for (;;) {
        unsigned char c[8];
        if (at + 12 > file_size || !in.seekg(static_cast<std::streamoff>(at)) ||
            !in.read(reinterpret_cast<char*>(c), sizeof c))
            return false;
        const std::uint32_t length = Big_Endian_32(c);
        const std::string type(reinterpret_cast<const char*>(c + 4), 4);
        if (length > 0x7FFFFFFFu || at + 12 + length > file_size) return false;
        if (type == "IHDR") return false;
        if (type == "IDAT") data = true;
        if (type == "IEND") {
            if (!data || length != 0) return false;
            break;
        }
        at += 12 + length;
    }
    size = cv::Size(static_cast<int>(width), static_cast<int>(height));
    return true;
}

// A decimal header field of a PGM/PPM file, after white space and comments; false unless it is all digits
// and at most 9 of them.
bool Pnm_Number(std::ifstream& in, std::uint64_t& value) {
    int c = in.get();
    for (;;) {
        if (c == '#') {
            while (c != '\n' && c != '\r' && c != EOF) c = in.get();
        } else if (c != EOF && std::isspace(c)) {
            c = in.get();
        } else {
            break;
        }
    }
    int digits = 0;
    value = 0;
    while (c != EOF && std::isdigit(c)) {
        if (++digits > 9) return false;
        value = 10 * value + std::uint64_t(c - '0');
        c = in.get();
    }
    // One white-space character ends the field (after the maximum value, it is the last header byte).
    return digits > 0 && c != EOF && std::isspace(c);
}

bool Pnm_Size(std::ifstream& in, std::uint64_t file_size, cv::Size& size) {
    char magic[2];
    if (!in.read(magic, 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) return false;
    if (!std::isspace(in.peek())) return false;
    std::uint64_t width = 0, height = 0, maxval = 0;
    if (!Pnm_Number(in, width) || !Pnm_Number(in, height) || !Pnm_Number(in, maxval)) return false;
    if (maxval < 1 || maxval > 255 || !Within_Limits(width, height)) return false;
    const std::streamoff header = in.tellg();
    if (header < 0) return false;
    const std::uint64_t channels = magic[1] == '5' ? 1 : 3;
    if (std::uint64_t(header) + width * height * channels > file_size) return false;
    size = cv::Size(static_cast<int>(width), static_cast<int>(height));
    return true;
}

}  // namespace

bool Read_Image_Header_Size(const std::string& path, cv::Size& size) {
    // Not a pipe or a device: opening one could block, and its header cannot be read twice.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff end = in.tellg();
    if (end < 0) return false;
    const std::uint64_t file_size = static_cast<std::uint64_t>(end);
    in.seekg(0);
    if (Png_Size(in, file_size, size)) return true;
    in.clear();
    in.seekg(0);
    return Pnm_Size(in, file_size, size);
}
