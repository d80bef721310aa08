// The command-line pattern of the programs: positional arguments into an options record, a usage outcome
// when required ones are missing, further arguments ignored.
#pragma once

#include <cstdlib>

enum class ParseOutcome { kRun, kUsage };

// argv[index] read as a decimal integer (text that is not a number gives 0), or fallback when absent.
inline int Int_Argument(int argc, const char* const* argv, int index, int fallback) {
    return index < argc ? std::atoi(argv[index]) : fallback;
}
