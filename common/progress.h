// Progress of the long loops, and the time each stage of a program took.
#pragma once

#include <chrono>
#include <string>
#include <vector>

enum class ProgressMode {
    kInPlace,   // "\r<label><shown>/<total>", no line end: the counter rewrites itself (the default)
    kTerminal,  // the same with an estimate of the time left, for a terminal
    kLines,     // whole lines, at 10 % steps or when 10 s have passed since the last one, for a log
};

void Set_Progress_Mode(ProgressMode mode);
// kTerminal when standard output is a terminal, else kLines; the programs call it at start.
void Set_Progress_Mode_For_Standard_Output();

// Reports that a loop of total items shows the counter `shown` and has completed `done` items (for the
// time estimate); label is the words before the counter. A loop starts again when shown goes back or the
// total changes.
void Print_Progress(const std::string& label, long long shown, long long total, long long done);

// "about 1 min 20 s" (or "about 40 s").
std::string Format_Time_Left(double seconds);

// Time per stage of a program, printed as one line at its end.
class StageTimes {
  public:
    // Ends the stage running (if any) and starts the named one.
    void Begin(const std::string& stage);
    // Ends the stage running and prints "Time per stage: <stage> <seconds> s, ...".
    void Print_Summary();

  private:
    using Clock = std::chrono::steady_clock;
    void End();
    std::vector<std::pair<std::string, double>> stages_;
    std::string running_;
    Clock::time_point start_;
};
