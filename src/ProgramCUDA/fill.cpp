// Launch wrappers of the fill kernels. The CUDA build compiles this same file with nvcc (fill_cuda.cu).
#include "src/ProgramCUDA/fill.h"

#include "src/ProgramCUDA/fill_kernels.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

struct SetIntArrayThread {
    int n;
    int* array;
    int value;
    KV_HOST_DEVICE void operator()(int i) const { Kernel_Set_IntArray(i, n, array, value); }
};

struct SetFloatArrayThread {
    int n;
    float* array;
    float value;
    KV_HOST_DEVICE void operator()(int i) const { Kernel_Set_FloatArray(i, n, array, value); }
};

}  // namespace

Status Set_IntArray(int n, int* array, int value) {
    return Launch_1D(n, SetIntArrayThread{n, array, value});
}

Status Set_FloatArray(int n, float* array, float value) {
    return Launch_1D(n, SetFloatArrayThread{n, array, value});
}
