// The command-line pattern of the programs: positional arguments into an options record, a usage outcome
// when required ones are missing or a number is not a whole number. Named options ("--name value" or
// "--name=value") and flags ("--name") may stand anywhere; they are taken out before the positional
// arguments are read. An argument "--" ends the options: everything after it is positional.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

enum class ParseOutcome { kRun, kUsage };

// A whole decimal number in the range of int: an optional sign and digits, nothing else ("", "abc", "2.5",
// "1e0", " 1" and "4294967296" are refused).
inline bool Parse_Whole_Number(const std::string& text, int& value) {
    const std::size_t digits = text.find_first_not_of("+-") == 1 ? 1 : 0;
    if (text.size() <= digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return false;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// argv[index] read as a whole number into value, or value = fallback when absent; false when present and
// not a whole number in the range of int.
inline bool Int_Argument(int argc, const char* const* argv, int index, int fallback, int& value) {
    if (index >= argc) {
        value = fallback;
        return true;
    }
    return Parse_Whole_Number(argv[index], value);
}

// Which reconstruction the programs run: the standard one, or the one that trades time for detail and
// completeness (denser depth maps, shape-keeping refinement).
enum class Quality { kDefault, kHigh };

// The value of an option that names one of a few words: the value paired with `text`, or false when
// `text` is none of the words.
template <typename T>
inline bool Parse_Choice(const std::string& text, std::initializer_list<std::pair<const char*, T>> words,
                         T& value) {
    for (const auto& [word, choice] : words)
        if (text == word) {
            value = choice;
            return true;
        }
    return false;
}

// "default" or "high"; false for anything else.
inline bool Parse_Quality(const std::string& text, Quality& quality) {
    return Parse_Choice(text, {{"default", Quality::kDefault}, {"high", Quality::kHigh}}, quality);
}

// Where the views each image is matched with come from: the scene file's lists, or each image's nearest
// views by angle (for scene files whose lists pair views seen from far apart).
enum class NeighbourChoice { kFile, kNearest };

// "file" or "nearest"; false for anything else.
inline bool Parse_Neighbour_Choice(const std::string& text, NeighbourChoice& choice) {
    return Parse_Choice(text, {{"file", NeighbourChoice::kFile}, {"nearest", NeighbourChoice::kNearest}}, choice);
}

// The arguments with the named options listed in `names` and the flags listed in `flags` taken out:
// argv[0] and the positional arguments stay, in order, in `positional`; each named option's value lands in
// `values` (same order as `names`; the last one given wins) and `given` says which were there; `flag_given`
// (when not null) says which flags were there. False, for a usage message, when a named option has no value,
// a flag is given a value, or an argument starting with "--" is no listed option.
inline bool Split_Named_Options(int argc, const char* const* argv, const std::vector<std::string>& names,
                                std::vector<const char*>& positional, std::vector<std::string>& values,
                                std::vector<bool>& given, const std::vector<std::string>& flags = {},
                                std::vector<bool>* flag_given = nullptr) {
    positional.clear();
    values.assign(names.size(), std::string());
    given.assign(names.size(), false);
    if (flag_given) flag_given->assign(flags.size(), false);
    bool options_ended = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i == 0 || options_ended || arg.compare(0, 2, "--") != 0) {
            positional.push_back(argv[i]);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        bool named = false;
        for (std::size_t k = 0; k < names.size() && !named; ++k) {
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
        for (std::size_t k = 0; k < flags.size() && !named; ++k)
            if (arg == flags[k]) {
                if (flag_given) (*flag_given)[k] = true;
                named = true;
            }
        if (!named) return false;
    }
    return true;
}

// "--help" anywhere before a "--", or "-h" alone.
inline bool Asks_For_Help(int argc, const char* const* argv) {
    if (argc == 2 && std::string(argv[1]) == "-h") return true;
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
        if (std::string(argv[i]) == "--help") return true;
    return false;
}

// "--threads N": the number of threads the program runs on (N >= 1); false for anything else.
inline bool Parse_Thread_Count(const std::string& text, int& threads) {
    return Parse_Whole_Number(text, threads) && threads >= 1;
}

// Runs the program's parallel loops on that many threads (0: as the environment or the machine says).
void Set_Thread_Count(int threads);
