/*
 * Checks the runtime layer on the CPU backend, from camera conversion, buffers and textures to
 * block launches, atomics, memory queries and the print kit. Expected values mostly come from
 * simple host-side models of the same operation, such as a clamped array lookup for texture
 * fetches. One fixture puts the same kind of image behind three sorts of texture, so the
 * parameterised tests hold all of them to the same results. Random input uses fixed seeds. The
 * print tests share one global buffer, so each sets it up and ends it itself.
 */
#include "src/ProgramCUDA/runtime.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "common/test_cameras.h"
#include "src/ProgramCUDA/fill.h"

namespace {

// Draws ints and narrows them, because the standard distribution is not specified for character
// types. Equal seeds give equal bytes within one build.
std::vector<unsigned char> Random_Bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(byte(rng));
    return v;
}

// Values such as 0.1 and -2/3 have no exact float form, so the comparisons check the rounding from
// double as well as the position of each field.
TEST(DeviceCamera, FieldsConvertToFloatsInRecordOrder) {
    const double R[9] = {0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6};
    const double t[3] = {0.1, -2.0 / 3.0, 5.0};
    const Camera cam = kelvane_test::Make_Camera(1000.0, 900.0, 320.0, 240.0, R, t);

    const mycamera_cuda d = To_Device_Camera(cam);
    // 184 bytes are exactly 46 floats, which leaves no room for padding and lets the record be
    // copied into a plain float array below.
    ASSERT_EQ(sizeof d, 184u);
    float f[46];
    std::memcpy(f, &d, sizeof f);
    // K occupies floats 24 to 32 in row order: K[0] is the first focal length, K[2] and K[5] are
    // the principal point, and K[4] is the second focal length.
    EXPECT_EQ(f[24], 1000.0f);
    EXPECT_EQ(f[26], 320.0f);
    EXPECT_EQ(f[28], 900.0f);
    EXPECT_EQ(f[29], 240.0f);
    // The last four floats repeat these values in another order, with both focal lengths before
    // the principal point.
    EXPECT_EQ(f[42], 1000.0f);
    EXPECT_EQ(f[43], 900.0f);
    EXPECT_EQ(f[44], 320.0f);
    EXPECT_EQ(f[45], 240.0f);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f[i], static_cast<float>(cam.P[i])) << "P " << i;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f[12 + i], static_cast<float>(cam.R[i])) << "R " << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f[21 + i], static_cast<float>(cam.t[i])) << "t " << i;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(f[33 + i], static_cast<float>(cam.K_inv[i])) << "K_inv " << i;
}

TEST(DeviceBuffer, AllocateUploadFillDownload) {
    DeviceBuffer<int> buf;
    ASSERT_TRUE(buf.Allocate(1000).ok);
    // The -1 filling differs from the expected data, so a download that wrote nothing would be
    // noticed.
    std::vector<int> host(1000), back(1000, -1);
    for (int i = 0; i < 1000; ++i) host[i] = i * 7 - 3;
    ASSERT_TRUE(buf.Upload(host.data(), host.size()).ok);
    ASSERT_TRUE(buf.Download(back.data(), back.size()).ok);
    EXPECT_EQ(back, host);
    ASSERT_TRUE(buf.Fill_Zero().ok);
    ASSERT_TRUE(buf.Download(back.data(), back.size()).ok);
    EXPECT_EQ(back, std::vector<int>(1000, 0));

    // One element more than the buffer holds. The host vectors have only 1000 elements as well, so
    // the refusal has to come before any copying.
    EXPECT_FALSE(buf.Upload(host.data(), 1001).ok);
    EXPECT_FALSE(buf.Download(back.data(), 1001).ok);

    // The source must end up empty after the move; otherwise two objects would own the same
    // memory.
    DeviceBuffer<int> moved(std::move(buf));
    EXPECT_EQ(moved.size(), 1000u);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.data(), nullptr);

    // Allocating zero elements succeeds and gives up the 1000 elements held before.
    EXPECT_TRUE(moved.Allocate(0).ok);
    EXPECT_EQ(moved.data(), nullptr);
}

