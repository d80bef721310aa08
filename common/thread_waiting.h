// How the programs' idle threads wait.
#pragma once

// The OpenMP runtime, left to its default, keeps an idle thread spinning for a long while (milliseconds) at
// every barrier and between parallel loops. On cores that other programs share, that spinning takes the time
// of the thread being waited for, and of the neighbours. Idle threads that sleep at once cost a wake-up at
// every one of the refinement's thousand or so waits, each of which, on a shared core, may wait for a time
// slice. Kelvane_init and Kelvane_refine therefore start again, once, with a short spin (10,000 rounds, some
// tens of microseconds) before an idle thread sleeps: it catches the next loop of a busy program without
// sleeping and gives its core up soon when there is none (a thread takes its settings only when the program
// starts). A waiting policy or spin count set by the user is kept, and the program runs on as it is when it
// cannot start again. Call first thing in main.
inline constexpr const char* kIdleSpinCount = "10000";
void Start_With_Short_Spinning_Idle_Threads(char** argv);
