// The parts of the runtime layer that are the same for every backend.
#include <cxxabi.h>

#include <cstdlib>
#include <locale>
#include <sstream>

#include "src/ProgramCUDA/runtime.h"

mycamera_cuda To_Device_Camera(const Camera& cam) {
    mycamera_cuda d;
    for (int i = 0; i < 12; ++i) d.P[i] = static_cast<float>(cam.P[i]);
    for (int i = 0; i < 9; ++i) d.R[i] = static_cast<float>(cam.R[i]);
    for (int i = 0; i < 3; ++i) d.t[i] = static_cast<float>(cam.t[i]);
    for (int i = 0; i < 9; ++i) d.K[i] = static_cast<float>(cam.K[i]);
    for (int i = 0; i < 9; ++i) d.K_inv[i] = static_cast<float>(cam.K_inv[i]);
    d.fx = static_cast<float>(cam.fx);
    d.fy = static_cast<float>(cam.fy);
    d.cx = static_cast<float>(cam.cx);
    d.cy = static_cast<float>(cam.cy);
    return d;
}

// Frees the old image before checking the arguments, and sets view_ only once the allocation has
// succeeded. A failed call therefore leaves the image empty, not with its previous contents.
Status PitchedImage::Allocate(int width, int height) {
    Free();
    if (width <= 0 || height <= 0)
        return Status::Error("pitched image of " + std::to_string(width) + " x " + std::to_string(height));
    std::size_t pitch = 0;
    void* ptr = nullptr;
    const Status st = Device_Allocate_Pitched(static_cast<std::size_t>(width),
                                              static_cast<std::size_t>(height), &ptr, &pitch);
    if (!st) return st;
    view_ = {static_cast<unsigned char*>(ptr), pitch, width, height};
    return Status::Ok();
}

// Clears the whole view, so neither the released address nor its dimensions stay behind for a
// second free.
void PitchedImage::Free() {
    Device_Free(view_.data);
    view_ = ImageView{};
}

std::string Format_Device_Memory_Line(const char* prefix, std::size_t free_bytes, std::size_t total_bytes) {
    std::ostringstream line;
    // The classic locale keeps the figures free of digit grouping and decimal commas, whatever the
    // global locale is.
    line.imbue(std::locale::classic());
    line << prefix << Bytes_To_MB(free_bytes) << "MB  Total: " << Bytes_To_MB(total_bytes);
    return line.str();
}

void Print_Device_Memory_Line(std::ostream& out, const char* prefix) {
    std::size_t free_bytes = 0, total_bytes = 0;
    Query_Device_Memory(&free_bytes, &total_bytes);
    out << Format_Device_Memory_Line(prefix, free_bytes, total_bytes) << std::endl;
    // A null note means there is nothing to add, and the output is then the memory line alone.
    if (const char* note = Host_Memory_Note()) out << note << std::endl;
}

Status Check_Block_Shape(int block_x, int block_y) {
    // Divides instead of multiplying, since 65536 x 65536 would overflow an int. The sign tests
    // come first and also rule out division by zero.
    if (block_x > 0 && block_y > 0 && block_x <= kMaxBlockThreads / block_y) return Status::Ok();
    return Status::Error("launch with a block of " + std::to_string(block_x) + " x " +
                         std::to_string(block_y) + " threads (1 to " + std::to_string(kMaxBlockThreads) +
                         " threads can be launched)");
}

std::string Demangled_Type_Name(const char* mangled) {
    int status = 0;
    // With a null buffer argument the result is allocated with malloc and belongs to the caller.
    // It is copied into name before the free; on failure the mangled name is returned unchanged.
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && readable) ? readable : mangled;
    std::free(readable);
    return name;
}
