// Reads the depth files that Kelvane_synth writes, for tests and benchmarks that measure against the truth.
// Header-only and free of the test framework.
#pragma once

#include <fstream>
#include <ios>
#include <opencv2/core.hpp>
#include <string>

namespace kelvane_test {

// The generator's depth file: "KVDEPTH <w> <h>\n", then w*h little-endian float32, row-major.
inline bool Read_True_Depth(const std::string& path, cv::Mat& depth) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0;
    if (!(in >> magic >> w >> h) || magic != "KVDEPTH" || w <= 0 || h <= 0 || in.get() != '\n') return false;
    depth.create(h, w, CV_32FC1);
    in.read(reinterpret_cast<char*>(depth.data), static_cast<std::streamsize>(depth.total() * sizeof(float)));
    return static_cast<bool>(in);
}

}  // namespace kelvane_test
