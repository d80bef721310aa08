// The fill launch wrappers compiled for the CUDA backend: the same source as the CPU build.
#include "src/ProgramCUDA/fill.cpp"
