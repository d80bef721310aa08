#include "src/ProgramCUDA/plane_sweep_fast_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/ProgramCUDA/plane_sweep_kernels.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// Every form of the row operations that this build and processor run, by name.
std::vector<std::pair<std::string, FastRowOps>> Row_Op_Forms() {
    std::vector<std::pair<std::string, FastRowOps>> forms = {{"baseline", Baseline_Row_Ops()}};
    if (Avx2_Row_Ops_Available()) forms.push_back({"avx2", Avx2_Row_Ops()});
    return forms;
}

// A target (layer 1 of a two-image stack, as the sweep reads it) and its quad table.
struct WarpImage {
    int w, h;
    std::vector<unsigned char> stack;
    std::vector<std::uint32_t> quads;

    WarpImage(int w_, int h_, unsigned seed) : w(w_), h(h_), stack(2 * w_ * h_), quads(w_ * h_) {
        std::mt19937 rng(seed);
        for (unsigned char& v : stack) v = static_cast<unsigned char>(rng() % 256);
        for (int j = 0; j < h; ++j) Build_Texel_Quad_Row(target(), w, h, j, &quads[j * w]);
    }
    const unsigned char* target() const { return stack.data() + w * h; }
    TextureView Texture() const {
        TextureView t;
        t.texels = stack.data();
        t.pitch = w;
        t.layer_stride = static_cast<std::size_t>(w) * h;
        t.width = w;
        t.height = h;
        t.layers = 2;
        t.filter = FilterMode::kLinear;
        return t;
    }
};

// Warps every row of img through H with every form over [x_lo, x_hi] and expects the kernel's bytes there
// and the sentinel elsewhere.
void Expect_Rows_Match_Kernel(const WarpImage& img, const float H[9], int x_lo, int x_hi, const char* what) {
    std::vector<float> cu(img.w), cv(img.w), cw(img.w);
    WarpRowPlane P;
    Prepare_Warp_Row_Plane(H, img.w, cu.data(), cv.data(), cw.data(), &P);
    const TextureView tex = img.Texture();
    for (const auto& form : Row_Op_Forms()) {
        int wrong = 0;
        for (int y = 0; y < img.h; ++y) {
            std::vector<unsigned char> kernel(img.w), row(img.w, 77);
            for (int x = 0; x < img.w; ++x)
                Kernel_Homography_Image_Warp_CUDA(x, y, img.w, img.h, 1, H[0], H[1], H[2], H[3], H[4], H[5],
                                                  H[6], H[7], H[8], kernel.data(), 0, 0.0f, tex);
            form.second.warp_row(P, img.w, img.h, y, x_lo, x_hi, img.quads.data(), row.data());
            for (int x = 0; x < img.w; ++x) {
                const int expected = (x >= x_lo && x <= x_hi) ? kernel[x] : 77;
                if (row[x] != expected && ++wrong <= 5)
                    ADD_FAILURE() << what << ", " << form.first << ": pixel (" << x << ", " << y << ") is "
                                  << int(row[x]) << ", expected " << expected;
            }
        }
        EXPECT_EQ(wrong, 0) << what << ", " << form.first;
    }
}

TEST(FastRowWarp, MatchesTheKernelOnEveryPixelOfRandomHomographies) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const int sizes[][2] = {{1, 1}, {2, 3}, {9, 7}, {45, 33}, {320, 12}};
    for (const auto& size : sizes) {
        const WarpImage img(size[0], size[1], 11u * size[0] + size[1]);
        for (int trial = 0; trial < 6; ++trial) {
            // Near the identity with rotation, scale, perspective and a shift; positions fall inside, on and
            // beyond the border, and at the last trial also behind the camera (w' < 0).
            const float s = 1.0f + 0.2f * unit(rng), a = 0.15f * unit(rng);
            const float H[9] = {s * std::cos(a),    -std::sin(a),       0.3f * img.w * unit(rng),
                                std::sin(a),        s * std::cos(a),    0.3f * img.h * unit(rng),
                                0.004f * unit(rng), 0.004f * unit(rng), trial == 5 ? -0.2f : 1.0f};
            Expect_Rows_Match_Kernel(img, H, 0, img.w - 1, ("random " + std::to_string(size[0])).c_str());
        }
    }
}

