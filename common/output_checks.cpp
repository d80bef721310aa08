#include "common/output_checks.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/atomic_file.h"

namespace fs = std::filesystem;

namespace {

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

}  // namespace

Status Check_Output_Against_Inputs(const std::string& output, const std::vector<std::string>& inputs) {
    // A FIFO would block the run until something reads it and a device would receive a partial result on
    // a failure; neither can be replaced in one step like a file.
    if (const std::string kind = Non_Regular_Kind(output); !kind.empty())
        return Fail("Error: " + output + ": the output is a " + kind +
                    ", not a regular file; only regular files are written");
    std::error_code ec;
    if (!fs::exists(output, ec)) return Status::Ok();
    for (const std::string& input : inputs) {
        if (input.empty()) continue;
        std::error_code eq;
        if (fs::equivalent(output, input, eq) && !eq)
            return Fail("Error: " + output + ": the output is the input " + input +
                        "; writing it would destroy that input");
    }
    return Status::Ok();
}
