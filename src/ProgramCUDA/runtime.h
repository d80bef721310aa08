// The runtime layer of the kernel library: device memory, textures, launches, device queries and the device
// print kit, with one API for two backends.
//
//  - CPU backend (runtime_cpu.cpp, the default): device memory is host memory, a launch is an OpenMP loop
//    over the whole grid, a texture fetch is a software sample with CUDA's addressing rules.
//  - CUDA backend (runtime_cuda.cu, KELVANE_BACKEND_CUDA defined): the CUDA runtime; launches and texture
//    fetches are then available only in code compiled by nvcc.
//
// Kernels are per-thread functions: they take the thread index first and start with their own range guard,
// because a grid always has one block more than the extent needs (Grid_Blocks).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>

#include "common/camera.h"
#include "common/status.h"
#include "src/ProgramCUDA/atomics.h"
#include "src/ProgramCUDA/device.h"

// ---------------------------------------------------------------------------------------------------------
// Device camera record

// Each double of the camera to the nearest float, field for field. K, K_inv and P must be up to date.
mycamera_cuda To_Device_Camera(const Camera& cam);

// ---------------------------------------------------------------------------------------------------------
// Device memory

// Backend primitives. Every failed CUDA call becomes a failed Status naming the call and giving CUDA's
// message; the CPU backend fails only when host memory runs out.
//
// Device_Allocate returns nullptr for 0 bytes and on failure; the Status form sets *ptr (nullptr for 0 bytes,
// which is not a failure) and says why an allocation failed.
void* Device_Allocate(std::size_t bytes);
Status Device_Allocate(std::size_t bytes, void** ptr);
void Device_Free(void* ptr);
Status Device_Fill_Zero(void* ptr, std::size_t bytes);
Status Copy_Host_To_Device(void* device_dst, const void* host_src, std::size_t bytes);
Status Copy_Device_To_Host(void* host_dst, const void* device_src, std::size_t bytes);
// Rows of width_bytes, each starting at a multiple of the backend's row alignment; *pitch receives the
// distance between rows in bytes. nullptr on failure; the Status form says why.
void* Device_Allocate_Pitched(std::size_t width_bytes, std::size_t height, std::size_t* pitch);
Status Device_Allocate_Pitched(std::size_t width_bytes, std::size_t height, void** ptr, std::size_t* pitch);

// What a kernel receives of a linear buffer: trivially copyable, non-owning.
template <typename T>
struct DeviceSpan {
    T* data = nullptr;
    std::size_t size = 0;
    KV_HOST_DEVICE T& operator[](std::size_t i) const { return data[i]; }
};

// An owning linear device buffer of size() elements, freed by its destructor.
template <typename T>
class DeviceBuffer {
  public:
    DeviceBuffer() = default;
    ~DeviceBuffer() { Free(); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    DeviceBuffer(DeviceBuffer&& other) noexcept { *this = std::move(other); }
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
        if (this != &other) {
            Free();
            std::swap(data_, other.data_);
            std::swap(size_, other.size_);
        }
        return *this;
    }

    // Replaces the content by n uninitialised elements.
    Status Allocate(std::size_t n) {
        Free();
        if (n == 0) return Status::Ok();
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            return Status::Error("device buffer of " + std::to_string(n) + " elements is too large");
        void* ptr = nullptr;
        const Status st = Device_Allocate(n * sizeof(T), &ptr);
        if (!st) return st;
        data_ = static_cast<T*>(ptr);
        size_ = n;
        return Status::Ok();
    }
    Status Fill_Zero() { return data_ ? Device_Fill_Zero(data_, size_ * sizeof(T)) : Status::Ok(); }
    // Copies n elements from the host to the start of the buffer; n must not exceed size().
    Status Upload(const T* host, std::size_t n) {
        if (n > size_)
            return Status::Error("upload of " + std::to_string(n) + " elements into a buffer of " +
                                 std::to_string(size_));
        return n ? Copy_Host_To_Device(data_, host, n * sizeof(T)) : Status::Ok();
    }
    // Copies the first n elements to the host; n must not exceed size().
    Status Download(T* host, std::size_t n) const {
        if (n > size_)
            return Status::Error("download of " + std::to_string(n) + " elements from a buffer of " +
                                 std::to_string(size_));
        return n ? Copy_Device_To_Host(host, data_, n * sizeof(T)) : Status::Ok();
    }
    void Free() {
        if (data_) Device_Free(data_);
        data_ = nullptr;
        size_ = 0;
    }

