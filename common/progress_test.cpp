#include "common/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string Run_Loop(ProgressMode mode, int total) {
    Set_Progress_Mode(mode);
    testing::internal::CaptureStdout();
    for (int i = 1; i <= total; ++i) Print_Progress("step ", i, total, i);
    Set_Progress_Mode(ProgressMode::kInPlace);
    return testing::internal::GetCapturedStdout();
}

TEST(Progress, InPlaceByDefaultWholeLinesAtTenthsForALog) {
    EXPECT_EQ(Run_Loop(ProgressMode::kInPlace, 3), "\rstep 1/3\rstep 2/3\rstep 3/3");
    // A quick loop of 100 items: its first item, each tenth and the last, as whole lines.
    std::string expected = "step 1/100\n";
    for (int i = 10; i <= 100; i += 10) expected += "step " + std::to_string(i) + "/100\n";
    EXPECT_EQ(Run_Loop(ProgressMode::kLines, 100), expected);
    // Short loops show every item; the terminal keeps the counter on one line.
    EXPECT_EQ(Run_Loop(ProgressMode::kLines, 2), "step 1/2\nstep 2/2\n");
    EXPECT_EQ(Run_Loop(ProgressMode::kTerminal, 2), "\rstep 1/2\rstep 2/2");
}

TEST(Progress, TimeLeftReadsAsMinutesAndSeconds) {
    EXPECT_EQ(Format_Time_Left(40.4), "about 40 s");
    EXPECT_EQ(Format_Time_Left(80), "about 1 min 20 s");
    EXPECT_EQ(Format_Time_Left(3 * 3600 + 120), "about 3 h 2 min");
}

}  // namespace
