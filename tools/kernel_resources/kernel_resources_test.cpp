/*
 * Tests the parsing, register arithmetic, launch checks and table layout with GoogleTest. One
 * sample report in memory feeds both the parsing test and the table test, so no compiler or GPU is
 * needed. The launch checks use hand-built records instead, which lets each case sit exactly on a
 * limit or just past it. Changing the sample report means updating the expected values in both
 * tests that read it.
 */
#include "tools/kernel_resources/kernel_resources.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// A ptxas report as nvcc --resource-usage writes it: the NCC entry at the edge of a 1024-thread block, a
// called (not inlined) function with its own frame, and a second architecture.
const char* const kReport = R"(ptxas info    : 0 bytes gmem
ptxas info    : Compiling entry function '_Z15Launch_2D_EntryILi1024E24MultiResolutionNccThreadEvT0_' for 'sm_75'
ptxas info    : Function properties for _Z15Launch_2D_EntryILi1024E24MultiResolutionNccThreadEvT0_
    1352 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 62 registers, used 0 barriers, 1352 bytes cumulative stack size, 488 bytes cmem[0]
ptxas info    : Compile time = 44.651 ms
ptxas info    : Function properties for _Z6helperv
    96 bytes stack frame, 8 bytes spill stores, 8 bytes spill loads
ptxas info    : Compiling entry function '_Z15Launch_1D_EntryILi512E13DescentThreadEvT0_' for 'sm_75'
ptxas info    : Function properties for _Z15Launch_1D_EntryILi512E13DescentThreadEvT0_
    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 14 registers, used 0 barriers, 4096 bytes smem, 400 bytes cmem[0]
ptxas info    : Compiling entry function '_Z15Launch_2D_EntryILi1024E24MultiResolutionNccThreadEvT0_' for 'sm_86'
ptxas info    : Function properties for _Z15Launch_2D_EntryILi1024E24MultiResolutionNccThreadEvT0_
    1352 bytes stack frame, 4 bytes spill stores, 4 bytes spill loads
ptxas info    : Used 55 registers, used 0 barriers, 488 bytes cmem[0]
)";

// The same entry appears for sm_75 and sm_86 and must give two records, hence three in all, in
// report order.
TEST(KernelResources, ParsesEveryEntryWithItsOwnFrame) {
    std::istringstream in(kReport);
    const std::vector<KernelResources> k = Parse_Resource_Usage(in);
    // ASSERT rather than EXPECT, because the lines below index three elements and must not run on
    // a shorter vector.
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].arch, "sm_75");
    EXPECT_EQ(k[0].registers, 62);
    EXPECT_EQ(k[0].stack_bytes, 1352);
    EXPECT_EQ(k[0].spill_store_bytes, 0);
    EXPECT_EQ(k[1].registers, 14);
    EXPECT_EQ(k[1].stack_bytes, 0);  // not the called function's 96 bytes
    EXPECT_EQ(k[1].shared_bytes, 4096);
    EXPECT_EQ(k[2].arch, "sm_86");
    EXPECT_EQ(k[2].registers, 55);
    EXPECT_EQ(k[2].spill_store_bytes, 4);
    EXPECT_EQ(k[2].spill_load_bytes, 4);

    // Continues from the parsed names to the functor and block size, so the sample's mangled names
    // are checked against the launch pattern too.
    const EntryShape ncc = Entry_Shape(k[0].entry);
    EXPECT_EQ(ncc.functor, "MultiResolutionNccThread");
    EXPECT_EQ(ncc.threads, 1024);
    EXPECT_EQ(Entry_Shape(k[1].entry).threads, 512);
}