    T* data() const { return data_; }
    std::size_t size() const { return size_; }
    DeviceSpan<T> view() const { return {data_, size_}; }

  private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// What a kernel receives of a pitched 8-bit image: row y starts at data + y * pitch.
struct ImageView {
    unsigned char* data = nullptr;
    std::size_t pitch = 0;
    int width = 0, height = 0;
};

// An owning pitched 8-bit device image.
class PitchedImage {
  public:
    PitchedImage() = default;
    ~PitchedImage() { Free(); }
    PitchedImage(const PitchedImage&) = delete;
    PitchedImage& operator=(const PitchedImage&) = delete;

    Status Allocate(int width, int height);
    void Free();
    const ImageView& view() const { return view_; }

  private:
    ImageView view_;
};

// ---------------------------------------------------------------------------------------------------------
// Textures of 8-bit texels, read as floats normalised to [0, 1], with unnormalised coordinates and clamp
// addressing. Texel-centre rule: the value of pixel (u, v) is found at (u + 0.5, v + 0.5).
//  - Point filtering returns texel (floor(x), floor(y)).
//  - Linear filtering: with x' = x - 0.5, y' = y - 0.5, i = floor(x'), j = floor(y'), a = x' - i,
//    b = y' - j, the result is (1-a)(1-b) T(i,j) + a(1-b) T(i+1,j) + (1-a)b T(i,j+1) + ab T(i+1,j+1),
//    each index clamped to the image on its own.
// CUDA hardware holds a and b in 9-bit fixed point (8 fractional bits); the CPU backend uses exact float
// weights, so the two backends agree to about 1/512 of the local texel difference, and exactly at texel
// centres. The CPU backend also maps coordinates beyond one texel outside the image to the border texel,
// which is what clamp addressing yields there, and NaN to the first texel.

enum class FilterMode { kPoint, kLinear };

// What a kernel receives of a texture. One layout for both backends: the CUDA backend fills object (a
// texture object), the CPU backend texels, pitch and layer_stride.
struct TextureView {
    unsigned long long object = 0;
    const unsigned char* texels = nullptr;  // layer 0, row 0
    std::size_t pitch = 0;                  // bytes between rows
    std::size_t layer_stride = 0;           // bytes between layers
    int width = 0, height = 0, layers = 0;
    FilterMode filter = FilterMode::kPoint;
};

// An owning texture: 2D over a pitched device image (which it does not own), 2D over its own copy of a
// host image, or 2D layered over its own copy of a host stack.
class Texture {
  public:
    Texture() = default;
    ~Texture() { Release(); }
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // *offset receives the misalignment of the image's address for texturing (0 when it can be bound as is).
    Status Create_2D_From_Pitched(const ImageView& image, FilterMode filter, std::size_t* offset);
    // Host image of width x height bytes whose rows are host_pitch bytes apart.
    Status Create_2D(const unsigned char* host, int width, int height, std::size_t host_pitch,
                     FilterMode filter);
    // Host stack of layers images of width x height bytes, rows of exactly width bytes, layer after layer.
    Status Create_Layered(const unsigned char* host, int width, int height, int layers, FilterMode filter);
    void Release();
    const TextureView& view() const { return view_; }

