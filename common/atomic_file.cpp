#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <new>
#include <random>
#include <sstream>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#define KELVANE_HAVE_FSYNC 1
#endif

namespace fs = std::filesystem;

namespace {

// Creates a new, empty file beside target under a hidden random name and returns that name, or an empty
// string when none could be created. The name is claimed by an exclusive create, so two writers (threads
// or processes) never share a temporary.
std::string Create_Temporary(const fs::path& target, std::string& why) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const unsigned long long r = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
        std::ostringstream name;
        name << "." << target.filename().string() << ".tmp" << std::hex << r;
        const std::string candidate = (target.parent_path() / name.str()).string();
#ifdef KELVANE_HAVE_FSYNC
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) {
            why = "cannot open a temporary file in the output folder: " + std::string(std::strerror(errno));
            return std::string();
        }
#else
        std::error_code ec;
        if (fs::exists(candidate, ec) || ec) continue;
        if (std::ofstream(candidate, std::ios::out | std::ios::binary)) return candidate;
        why = "cannot open a temporary file in the output folder";
        return std::string();
#endif
    }
    why = "no free temporary name in the output folder";
    return std::string();
}

// Forces the file's data to the disk, so that the rename never publishes a name whose data a power loss
// could still take away. Returns false when the system reports a failure.
bool Sync_File(const std::string& path) {
#ifdef KELVANE_HAVE_FSYNC
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
#else
    (void)path;
    return true;
#endif
}

// Writes through a temporary, whose name it leaves in tmp once it exists.
Status Write_Through_Temporary(const fs::path& target, const std::function<bool(std::ostream&)>& write,
                               std::string& tmp) {
    if (target.filename().empty()) return Status::Error("the path names no file");
    std::string why;
    tmp = Create_Temporary(target, why);
    if (tmp.empty()) return Status::Error(why);
    auto fail = [&](const std::string& reason) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return Status::Error(reason);
    };

    {
        std::ofstream out(tmp, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot open a temporary file in the output folder");
        out.imbue(std::locale::classic());
        if (!write(out) || !out) return fail("write failed");
        out.flush();
        if (!out) return fail("flush failed");
        out.close();
        if (out.fail()) return fail("close failed");
    }
    if (!Sync_File(tmp)) return fail("sync failed");

    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) return fail("rename failed: " + ec.message());
    return Status::Ok();
}

}  // namespace

Status Write_File_Atomically(const std::string& path, const std::function<bool(std::ostream&)>& write) {
    // Running out of memory (the content's buffers, the stream's) is a failed write like any other: the
    // temporary goes and the target stays as it was.
    std::string tmp;
    try {
        return Write_Through_Temporary(fs::path(path), write, tmp);
    } catch (const std::bad_alloc&) {
        std::error_code ec;
        if (!tmp.empty()) fs::remove(tmp, ec);
        return Status::Error("not enough memory");
    }
}

Status Probe_Atomic_Write(const std::string& path) {
    const fs::path target(path);
    if (target.filename().empty()) return Status::Error("the path names no file");
    std::string why;
    const std::string tmp = Create_Temporary(target, why);
    if (tmp.empty()) return Status::Error(why);
    std::error_code ec;
    fs::remove(tmp, ec);
    return Status::Ok();
}
