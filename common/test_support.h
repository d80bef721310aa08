// Helpers for tests that run the built programs: a temporary folder of the test's own and a way to run a
// program and collect its status and output. Header-only; used by tests, never by the programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

namespace kelvane_test {

struct ProgramResult {
    int status = -1;     // exit status, or -1 when the program did not exit normally
    std::string output;  // standard output and standard error, interleaved
};

// Runs a shell command line; standard error joins standard output.
inline ProgramResult Run_Shell(const std::string& command) {
    ProgramResult r;
    const std::string cmd = command + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf;
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), got);
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// Runs KELVANE_BIN_DIR/<program> with the given argument string (already quoted as needed), with the
// environment assignments `env` ("NAME=value ...") added to the program's environment.
inline ProgramResult Run_Program(const std::string& program, const std::string& args,
                                 const std::string& env = "") {
    return Run_Shell((env.empty() ? "" : "env " + env + " ") + std::string(KELVANE_BIN_DIR) + "/" + program +
                     " " + args);
}

// The whole content of a file, empty when it cannot be read.
inline std::string Read_File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stream buffer over text that cannot seek, as a pipe: readers must not rely on the input's size.
class Unseekable_Buffer : public std::streambuf {
  public:
    explicit Unseekable_Buffer(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

  private:
    std::string text_;
};

// Value of the first "key value ..." line of a program's output (the evaluator's figures), NaN when absent.
inline double Figure(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string k;
        double v;
        if (words >> k >> v && k == key) return v;
    }
    return std::nan("");
}

// A fresh folder named after the running test (and the process), removed when it goes out of scope; for
// tests that need a folder without the TempDirTest fixture.
class TempDir {
  public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        path_ = std::filesystem::temp_directory_path() / ("kelvane_" + name + "_" + std::to_string(getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A fresh folder named after the running test, removed when the test ends.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps two builds' runs of one test on one machine apart.
        std::string name = std::string("kelvane_") + info->test_suite_name() + "_" + info->name() + "_" +
                           std::to_string(getpid());
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

}  // namespace kelvane_test
