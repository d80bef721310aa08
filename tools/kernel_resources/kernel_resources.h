// What ptxas reports for every kernel entry of the CUDA backend (nvcc --resource-usage), and the check that
// each entry can be launched with the block it is launched with.
//
// The launch layer (src/ProgramCUDA/runtime.h) makes one entry per launched functor,
// Launch_1D_Entry<threads, Functor> or Launch_2D_Entry<threads, Functor>, whose first template argument is
// both its launch bound and the largest block it is launched with; the check reads it from the entry's name.
#pragma once

#include <istream>
#include <string>
#include <vector>

struct KernelResources {
    std::string entry;    // mangled name
    std::string arch;     // "sm_75"
    int registers = 0;    // per thread
    int stack_bytes = 0;  // per-thread stack frame
    int spill_store_bytes = 0;
    int spill_load_bytes = 0;
    int shared_bytes = 0;  // static shared memory per block
};

// The entries of one ptxas report, in the order reported. Lines that are not about an entry are skipped.
std::vector<KernelResources> Parse_Resource_Usage(std::istream& report);

// The readable name of a mangled entry (the mangled name where it cannot be demangled).
std::string Demangle(const std::string& mangled);

// The functor an entry runs ("MultiResolutionNccThread") and the threads of its block (0 when the entry is
// not one of the launch layer's, so that its block is not known).
struct EntryShape {
    std::string functor;
    int threads = 0;
};
EntryShape Entry_Shape(const std::string& mangled);

// Limits of one block on every architecture the build targets (compute capability 5.0 to 9.0): 1024
// threads, 255 registers per thread, 65536 registers per block allocated per warp in units of 256, and 48 KiB
// of static shared memory.
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxRegistersPerThread = 255;
constexpr int kRegistersPerBlock = 65536;
constexpr int kRegisterAllocationUnit = 256;
constexpr int kStaticSharedBytesPerBlock = 48 * 1024;

// Registers a block of the given threads takes when each thread uses `registers`.
int Block_Registers(int registers, int threads);

// Why the entry cannot be launched with its block (one message per reason); empty when it can.
std::vector<std::string> Launch_Problems(const KernelResources& k);

// A table of every kernel: functor, block threads, and per architecture the registers, stack and spill
// bytes, one row per functor in name order.
std::string Format_Resource_Table(const std::vector<KernelResources>& kernels);