TEST(FastRowWarp, ClampsTheNeighboursLikeTheFetch) {
    // 256 x 8 pixels: just below a power of two, u + 0.5 rounds up to w + 0.5, so that floor(u) = w and both
    // neighbours clamp to the last column (and row).
    const WarpImage img(256, 8, 3);
    const float du = 1.0f - 1.0f / 65536.0f, dv = 1.0f - 1.0f / 2097152.0f;
    const float u_last = 255.0f + du, v_last = 7.0f + dv;
    ASSERT_LT(u_last, 256.0f);
    ASSERT_EQ((u_last + 0.5f) - 0.5f, 256.0f);
    ASSERT_LT(v_last, 8.0f);
    ASSERT_EQ((v_last + 0.5f) - 0.5f, 8.0f);
    const float right[9] = {1, 0, du, 0, 1, 0, 0, 0, 1};
    Expect_Rows_Match_Kernel(img, right, 0, img.w - 1, "last column");
    const float down[9] = {1, 0, 0, 0, 1, dv, 0, 0, 1};
    Expect_Rows_Match_Kernel(img, down, 0, img.w - 1, "last row");
    // Exactly on the border, and between texels.
    const float on_border[9] = {1, 0, 1, 0, 1, 0.5f, 0, 0, 1};
    Expect_Rows_Match_Kernel(img, on_border, 0, img.w - 1, "border");
    const float degenerate[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};  // w' = 0: NaN or infinite positions
    Expect_Rows_Match_Kernel(img, degenerate, 0, img.w - 1, "degenerate");
}

TEST(FastRowWarp, WritesExactlyTheRequestedColumns) {
    const WarpImage img(320, 4, 8);
    const float H[9] = {0.97f, 0.01f, 2.3f, -0.02f, 1.01f, 0.7f, 1e-4f, -2e-4f, 1.0f};
    // Ranges shorter than, equal to and longer than the vector blocks, at odd starts.
    const int ranges[][2] = {{5, 5}, {3, 9}, {1, 32}, {7, 71}, {0, 319}, {13, 318}, {290, 319}};
    for (const auto& range : ranges)
        Expect_Rows_Match_Kernel(img, H, range[0], range[1],
                                 ("range from " + std::to_string(range[0])).c_str());
}

// Summed-area rows against direct sums, over an image bright enough for the b^2 table to wrap 2^32.
TEST(FastRowTable, WindowSumsAreExactEvenWhenTheTablesWrap) {
    const int w = 301, h = 240;
    std::mt19937 rng(2);
    std::vector<unsigned char> a(w * h), b(w * h);
    for (int i = 0; i < w * h; ++i) {
        a[i] = static_cast<unsigned char>(rng() % 256);
        b[i] = static_cast<unsigned char>(250 + rng() % 6);
    }
    for (const auto& form : Row_Op_Forms()) {
        std::vector<std::uint32_t> col(3 * w, 0), sat(3 * h * (w + 1));
        for (int j = 0; j < h; ++j) {
            std::uint32_t* row = &sat[3 * j * (w + 1)];
            form.second.add_table_row(&a[j * w], &b[j * w], w, &col[0], &col[w], &col[2 * w], row,
                                      row + (w + 1), row + 2 * (w + 1));
        }
        const std::uint64_t corner_bb = sat[3 * (h - 1) * (w + 1) + (w + 1) + w];
        std::uint64_t total_bb = 0;
        for (unsigned char v : b) total_bb += static_cast<std::uint64_t>(v) * v;
        ASSERT_GT(total_bb, std::numeric_limits<std::uint32_t>::max());  // the table did wrap
        EXPECT_EQ(corner_bb, total_bb % (std::uint64_t(1) << 32)) << form.first;

        const int windows[][4] = {{0, 0, 4, 4}, {17, 100, 29, 112}, {288, 227, 300, 239}, {140, 3, 156, 19}};
        for (const auto& win : windows) {
            const int x0 = win[0], y0 = win[1], x1 = win[2], y1 = win[3];
            std::uint32_t sb = 0, sbb = 0, sab = 0;
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) {
                    sb += b[y * w + x];
                    sbb += b[y * w + x] * b[y * w + x];
                    sab += a[y * w + x] * b[y * w + x];
                }
            const auto table = [&](int q, int y, int x) -> std::uint32_t {
                return y < 0 ? 0u : sat[(3 * y + q) * (w + 1) + x];
            };
            const auto box = [&](int q) {
                return (table(q, y1, x1 + 1) - table(q, y1, x0)) -
                       (table(q, y0 - 1, x1 + 1) - table(q, y0 - 1, x0));
            };
            EXPECT_EQ(box(0), sb) << form.first << " at " << x0 << "," << y0;
            EXPECT_EQ(box(1), sbb) << form.first << " at " << x0 << "," << y0;
            EXPECT_EQ(box(2), sab) << form.first << " at " << x0 << "," << y0;
        }
    }
}