TEST(KernelResources, BlockRegistersAreAllocatedPerWarpInUnitsOf256) {
    EXPECT_EQ(Block_Registers(64, 1024), 65536);
    EXPECT_EQ(Block_Registers(62, 1024), 65536);  // 62 x 32 = 1984, rounded up to 2048 per warp
    // One register over the limit for 1024 threads: 65 x 32 = 2080 rounds up to 2304 per warp, and
    // 32 warps need 73728.
    EXPECT_EQ(Block_Registers(65, 1024), 73728);
    EXPECT_EQ(Block_Registers(128, 512), 65536);
    EXPECT_EQ(Block_Registers(8, 1), 256);  // one warp however few threads
    // 255 x 32 = 8160 rounds up to 8192 per warp, and 8 warps come to exactly 65536.
    EXPECT_EQ(Block_Registers(255, 256), 2048 * 8 * 4);
}

TEST(KernelResources, KernelsThatCannotLaunchWithTheirBlockAreReported) {
    // Builds a record with only the fields the launch checks read; stack and spill sizes keep
    // their zero defaults.
    auto kernel = [](const char* entry, int registers, int shared) {
        KernelResources k;
        k.entry = entry;
        k.arch = "sm_75";
        k.registers = registers;
        k.shared_bytes = shared;
        return k;
    };
    const char* sweep = "_Z15Launch_2D_EntryILi1024E24MultiResolutionNccThreadEvT0_";
    const char* chain = "_Z15Launch_2D_EntryILi256E12NccChainStepEvT0_";
    const char* descent = "_Z15Launch_1D_EntryILi512E13DescentThreadEvT0_";
    // The problem text is a fragment to look for in the message, not the whole message.
    struct Case {
        KernelResources k;
        std::string problem;  // empty: launchable
    };
    // Pairs each limit with a value that just fits. For 512 threads, 128 registers take 4096 x 16
    // = 65536, while 129 round up to 4352 per warp and need 69632. Shared memory passes at 48 KiB
    // and fails 4 bytes above it. The last name does not come from the launch layer, so its block
    // size cannot be read.
    const std::vector<Case> cases = {
        {kernel(sweep, 64, 0), ""},
        {kernel(sweep, 72, 0), "72 registers x 1024 threads need 73728 registers"},
        {kernel(chain, 255, 0), ""},
        {kernel(descent, 128, 0), ""},
        {kernel(descent, 129, 0), "129 registers x 512 threads"},
        {kernel(descent, 8, 48 * 1024), ""},
        {kernel(descent, 8, 48 * 1024 + 4), "bytes of static shared memory"},
        {kernel("_Z10Raw_Kernelv", 8, 0), "block is not known"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> problems = Launch_Problems(c.k);
        if (c.problem.empty()) {
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(problems.empty()) << c.k.entry << " " << c.k.registers << ": " << problems.front();
        } else {
            // Each failing case breaks a single rule, so a second message would mean that another
            // check fired by mistake.
            ASSERT_EQ(problems.size(), 1u) << c.k.entry << " " << c.k.registers;
            EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
            EXPECT_NE(problems[0].find("for sm_75: "), std::string::npos) << problems[0];
        }
    }
}

TEST(KernelResources, TableHasOneRowPerKernelAndAColumnPerArchitecture) {
    std::istringstream in(kReport);
    const std::string table = Format_Resource_Table(Parse_Resource_Usage(in));
    std::istringstream lines(table);
    std::string header, first, second, extra;
    ASSERT_TRUE(std::getline(lines, header));
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    // Three records share two functors, so the table is a header and two rows; a fourth line would
    // mean the architectures were not merged.
    EXPECT_FALSE(std::getline(lines, extra));
    EXPECT_NE(header.find("sm_75"), std::string::npos);
    EXPECT_NE(header.find("sm_86"), std::string::npos);
    // rfind with position 0 tests for a prefix. DescentThread comes first because rows are in name
    // order.
    EXPECT_EQ(first.rfind("DescentThread", 0), 0u) << first;
    EXPECT_NE(first.find("512"), std::string::npos);
    EXPECT_NE(first.find("14 / 0 / 0"), std::string::npos) << first;
    EXPECT_EQ(second.rfind("MultiResolutionNccThread", 0), 0u) << second;
    EXPECT_NE(second.find("62 / 1352 / 0"), std::string::npos) << second;
    EXPECT_NE(second.find("55 / 1352 / 4"), std::string::npos) << second;
}

}  // namespace
