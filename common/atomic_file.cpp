#include "common/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define KELVANE_POSIX_FILES 1
#endif

namespace fs = std::filesystem;

namespace {

// Links followed before a chain counts as a loop (the limit of the usual kernels).
constexpr int kMaxLinkHops = 40;
// "." + name + ".tmp" + 16 hex digits.
constexpr std::size_t kTemporaryExtraBytes = 1 + 4 + 16;
// The longest file name when the folder cannot tell its own.
constexpr long kDefaultNameMax = 255;

// The file that path leads to through any chain of symbolic links; loop is set when the chain does not end.
fs::path Resolve_Links(fs::path p, bool& loop) {
    loop = false;
    for (int hops = 0; hops < kMaxLinkHops; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(p, ec)) return p;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return p;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    loop = true;
    return p;
}

// "" for a regular file or nothing at p (no links followed), else what is there.
std::string Kind_At(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    switch (st.type()) {
        case fs::file_type::none:
        case fs::file_type::not_found:
        case fs::file_type::regular:
            return "";
        case fs::file_type::directory:
            return "folder";
        case fs::file_type::fifo:
            return "FIFO";
        case fs::file_type::block:
        case fs::file_type::character:
            return "device";
        case fs::file_type::socket:
            return "socket";
        default:
            return "file of unknown type";
    }
}

// ---- Temporaries removed on a signal ----
//
// Each temporary that may exist is listed in a slot until it has been renamed or removed. The handler reads
// the slots with lock-free atomics and calls only unlink, sigaction and raise, which are safe in a handler.

constexpr int kTemporarySlots = 64;
constexpr std::size_t kSlotPathBytes = 4096;
enum : int { kSlotFree = 0, kSlotFilling = 1, kSlotLive = 2 };
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

struct TemporarySlot {
    std::atomic<int> state{kSlotFree};
    char path[kSlotPathBytes];
};
TemporarySlot g_temporaries[kTemporarySlots];

#ifdef KELVANE_POSIX_FILES
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous_actions[std::size(kCleanupSignals)];
std::once_flag g_cleanup_installed;

void Remove_Temporaries_On_Signal(int sig) {
    const int saved_errno = errno;
    for (TemporarySlot& slot : g_temporaries)
        if (slot.state.load(std::memory_order_acquire) == kSlotLive) ::unlink(slot.path);
    // The signal then does what it did before: by default it ends the process with its usual status.
    for (std::size_t k = 0; k < std::size(kCleanupSignals); ++k)
        if (kCleanupSignals[k] == sig) ::sigaction(sig, &g_previous_actions[k], nullptr);
    ::raise(sig);
    errno = saved_errno;
}

// A signal that the process ignores (a job started with it ignored) stays ignored.
void Install_Signal_Cleanup() {
    for (std::size_t k = 0; k < std::size(kCleanupSignals); ++k) {
        struct sigaction old {};
        if (::sigaction(kCleanupSignals[k], nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        g_previous_actions[k] = old;
        struct sigaction act {};
        act.sa_handler = Remove_Temporaries_On_Signal;
        sigfillset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        ::sigaction(kCleanupSignals[k], &act, nullptr);
    }
}
#endif

// Lists name for removal on a signal; returns the slot, or -1 when no slot is free or the name is too long
// (that temporary is then not removed on a signal).
int List_Temporary(const std::string& name) {
    if (name.size() >= kSlotPathBytes) return -1;
    for (int k = 0; k < kTemporarySlots; ++k) {
        int expected = kSlotFree;
        if (g_temporaries[k].state.compare_exchange_strong(expected, kSlotFilling)) {
            std::memcpy(g_temporaries[k].path, name.c_str(), name.size() + 1);
            g_temporaries[k].state.store(kSlotLive, std::memory_order_release);
            return k;
        }
    }
    return -1;
}

void Unlist_Temporary(int& slot) {
    if (slot >= 0) g_temporaries[slot].state.store(kSlotFree, std::memory_order_release);
    slot = -1;
}

// The longest file name the folder of target accepts.
std::size_t Longest_Name(const fs::path& target) {
    long name_max = kDefaultNameMax;
#ifdef KELVANE_POSIX_FILES
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (limit > 0) name_max = limit;
#endif
    return static_cast<std::size_t>(name_max);
}

// The temporary's name for target: the target's name, shortened (at a character boundary of UTF-8 text)
// where the whole would pass the folder's longest name.
std::string Temporary_Name(const fs::path& target, unsigned long long r) {
    std::string base = target.filename().string();
    const std::size_t max = Longest_Name(target);
    if (base.size() + kTemporaryExtraBytes > max) {
        base.resize(max > kTemporaryExtraBytes ? max - kTemporaryExtraBytes : 0);
        while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.pop_back();
        if (!base.empty() && static_cast<unsigned char>(base.back()) >= 0xC0) base.pop_back();
    }
    std::ostringstream name;
    name << "." << base << ".tmp" << std::hex << std::setw(16) << std::setfill('0') << r;
    return (target.parent_path() / name.str()).string();
}

// Creates a new, empty file beside target under a hidden random name, listed in slot for removal on a
// signal, and returns that name, or an empty string when none could be created. The name is claimed by an
// exclusive create, so two writers (threads or processes) never share a temporary.
std::string Create_Temporary(const fs::path& target, int& slot, std::string& why) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const unsigned long long r = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
        const std::string candidate = Temporary_Name(target, r);
        // Listed before it exists: a signal between the create and the listing would leave it behind.
        slot = List_Temporary(candidate);
#ifdef KELVANE_POSIX_FILES
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        const int err = errno;
        Unlist_Temporary(slot);
        if (err != EEXIST) {
            why = "cannot open a temporary file in the output folder: " + std::string(std::strerror(err));
            return std::string();
        }
#else
        std::error_code ec;
        if (fs::exists(candidate, ec) || ec) {
            Unlist_Temporary(slot);
            continue;
        }
        if (std::ofstream(candidate, std::ios::out | std::ios::binary)) return candidate;
        Unlist_Temporary(slot);
        why = "cannot open a temporary file in the output folder";
        return std::string();
#endif
    }
    why = "no free temporary name in the output folder";
    return std::string();
}

// Gives the file the permission bits mode (when mode >= 0) and forces its data to the disk, so that the
// rename never publishes a name whose data a power loss could still take away. Returns false when the
// system reports a failure.
bool Sync_File(const std::string& path, int mode) {
#ifdef KELVANE_POSIX_FILES
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = mode < 0 || ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
#else
    (void)path;
    (void)mode;
    return true;
#endif
}

// Makes the folder's new entry durable. The file is in place under its name by then; a folder that cannot
// be synced (some file systems refuse) leaves it there, only less sure to survive a power cut, so the
// result is not a failure of the write.
void Sync_Folder(const fs::path& folder) {
#ifdef KELVANE_POSIX_FILES
    const std::string name = folder.empty() ? std::string(".") : folder.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

// The permission bits of the regular file at p, or -1 when there is none. Only the read, write and execute
// bits are kept: set-id bits would give a rewritten file its previous owner's rights under a new owner.
int Permission_Bits(const fs::path& p) {
#ifdef KELVANE_POSIX_FILES
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int>(st.st_mode & 0777);
#else
    (void)p;
    return -1;
#endif
}

// Writes through a temporary, whose name it leaves in tmp and whose listing in slot once they exist.
Status Write_Through_Temporary(const fs::path& path, const std::function<bool(std::ostream&)>& write,
                               std::string& tmp, int& slot) {
    bool loop = false;
    const fs::path target = Resolve_Links(path, loop);
    if (loop) return Status::Error("the path is a loop of symbolic links");
    if (target.filename().empty()) return Status::Error("the path names no file");
    if (const std::string kind = Kind_At(target); !kind.empty())
        return Status::Error("the path names a " + kind + ", not a regular file; it is left as it is");
    const int mode = Permission_Bits(target);

    std::string why;
    tmp = Create_Temporary(target, slot, why);
    if (tmp.empty()) return Status::Error(why);
    auto fail = [&](const std::string& reason) {
        std::error_code ec;
        fs::remove(tmp, ec);
        Unlist_Temporary(slot);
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
    if (!Sync_File(tmp, mode)) return fail("sync failed");

    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) return fail("rename failed: " + ec.message());
    Unlist_Temporary(slot);
    Sync_Folder(target.parent_path());
    return Status::Ok();
}

}  // namespace

std::string Non_Regular_Kind(const std::string& path) {
    bool loop = false;
    const fs::path target = Resolve_Links(fs::path(path), loop);
    if (loop) return "symbolic link loop";
    return Kind_At(target);
}

Status Write_File_Atomically(const std::string& path, const std::function<bool(std::ostream&)>& write) {
#ifdef KELVANE_POSIX_FILES
    std::call_once(g_cleanup_installed, Install_Signal_Cleanup);
#endif
    // Running out of memory (the content's buffers, the stream's) is a failed write like any other: the
    // temporary goes and the target stays as it was.
    std::string tmp;
    int slot = -1;
    try {
        return Write_Through_Temporary(fs::path(path), write, tmp, slot);
    } catch (const std::bad_alloc&) {
        std::error_code ec;
        if (!tmp.empty()) fs::remove(tmp, ec);
        Unlist_Temporary(slot);
        return Status::Error("not enough memory");
    }
}

Status Probe_Atomic_Write(const std::string& path) {
    bool loop = false;
    const fs::path target = Resolve_Links(fs::path(path), loop);
    if (loop) return Status::Error("the path is a loop of symbolic links");
    if (target.filename().empty()) return Status::Error("the path names no file");
    if (const std::string kind = Kind_At(target); !kind.empty())
        return Status::Error("the path names a " + kind + ", not a regular file; it is left as it is");
    // The temporary's name fits any folder; the final name must fit too.
    if (target.filename().string().size() > Longest_Name(target))
        return Status::Error(std::strerror(ENAMETOOLONG));
    std::string why;
    int slot = -1;
    const std::string tmp = Create_Temporary(target, slot, why);
    if (tmp.empty()) return Status::Error(why);
    std::error_code ec;
    fs::remove(tmp, ec);
    Unlist_Temporary(slot);
    return Status::Ok();
}
