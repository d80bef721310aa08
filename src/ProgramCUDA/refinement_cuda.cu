// The per-thread refinement compiled for the CUDA backend: the same source as the CPU build.
#include "src/ProgramCUDA/refinement_reference.cpp"