// One level row scored by every form: the same bits, and the NCC of the windows for the cells that take
// part (none for masked or textureless cells).
TEST(FastRowScore, FormsAgreeBitForBitAndSkipMaskedAndTexturelessCells) {
    const int w = 160, s = 3, r = 4, w_o = 53, area = (2 * r + 1) * (2 * r + 1);
    std::mt19937 rng(9);
    // Two image rows of the summed-area tables for a band of 2 r + 1 rows: above is all zero (the band starts
    // the table), below holds the band's column sums, prefixed along the row.
    std::vector<unsigned char> a((2 * r + 1) * w), b((2 * r + 1) * w);
    for (int i = 0; i < (2 * r + 1) * w; ++i) {
        a[i] = static_cast<unsigned char>(rng() % 256);
        b[i] = static_cast<unsigned char>(rng() % 256);
    }
    for (int y = 0; y < 2 * r + 1; ++y)
        for (int x = 60; x < 75; ++x) b[y * w + x] = 90;  // a textureless stretch of the target
    std::vector<std::uint32_t> above(3 * (w + 1), 0), below(3 * (w + 1), 0);
    for (int x = 0; x < w; ++x) {
        std::uint32_t cb = 0, cbb = 0, cab = 0;
        for (int y = 0; y < 2 * r + 1; ++y) {
            cb += b[y * w + x];
            cbb += b[y * w + x] * b[y * w + x];
            cab += a[y * w + x] * b[y * w + x];
        }
        below[x + 1] = below[x] + cb;
        below[(w + 1) + x + 1] = below[(w + 1) + x] + cbb;
        below[2 * (w + 1) + x + 1] = below[2 * (w + 1) + x] + cab;
    }
    std::vector<unsigned char> mask(w_o);
    std::vector<double> sum_a(w_o), dev_a(w_o);
    for (int x = 0; x < w_o; ++x) {
        mask[x] = (x % 7 == 3) ? 0x1 : 0x2;  // bit 1 is this level's; some cells use other levels only
        double sa = 0, saa = 0;
        for (int y = 0; y < 2 * r + 1; ++y)
            for (int c = s * x - r; c <= s * x + r; ++c)
                if (c >= 0 && c < w) {
                    sa += a[y * w + c];
                    saa += a[y * w + c] * a[y * w + c];
                }
        sum_a[x] = sa;
        dev_a[x] = area * saa - sa * sa;
    }
    LevelRow L;
    for (int q = 0; q < 3; ++q) {
        L.above[q] = &above[q * (w + 1)];
        L.below[q] = &below[q * (w + 1)];
    }
    L.x_first = 2;  // s x - r >= 0 .. s x + r + 1 <= w
    L.x_last = 51;
    L.s = s;
    L.r = r;
    L.area = area;
    L.min_dev = area * area * 65025.0 * 0.0001;
    L.mask = mask.data();
    L.bit = 0x2;
    L.sum_a = sum_a.data();
    L.dev_a = dev_a.data();

    std::vector<double> first_sum, first_count;
    for (const auto& form : Row_Op_Forms()) {
        std::vector<double> sum(w_o, 0.25), count(w_o, 1.0);  // adds to what is there
        form.second.score_level_row(L, sum.data(), count.data());
        if (first_sum.empty()) {
            first_sum = sum;
            first_count = count;
        }
        for (int x = 0; x < w_o; ++x) {
            EXPECT_EQ(std::memcmp(&sum[x], &first_sum[x], sizeof(double)), 0) << form.first << " cell " << x;
            EXPECT_EQ(count[x], first_count[x]) << form.first << " cell " << x;
        }
        int taken = 0;
        for (int x = 0; x < w_o; ++x) {
            const bool in_range = x >= L.x_first && x <= L.x_last;
            const bool textureless = s * x - r >= 60 && s * x + r < 75;  // the whole target window is flat
            if (!in_range || !(mask[x] & L.bit) || textureless) {
                EXPECT_EQ(sum[x], 0.25) << form.first << " cell " << x;
                EXPECT_EQ(count[x], 1.0) << form.first << " cell " << x;
                continue;
            }
            ++taken;
            // Independent NCC in double of the two windows.
            double ma = 0, mb = 0;
            for (int y = 0; y < 2 * r + 1; ++y)
                for (int c = s * x - r; c <= s * x + r; ++c) {
                    ma += a[y * w + c];
                    mb += b[y * w + c];
                }
            ma /= area;
            mb /= area;
            double cov = 0, va = 0, vb = 0;
            for (int y = 0; y < 2 * r + 1; ++y)
                for (int c = s * x - r; c <= s * x + r; ++c) {
                    cov += (a[y * w + c] - ma) * (b[y * w + c] - mb);
                    va += (a[y * w + c] - ma) * (a[y * w + c] - ma);
                    vb += (b[y * w + c] - mb) * (b[y * w + c] - mb);
                }
            EXPECT_NEAR(sum[x] - 0.25, cov / std::sqrt(va * vb), 1e-12) << form.first << " cell " << x;
            EXPECT_EQ(count[x], 2.0) << form.first << " cell " << x;
        }
        EXPECT_GT(taken, 30);
    }
}

}  // namespace
