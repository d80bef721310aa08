// Test helper: a process address-space limit, to drive the out-of-memory paths of a stage.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace kelvane_test {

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
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace kelvane_test
