// Kelvane_refine starts again with a short spin of idle threads, once, unless the user chose how threads
// wait.
#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "common/thread_waiting.h"

namespace {

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ThreadWaiting, RefineStartsAgainOnceWithAShortSpinUnlessTheUserChose) {
    // The OpenMP runtime lists its settings, spin count included, each time a program starts.
    const std::string shown = "-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT OMP_DISPLAY_ENV=verbose";
    for (const std::string program : {"Kelvane_refine"}) {
        SCOPED_TRACE(program);
        const auto plain = kelvane_test::Run_Program(program, "--version", shown);
        ASSERT_EQ(plain.status, 0) << plain.output;
        if (Count(plain.output, "GOMP_SPINCOUNT") == 0) GTEST_SKIP() << "the OpenMP runtime shows no spin count";
        // Two starts: the first with the runtime's default spinning, the second with the short spin; one
        // version line.
        const std::string short_spin = std::string("GOMP_SPINCOUNT = '") + kIdleSpinCount + "'";
        EXPECT_EQ(Count(plain.output, "GOMP_SPINCOUNT"), 2) << plain.output;
        EXPECT_EQ(Count(plain.output, short_spin), 1) << plain.output;
        EXPECT_GT(plain.output.rfind(short_spin), plain.output.find("GOMP_SPINCOUNT")) << plain.output;
        EXPECT_EQ(Count(plain.output, program + " "), 1) << plain.output;
        for (const std::string chosen : {"OMP_WAIT_POLICY=active", "GOMP_SPINCOUNT=1234"}) {
            const auto kept = kelvane_test::Run_Program(program, "--version", shown + " " + chosen);
            EXPECT_EQ(kept.status, 0);
            EXPECT_EQ(Count(kept.output, "GOMP_SPINCOUNT"), 1) << chosen << "\n" << kept.output;
            EXPECT_EQ(Count(kept.output, std::string("GOMP_SPINCOUNT = '") + kIdleSpinCount + "'"), 0)
                << chosen << "\n" << kept.output;
        }
    }
}

}  // namespace
