/*
 * Turns the state of a path into words a user can act on. The output check tests the plain
 * mistakes first and ends with a trial write, so the message names the first cause that applies;
 * it prints its line and also returns it as a Status. The read helpers only return text, and the
 * image reason is the read reason with its fallback text replaced.
 */
#include "common/output_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/atomic_file.h"

namespace fs = std::filesystem;

namespace {

Status Fail(const std::string& path, const std::string& what, const std::string& why) {
    const std::string line = "Error: cannot write " + what + " " + path + ": " + why;
    std::cout << line << std::endl;
    return Status::Error(line);
}

}  // namespace

Status Check_Output_Path(const std::string& path, const std::string& what) {
    if (path.empty()) return Fail(path, what, "the path is empty; give a file name");
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return Fail(path, what, "it is a folder; give a file name in it, for example " +
                                    (fs::path(path) / "out.ply").string());
    const fs::path folder = fs::path(path).parent_path();
    // A bare file name has an empty parent, which is no path the file system could look up; the
    // folder tests below skip that case.
    const fs::path shown = folder.empty() ? fs::path(".") : folder;
    if (!folder.empty() && !fs::exists(folder, ec))
        return Fail(path, what, "the folder " + shown.string() + " does not exist; create it first");
    if (!folder.empty() && !fs::is_directory(folder, ec))
        return Fail(path, what, shown.string() + " is not a folder");
    if (const Status st = Probe_Atomic_Write(path); !st) {
        // The temporary's name is longer than the output's; a name the system refuses is named as such.
        errno = 0;
        std::FILE* probe = std::fopen(path.c_str(), "r");
        // Saved before fclose, which may itself change errno.
        const int read_errno = errno;
        if (probe) std::fclose(probe);
        if (read_errno == ENAMETOOLONG || st.message.find(std::strerror(ENAMETOOLONG)) != std::string::npos)
            return Fail(path, what, std::string(std::strerror(ENAMETOOLONG)) + "; choose a shorter name");
        return Fail(path, what, st.message);
    }
    return Status::Ok();
}

std::string Read_Failure_Reason(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "it is a folder";
    // Cleared so that an open that fails without setting errno gives 0 and ends in the generic
    // text, not in the reason of some earlier call.
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    const int e = errno;
    if (f) {
        std::fclose(f);
        return "it cannot be read";
    }
    return e ? std::strerror(e) : "it cannot be opened";
}

std::string Image_Failure_Reason(const std::string& path) {
    const std::string why = Read_Failure_Reason(path);
    // Compared by wording: this literal must stay equal to the one returned above for a file that
    // opens.
    return why == "it cannot be read" ? "it is not an image that can be read" : why;
}

std::string Working_Folder() {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    return ec ? std::string(".") : here.string();
}
