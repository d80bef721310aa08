// The host rasteriser compiled for the CUDA backend: the same source as the CPU build.
#include "src/ProgramCUDA/zbuffer.cpp"
