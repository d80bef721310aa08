// Test helper: a process address-space limit, to drive the out-of-memory paths of a stage.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>

namespace kelvane_test {

// AddressSanitizer reserves its shadow memory up front and aborts on a refused allocation: an address-space
// limit cannot drive a stage out of memory in such a build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceLimitWorks = false;
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif

// Limits the address space of this process to its current size plus `extra` bytes until destroyed.
class AddressSpaceLimit {
  public:
    explicit AddressSpaceLimit(long long extra) {
        getrlimit(RLIMIT_AS, &saved_);
        long long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + extra);
        ok_ = setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() {
        while (ballast_) {
            void* next = *static_cast<void**>(ballast_);
            std::free(ballast_);
            ballast_ = next;
        }
        setrlimit(RLIMIT_AS, &saved_);
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    bool ok() const { return ok_; }

    // Takes the free memory that the allocator still holds within the limit, in blocks of `smallest` bytes
    // and more, until the limit is destroyed: the next request of that size fails, as on a full machine,
    // even where the free lists could have served it. The blocks are chained through their first bytes, so
    // taking them allocates nothing else. Does nothing without the limit.
    void Take_Free_Memory(std::size_t smallest = 4096) {
        if (!ok_) return;
        for (std::size_t size = std::size_t(1) << 30; size >= smallest; size /= 2)
            while (void* block = std::malloc(size)) {
                *static_cast<void**>(block) = ballast_;
                ballast_ = block;
            }
    }

  private:
    rlimit saved_{};
    bool ok_ = false;
    void* ballast_ = nullptr;  // the blocks taken by Take_Free_Memory, each holding the next one's address
};

// A call made with no memory left (no address space beyond what the process holds, and none of that free):
// what it returned, whether the limit could be set, and whether an exception escaped the call.
template <typename Result>
struct CallWithoutMemory {
    Result result{};
    bool limited = false;
    bool escaped = false;
};

template <typename Result, typename Call>
CallWithoutMemory<Result> Call_Without_Memory(const Call& call) {
    CallWithoutMemory<Result> run;
    AddressSpaceLimit limit(0);
    run.limited = limit.ok();
    limit.Take_Free_Memory();
    try {
        run.result = call();
    } catch (...) {
        run.escaped = true;
    }
    return run;
}

}  // namespace kelvane_test
