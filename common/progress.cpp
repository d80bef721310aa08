/*
 * Prints loop counters on standard output and adds up the time a program spends in named stages.
 * One process-wide mode picks the counter's form: the in-place form writes at once and keeps
 * nothing, while the other two look up a record by label, which holds the loop's start for the
 * time estimate and what was last printed. Stage timing ignores the mode and shares just the clock
 * helpers.
 */
#include "common/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// Lines for a log: at every tenth of the loop, or after this many seconds without one.
constexpr double kLineInterval = 10.0;
// The time left is shown once the loop has run this long (earlier estimates jump about).
constexpr double kMinElapsedForEstimate = 1.0;

ProgressMode g_mode = ProgressMode::kInPlace;

struct LoopState {
    // Differs from a real total, so the first report for a label takes the restart branch and sets
    // the start times.
    long long total = -1;
    long long shown = 0;
    long long first_done = 0;
    Clock::time_point first;
    Clock::time_point last_line;
    long long last_step = -1;
    std::size_t last_width = 0;
};

// Keyed by label, so loops that interleave their reports need different labels to keep separate
// records.
std::map<std::string, LoopState>& Loops() {
    static std::map<std::string, LoopState> loops;
    return loops;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

void Set_Progress_Mode(ProgressMode mode) {
    g_mode = mode;
}

void Set_Progress_Mode_For_Standard_Output() {
    Set_Progress_Mode(::isatty(STDOUT_FILENO) ? ProgressMode::kTerminal : ProgressMode::kLines);
}

std::string Format_Time_Left(double seconds) {
    // Rounding comes before the split into units, so 59.6 reads "about 1 min 0 s" and not "about
    // 60 s".
    const long long s = std::llround(std::max(0.0, seconds));
    std::ostringstream out;
    out << "about ";
    if (s >= 3600)
        out << s / 3600 << " h " << (s % 3600) / 60 << " min";
    else if (s >= 60)
        out << s / 60 << " min " << s % 60 << " s";
    else
        out << s << " s";
    return out.str();
}

void Print_Progress(const std::string& label, long long shown, long long total, long long done) {
    if (g_mode == ProgressMode::kInPlace) {
        std::cout << "\r" << label << shown << "/" << total << std::flush;
        return;
    }
    const Clock::time_point now = Clock::now();
    LoopState& s = Loops()[label];
    if (s.total != total || shown < s.shown) {
        s = LoopState();
        s.total = total;
        s.first_done = done;
        s.first = s.last_line = now;
    }
    s.shown = shown;
    // The rate counts items finished since the first report: with 1 done then, and 11 of 31 done 5
    // s later, 5 / 10 * 20 gives 10 s left.
    const double elapsed = Seconds(now - s.first);
    std::string left;
    if (done > s.first_done && done < total && elapsed >= kMinElapsedForEstimate)
        left = " (" + Format_Time_Left(elapsed / double(done - s.first_done) * double(total - done)) + " left)";

    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << label << shown << "/" << total << left;
    const std::string text = line.str();
    if (g_mode == ProgressMode::kTerminal) {
        // Blanks wipe what a longer earlier counter left behind.
        const std::size_t pad = s.last_width > text.size() ? s.last_width - text.size() : 0;
        std::cout << "\r" << text << std::string(pad, ' ') << std::flush;
        s.last_width = text.size();
        return;
    }
    // Tenths reached, rounded down: in a quick loop of 100, item 1 gives 0, which exceeds the
    // initial -1 and prints, 2 to 9 stay silent and 10 gives 1.
    const long long step = total > 0 ? 10 * shown / total : 10;
    if (step > s.last_step || shown == total || Seconds(now - s.last_line) >= kLineInterval) {
        std::cout << text << std::endl;
        s.last_step = step;
        s.last_line = now;
    }
}

void StageTimes::Begin(const std::string& stage) {
    End();
    running_ = stage;
    start_ = Clock::now();
}

void StageTimes::End() {
    if (running_.empty()) return;
    const double s = Seconds(Clock::now() - start_);
    // A stage that is begun again adds to its existing entry, so the summary keeps the order in
    // which stages first ended.
    for (auto& entry : stages_)
        if (entry.first == running_) {
            entry.second += s;
            running_.clear();
            return;
        }
    stages_.emplace_back(running_, s);
    running_.clear();
}

void StageTimes::Print_Summary() {
    // The last stage has no later Begin to close it, so its time is added here.
    End();
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "Time per stage:";
    char buf[32];
    for (std::size_t k = 0; k < stages_.size(); ++k) {
        std::snprintf(buf, sizeof buf, "%.1f", stages_[k].second);
        line << (k ? ", " : " ") << stages_[k].first << " " << buf << " s";
    }
    std::cout << line.str() << std::endl;
}
