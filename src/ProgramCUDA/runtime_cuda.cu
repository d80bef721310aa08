// CUDA backend of the runtime layer: the CUDA runtime behind the same API as the CPU backend. Textures are
// texture objects; the print kit is the device printf with its FIFO sized to the requested buffer.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "src/ProgramCUDA/runtime.h"

namespace {

std::string Cuda_Error_Text(cudaError_t err) {
    return std::string(cudaGetErrorString(err));
}

// Ok, or "<call>: <CUDA's message>".
Status Cuda_Status(cudaError_t err, const std::string& call) {
    if (err == cudaSuccess) return Status::Ok();
    cudaGetLastError();  // the error is reported here; clear it so that later launch checks see their own
    return Status::Error(call + ": " + Cuda_Error_Text(err));
}

cudaTextureDesc Texture_Description(FilterMode filter) {
    cudaTextureDesc td = {};
    td.addressMode[0] = cudaAddressModeClamp;
    td.addressMode[1] = cudaAddressModeClamp;
    td.addressMode[2] = cudaAddressModeClamp;
    td.filterMode = filter == FilterMode::kLinear ? cudaFilterModeLinear : cudaFilterModePoint;
    td.readMode = cudaReadModeNormalizedFloat;
    td.normalizedCoords = 0;
    return td;
}

// Creates the texture object over res with the layer's addressing and filter, and describes it in view
// (left untouched on failure).
cudaError_t Create_Texture_Object(const cudaResourceDesc& res, FilterMode filter, int width, int height,
                                  int layers, TextureView& view) {
    const cudaTextureDesc td = Texture_Description(filter);
    cudaTextureObject_t object = 0;
    const cudaError_t err = cudaCreateTextureObject(&object, &res, &td, nullptr);
    if (err != cudaSuccess) return err;
    view.object = object;
    view.width = width;
    view.height = height;
    view.layers = layers;
    view.filter = filter;
    return cudaSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Memory

Status Device_Allocate(std::size_t bytes, void** ptr) {
    *ptr = nullptr;
    if (bytes == 0) return Status::Ok();
    void* p = nullptr;
    const cudaError_t err = cudaMalloc(&p, bytes);
    if (err != cudaSuccess) return Cuda_Status(err, "cudaMalloc of " + std::to_string(bytes) + " bytes");
    *ptr = p;
    return Status::Ok();
}

void* Device_Allocate(std::size_t bytes) {
    void* ptr = nullptr;
    return Device_Allocate(bytes, &ptr) ? ptr : nullptr;
}

void Device_Free(void* ptr) {
    if (ptr) cudaFree(ptr);
}

Status Device_Fill_Zero(void* ptr, std::size_t bytes) {
    if (!ptr || !bytes) return Status::Ok();
    return Cuda_Status(cudaMemset(ptr, 0, bytes), "cudaMemset of " + std::to_string(bytes) + " bytes");
}

Status Copy_Host_To_Device(void* device_dst, const void* host_src, std::size_t bytes) {
    if (!bytes) return Status::Ok();
    return Cuda_Status(cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice),
                       "cudaMemcpy of " + std::to_string(bytes) + " bytes to the device");
}

Status Copy_Device_To_Host(void* host_dst, const void* device_src, std::size_t bytes) {
    if (!bytes) return Status::Ok();
    return Cuda_Status(cudaMemcpy(host_dst, device_src, bytes, cudaMemcpyDeviceToHost),
                       "cudaMemcpy of " + std::to_string(bytes) + " bytes to the host");
}

Status Device_Allocate_Pitched(std::size_t width_bytes, std::size_t height, void** ptr, std::size_t* pitch) {
    *ptr = nullptr;
    void* p = nullptr;
    std::size_t row = 0;
    const cudaError_t err = cudaMallocPitch(&p, &row, width_bytes == 0 ? 1 : width_bytes, height);
    if (err != cudaSuccess) {
        return Cuda_Status(err, "cudaMallocPitch of " + std::to_string(width_bytes) + " x " +
                                    std::to_string(height) + " bytes");
    }
    *ptr = p;
    *pitch = row;
    return Status::Ok();
}

void* Device_Allocate_Pitched(std::size_t width_bytes, std::size_t height, std::size_t* pitch) {
    void* ptr = nullptr;
    return Device_Allocate_Pitched(width_bytes, height, &ptr, pitch) ? ptr : nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Textures

Status Texture::Create_2D_From_Pitched(const ImageView& image, FilterMode filter, std::size_t* offset) {
    Release();
    *offset = 0;
    if (!image.data || image.width <= 0 || image.height <= 0)
        return Status::Error("texture over an empty image");
    int device = 0, alignment = 1;
    Status st = Cuda_Status(cudaGetDevice(&device), "cudaGetDevice");
    if (st)
        st = Cuda_Status(cudaDeviceGetAttribute(&alignment, cudaDevAttrTextureAlignment, device),
                         "cudaDeviceGetAttribute (texture alignment)");
    if (!st) return st;
    if (alignment > 1)
        *offset = reinterpret_cast<std::uintptr_t>(image.data) % static_cast<unsigned>(alignment);

    cudaResourceDesc res = {};
    res.resType = cudaResourceTypePitch2D;
    res.res.pitch2D.devPtr = image.data;
    res.res.pitch2D.desc = cudaCreateChannelDesc<unsigned char>();
    res.res.pitch2D.width = static_cast<std::size_t>(image.width);
    res.res.pitch2D.height = static_cast<std::size_t>(image.height);
    res.res.pitch2D.pitchInBytes = image.pitch;
    const cudaError_t err = Create_Texture_Object(res, filter, image.width, image.height, 1, view_);
    return Cuda_Status(err, "cudaCreateTextureObject (2D texture over a pitched image)");
}

Status Texture::Create_2D(const unsigned char* host, int width, int height, std::size_t host_pitch,
                          FilterMode filter) {
    Release();
    if (!host || width <= 0 || height <= 0 || host_pitch < static_cast<std::size_t>(width))
        return Status::Error("2D texture of " + std::to_string(width) + " x " + std::to_string(height));
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<unsigned char>();
    cudaArray_t array = nullptr;
    cudaError_t err =
        cudaMallocArray(&array, &desc, static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    if (err != cudaSuccess) {
        return Cuda_Status(err,
                           "cudaMallocArray of " + std::to_string(width) + " x " + std::to_string(height));
    }
    storage_ = array;
    err = cudaMemcpy2DToArray(array, 0, 0, host, host_pitch, static_cast<std::size_t>(width),
                              static_cast<std::size_t>(height), cudaMemcpyHostToDevice);
    if (err != cudaSuccess) {
        Release();
        return Cuda_Status(err, "cudaMemcpy2DToArray (2D texture)");
    }
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    err = Create_Texture_Object(res, filter, width, height, 1, view_);
    if (err != cudaSuccess) {
        Release();
        return Cuda_Status(err, "cudaCreateTextureObject (2D texture)");
    }
    return Status::Ok();
}

Status Texture::Create_Layered(const unsigned char* host, int width, int height, int layers,
                               FilterMode filter) {
    Release();
    if (!host || width <= 0 || height <= 0 || layers <= 0)
        return Status::Error("layered texture of " + std::to_string(layers) + " layers of " +
                             std::to_string(width) + " x " + std::to_string(height));
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<unsigned char>();
    const cudaExtent extent = make_cudaExtent(
        static_cast<std::size_t>(width), static_cast<std::size_t>(height), static_cast<std::size_t>(layers));
    cudaArray_t array = nullptr;
    cudaError_t err = cudaMalloc3DArray(&array, &desc, extent, cudaArrayLayered);
    if (err != cudaSuccess) {
        return Cuda_Status(err, "cudaMalloc3DArray of " + std::to_string(layers) + " layers of " +
                                    std::to_string(width) + " x " + std::to_string(height));
    }
    storage_ = array;
    cudaMemcpy3DParms copy = {};
    copy.srcPtr = make_cudaPitchedPtr(const_cast<unsigned char*>(host), static_cast<std::size_t>(width),
                                      static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    copy.dstArray = array;
    copy.extent = extent;
    copy.kind = cudaMemcpyHostToDevice;
    err = cudaMemcpy3D(&copy);
    if (err != cudaSuccess) {
        Release();
        return Cuda_Status(err, "cudaMemcpy3D (layered texture)");
    }
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    err = Create_Texture_Object(res, filter, width, height, layers, view_);
    if (err != cudaSuccess) {
        Release();
        return Cuda_Status(err, "cudaCreateTextureObject (layered texture)");
    }
    return Status::Ok();
}

void Texture::Release() {
    if (view_.object) cudaDestroyTextureObject(static_cast<cudaTextureObject_t>(view_.object));
    if (storage_) cudaFreeArray(static_cast<cudaArray_t>(storage_));
    storage_ = nullptr;
    view_ = TextureView{};
}

// ---------------------------------------------------------------------------------------------------------
// Synchronisation, device selection and memory

Status Check_Launch(const char* kernel_type, int grid_x, int grid_y, int block_x, int block_y) {
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) return Status::Ok();
    return Status::Error("launch of " + Demangled_Type_Name(kernel_type) + " (grid " +
                         std::to_string(grid_x) + " x " + std::to_string(grid_y) + ", block " +
                         std::to_string(block_x) + " x " + std::to_string(block_y) +
                         "): " + Cuda_Error_Text(err));
}

Status Device_Synchronize() {
    return Cuda_Status(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
}

Status Select_And_Reset_Device(int device_index) {
    int count = 0;
    const cudaError_t err = cudaGetDeviceCount(&count);
    if (err != cudaSuccess) {
        cudaGetLastError();  // clear the error of the failed query
        return Status::Error("no CUDA device (cudaGetDeviceCount: " + Cuda_Error_Text(err) + ")");
    }
    if (count <= 0) return Status::Error("no CUDA device (cudaGetDeviceCount found none)");
    if (device_index < 0 || device_index >= count)
        return Status::Error("CUDA device " + std::to_string(device_index) +
                             " does not exist (devices 0 to " + std::to_string(count - 1) + ")");
    Status st =
        Cuda_Status(cudaSetDevice(device_index), "cudaSetDevice(" + std::to_string(device_index) + ")");
    if (st) st = Cuda_Status(cudaDeviceReset(), "cudaDeviceReset");
    return st;
}

const char* Host_Memory_Note() {
    return nullptr;
}

bool Query_Device_Memory(std::size_t* free_bytes, std::size_t* total_bytes) {
    std::size_t f = 0, t = 0;
    if (cudaMemGetInfo(&f, &t) != cudaSuccess) {
        *free_bytes = *total_bytes = 0;
        return false;
    }
    *free_bytes = f;
    *total_bytes = t;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Device print kit: the device printf. Its records carry the block and thread prefix themselves
// (KV_DEVICE_PRINTF) and reach standard output when the device synchronises.

// The FIFO size can only be set before the first launch of a kernel that prints; later drivers find it set.
Status Device_Print_Init(std::size_t buffer_bytes) {
    std::size_t current = 0;
    Status st = Cuda_Status(cudaDeviceGetLimit(&current, cudaLimitPrintfFifoSize),
                            "cudaDeviceGetLimit (printf FIFO size)");
    if (st && current != buffer_bytes)
        st = Cuda_Status(cudaDeviceSetLimit(cudaLimitPrintfFifoSize, buffer_bytes),
                         "cudaDeviceSetLimit (printf FIFO of " + std::to_string(buffer_bytes) + " bytes)");
    return st;
}

Status Device_Print_Display(std::ostream& out, [[maybe_unused]] bool show_ids) {
    out.flush();
    const Status st = Cuda_Status(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    std::fflush(stdout);
    return st;
}

void Device_Print_End() {
    cudaDeviceSynchronize();
}
