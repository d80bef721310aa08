// Replays the inputs that once found faults in the readers (fuzz/regression/<reader>/<file>) through the
// same checks as the fuzzing harnesses, and compares each outcome with the one listed in
// fuzz/regression/expected.txt: "<reader>/<file> ok" or "<reader>/<file> error <text in the message>".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/test_support.h"
#include "fuzz/fuzz_checks.h"

namespace fs = std::filesystem;

namespace {

TEST(FuzzRegression, EveryListedInputHasItsOutcomeAndBreaksNoProperty) {
    const fs::path root = fs::path(KELVANE_SOURCE_DIR) / "fuzz" / "regression";
    const fs::path work = fs::temp_directory_path() / ("kelvane_fuzz_regression_" + std::to_string(getpid()));
    ASSERT_TRUE(kelvane_fuzz::Prepare_Work_Dir(work.string()));
    const fs::path old_dir = fs::current_path();
    fs::current_path(work);  // scene inputs name their images relative to the working directory

    std::ifstream list(root / "expected.txt");
    ASSERT_TRUE(list) << root / "expected.txt";
    std::string line;
    int cases = 0;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string file, outcome, text;
        words >> file >> outcome;
        std::getline(words >> std::ws, text);
        SCOPED_TRACE(file);
        kelvane_fuzz::Reader reader;
        ASSERT_TRUE(kelvane_fuzz::Parse_Reader(file.substr(0, file.find('/')), reader)) << line;
        ASSERT_TRUE(fs::is_regular_file(root / file));
        const kelvane_fuzz::Outcome o =
            kelvane_fuzz::Check_Input(reader, kelvane_test::Read_File((root / file).string()), work.string());
        EXPECT_EQ(o.violation, "") << o.message;
        if (outcome == "ok") {
            EXPECT_TRUE(o.ok) << o.message;
        } else {
            ASSERT_EQ(outcome, "error") << line;
            EXPECT_FALSE(o.ok);
            EXPECT_NE(o.message.find(text), std::string::npos) << o.message;
        }
        ++cases;
    }
    fs::current_path(old_dir);
    fs::remove_all(work);
    EXPECT_GT(cases, 0);
}

}  // namespace
