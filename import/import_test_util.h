// Helpers for the import tests: a temporary folder per test, small files and images, running the program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace import_test {

namespace fs = std::filesystem;

using kelvane_test::TempDir;

// These helpers let a test build its input, run a built program on it and check the result. The
// writers create the parent folders first, so a test can name a nested path directly. Run_Program
// collects what the program prints through a temporary file, which it reads back with Read_Text. A
// failed ASSERT_TRUE in a writer ends that helper alone, and the calling test goes on.
inline void Write_Text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string Read_Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void Write_Image(const std::string& path, int w, int h) {
    fs::create_directories(fs::path(path).parent_path());
    cv::Mat img(h, w, CV_8UC1);
    // A repeatable gradient that wraps at 256: row 30, column 20 gives 210 + 60 = 270, stored as
    // 14.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            img.at<unsigned char>(r, c) = static_cast<unsigned char>((r * 7 + c * 3) % 256);
    ASSERT_TRUE(cv::imwrite(path, img)) << path;
}

// The files in folder, sorted, without the folder.
inline std::vector<std::string> List_Folder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct RunResult {
    // Stays -1 unless the command exits normally, so a run ended by a signal differs from every
    // real exit status.
    int status = -1;
    std::string output;
};

// Runs a built program in working folder cwd with the given (already quoted) arguments.
inline RunResult Run_Program(const std::string& program, const std::string& cwd, const std::string& args) {
    // The shell opens this path after its cd, while Read_Text opens it from the test's own folder;
    // the two agree when cwd is absolute.
    const std::string out_file = (fs::path(cwd) / ".program_output").string();
    const std::string cmd = "cd '" + cwd + "' && '" + std::string(KELVANE_BIN_DIR) + "/" + program + "' " +
                            args + " > '" + out_file + "' 2>&1";
    const int raw = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.output = Read_Text(out_file);
    // Removed so that a later List_Folder of cwd shows no trace of the capture.
    fs::remove(out_file);
    return r;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace import_test
