/*
 * Turns ptxas resource reports into records, checks them against the limits of one block, and lays
 * them out as a text table. Parsing walks the report line by line, with the regular expressions
 * below deciding what each line is about. The mangled entry name then carries the launch
 * information: Entry_Shape demangles it and reads the functor and the block's thread count out of
 * the template arguments. Launch_Problems and Format_Resource_Table both rely on that, so a change
 * to the launch layer's entry names has to be matched in its pattern. No state is kept between
 * calls.
 */
#include "tools/kernel_resources/kernel_resources.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

// "ptxas info    : Compiling entry function '<name>' for 'sm_75'"
const std::regex kEntryLine(R"(Compiling entry function '([^']+)' for '([^']+)')");
// "ptxas info    : Function properties for <name>"
const std::regex kPropertiesLine(R"(Function properties for (\S+))");
// "    2312 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads"
const std::regex kStackLine(R"((\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads)");
// "ptxas info    : Used 62 registers, used 0 barriers, 2312 bytes cumulative stack size, 16 bytes smem, ..."
const std::regex kUsedLine(R"(Used (\d+) registers)");
// Searched for separately from the register count because a "Used" line may lack this field, as it
// does for an entry without static shared memory.
const std::regex kSharedField(R"((\d+) bytes smem)");

// Expects the digits captured by a (\d+) group, so no error check is made on the conversion.
int To_Int(const std::string& s) {
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

}  // namespace

// A small state machine: an entry line opens a record, a frame line fills it, and the "Used" line
// completes and stores it. An entry whose "Used" line never comes is not returned.
std::vector<KernelResources> Parse_Resource_Usage(std::istream& report) {
    std::vector<KernelResources> kernels;
    KernelResources current;
    bool in_entry = false;
    std::string properties_of;
    std::string line;
    std::smatch m;
    while (std::getline(report, line)) {
        if (std::regex_search(line, m, kEntryLine)) {
            current = KernelResources{};
            current.entry = m[1];
            current.arch = m[2];
            in_entry = true;
            // Forgets the function named for the previous entry. A frame line arriving before the
            // next properties line then matches nothing, since an entry name is never empty.
            properties_of.clear();
        } else if (std::regex_search(line, m, kPropertiesLine)) {
            properties_of = m[1];
        } else if (std::regex_search(line, m, kStackLine)) {
            // Functions the entry calls have their own properties; only the entry's own frame counts here.
            if (in_entry && properties_of == current.entry) {
                current.stack_bytes = To_Int(m[1]);
                current.spill_store_bytes = To_Int(m[2]);
                current.spill_load_bytes = To_Int(m[3]);
            }
        } else if (in_entry && std::regex_search(line, m, kUsedLine)) {
            current.registers = To_Int(m[1]);
            // This search overwrites m, so the register count has to be copied out first. Without
            // the field, shared_bytes stays 0.
            if (std::regex_search(line, m, kSharedField)) current.shared_bytes = To_Int(m[1]);
            kernels.push_back(current);
            // Closes the record, so that frame and "Used" lines of called functions printed
            // afterwards are ignored until the next entry line.
            in_entry = false;
        }
    }
    return kernels;
}

std::string Demangle(const std::string& mangled) {
    int status = 0;
    // With a null output buffer the demangler allocates the result with malloc, so it is copied
    // into name and then released with free, which also accepts the null left by a failure.
    char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = (status == 0 && readable) ? readable : mangled;
    std::free(readable);
    return name;
}

EntryShape Entry_Shape(const std::string& mangled) {
    // Matches, for example, "Launch_2D_Entry<1024, MultiResolutionNccThread>(", giving 1024 and
    // the functor. The second group is greedy up to the last ">(", so a functor that is itself a
    // template keeps its inner brackets.
    static const std::regex kLaunchEntry(R"(Launch_[12]D_Entry<(\d+), (.*)>\()");
    const std::string name = Demangle(mangled);
    std::smatch m;
    if (!std::regex_search(name, m, kLaunchEntry)) return {name, 0};
    return {m[2], To_Int(m[1])};
}