TEST(DeviceBuffer, ImpossibleSizesFailAsValues) {
    DeviceBuffer<float> buf;
    EXPECT_FALSE(buf.Allocate(std::numeric_limits<std::size_t>::max() / 2).ok);  // bytes overflow
    // 2^60 floats take 2^62 bytes, which still fits in size_t, so this request gets past the
    // overflow check and fails in the allocator. The message must give the size in bytes, not in
    // elements.
    const Status huge = buf.Allocate(std::size_t(1) << 60);                      // cannot be had
    EXPECT_FALSE(huge.ok);
    EXPECT_NE(huge.message.find(std::to_string(std::size_t(1) << 62) + " bytes"), std::string::npos)
        << huge.message;
    EXPECT_EQ(buf.data(), nullptr);
    EXPECT_EQ(buf.size(), 0u);

    // Starts as a non-null address, to show that an empty allocation really resets the pointer.
    void* ptr = &buf;
    EXPECT_TRUE(Device_Allocate(0, &ptr).ok);  // nothing to allocate is not a failure
    EXPECT_EQ(ptr, nullptr);
    std::size_t pitch = 0;
    // 2^40 rows of 2^40 bytes make 2^80 bytes, more than size_t can count, so the size check must
    // refuse them before any allocation.
    EXPECT_FALSE(Device_Allocate_Pitched(std::size_t(1) << 40, std::size_t(1) << 40, &ptr, &pitch).ok);
    EXPECT_EQ(ptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Textures

enum class TextureSource { kHost, kPitched, kLayered };

// A w x h image behind a texture made the way the source says (for kLayered: layer 1 of three).
struct TextureFixture {
    int w, h;
    std::vector<unsigned char> img;
    // Declared before tex and therefore destroyed after it: in the kPitched case the texture reads
    // this memory without owning it.
    PitchedImage pitched;
    std::vector<unsigned char> stack;
    Texture tex;
    int layer = 0;

    TextureFixture(TextureSource source, FilterMode filter, int w_, int h_, unsigned seed) : w(w_), h(h_) {
        img = Random_Bytes(static_cast<std::size_t>(w) * h, seed);
        // Starts at 99 so that the check for 0 proves the call wrote the offset.
        std::size_t offset = 99;
        switch (source) {
            case TextureSource::kHost:
                EXPECT_TRUE(tex.Create_2D(img.data(), w, h, w, filter).ok);
                break;
            case TextureSource::kPitched:
                EXPECT_TRUE(pitched.Allocate(w, h).ok);
                EXPECT_GT(pitched.view().pitch, static_cast<std::size_t>(w));  // exercises the pitch
                // Rows go over one at a time because the two sides have different row distances:
                // on the CPU backend the small widths used here are padded to 64 bytes.
                for (int y = 0; y < h; ++y)
                    Copy_Host_To_Device(pitched.view().data + y * pitched.view().pitch, img.data() + y * w,
                                        w);
                EXPECT_TRUE(tex.Create_2D_From_Pitched(pitched.view(), filter, &offset).ok);
                EXPECT_EQ(offset, 0u);
                break;
            case TextureSource::kLayered: {
                // The layers before and after the image hold other random bytes, so a fetch from
                // the wrong layer gives wrong values.
                const std::vector<unsigned char> other = Random_Bytes(img.size() * 2, seed + 1);
                stack.assign(other.begin(), other.begin() + img.size());
                stack.insert(stack.end(), img.begin(), img.end());
                stack.insert(stack.end(), other.begin() + img.size(), other.end());
                EXPECT_TRUE(tex.Create_Layered(stack.data(), w, h, 3, filter).ok);
                layer = 1;
                break;
            }
        }
    }
    // The reference for all fetch tests: clamps the indices to the image and scales the byte to
    // the range 0 to 1.
    float T(int u, int v) const {
        u = std::min(std::max(u, 0), w - 1);
        v = std::min(std::max(v, 0), h - 1);
        return img[v * w + u] / 255.0f;
    }
    // Single images go through the layered fetch too, as layer 0, so the tests need no separate
    // path for each source.
    float Fetch(float x, float y) const { return Tex2D_Layered(tex.view(), x, y, layer); }
};

class TextureFetch : public ::testing::TestWithParam<TextureSource> {};

TEST_P(TextureFetch, TexelCentreReturnsTheTexelExactly) {
    for (FilterMode filter : {FilterMode::kPoint, FilterMode::kLinear}) {
        // Texel u has its centre at u + 0.5. There the linear filter gives its neighbours no
        // weight, so both filters must return the exact value.
        TextureFixture f(GetParam(), filter, 7, 5, 11);
        for (int v = 0; v < f.h; ++v)
            for (int u = 0; u < f.w; ++u) ASSERT_EQ(f.Fetch(u + 0.5f, v + 0.5f), f.T(u, v)) << u << "," << v;
    }
}

TEST_P(TextureFetch, BilinearWeightsBetweenCentres) {
    TextureFixture f(GetParam(), FilterMode::kLinear, 6, 5, 12);
    for (int v = 0; v + 1 < f.h; ++v)
        for (int u = 0; u + 1 < f.w; ++u) {
            // u + 1.0 lies halfway between the centres at u + 0.5 and u + 1.5, so both texels
            // count by half. The loops stop one short of the border so that the second texel
            // exists.
            EXPECT_NEAR(f.Fetch(u + 1.0f, v + 0.5f), (f.T(u, v) + f.T(u + 1, v)) / 2, 1e-6);
            EXPECT_NEAR(f.Fetch(u + 0.5f, v + 1.0f), (f.T(u, v) + f.T(u, v + 1)) / 2, 1e-6);
            EXPECT_NEAR(f.Fetch(u + 1.0f, v + 1.0f),
                        (f.T(u, v) + f.T(u + 1, v) + f.T(u, v + 1) + f.T(u + 1, v + 1)) / 4, 1e-6);
            // A quarter of the way from one centre to the next, which separates the two weights;
            // the halfway points above would not notice if they were swapped.
            EXPECT_NEAR(f.Fetch(u + 0.75f, v + 0.5f), 0.75f * f.T(u, v) + 0.25f * f.T(u + 1, v), 1e-6);
        }
}

TEST_P(TextureFetch, ClampAtAndBeyondEveryBorder) {
    for (FilterMode filter : {FilterMode::kPoint, FilterMode::kLinear}) {
        TextureFixture f(GetParam(), filter, 6, 4, 13);
        const float W = static_cast<float>(f.w), H = static_cast<float>(f.h);
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Coordinates at or past the left/top border (first texel) and the right/bottom border (last texel).
        for (float low : {0.5f, 0.25f, 0.0f, -0.5f, -3.0f, -1e30f, -inf}) {
            // 0.5 is the centre of the first texel. From there outwards both neighbours clamp to
            // the same texel, so even the linear filter must be exact.
            for (int v = 0; v < f.h; ++v) EXPECT_EQ(f.Fetch(low, v + 0.5f), f.T(0, v)) << low;
            for (int u = 0; u < f.w; ++u) EXPECT_EQ(f.Fetch(u + 0.5f, low), f.T(u, 0)) << low;
            EXPECT_EQ(f.Fetch(low, low), f.T(0, 0));
        }
        for (float d : {-0.5f, -0.25f, 0.0f, 0.75f, 5.0f, 1e30f, inf}) {
            // With d = -0.5 the position is W - 0.5, the centre of the last texel; the larger
            // offsets move past it to infinity.
            for (int v = 0; v < f.h; ++v) EXPECT_EQ(f.Fetch(W + d, v + 0.5f), f.T(f.w - 1, v)) << d;
            for (int u = 0; u < f.w; ++u) EXPECT_EQ(f.Fetch(u + 0.5f, H + d), f.T(u, f.h - 1)) << d;
            EXPECT_EQ(f.Fetch(W + d, H + d), f.T(f.w - 1, f.h - 1));
            // Mixes the two directions: -d - 1 runs from -0.5 down to minus infinity as d grows,
            // which gives the right border together with the top one.
            EXPECT_EQ(f.Fetch(W + d, -d - 1.0f), f.T(f.w - 1, 0));
        }
        // Not a number is defined too (a border texel), never an out-of-range read.
        const float at_nan = f.Fetch(nan, nan);
        // Comparisons with a NaN are false, so these two checks also fail if the fetch returns NaN
        // itself.
        EXPECT_GE(at_nan, 0.0f);
        EXPECT_LE(at_nan, 1.0f);
    }
}

TEST_P(TextureFetch, PointFilteringTakesTheTexelContainingThePosition) {
    TextureFixture f(GetParam(), FilterMode::kPoint, 5, 4, 14);
    for (int v = 0; v < f.h; ++v)
        for (int u = 0; u < f.w; ++u) {
            // Texel u covers positions from u up to but not including u + 1, so both 0.0 and 0.999
            // past its edge belong to it, and u + 1.0 is already the next texel.
            EXPECT_EQ(f.Fetch(u + 0.0f, v + 0.0f), f.T(u, v));
            EXPECT_EQ(f.Fetch(u + 0.999f, v + 0.999f), f.T(u, v));
            if (u + 1 < f.w) {
                EXPECT_EQ(f.Fetch(u + 1.0f, v + 0.5f), f.T(u + 1, v));
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Sources, TextureFetch,
                         ::testing::Values(TextureSource::kHost, TextureSource::kPitched,
                                           TextureSource::kLayered));

// The interior fetch of the CPU refinement: the same bits as the general fetch wherever its four texels lie
// inside the image, up to the last position before the right and bottom borders.
TEST(TextureInterior, EqualsTheGeneralFetchInsideTheImage) {
    const int w = 9, h = 7;
    const std::vector<unsigned char> img = Random_Bytes(static_cast<std::size_t>(w) * h, 21);
    Texture tex;
    ASSERT_TRUE(tex.Create_2D(img.data(), w, h, w, FilterMode::kLinear).ok);
    const TextureView view = tex.view();
    std::mt19937 rng(3);
    // Between 0.5 and w - 0.5 both neighbours exist. Just below 8.5 for w = 9 these are columns 7
    // and 8; at 8.5 itself the right neighbour would be column 9, outside the image. The nextafter
    // entry below tests that last position.
    std::uniform_real_distribution<float> xs(0.5f, w - 0.5f), ys(0.5f, h - 0.5f);
    std::vector<std::pair<float, float>> at = {
        {0.5f, 0.5f}, {std::nextafter(w - 0.5f, 0.0f), std::nextafter(h - 0.5f, 0.0f)}, {3.0f, 2.5f}};
    for (int k = 0; k < 2000; ++k) at.push_back({xs(rng), ys(rng)});
    for (const auto& [x, y] : at)
        ASSERT_EQ(Sample_Texture_Interior(view.texels, view.pitch, x, y),
                  Sample_Texture_Software(view, x, y, 0))
            << x << ", " << y;
}

// Layer k holds only values from 50k + 10 to 50k + 14, that is 10 to 14, 60 to 64 and 110 to 114.
// Blending two layers noticeably would land in a gap between these ranges.
TEST(TextureLayered, LayersAreNeverBlended) {
    const int w = 4, h = 3, layers = 3;
    std::vector<unsigned char> stack(static_cast<std::size_t>(w) * h * layers);
    for (int k = 0; k < layers; ++k)
        for (int i = 0; i < w * h; ++i)
            stack[k * w * h + i] = static_cast<unsigned char>(50 * k + 10 + i % 5);
    Texture tex;
    ASSERT_TRUE(tex.Create_Layered(stack.data(), w, h, layers, FilterMode::kLinear).ok);
    for (int k = 0; k < layers; ++k)
        for (float y = -1.0f; y <= h + 1; y += 0.25f)
            for (float x = -1.0f; x <= w + 1; x += 0.25f) {
                const float value = Tex2D_Layered(tex.view(), x, y, k) * 255.0f;
                // The small tolerance allows for rounding in the division and multiplication by
                // 255.
                ASSERT_GE(value, 50 * k + 10 - 1e-3f) << k;
                ASSERT_LE(value, 50 * k + 14 + 1e-3f) << k;
            }
    // An index outside the stack reads the nearest layer, never beyond the stack.
    EXPECT_EQ(Tex2D_Layered(tex.view(), 0.5f, 0.5f, -2), stack[0] / 255.0f);
    // Layer 7 is clamped to layer 2, whose first texel is at 2 * 4 * 3 = 24 in the stack.
    EXPECT_EQ(Tex2D_Layered(tex.view(), 0.5f, 0.5f, 7), stack[2 * w * h] / 255.0f);
}

// Each call breaks a precondition of its create method: zero width, short pitch, no layers, or an
// empty view.
TEST(Texture, RefusesEmptyImages) {
    Texture tex;
    unsigned char px = 1;
    std::size_t offset = 0;
    EXPECT_FALSE(tex.Create_2D(&px, 0, 1, 1, FilterMode::kPoint).ok);
    EXPECT_FALSE(tex.Create_2D(&px, 2, 1, 1, FilterMode::kPoint).ok);  // pitch below the width
    EXPECT_FALSE(tex.Create_Layered(&px, 1, 1, 0, FilterMode::kPoint).ok);
    EXPECT_FALSE(tex.Create_2D_From_Pitched(ImageView{}, FilterMode::kPoint, &offset).ok);
    PitchedImage img;
    EXPECT_FALSE(img.Allocate(0, 5).ok);
}

// ---------------------------------------------------------------------------------------------------------
// Launches

TEST(Launch, GridHasOneBlockMoreThanTheExtentNeeds) {
    // The count is extent / block + 1, so even an exact multiple gets an extra block: 64 / 32 + 1
    // = 3. Kernels therefore also run with coordinates outside the extent and have to check for
    // them.
    EXPECT_EQ(Grid_Blocks(64, 32), 3);
    EXPECT_EQ(Grid_Blocks(63, 32), 2);
    EXPECT_EQ(Grid_Blocks(0, 32), 1);
    // 1000 gives 2 blocks and 1024 gives 3, in keeping with a one-dimensional block of 512
    // threads.
    EXPECT_EQ(Grid_Blocks(1000, kBlock1D), 2);
    EXPECT_EQ(Grid_Blocks(1024, kBlock1D), 3);
}

TEST(Launch, TwoDimensionalGridCoversEveryThreadOnceAndGuardsTheExtent) {
    const int w = 64, h = 64, block = 32;
    const int span = 3 * block;  // 3 x 3 blocks
    // Atomic counters detect a position visited twice even if blocks run in parallel. The plain
    // vector written needs no atomics as long as each cell has a single visitor.
    std::vector<std::atomic<int>> calls(span * span);
    std::vector<int> written(w * h, 0);
    std::atomic<int> returned{0};
    Launch_2D(w, h, block, block, [&](int x, int y) {
        // Inside the lambda ASSERT_TRUE leaves only this one call, before the index below could go
        // out of range; the remaining threads still run.
        ASSERT_TRUE(x >= 0 && x < span && y >= 0 && y < span);
        calls[y * span + x].fetch_add(1);
        const DeviceThreadContext* ctx = Current_Device_Thread_Context();
        // Blocks and the threads in them are numbered row by row. Position x = 40, y = 70 is in
        // block 2 * 3 + 1 = 7, as thread 6 * 32 + 8 = 200.
        EXPECT_EQ(ctx->block, (y / block) * 3 + x / block);
        EXPECT_EQ(ctx->thread, (y % block) * block + x % block);
        // The guard every kernel needs. Without it x = 64 would write into the next row, and y =
        // 64 past the end of the array.
        if (x >= w || y >= h) {
            returned.fetch_add(1);
            return;
        }
        written[y * w + x] += 1;
    });
    for (int i = 0; i < span * span; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
    // 96 * 96 threads minus 64 * 64 cells leaves 5120 that return early.
    EXPECT_EQ(returned.load(), span * span - w * h);
    EXPECT_EQ(written, std::vector<int>(w * h, 1));
}

TEST(Launch, BlockShapesThatNoDeviceCanLaunchFailWithoutRunning) {
    struct Shape {
        int bx, by;
        bool ok;
    };
    // 33 x 32 is just over the limit, and 65536 x 65536 would wrap to 0 in a 32-bit product and
    // look small if the check multiplied.
    for (const Shape& c :
         {Shape{32, 32, true}, Shape{16, 16, true}, Shape{1024, 1, true}, Shape{1, 1, true},
          Shape{33, 32, false}, Shape{0, 16, false}, Shape{16, -1, false}, Shape{65536, 65536, false}}) {
        std::atomic<int> calls{0};
        const Status st = Launch_2D(4, 4, c.bx, c.by, [&](int, int) { calls.fetch_add(1); });
        EXPECT_EQ(st.ok, c.ok) << c.bx << " x " << c.by;
        if (c.ok) {
            // A refused shape must run no thread at all, while an accepted one runs its whole
            // grid: blocks of 1 x 1 give 5 * 5 = 25 calls, blocks of 32 x 32 give one block of
            // 1024.
            EXPECT_EQ(calls.load(), Grid_Blocks(4, c.bx) * c.bx * Grid_Blocks(4, c.by) * c.by);
        } else {
            EXPECT_EQ(calls.load(), 0);
            EXPECT_NE(st.message.find("block of " + std::to_string(c.bx) + " x " + std::to_string(c.by)),
                      std::string::npos)
                << st.message;
        }
    }
    // The compile-time form runs the same grid.
    std::atomic<int> calls{0};
    // The extra parentheses keep the comma in the template arguments from splitting the macro
    // argument.
    EXPECT_TRUE((Launch_2D<32, 32>(40, 10, [&](int, int) { calls.fetch_add(1); }).ok));
    EXPECT_EQ(calls.load(), 2 * 32 * 1 * 32);
    EXPECT_TRUE(Launch_1D(10, [](int) {}).ok);
}

TEST(Launch, FillKernelsWriteExactlyTheirRange) {
    // The lengths sit on both sides of the 512-thread block boundary and include the empty range.
    for (int n : {0, 1, 511, 512, 1000}) {
        DeviceBuffer<int> ints;
        DeviceBuffer<float> floats;
        ASSERT_TRUE(ints.Allocate(n + 600).ok);
        ASSERT_TRUE(floats.Allocate(n + 600).ok);
        // The 600 extra elements get a marker value first. A grid of 512-thread blocks runs at
        // most 512 threads beyond n, so a missing bounds check would overwrite markers instead of
        // memory outside the buffer.
        ASSERT_TRUE(Set_IntArray(n + 600, ints.data(), 7).ok);
        ASSERT_TRUE(Set_FloatArray(n + 600, floats.data(), 7.0f).ok);
        ASSERT_TRUE(Set_IntArray(n, ints.data(), -1).ok);
        ASSERT_TRUE(Set_FloatArray(n, floats.data(), 2.5f).ok);
        std::vector<int> hi(n + 600);
        std::vector<float> hf(n + 600);
        ASSERT_TRUE(ints.Download(hi.data(), hi.size()).ok);
        ASSERT_TRUE(floats.Download(hf.data(), hf.size()).ok);
        for (int i = 0; i < n + 600; ++i) {
            ASSERT_EQ(hi[i], i < n ? -1 : 7) << n << " " << i;
            ASSERT_EQ(hf[i], i < n ? 2.5f : 7.0f) << n << " " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Atomics

TEST(FloatAtomicMin, SequentialSemantics) {
    float cell = 5.0f;
    EXPECT_FALSE(float_Atomic_Assign_If_Smaller(&cell, 7.0f));
    EXPECT_EQ(cell, 5.0f);
    EXPECT_TRUE(float_Atomic_Assign_If_Smaller(&cell, 5.0f));  // equal counts as success
    EXPECT_EQ(cell, 5.0f);
    EXPECT_TRUE(float_Atomic_Assign_If_Smaller(&cell, 3.0f));
    EXPECT_EQ(cell, 3.0f);
    EXPECT_TRUE(float_Atomic_Assign_If_Smaller(&cell, -1.0f));
    EXPECT_EQ(cell, -1.0f);
    // FLT_MAX stands for a cell without a value yet; any smaller finite number must replace it.
    cell = FLT_MAX;
    EXPECT_TRUE(float_Atomic_Assign_If_Smaller(&cell, 1e30f));
    EXPECT_EQ(cell, 1e30f);
}

TEST(FloatAtomicMin, ContendedCellEndsAtTheMinimum) {
    const int n = 200000;
    std::vector<float> values(n);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> q(0, 5000);
    // Values run from 1.0 to 51.0 in steps of 0.01, so the two 0.5 entries planted below are the
    // only minimum.
    for (auto& v : values) v = 1.0f + q(rng) * 0.01f;  // many duplicates
    values[n / 3] = 0.5f;
    values[2 * n / 3] = 0.5f;
    // Chars and not bools: vector<bool> packs several flags into one word, and threads setting
    // neighbouring flags would then race.
    std::vector<char> success(n);
    float cell = FLT_MAX;
#pragma omp parallel for num_threads(8) schedule(dynamic, 64)
    for (int i = 0; i < n; ++i) success[i] = float_Atomic_Assign_If_Smaller(&cell, values[i]);
    EXPECT_EQ(cell, 0.5f);
    // Both planted entries must report success, whichever comes first, because a tie counts as
    // success.
    EXPECT_TRUE(success[n / 3]);
    EXPECT_TRUE(success[2 * n / 3]);
    // Only failures can be checked afterwards. A success means the value was the smallest so far,
    // and a later one may have replaced it.
    for (int i = 0; i < n; ++i)
        if (!success[i]) {
            ASSERT_GT(values[i], 0.5f) << i;
        }
}

TEST(DistanceFacetKey, OrderIsDistanceThenHigherFacet) {
    const struct {
        float d;
        int f;
    } keys[] = {{0.0f, 0}, {1.5f, 7}, {FLT_MAX, -1}, {-2.0f, 3}, {3.25e-20f, 2147483646}, {1e30f, 12345}};
    // Distance and facet must come back unchanged at the extremes too: facet -1, a facet near the
    // int limit, a negative distance and a tiny one.
    for (const auto& k : keys) {
        const std::uint64_t key = Pack_Distance_Facet(k.d, k.f);
        EXPECT_EQ(Unpack_Distance(key), k.d);
        EXPECT_EQ(Unpack_Facet(key), k.f);
    }
    EXPECT_LT(Pack_Distance_Facet(1.0f, 5), Pack_Distance_Facet(2.0f, 0));
    // Negative distances must sort in numeric order as well, which the raw bits of floats compared
    // as unsigned integers would not do.
    EXPECT_LT(Pack_Distance_Facet(-1.0f, 0), Pack_Distance_Facet(-0.5f, 9));
    EXPECT_LT(Pack_Distance_Facet(-1.0f, 0), Pack_Distance_Facet(0.0f, 0));
    // At equal distance the higher facet has the smaller key, so an integer minimum selects it.
    // Facet -1 loses every tie against a real facet.
    EXPECT_LT(Pack_Distance_Facet(1.0f, 5), Pack_Distance_Facet(1.0f, 4));  // equal distance: higher facet
    EXPECT_LT(Pack_Distance_Facet(1.0f, 0), Pack_Distance_Facet(1.0f, -1));
    EXPECT_LT(Pack_Distance_Facet(1e30f, 0), Pack_Distance_Facet(FLT_MAX, -1));
}

TEST(DistanceFacetKey, ContendedMinimumKeepsNearestThenHighestFacet) {
    const int n = 200000;
    std::vector<std::uint64_t> keys(n);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> dist(0, 3);
    // Distances are 2, 3, 4 or 5, giving a great many ties, while the index as facet keeps all
    // keys different.
    for (int i = 0; i < n; ++i) keys[i] = Pack_Distance_Facet(2.0f + dist(rng), i);  // nearest is 2.0
    int best_facet = -1;
    // Scanning upwards and overwriting leaves the highest facet among the nearest ones, which is
    // the expected winner.
    for (int i = 0; i < n; ++i)
        if (Unpack_Distance(keys[i]) == 2.0f) best_facet = i;
    // The starting key has the largest finite distance and no facet, so every key in the test is
    // smaller.
    std::uint64_t cell = Pack_Distance_Facet(FLT_MAX, -1);
    std::vector<char> success(n);
#pragma omp parallel for num_threads(8) schedule(dynamic, 64)
    for (int i = 0; i < n; ++i) success[i] = DistanceFacet_Atomic_Min(&cell, keys[i]);
    EXPECT_EQ(Unpack_Distance(cell), 2.0f);
    EXPECT_EQ(Unpack_Facet(cell), best_facet);
    // The winning key is below everything else, so its update must succeed at whatever moment it
    // arrives.
    EXPECT_TRUE(success[best_facet]);
    for (int i = 0; i < n; ++i)
        if (!success[i]) {
            ASSERT_GT(keys[i], cell) << i;
        }
}

// ---------------------------------------------------------------------------------------------------------
// Device queries and the print kit

TEST(DeviceMemory, QueryReportsConsistentAmounts) {
    // The starting values would fail the checks below, so a query that returned true without
    // writing its results would be caught.
    std::size_t free_bytes = 1, total_bytes = 0;
    ASSERT_TRUE(Query_Device_Memory(&free_bytes, &total_bytes));
    EXPECT_GT(total_bytes, 0u);
    EXPECT_LE(free_bytes, total_bytes);
}

TEST(DeviceMemory, LineFormat) {
    // 3 * 1048576 + 524288 bytes are 3.5 MB and 8 << 30 bytes are 8192 MB, so fractions are shown
    // only where needed.
    EXPECT_EQ(Format_Device_Memory_Line(kMemoryBeforeAllocating, 3 * 1048576 + 524288, std::size_t(8) << 30),
              "Before allocating: device memory aviable: 3.5MB  Total: 8192");
    EXPECT_EQ(Format_Device_Memory_Line(kMemoryAfterFree, 0, 1048576),
              "After free: device memory aviable: 0MB  Total: 1");
    std::ostringstream out;
    Print_Device_Memory_Line(out, kMemoryAfterAllocating);
    std::istringstream lines(out.str());
    std::string line, note, rest;
    ASSERT_TRUE(std::getline(lines, line));
    // rfind with position 0 matches only at the start of the line. The figures depend on the
    // machine, so only the text around them is compared.
    EXPECT_EQ(line.rfind("After allocating: device memory aviable: ", 0), 0u) << line;
    EXPECT_NE(line.find("MB  Total: "), std::string::npos) << line;
    // The CPU build says what the figures are, in one line after the memory line.
    ASSERT_TRUE(std::getline(lines, note));
    EXPECT_EQ(note, kHostMemoryNote);
    EXPECT_STREQ(Host_Memory_Note(), kHostMemoryNote);
    // No third line may follow: the output is exactly the memory line and the note.
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_EQ(out.str().back(), '\n');
}

TEST(DeviceSelection, TheCpuBuildRunsOnTheHostWhateverTheIndex) {
    for (int index : {0, 1, -1}) EXPECT_TRUE(Select_And_Reset_Device(index).ok) << index;
    EXPECT_TRUE(Device_Synchronize().ok);
}

TEST(DevicePrint, RecordsAreDisplayedByBlockAndThread) {
    Device_Print_Init();
    // 2000 threads need 2000 / 512 + 1 = 4 blocks, or 2048 calls, hence the bounds check. Seven
    // indices print two records each, which tests the order within a thread as well as between
    // threads.
    Launch_1D(2000, [](int i) {
        if (i >= 2000 || i % 300 != 0) return;
        KV_DEVICE_PRINTF("i=%d\n", i);
        KV_DEVICE_PRINTF("again %d\n", i);
    });
    std::ostringstream out;
    Device_Print_Display(out, true);
    std::string expected;
    for (int i = 0; i < 2000; i += 300) {
        // Index 600 is thread 88 of block 1, so its lines start with "[1, 88]: ". Sorting by block
        // and thread equals sorting by index, whatever order the threads ran in.
        const std::string prefix = "[" + std::to_string(i / 512) + ", " + std::to_string(i % 512) + "]: ";
        expected += prefix + "i=" + std::to_string(i) + "\n" + prefix + "again " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(out.str(), expected);

    std::ostringstream again;
    Device_Print_Display(again, false);  // the display empties the buffer
    EXPECT_EQ(again.str(), "");
    Device_Print_End();

    std::ostringstream after_end;
    // Without a buffer the append is discarded silently and the display prints nothing.
    KV_DEVICE_PRINTF("ignored\n");
    Device_Print_Display(after_end, true);
    EXPECT_EQ(after_end.str(), "");
}

TEST(DevicePrint, FullBufferDropsAndCountsRecords) {
    Device_Print_Init(64);  // room for two 24-byte records
    // Each text has 3 characters, so a record takes 24 bytes. The third reserves bytes 48 to 72 of
    // 64 and is dropped, and the reservations after it start beyond the end, which makes three
    // drops in all.
    for (int i = 0; i < 5; ++i) KV_DEVICE_PRINTF("r%d\n", i);
    std::ostringstream out;
    Device_Print_Display(out, false);
    EXPECT_EQ(out.str(), "r0\nr1\nDevice print buffer full: 3 records dropped\n");
    Device_Print_End();
}

}  // namespace
