// Elapsed real time of a program run, and the running-time line that the programs print before they write
// their result.
#pragma once

#include <chrono>
#include <iostream>
#include <string>

class ProgramTimer {
  public:
    ProgramTimer() : start_(std::chrono::steady_clock::now()) {}

    long long Elapsed_Ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    }

    // "<program> running time: <whole seconds, rounded down>s"
    void Print_Running_Time(const std::string& program) const {
        std::cout << program << " running time: " << Elapsed_Ms() / 1000 << "s" << std::endl;
    }

  private:
    std::chrono::steady_clock::time_point start_;
};