int Block_Registers(int registers, int threads) {
    // Rounds one warp's registers up to a whole allocation unit: 62 x 32 = 1984, plus 255 is 2239,
    // and 2239 / 256 * 256 = 2048 in integer arithmetic.
    const int per_warp =
        (registers * 32 + kRegisterAllocationUnit - 1) / kRegisterAllocationUnit * kRegisterAllocationUnit;
    // A partly filled warp counts as a full one: 33 threads make 2 warps, 1024 make 32.
    const int warps = (threads + 31) / 32;
    return per_warp * warps;
}

std::vector<std::string> Launch_Problems(const KernelResources& k) {
    std::vector<std::string> problems;
    const EntryShape shape = Entry_Shape(k.entry);
    const std::string who = shape.functor + " for " + k.arch + ": ";
    // The register check below needs a thread count, so an unknown block ends the checks with this
    // one message.
    if (shape.threads <= 0) {
        problems.push_back(who + "not launched through Launch_1D or Launch_2D, so its block is not known");
        return problems;
    }
    if (shape.threads > kMaxThreadsPerBlock)
        problems.push_back(who + "a block of " + std::to_string(shape.threads) + " threads, at most " +
                           std::to_string(kMaxThreadsPerBlock) + " can be launched");
    if (k.registers > kMaxRegistersPerThread)
        problems.push_back(who + std::to_string(k.registers) + " registers per thread, at most " +
                           std::to_string(kMaxRegistersPerThread));
    // The limits are tested independently, so one kernel can collect several messages. Reaching a
    // limit exactly is accepted: 64 registers x 1024 threads is 65536 and passes.
    const int block_registers = Block_Registers(k.registers, shape.threads);
    if (block_registers > kRegistersPerBlock)
        problems.push_back(who + std::to_string(k.registers) + " registers x " +
                           std::to_string(shape.threads) + " threads need " +
                           std::to_string(block_registers) + " registers, a block has " +
                           std::to_string(kRegistersPerBlock));
    if (k.shared_bytes > kStaticSharedBytesPerBlock)
        problems.push_back(who + std::to_string(k.shared_bytes) + " bytes of static shared memory, at most " +
                           std::to_string(kStaticSharedBytesPerBlock));
    return problems;
}

std::string Format_Resource_Table(const std::vector<KernelResources>& kernels) {
    std::set<std::string> arch_set;
    // functor -> arch -> resources; an entry compiled in several objects is listed once.
    std::map<std::string, std::map<std::string, KernelResources>> rows;
    std::map<std::string, int> threads;
    for (const KernelResources& k : kernels) {
        const EntryShape shape = Entry_Shape(k.entry);
        const std::string key = shape.functor;
        arch_set.insert(k.arch);
        // A later record with the same functor and architecture replaces the earlier one.
        rows[key][k.arch] = k;
        threads[key] = shape.threads;
    }
    std::vector<std::string> archs(arch_set.begin(), arch_set.end());
    // Starts at the length of the heading "Kernel", so the column is never narrower than its
    // title.
    std::size_t width = 6;
    for (const auto& row : rows) width = std::max(width, row.first.size());

    std::ostringstream out;
    out << std::left << std::setw(static_cast<int>(width)) << "Kernel"
        << "  block";
    // 22 is the length of "sm_75 regs/stack/spill"; the cells below use the same width to stay
    // aligned.
    for (const std::string& a : archs) out << "  " << std::setw(22) << (a + " regs/stack/spill");
    out << "\n";
    for (const auto& row : rows) {
        // setw affects only the next item while left and right persist, so both are set again for
        // each column.
        out << std::left << std::setw(static_cast<int>(width)) << row.first << "  " << std::right
            << std::setw(5) << threads[row.first];
        for (const std::string& a : archs) {
            // Stays a dash when the functor has no record for this architecture, which keeps later
            // columns in place.
            std::string cell = "-";
            const auto it = row.second.find(a);
            if (it != row.second.end()) {
                const KernelResources& k = it->second;
                cell = std::to_string(k.registers) + " / " + std::to_string(k.stack_bytes) + " / " +
                       std::to_string(k.spill_store_bytes);
            }
            out << "  " << std::left << std::setw(22) << cell;
        }
        out << "\n";
    }
    return out.str();
}
