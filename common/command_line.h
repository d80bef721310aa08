// The command-line pattern of the programs: positional arguments into an options record, a usage outcome
// when required ones are missing, further arguments ignored. Named options ("--name value" or
// "--name=value") may stand anywhere; they are taken out before the positional arguments are read.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

enum class ParseOutcome { kRun, kUsage };

// argv[index] read as a decimal integer (text that is not a number gives 0), or fallback when absent.
inline int Int_Argument(int argc, const char* const* argv, int index, int fallback) {
    return index < argc ? std::atoi(argv[index]) : fallback;
}

// Which reconstruction the programs run: the standard one, or the one that trades time for detail and
// completeness (denser depth maps, shape-keeping refinement).
enum class Quality { kDefault, kHigh };

// "default" or "high"; false for anything else.
inline bool Parse_Quality(const std::string& text, Quality& quality) {
    if (text == "default")
        quality = Quality::kDefault;
    else if (text == "high")
        quality = Quality::kHigh;
    else
        return false;
    return true;
}

// The arguments with the named options listed in `names` taken out: argv[0] and the positional arguments
// stay, in order, in `positional`; each named option's value lands in `values` (same order as `names`;
// the last one given wins). False, for a usage message, when a named option has no value.
inline bool Split_Named_Options(int argc, const char* const* argv, const std::vector<std::string>& names,
                                std::vector<const char*>& positional, std::vector<std::string>& values,
                                std::vector<bool>& given) {
    positional.clear();
    values.assign(names.size(), std::string());
    given.assign(names.size(), false);
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        bool named = false;
        for (std::size_t k = 0; i > 0 && k < names.size() && !named; ++k) {
            const std::string& name = names[k];
            if (arg == name) {
                if (i + 1 >= argc) return false;
                values[k] = argv[++i];
            } else if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
                       arg[name.size()] == '=') {
                values[k] = arg.substr(name.size() + 1);
            } else {
                continue;
            }
            given[k] = true;
            named = true;
        }
        if (!named) positional.push_back(argv[i]);
    }
    return true;
}
