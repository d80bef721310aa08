// How the programs' idle threads wait.
#pragma once

// The OpenMP runtime, left to its default, keeps an idle thread spinning for a long while (milliseconds) at
// every barrier and between parallel loops. On cores that other programs share, that spinning takes the time
// of the thread being waited for, and of the neighbours. Idle threads that sleep at once pay a wake-up at each
// of the refinement's waits (three per iteration), and on a shared core each wake-up may wait for a time
// slice.
// Kelvane_refine therefore starts again, once, with idle threads that spin briefly (kIdleSpinCount rounds,
// some tens of microseconds) before they sleep: a thread catches the next loop of a busy program without
// sleeping and soon gives its core up when there is none. The runtime takes its settings when it is loaded,
// before main, hence the new start. A waiting policy or spin count set by the user is kept, and the program
// runs on as it is when it cannot start again. Call first thing in main.
inline constexpr const char* kIdleSpinCount = "10000";
void Start_With_Short_Spinning_Idle_Threads(char** argv);
