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

void* Device_Allocate(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    void* ptr = nullptr;
    if (cudaMalloc(&ptr, bytes) != cudaSuccess) return nullptr;
    return ptr;
}

void Device_Free(void* ptr) {
    if (ptr) cudaFree(ptr);
}

void Device_Fill_Zero(void* ptr, std::size_t bytes) {
    if (ptr && bytes) cudaMemset(ptr, 0, bytes);
}

void Copy_Host_To_Device(void* device_dst, const void* host_src, std::size_t bytes) {
    if (bytes) cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice);
}

void Copy_Device_To_Host(void* host_dst, const void* device_src, std::size_t bytes) {
    if (bytes) cudaMemcpy(host_dst, device_src, bytes, cudaMemcpyDeviceToHost);
}

void* Device_Allocate_Pitched(std::size_t width_bytes, std::size_t height, std::size_t* pitch) {
    void* ptr = nullptr;
    std::size_t p = 0;
    if (cudaMallocPitch(&ptr, &p, width_bytes == 0 ? 1 : width_bytes, height) != cudaSuccess) return nullptr;
    *pitch = p;
    return ptr;
}

// ---------------------------------------------------------------------------------------------------------
// Textures

Status Texture::Create_2D_From_Pitched(const ImageView& image, FilterMode filter, std::size_t* offset) {
    Release();
    *offset = 0;
    if (!image.data || image.width <= 0 || image.height <= 0)
        return Status::Error("texture over an empty image");
    int device = 0, alignment = 1;
    cudaGetDevice(&device);
    cudaDeviceGetAttribute(&alignment, cudaDevAttrTextureAlignment, device);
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
    if (err != cudaSuccess) return Status::Error("cannot create a 2D texture: " + Cuda_Error_Text(err));
    return Status::Ok();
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
    if (err != cudaSuccess)
        return Status::Error("cannot allocate a 2D texture array: " + Cuda_Error_Text(err));
    storage_ = array;
    cudaMemcpy2DToArray(array, 0, 0, host, host_pitch, static_cast<std::size_t>(width),
                        static_cast<std::size_t>(height), cudaMemcpyHostToDevice);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    err = Create_Texture_Object(res, filter, width, height, 1, view_);
    if (err != cudaSuccess) {
        Release();
        return Status::Error("cannot create a 2D texture: " + Cuda_Error_Text(err));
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
    if (err != cudaSuccess)
        return Status::Error("cannot allocate a layered texture array: " + Cuda_Error_Text(err));
    storage_ = array;
    cudaMemcpy3DParms copy = {};
    copy.srcPtr = make_cudaPitchedPtr(const_cast<unsigned char*>(host), static_cast<std::size_t>(width),
                                      static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    copy.dstArray = array;
    copy.extent = extent;
    copy.kind = cudaMemcpyHostToDevice;
    cudaMemcpy3D(&copy);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    err = Create_Texture_Object(res, filter, width, height, layers, view_);
    if (err != cudaSuccess) {
        Release();
        return Status::Error("cannot create a layered texture: " + Cuda_Error_Text(err));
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

void Device_Synchronize() {
    cudaDeviceSynchronize();
}

void Select_And_Reset_Device(int device_index) {
    cudaSetDevice(device_index);
    cudaDeviceReset();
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

void Device_Print_Init(std::size_t buffer_bytes) {
    cudaDeviceSetLimit(cudaLimitPrintfFifoSize, buffer_bytes);
}

void Device_Print_Display(std::ostream& out, bool show_ids) {
    out.flush();
    cudaDeviceSynchronize();
    std::fflush(stdout);
}

void Device_Print_End() {
    cudaDeviceSynchronize();
}