  private:
    TextureView view_;
    void* storage_ = nullptr;  // the texels this texture owns, if any
};

// floor(x) as an int for |x| well inside the int range (the clamped coordinates below).
KV_HOST_DEVICE inline int Floor_To_Int(float x) {
    const int i = static_cast<int>(x);
    return (static_cast<float>(i) > x) ? i - 1 : i;
}

#if defined(__CUDA_ARCH__) || !defined(__GNUC__)
#define KV_ALWAYS_INLINE inline
#else
#define KV_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

// Linear filtering of texels (i0, j0), (i1, j0), (i0, j1), (i1, j1) of base with column weight a and row
// weight b, in 0..1.
KV_HOST_DEVICE KV_ALWAYS_INLINE float Blend_Texels(const unsigned char* base, std::size_t pitch, int i0,
                                                   int i1, int j0, int j1, float a, float b) {
    const unsigned char* r0 = base + static_cast<std::size_t>(j0) * pitch;
    const unsigned char* r1 = base + static_cast<std::size_t>(j1) * pitch;
    const float top = (1.0f - a) * static_cast<float>(r0[i0]) + a * static_cast<float>(r0[i1]);
    const float bottom = (1.0f - a) * static_cast<float>(r1[i0]) + a * static_cast<float>(r1[i1]);
    return ((1.0f - b) * top + b * bottom) / 255.0f;
}

// The CPU backend's fetch (also the reference for what the CUDA hardware does, up to the weight precision).
KV_HOST_DEVICE KV_ALWAYS_INLINE float Sample_Texture_Software(const TextureView& t, float x, float y,
                                                              int layer) {
    const int w = t.width, h = t.height;
    if (w <= 0 || h <= 0 || t.layers <= 0) return 0.0f;
    layer = layer < 0 ? 0 : (layer >= t.layers ? t.layers - 1 : layer);
    const unsigned char* base = t.texels + static_cast<std::size_t>(layer) * t.layer_stride;
    // Beyond one texel outside the image every index clamps to the border; NaN goes to the low border.
    if (!(x >= -1.0f)) x = -1.0f;
    if (x > static_cast<float>(w) + 1.0f) x = static_cast<float>(w) + 1.0f;
    if (!(y >= -1.0f)) y = -1.0f;
    if (y > static_cast<float>(h) + 1.0f) y = static_cast<float>(h) + 1.0f;
    if (t.filter == FilterMode::kPoint) {
        int i = Floor_To_Int(x), j = Floor_To_Int(y);
        i = i < 0 ? 0 : (i >= w ? w - 1 : i);
        j = j < 0 ? 0 : (j >= h ? h - 1 : j);
        return static_cast<float>(base[static_cast<std::size_t>(j) * t.pitch + i]) / 255.0f;
    }
    const float xb = x - 0.5f, yb = y - 0.5f;
    int i0 = Floor_To_Int(xb), j0 = Floor_To_Int(yb);
    const float a = xb - static_cast<float>(i0), b = yb - static_cast<float>(j0);
    int i1 = i0 + 1, j1 = j0 + 1;
    if (i0 < 0 || j0 < 0 || i1 >= w || j1 >= h) {
        i0 = i0 < 0 ? 0 : (i0 >= w ? w - 1 : i0);
        i1 = i1 < 0 ? 0 : (i1 >= w ? w - 1 : i1);
        j0 = j0 < 0 ? 0 : (j0 >= h ? h - 1 : j0);
        j1 = j1 < 0 ? 0 : (j1 >= h ? h - 1 : j1);
    }
    return Blend_Texels(base, t.pitch, i0, i1, j0, j1, a, b);
}

// The same linear-filtered fetch at (x, y) from a layer's texels base, for a sample whose four texels lie
// inside the image (x and y at least 0.5, below width - 0.5 and height - 0.5): no index needs clamping.
KV_HOST_DEVICE KV_ALWAYS_INLINE float Sample_Texture_Interior(const unsigned char* base, std::size_t pitch,
                                                              float x, float y) {
    const float xb = x - 0.5f, yb = y - 0.5f;
    const int i0 = static_cast<int>(xb), j0 = static_cast<int>(yb);  // floor: both are positive
    const float a = xb - static_cast<float>(i0), b = yb - static_cast<float>(j0);
    return Blend_Texels(base, pitch, i0, i0 + 1, j0, j0 + 1, a, b);
}

// Fetch from a 2D texture at (x, y).
KV_HOST_DEVICE KV_ALWAYS_INLINE float Tex2D(const TextureView& t, float x, float y) {
#if defined(__CUDA_ARCH__)
    return tex2D<float>(static_cast<cudaTextureObject_t>(t.object), x, y);
#else
    return Sample_Texture_Software(t, x, y, 0);
#endif
}

// Fetch from layer `layer` of a layered texture at (x, y); layers are never blended.
KV_HOST_DEVICE KV_ALWAYS_INLINE float Tex2D_Layered(const TextureView& t, float x, float y, int layer) {
#if defined(__CUDA_ARCH__)
    return tex2DLayered<float>(static_cast<cudaTextureObject_t>(t.object), x, y, layer);
#else
    return Sample_Texture_Software(t, x, y, layer);
#endif
}

// ---------------------------------------------------------------------------------------------------------
// Launches
//
// Every launch returns a Status: on CUDA the launch's own error (cudaGetLastError right after it, so a bad
// configuration or a kernel that needs more resources than its block leaves), naming the launched functor,
// its grid and block; errors of the kernel's execution surface at the next synchronising call (a download,
// Device_Synchronize). The CPU backend fails only on a block shape that no device could launch. Callers may
// ignore the Status of a launch that is followed by a checked download.
//
// On CUDA each functor becomes one kernel entry whose launch bounds are the threads of its block: 512 for
// Launch_1D, bx * by for Launch_2D<bx, by>, and the largest block (1024) for Launch_2D with a block given at
// run time. The compiler therefore keeps every kernel within the registers its block can have.

constexpr int kBlock1D = 512;
constexpr int kMaxBlockThreads = 1024;

// Blocks along one dimension: always one more than extent / block (integer division).
KV_HOST_DEVICE constexpr int Grid_Blocks(int extent, int block) {
    return extent / block + 1;
}

// Ok when a block of block_x x block_y threads can be launched at all.
Status Check_Block_Shape(int block_x, int block_y);

// The readable form of a typeid name (the name itself where it cannot be demangled), for launch errors.
std::string Demangled_Type_Name(const char* mangled);

#if !defined(KELVANE_BACKEND_CUDA)

// Block and thread of the calling kernel thread on the CPU, for the device print kit (flattened like CUDA's
// blockIdx.y * gridDim.x + blockIdx.x and threadIdx.y * blockDim.x + threadIdx.x).
struct DeviceThreadContext {
    int block = 0;
    int thread = 0;
};
DeviceThreadContext* Current_Device_Thread_Context();

// kernel(i) for every i of Grid_Blocks(n, 512) blocks of 512 threads. Work is shared out in runs of 64
// threads, so that a few blocks still occupy every core.
template <typename Kernel>
Status Launch_1D(int n, const Kernel& kernel) {
    constexpr int kRun = 64;
    const int runs = Grid_Blocks(n < 0 ? 0 : n, kBlock1D) * (kBlock1D / kRun);
#pragma omp parallel for schedule(static)
    for (int run = 0; run < runs; ++run) {
        DeviceThreadContext* ctx = Current_Device_Thread_Context();
        const int first = run * kRun;
        ctx->block = first / kBlock1D;
        for (int i = first; i < first + kRun; ++i) {
            ctx->thread = i % kBlock1D;
            kernel(i);
        }
    }
    return Status::Ok();
}

// kernel(x, y) for every thread of a grid of Grid_Blocks(w, bx) x Grid_Blocks(h, by) blocks of bx x by.
// Work is shared out by grid rows, so that a grid of few blocks still occupies every core.
template <typename Kernel>
Status Launch_2D(int w, int h, int block_x, int block_y, const Kernel& kernel) {
    if (Status st = Check_Block_Shape(block_x, block_y); !st) return st;
    const int gx = Grid_Blocks(w < 0 ? 0 : w, block_x), gy = Grid_Blocks(h < 0 ? 0 : h, block_y);
    const int rows = gy * block_y;
#pragma omp parallel for schedule(dynamic, 1)
    for (int y = 0; y < rows; ++y) {
        DeviceThreadContext* ctx = Current_Device_Thread_Context();
        const int block_row = (y / block_y) * gx, thread_row = (y % block_y) * block_x;
        for (int bx = 0; bx < gx; ++bx) {
            ctx->block = block_row + bx;
            for (int tx = 0; tx < block_x; ++tx) {
                ctx->thread = thread_row + tx;
                kernel(bx * block_x + tx, y);
            }
        }
    }
    return Status::Ok();
}

// The same launch with the block fixed at compile time (on CUDA, the kernel's launch bounds).
template <int kBlockX, int kBlockY, typename Kernel>
Status Launch_2D(int w, int h, const Kernel& kernel) {
    static_assert(kBlockX > 0 && kBlockY > 0 && kBlockX * kBlockY <= kMaxBlockThreads, "block shape");
    return Launch_2D(w, h, kBlockX, kBlockY, kernel);
}

#elif defined(__CUDACC__)

// The kernel entries. The first template argument is the entry's launch bound; the resource check of the
// build (tools/kernel_resources) reads it from the entry's name as the block the kernel must fit.
template <int kMaxThreads, typename Kernel>
__global__ void __launch_bounds__(kMaxThreads) Launch_1D_Entry(Kernel kernel) {
    kernel(static_cast<int>(blockDim.x * blockIdx.x + threadIdx.x));
}

template <int kMaxThreads, typename Kernel>
__global__ void __launch_bounds__(kMaxThreads) Launch_2D_Entry(Kernel kernel) {
    kernel(static_cast<int>(blockDim.x * blockIdx.x + threadIdx.x),
           static_cast<int>(blockDim.y * blockIdx.y + threadIdx.y));
}

// The error of the launch just made (cudaGetLastError), naming the functor type (typeid name), grid and
// block.
Status Check_Launch(const char* kernel_type, int grid_x, int grid_y, int block_x, int block_y);

// clang-format off
template <typename Kernel>
Status Launch_1D(int n, const Kernel& kernel) {
    const int blocks = Grid_Blocks(n < 0 ? 0 : n, kBlock1D);
    Launch_1D_Entry<kBlock1D><<<blocks, kBlock1D>>>(kernel);
    return Check_Launch(typeid(Kernel).name(), blocks, 1, kBlock1D, 1);
}

template <typename Kernel>
Status Launch_2D(int w, int h, int block_x, int block_y, const Kernel& kernel) {
    if (Status st = Check_Block_Shape(block_x, block_y); !st) return st;
    const dim3 grid(Grid_Blocks(w < 0 ? 0 : w, block_x), Grid_Blocks(h < 0 ? 0 : h, block_y));
    Launch_2D_Entry<kMaxBlockThreads><<<grid, dim3(block_x, block_y)>>>(kernel);
    return Check_Launch(typeid(Kernel).name(), grid.x, grid.y, block_x, block_y);
}

template <int kBlockX, int kBlockY, typename Kernel>
Status Launch_2D(int w, int h, const Kernel& kernel) {
    static_assert(kBlockX > 0 && kBlockY > 0 && kBlockX * kBlockY <= kMaxBlockThreads, "block shape");
    const dim3 grid(Grid_Blocks(w < 0 ? 0 : w, kBlockX), Grid_Blocks(h < 0 ? 0 : h, kBlockY));
    Launch_2D_Entry<kBlockX * kBlockY><<<grid, dim3(kBlockX, kBlockY)>>>(kernel);
    return Check_Launch(typeid(Kernel).name(), grid.x, grid.y, kBlockX, kBlockY);
}
// clang-format on

#endif

// Waits for every launch so far and returns the first error of their execution (always Ok on the CPU, where
// launches return when done).
Status Device_Synchronize();

// ---------------------------------------------------------------------------------------------------------
// Device selection and memory

// Selects the device and resets it. On CUDA it fails with a message beginning "no CUDA device" when the
// machine has none (or no usable driver), and fails for an index that is not one of its devices. The CPU
// backend runs on the host whatever the index, and has nothing to reset.
Status Select_And_Reset_Device(int device_index);

// Free and total device memory in bytes; false when they cannot be queried (both then 0). The CPU backend
// reports host memory (available and total).
bool Query_Device_Memory(std::size_t* free_bytes, std::size_t* total_bytes);

// The megabyte of every device-memory line.
constexpr double kBytesPerMB = 1048576.0;
inline double Bytes_To_MB(std::size_t bytes) {
    return static_cast<double>(bytes) / kBytesPerMB;
}

// The leading texts of the three device-memory lines.
constexpr const char* kMemoryBeforeAllocating = "Before allocating: device memory aviable: ";
constexpr const char* kMemoryAfterAllocating = "After allocating: device memory aviable: ";
constexpr const char* kMemoryAfterFree = "After free: device memory aviable: ";

// prefix, free MB, "MB  Total: ", total MB, without a line end; amounts in default stream notation.
std::string Format_Device_Memory_Line(const char* prefix, std::size_t free_bytes, std::size_t total_bytes);
// Queries the memory and prints Format_Device_Memory_Line followed by a line end, and on the CPU backend the
// host-memory note below.
void Print_Device_Memory_Line(std::ostream& out, const char* prefix);

// On the CPU backend, the line that follows every group of device-memory lines to say that its figures are
// host memory (kHostMemoryNote); nullptr on CUDA, whose figures are the device's.
constexpr const char* kHostMemoryNote =
    "Note: this is a CPU build; the memory figures above are host memory (available and total)";
const char* Host_Memory_Note();

// ---------------------------------------------------------------------------------------------------------
// Device print kit: kernels print with KV_DEVICE_PRINTF between Device_Print_Init and Device_Print_Display.
// The CPU backend appends records lock-free to one buffer and displays them ordered by block and thread
// (each thread's records in the order it printed), so the output does not depend on scheduling; records that
// do not fit are dropped and counted. The CUDA backend uses the device printf with its FIFO set to the
// requested size; its records appear, prefixed, when Device_Print_Display synchronises.

constexpr std::size_t kDevicePrintBufferBytes = 1u << 20;

Status Device_Print_Init(std::size_t buffer_bytes = kDevicePrintBufferBytes);
// Writes the records to out ("[block, thread]: " before each when show_ids) and empties the buffer. On CUDA
// it synchronises, so its Status also carries the first execution error of the launches before it.
Status Device_Print_Display(std::ostream& out, bool show_ids = true);
void Device_Print_End();

// The print kit of one driver call: initialised on construction (status says how), ended on every way out.
struct DevicePrintScope {
    Status status = Device_Print_Init(kDevicePrintBufferBytes);
    DevicePrintScope() = default;
    DevicePrintScope(const DevicePrintScope&) = delete;
    DevicePrintScope& operator=(const DevicePrintScope&) = delete;
    ~DevicePrintScope() { Device_Print_End(); }
};

#if !defined(KELVANE_BACKEND_CUDA)
// Appends one record for the calling kernel thread; a no-op while the kit is not initialised.
void Device_Print_Append(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define KV_DEVICE_PRINTF(...) Device_Print_Append(__VA_ARGS__)
#elif defined(__CUDA_ARCH__)
#define KV_DEVICE_PRINTF(format, ...)                                                  \
    printf("[%d, %d]: " format, static_cast<int>(blockIdx.y * gridDim.x + blockIdx.x), \
           static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x), ##__VA_ARGS__)
#else
#define KV_DEVICE_PRINTF(...) ((void)0)
#endif
