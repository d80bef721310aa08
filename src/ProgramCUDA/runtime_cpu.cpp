// CPU backend of the runtime layer: device memory is host memory, textures are views of host texels, the
// device-memory query reports host memory, and the print kit is a lock-free append buffer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "src/ProgramCUDA/runtime.h"

namespace {

// Row and block alignment of the CPU backend (a cache line).
constexpr std::size_t kAlignment = 64;

// Rounds n up to a multiple of 64, for example 1 to 64, 64 to 64 and 65 to 128. Returns false and
// leaves *out alone when adding 63 would wrap around.
bool Round_Up(std::size_t n, std::size_t* out) {
    if (n > static_cast<std::size_t>(-1) - (kAlignment - 1)) return false;
    *out = (n + kAlignment - 1) / kAlignment * kAlignment;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Memory

void* Device_Allocate(std::size_t bytes) {
    std::size_t rounded = 0;
    if (bytes == 0 || !Round_Up(bytes, &rounded)) return nullptr;
    // aligned_alloc expects a size that is a multiple of the alignment, hence the rounded size and
    // not the requested one.
    return std::aligned_alloc(kAlignment, rounded);
}

// A request for zero bytes succeeds with a null pointer, so callers must look at the status and
// not at the pointer to detect failure.
Status Device_Allocate(std::size_t bytes, void** ptr) {
    *ptr = bytes ? Device_Allocate(bytes) : nullptr;
    if (bytes && !*ptr)
        return Status::Error("cannot allocate " + std::to_string(bytes) + " bytes of device memory");
    return Status::Ok();
}

void Device_Free(void* ptr) {
    std::free(ptr);
}

Status Device_Fill_Zero(void* ptr, std::size_t bytes) {
    if (ptr && bytes) std::memset(ptr, 0, bytes);
    return Status::Ok();
}

Status Copy_Host_To_Device(void* device_dst, const void* host_src, std::size_t bytes) {
    // memcpy must not be given null pointers even for a length of zero, so empty copies, where
    // either side may be null, skip the call.
    if (bytes) std::memcpy(device_dst, host_src, bytes);
    return Status::Ok();
}

Status Copy_Device_To_Host(void* host_dst, const void* device_src, std::size_t bytes) {
    if (bytes) std::memcpy(host_dst, device_src, bytes);
    return Status::Ok();
}

// Pads each row to a multiple of 64 bytes and reports that row size as the pitch. A width of 0
// still gets a 64-byte row, while a height of 0 asks for zero bytes and so returns null. *pitch is
// written only on success.
void* Device_Allocate_Pitched(std::size_t width_bytes, std::size_t height, std::size_t* pitch) {
    std::size_t row = 0;
    if (!Round_Up(width_bytes == 0 ? 1 : width_bytes, &row)) return nullptr;
    // Checks by division that row * height fits in size_t; the test for zero height has to come
    // first.
    if (height != 0 && row > static_cast<std::size_t>(-1) / height) return nullptr;
    void* ptr = Device_Allocate(row * height);
    if (ptr) *pitch = row;
    return ptr;
}

// Unlike the one-dimensional form, a null result is an error here even when the height is 0.
Status Device_Allocate_Pitched(std::size_t width_bytes, std::size_t height, void** ptr, std::size_t* pitch) {
    *ptr = Device_Allocate_Pitched(width_bytes, height, pitch);
    if (!*ptr)
        return Status::Error("cannot allocate a pitched image of " + std::to_string(width_bytes) + " x " +
                             std::to_string(height) + " bytes");
    return Status::Ok();
}

// ---------------------------------------------------------------------------------------------------------
// Textures

Status Texture::Create_2D_From_Pitched(const ImageView& image, FilterMode filter, std::size_t* offset) {
    // Whatever the texture held goes first, so a refused image leaves an empty texture behind.
    Release();
    *offset = 0;  // host memory needs no alignment for sampling
    if (!image.data || image.width <= 0 || image.height <= 0)
        return Status::Error("texture over an empty image");
    // The view borrows the image's memory and storage_ stays null after Release. The image must
    // therefore outlive the texture and keep its allocation, and a later Release will not free
    // these texels.
    view_.texels = image.data;
    view_.pitch = image.pitch;
    view_.layer_stride = image.pitch * static_cast<std::size_t>(image.height);
    view_.width = image.width;
    view_.height = image.height;
    view_.layers = 1;
    view_.filter = filter;
    return Status::Ok();
}

Status Texture::Create_2D(const unsigned char* host, int width, int height, std::size_t host_pitch,
                          FilterMode filter) {
    Release();
    // A host pitch below the width would make consecutive rows overlap, so it is refused along
    // with empty sizes.
    if (!host || width <= 0 || height <= 0 || host_pitch < static_cast<std::size_t>(width))
        return Status::Error("2D texture of " + std::to_string(width) + " x " + std::to_string(height));
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // h is at least 1 here, so the division is defined; it proves that w * h below cannot wrap.
    if (w > static_cast<std::size_t>(-1) / h) return Status::Error("2D texture too large");
    auto* texels = static_cast<unsigned char*>(Device_Allocate(w * h));
    if (!texels) return Status::Error("cannot allocate a 2D texture of " + std::to_string(w * h) + " bytes");
    // Copies row by row to drop the host's row padding. The texture's own rows are packed, which
    // is why its pitch is w and not host_pitch.
    for (std::size_t y = 0; y < h; ++y) std::memcpy(texels + y * w, host + y * host_pitch, w);
    // Unlike a texture over a pitched image, this one owns its texels: storage_ is what Release
    // frees, and the host array is no longer needed after the copy.
    storage_ = texels;
    view_.texels = texels;
    view_.pitch = w;
    view_.layer_stride = w * h;
    view_.width = width;
    view_.height = height;
    view_.layers = 1;
    view_.filter = filter;
    return Status::Ok();
}

Status Texture::Create_Layered(const unsigned char* host, int width, int height, int layers,
                               FilterMode filter) {
    Release();
    if (!host || width <= 0 || height <= 0 || layers <= 0)
        return Status::Error("layered texture of " + std::to_string(layers) + " layers of " +
                             std::to_string(width) + " x " + std::to_string(height));
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const std::size_t n = static_cast<std::size_t>(layers);
    // The second test multiplies w * h, which is sound only because the first has already shown
    // that the product fits.
    if (w > static_cast<std::size_t>(-1) / h || w * h > static_cast<std::size_t>(-1) / n)
        return Status::Error("layered texture too large");
    auto* texels = static_cast<unsigned char*>(Device_Allocate(w * h * n));
    if (!texels)
        return Status::Error("cannot allocate a layered texture of " + std::to_string(w * h * n) + " bytes");
    // There is no host pitch parameter: the layers must lie one after another with packed rows, so
    // layer k starts at k * w * h and one copy takes the whole stack.
    std::memcpy(texels, host, w * h * n);
    storage_ = texels;
    view_.texels = texels;
    view_.pitch = w;
    view_.layer_stride = w * h;
    view_.width = width;
    view_.height = height;
    view_.layers = layers;
    view_.filter = filter;
    return Status::Ok();
}

// Frees only storage_, never view_.texels, because the view may point into an image that belongs
// to someone else. Clearing both afterwards makes a repeated call harmless.
void Texture::Release() {
    Device_Free(storage_);
    storage_ = nullptr;
    view_ = TextureView{};
}

// ---------------------------------------------------------------------------------------------------------
// Launch context, synchronisation, device selection and memory

DeviceThreadContext* Current_Device_Thread_Context() {
    // Each host thread has its own context, so concurrent threads can hold different block and
    // thread numbers. The returned pointer is valid only as long as the calling thread lives.
    thread_local DeviceThreadContext context;
    return &context;
}

// Nothing is pending to wait for: the copies and fills above are finished when they return.
Status Device_Synchronize() {
    return Status::Ok();
}

Status Select_And_Reset_Device([[maybe_unused]] int device_index) {
    return Status::Ok();
}

const char* Host_Memory_Note() {
    return kHostMemoryNote;
}

// Reads /proc/meminfo first and falls back to sysconf page counts if either figure is missing
// there. Both outputs are zero when the function returns false.
bool Query_Device_Memory(std::size_t* free_bytes, std::size_t* total_bytes) {
    *free_bytes = 0;
    *total_bytes = 0;
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    unsigned long long kib = 0;
    bool have_free = false, have_total = false;
    // Takes a name and a number from each line, and stops at the first line that does not have
    // that form or at the end of the file.
    while (meminfo >> key >> kib) {
        // The figures are in units of 1024 bytes, so a value of 2048 becomes 2097152 bytes.
        if (key == "MemAvailable:") {
            *free_bytes = static_cast<std::size_t>(kib) * 1024u;
            have_free = true;
        } else if (key == "MemTotal:") {
            *total_bytes = static_cast<std::size_t>(kib) * 1024u;
            have_total = true;
        }
        std::getline(meminfo, unit);  // rest of the line ("kB")
    }
    // Both figures must come from the same source; one found alone is overwritten by the fallback
    // or reset to zero.
    if (have_free && have_total) return true;
    const long page = sysconf(_SC_PAGESIZE), avail = sysconf(_SC_AVPHYS_PAGES),
               phys = sysconf(_SC_PHYS_PAGES);
    // sysconf reports failure as -1. Zero available pages is a valid answer, but a page size or
    // physical page count of zero is not.
    if (page <= 0 || avail < 0 || phys <= 0) {
        *free_bytes = *total_bytes = 0;
        return false;
    }
    *free_bytes = static_cast<std::size_t>(avail) * static_cast<std::size_t>(page);
    *total_bytes = static_cast<std::size_t>(phys) * static_cast<std::size_t>(page);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Device print kit. A record is a 16-byte header (record length rounded up to 8, block, thread, text
// length) followed by the text. Writers reserve space with one fetch_add; a reservation that does not fit
// is dropped, and since the buffer is zeroed while unused, the reader stops at the first zero header.

namespace {

// The length field covers header, text and padding, so it is also the distance to the next record.
// text_length counts the text alone, without padding or terminator.
struct RecordHeader {
    std::uint32_t length;
    std::int32_t block;
    std::int32_t thread;
    std::uint32_t text_length;
};
static_assert(sizeof(RecordHeader) == 16, "print record header is 16 bytes");

// Includes the terminating zero that vsnprintf writes, so a record carries at most 1023 characters
// of text.
constexpr std::size_t kMaxRecordText = 1024;

// One buffer shared by all threads. The used count may grow past capacity, because reservations
// that are then dropped still add to it; readers must clamp it.
struct PrintKit {
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    std::atomic<std::size_t> used{0};
    std::atomic<std::size_t> dropped{0};
};

PrintKit g_print_kit;

}  // namespace

Status Device_Print_Init(std::size_t buffer_bytes) {
    // Releases the buffer of an earlier Init, and with it any records that were not displayed.
    Device_Print_End();
    if (buffer_bytes < sizeof(RecordHeader))
        return Status::Error("device print buffer of " + std::to_string(buffer_bytes) +
                             " bytes is too small");
    // The buffer must start zeroed, because a zero length is how the display recognises space that
    // no record fills.
    g_print_kit.buffer = static_cast<unsigned char*>(std::calloc(buffer_bytes, 1));
    g_print_kit.capacity = g_print_kit.buffer ? buffer_bytes : 0;
    g_print_kit.used = 0;
    g_print_kit.dropped = 0;
    if (!g_print_kit.buffer)
        return Status::Error("cannot allocate a device print buffer of " + std::to_string(buffer_bytes) +
                             " bytes");
    return Status::Ok();
}

void Device_Print_Append(const char* format, ...) {
    if (!g_print_kit.buffer) return;
    char text[kMaxRecordText];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had, so longer output is cut to what
    // the array really holds.
    const std::size_t text_length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
    // For the text "r0\n" this is (16 + 3 + 7) / 8 * 8 = 24 bytes. Every length is a multiple of
    // 8, so every record starts at one too.
    const std::size_t length = (sizeof(RecordHeader) + text_length + 7) / 8 * 8;
    // The addition hands each writer a range of its own. Relaxed order is enough for that, but it
    // does not publish the bytes, so the writers must have finished before the display runs.
    const std::size_t pos = g_print_kit.used.fetch_add(length, std::memory_order_relaxed);
    // Testing pos first keeps the subtraction from wrapping. With a capacity of 64 and 24-byte
    // records, the third gets pos 48, finds only 16 bytes left and is dropped; used is then 72, so
    // every later record is dropped as well.
    if (pos > g_print_kit.capacity || length > g_print_kit.capacity - pos) {
        g_print_kit.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const DeviceThreadContext* ctx = Current_Device_Thread_Context();
    const RecordHeader header{static_cast<std::uint32_t>(length), ctx->block, ctx->thread,
                              static_cast<std::uint32_t>(text_length)};
    // The text is stored without its terminator; text_length alone tells the reader where it ends.
    std::memcpy(g_print_kit.buffer + pos + sizeof header, text, text_length);
    std::memcpy(g_print_kit.buffer + pos, &header, sizeof header);
}

// Collects the records, prints them ordered by block and thread, reports drops and then empties
// the buffer for reuse. No thread may append meanwhile, since the buffer is cleared and the
// counters are reset.
Status Device_Print_Display(std::ostream& out, bool show_ids) {
    if (!g_print_kit.buffer) return Status::Ok();
    struct Record {
        RecordHeader header;
        std::size_t pos;
    };
    std::vector<Record> records;
    const std::size_t end = std::min(g_print_kit.used.load(), g_print_kit.capacity);
    for (std::size_t pos = 0; pos + sizeof(RecordHeader) <= end;) {
        RecordHeader h;
        std::memcpy(&h, g_print_kit.buffer + pos, sizeof h);
        // A zero length marks the unused tail left by a dropped reservation. The second test keeps
        // a record from reaching past the end.
        if (h.length == 0 || h.length > end - pos) break;
        records.push_back({h, pos});
        pos += h.length;
    }
    // Each thread appends its records in program order, so a stable sort keeps that order per thread.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        if (a.header.block != b.header.block) return a.header.block < b.header.block;
        return a.header.thread < b.header.thread;
    });
    for (const Record& r : records) {
        if (show_ids) out << "[" << r.header.block << ", " << r.header.thread << "]: ";
        out.write(reinterpret_cast<const char*>(g_print_kit.buffer + r.pos + sizeof(RecordHeader)),
                  static_cast<std::streamsize>(r.header.text_length));
    }
    const std::size_t dropped = g_print_kit.dropped.load();
    if (dropped) out << "Device print buffer full: " << dropped << " records dropped" << std::endl;
    out.flush();
    // Zeroes the part that was in use, which restores the all-zero state the next round of records
    // depends on.
    std::memset(g_print_kit.buffer, 0, end);
    g_print_kit.used = 0;
    g_print_kit.dropped = 0;
    return Status::Ok();
}

// With the buffer pointer null, Append and Display do nothing. It may be called repeatedly, or
// without an earlier Init, because freeing null has no effect.
void Device_Print_End() {
    std::free(g_print_kit.buffer);
    g_print_kit.buffer = nullptr;
    g_print_kit.capacity = 0;
    g_print_kit.used = 0;
    g_print_kit.dropped = 0;
}
