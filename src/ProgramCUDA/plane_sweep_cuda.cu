// The per-thread plane sweep compiled for the CUDA backend: the same source as the CPU build.
#include "src/ProgramCUDA/plane_sweep_reference.cpp"
