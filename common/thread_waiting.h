// How the programs' idle threads wait.
#pragma once

// The OpenMP runtime, left to its default, keeps an idle thread spinning for a while at every barrier and
// between parallel loops. On cores that other programs share, that spinning takes the time of the thread
// being waited for, and of the neighbours: the refinement then slows down by several times its fair share.
// Kelvane_refine therefore starts again, once, with idle threads that sleep until they have work (a thread takes
// its settings only when the program starts). A waiting policy or spin count set by the user is kept, and
// the program runs on as it is when it cannot start again. Call first thing in main.
void Start_With_Sleeping_Idle_Threads(char** argv);
