// The host rasteriser against a brute-force per-pixel reference, and its border, orientation and tie rules.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "common/test_cameras.h"
#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/refinement_threads.h"
#include "src/ProgramCUDA/runtime.h"
#include "src/ProgramCUDA/zbuffer_lanes.h"

namespace {

using kelvane_test::Axis_Camera;

struct Maps {
    std::vector<float> distance, w1, w2;
    std::vector<int> facet;
    explicit Maps(int pixels)
        : distance(pixels, FLT_MAX), w1(pixels, -1.0f), w2(pixels, -1.0f), facet(pixels, -1) {}
};

constexpr int kW = 96, kH = 72;

Maps Render(const std::vector<float>& v, const std::vector<int>& f, const Camera& cam, int ox = 0,
            int oy = 0) {
    Maps m(kW * kH);
    const Status st = TriMesh_Image_ZBuffering_CUDA(
        static_cast<int>(v.size() / 3), v.data(), static_cast<int>(f.size() / 3), f.data(),
        To_Device_Camera(cam), ox, oy, kW, kH, m.distance.data(), m.facet.data(), m.w1.data(), m.w2.data());
    EXPECT_TRUE(st.ok) << st.message;
    return m;
}

// Per pixel, in double: the nearest facet whose projected triangle holds the pixel centre (later index on a
// tie), with its distance interpolated in image space; facets whose pixel box reaches the 10-pixel band or
// with a corner behind the camera are left out. ambiguous marks pixels within 1e-4 of a facet's edge.
struct Reference {
    std::vector<double> distance;
    std::vector<int> facet;  // nearest facet, -2 for none
    std::vector<bool> front, ambiguous;
};

Reference Brute_Force(const std::vector<float>& v, const std::vector<int>& f, const Camera& cam) {
    Reference ref{std::vector<double>(kW * kH, DBL_MAX), std::vector<int>(kW * kH, -2),
                  std::vector<bool>(kW * kH, false), std::vector<bool>(kW * kH, false)};
    const Vec3d O = Camera_Centre(cam);
    for (std::size_t k = 0; k < f.size() / 3; ++k) {
        Vec3d V[3];
        double x[3], y[3], d[3];
        bool behind = false;
        for (int c = 0; c < 3; ++c) {
            const int i = f[3 * k + c];
            V[c] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
            const Pixel2d p = Project_Point(cam, V[c]);
            if (p.u == kProjectionSentinelU) behind = true;
            x[c] = p.u;
            y[c] = p.v;
            d[c] = Norm(V[c] - O);
        }
        if (behind) continue;
        const double xmin = std::trunc(std::min({x[0], x[1], x[2]}) - 0.5) - 1,
                     xmax = std::trunc(std::max({x[0], x[1], x[2]}) + 0.5) + 1;
        const double ymin = std::trunc(std::min({y[0], y[1], y[2]}) - 0.5) - 1,
                     ymax = std::trunc(std::max({y[0], y[1], y[2]}) + 0.5) + 1;
        if (xmin < 10 || ymin < 10 || xmax > kW - 10 || ymax > kH - 10) continue;
        const double D = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
        if (D == 0) continue;
        for (int py = 0; py < kH; ++py)
            for (int px = 0; px < kW; ++px) {
                // Barycentric weights of corners 1 and 2, computed directly.
                const double b1 = ((px - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (py - y[0])) / D;
                const double b2 = ((x[1] - x[0]) * (py - y[0]) - (px - x[0]) * (y[1] - y[0])) / D;
                const double b0 = 1 - b1 - b2;
                const int p = py * kW + px;
                if (std::min({b0, b1, b2}) > -1e-4 && std::min({b0, b1, b2}) < 1e-4) ref.ambiguous[p] = true;
                if (b0 < 0 || b1 < 0 || b2 < 0) continue;
                const double dist = b0 * d[0] + b1 * d[1] + b2 * d[2];
                if (dist <= ref.distance[p]) {
                    ref.distance[p] = dist;
                    ref.facet[p] = static_cast<int>(k);
                    // The z-buffer's orientation: counter-clockwise in its own determinant is front.
                    ref.front[p] = ((y[1] - y[0]) * (x[2] - x[0]) - (x[1] - x[0]) * (y[2] - y[0])) > 0;
                }
            }
    }
    return ref;
}

// A random soup of overlapping facets in front of an axis camera, both orientations.
void Random_Soup(int facets, unsigned seed, std::vector<float>& v, std::vector<int>& f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> xy(-0.35f, 0.35f), z(2.0f, 3.0f), e(-0.2f, 0.2f);
    for (int k = 0; k < facets; ++k) {
        const float cx = xy(rng), cy = xy(rng) * 0.75f, cz = z(rng);
        for (int c = 0; c < 3; ++c) {
            v.push_back(cx + e(rng));
            v.push_back(cy + e(rng));
            v.push_back(cz + e(rng));
            f.push_back(3 * k + c);
        }
    }
}

TEST(ZBuffer, MatchesBruteForceWithOcclusionAndBackFaces) {
    std::vector<float> v;
    std::vector<int> f;
    Random_Soup(40, 7, v, f);
    const Camera cam = Axis_Camera(100.0, 48.0, 36.0);
    const Maps m = Render(v, f, cam);
    const Reference ref = Brute_Force(v, f, cam);
    int compared = 0, back = 0;
    for (int p = 0; p < kW * kH; ++p) {
        if (ref.ambiguous[p]) continue;
        ++compared;
        if (ref.facet[p] == -2) {
            EXPECT_EQ(m.facet[p], -1) << p;
            EXPECT_EQ(m.distance[p], FLT_MAX) << p;
            continue;
        }
        ASSERT_NEAR(m.distance[p], ref.distance[p], 1e-5 * ref.distance[p]) << p;
        if (ref.front[p]) {
            EXPECT_EQ(m.facet[p], ref.facet[p]) << p;
            EXPECT_GE(m.w1[p], 0.0f);
            EXPECT_GE(m.w2[p], 0.0f);
        } else {
            ++back;
            EXPECT_EQ(m.facet[p], -1) << p;
            EXPECT_EQ(m.w1[p], -1.0f);
            EXPECT_EQ(m.w2[p], -1.0f);
        }
    }
    EXPECT_GT(compared, kW * kH * 9 / 10);
    EXPECT_GT(back, 50);  // the soup has back-facing winners
}

TEST(ZBuffer, WeightsInterpolateTheCorners) {
    // One front facet: weights reproduce the pixel from the projected corners.
    const std::vector<float> v = {-0.2f, -0.15f, 2.0f, 0.25f, -0.1f, 2.5f, 0.0f, 0.2f, 3.0f};
    const Camera cam = Axis_Camera(100.0, 48.0, 36.0);
    std::vector<int> drawn_per_order;
    for (const auto& order : {std::vector<int>{0, 1, 2}, std::vector<int>{0, 2, 1}}) {
        const Maps m = Render(v, order, cam);
        Pixel2d c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = Project_Point(cam, {v[3 * order[k]], v[3 * order[k] + 1], v[3 * order[k] + 2]});
        int drawn = 0;
        for (int p = 0; p < kW * kH; ++p) {
            if (m.facet[p] < 0) continue;
            ++drawn;
            const double a = m.w1[p], b = m.w2[p];
            EXPECT_NEAR((1 - a - b) * c[0].u + a * c[1].u + b * c[2].u, p % kW, 1e-3);
            EXPECT_NEAR((1 - a - b) * c[0].v + a * c[1].v + b * c[2].v, p / kW, 1e-3);
        }
        int covered = 0;
        for (int p = 0; p < kW * kH; ++p) covered += m.distance[p] < FLT_MAX;
        EXPECT_GT(covered, 100);
        drawn_per_order.push_back(drawn);
    }
    // Exactly one of the two orientations faces the camera; the other leaves distances but no facet.
    EXPECT_TRUE((drawn_per_order[0] > 100) != (drawn_per_order[1] > 100));
    EXPECT_EQ(std::min(drawn_per_order[0], drawn_per_order[1]), 0);
}

TEST(ZBuffer, SkippedFacetsWriteNothing) {
    const Camera cam = Axis_Camera(100.0, 48.0, 36.0);
    // Pixel box of the base facet: x about 28..72, y about 26..50 (inside the band).
    const std::vector<float> base = {-0.2f, -0.1f, 1.0f, 0.2f, -0.1f, 1.0f, 0.0f, 0.12f, 1.0f};
    struct Case {
        const char* name;
        std::vector<float> v;
        int ox, oy;
    };
    std::vector<float> behind = base, band = base, flat = base, huge = base;
    behind[8] = -0.5f;                                               // a corner behind the camera
    band[3] = 0.39f;                                                 // box reaches x = 88 > 96 - 10
    flat = {-0.2f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.2f, 0.0f, 1.0f};  // collinear: D = 0
    huge[3] = 1e30f;                                                 // projection far outside any int
    const std::vector<Case> cases = {{"behind", behind, 0, 0},
                                     {"band", band, 0, 0},
                                     {"flat", flat, 0, 0},
                                     {"huge", huge, 0, 0},
                                     {"window", base, 20, 0}};
    for (const Case& c : cases) {
        const Maps m = Render(c.v, {0, 1, 2}, cam, c.ox, c.oy);
        for (int p = 0; p < kW * kH; ++p) {
            ASSERT_EQ(m.distance[p], FLT_MAX) << c.name;
            ASSERT_EQ(m.facet[p], -1) << c.name;
        }
    }
    // The base facet itself is drawn (in both the default and a shifted window that still holds it).
    int drawn = 0;
    for (float d : Render(base, {0, 1, 2}, cam, -5, -3).distance) drawn += d < FLT_MAX;
    EXPECT_GT(drawn, 300);
}

TEST(ZBuffer, EqualDistanceKeepsTheLaterFacetAndMapsAreConsistent) {
    const Camera cam = Axis_Camera(100.0, 48.0, 36.0);
    const std::vector<float> v = {-0.2f, -0.1f, 1.0f, 0.2f, -0.1f, 1.0f, 0.0f, 0.12f, 1.0f};
    const Maps m = Render(v, {0, 2, 1, 0, 2, 1, 0, 2, 1}, cam);  // three copies of one facet
    int drawn = 0;
    for (int p = 0; p < kW * kH; ++p)
        if (m.distance[p] < FLT_MAX) {
            ++drawn;
            EXPECT_EQ(m.facet[p], 2);
        }
    EXPECT_GT(drawn, 300);

    // Many facets close in depth: every thread count gives the same maps.
    std::vector<float> sv;
    std::vector<int> sf;
    Random_Soup(300, 3, sv, sf);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const Maps one = Render(sv, sf, cam);
    omp_set_num_threads(threads < 4 ? 4 : threads);
    const Maps many = Render(sv, sf, cam);
    omp_set_num_threads(threads);
    EXPECT_EQ(one.facet, many.facet);
    EXPECT_EQ(one.distance, many.distance);
    EXPECT_EQ(one.w1, many.w1);
    EXPECT_EQ(one.w2, many.w2);
}

TEST(ZBuffer, OnePassInFacetOrderEqualsTheTwoKernelPasses) {
    std::vector<float> v;
    std::vector<int> f;
    Random_Soup(400, 11, v, f);
    // Copies of some facets at exactly the same distance, in both orientations.
    for (int k = 0; k < 30; ++k)
        f.insert(f.end(), {f[3 * k], f[3 * k + 2 - (k % 2)], f[3 * k + 1 + (k % 2)]});
    const mycamera_cuda cam = To_Device_Camera(Axis_Camera(100.0, 48.0, 36.0));
    const int V = static_cast<int>(v.size() / 3), F = static_cast<int>(f.size() / 3);
    std::vector<std::uint64_t> two(kW * kH, Empty_ZBuffer_Key()), one = two;
    std::vector<float> two_w1(kW * kH, 9.0f), two_w2 = two_w1, one_w1 = two_w1, one_w2 = two_w1;
    Launch_ZBuffer(V, v.data(), F, f.data(), cam, 0, 0, kW, kH, two.data(), two_w1.data(), two_w2.data());
    ZBuffer_In_Facet_Order(V, v.data(), F, f.data(), cam, 0, 0, kW, kH, one.data(), one_w1.data(),
                           one_w2.data());
    EXPECT_EQ(one, two);
    EXPECT_EQ(one_w1, two_w1);
    EXPECT_EQ(one_w2, two_w2);
}

// The resolve pass recomputes each pixel's distance; where that rounds differently from the first pass (a
// distance one ulp off the stored one, up or down), every pixel still gets its facet's weights, and a back
// face still turns its pixels to facet -1 at the stored distance.
TEST(ZBuffer, ResolvePassGivesEveryPixelItsWeightsWhenTheDistanceRoundsDifferently) {
    std::vector<float> v;
    std::vector<int> f;
    Random_Soup(200, 5, v, f);
    const mycamera_cuda cam = To_Device_Camera(Axis_Camera(100.0, 48.0, 36.0));
    const int V = static_cast<int>(v.size() / 3), F = static_cast<int>(f.size() / 3);
    std::vector<std::uint64_t> expected(kW * kH, Empty_ZBuffer_Key());
    std::vector<float> expected_w1(kW * kH, 9.0f), expected_w2 = expected_w1;
    ZBuffer_In_Facet_Order(V, v.data(), F, f.data(), cam, 0, 0, kW, kH, expected.data(), expected_w1.data(),
                           expected_w2.data());
    for (const float toward : {FLT_MAX, 0.0f}) {
        std::vector<std::uint64_t> keys(kW * kH, Empty_ZBuffer_Key());
        ASSERT_TRUE(Launch_1D(F, ZBufferThread{V, v.data(), F, f.data(), cam, 0, 0, kW, kH, keys.data()}).ok);
        std::vector<float> stored(kW * kH);
        int front = 0, back = 0;
        for (int p = 0; p < kW * kH; ++p) {
            const int facet = Unpack_Facet(keys[p]);
            stored[p] = Unpack_Distance(keys[p]);
            if (facet < 0) continue;
            stored[p] = std::nextafter(stored[p], toward);
            keys[p] = Pack_Distance_Facet(stored[p], facet);
            ++(Unpack_Facet(expected[p]) >= 0 ? front : back);
        }
        ASSERT_GT(front, 300);
        ASSERT_GT(back, 100);
        std::vector<float> w1(kW * kH, 9.0f), w2 = w1;
        ASSERT_TRUE(Launch_1D(F, ZBufferResolveThread{V, v.data(), F, f.data(), cam, 0, 0, kW, kH,
                                                      keys.data(), w1.data(), w2.data()})
                        .ok);
        for (int p = 0; p < kW * kH; ++p) {
            ASSERT_EQ(Unpack_Facet(keys[p]), Unpack_Facet(expected[p])) << p;
            ASSERT_EQ(Unpack_Distance(keys[p]), stored[p]) << p;
            ASSERT_EQ(w1[p], expected_w1[p]) << p;
            ASSERT_EQ(w2[p], expected_w2[p]) << p;
        }
    }
}

// The fast refinement's walks with columns in vector lanes (four, and eight where the processor has AVX)
// against the column-by-column walk: the same pixels
// with the same distance and weight bits (in another order), on small and large facets, slivers down to
// near-zero area, corners on pixel centres and edges (weights exactly 0 or 1 on the border), both
// orientations, boxes of every width modulo the four lanes.
TEST(ZBuffer, LaneWalkVisitsExactlyWhatTheColumnWalkVisits) {
    struct Visit {
        std::size_t index;
        float d, w1, w2;
        bool front;
        bool operator<(const Visit& o) const { return index < o.index; }
        bool operator==(const Visit& o) const {
            return index == o.index && d == o.d && w1 == o.w1 && w2 == o.w2 && front == o.front;
        }
    };
    const int w = 320, h = 240;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> px(20.0f, 300.0f), py(20.0f, 220.0f), unit(-1.0f, 1.0f),
        dist(1.0f, 4.0f), along(0.0f, 1.0f);
    std::uniform_real_distribution<double> log_offset(-7.0, 0.0);
    const float extents[] = {0.6f, 1.3f, 2.0f, 4.0f, 12.0f, 45.0f};
    int covering[5] = {0, 0, 0, 0, 0};
    std::size_t visits = 0;
    for (int t = 0; t < 30000; ++t) {
        const int shape = t % 5;
        const float e = extents[(t / 5) % 6];
        const float cx = px(rng), cy = py(rng);
        ZBufferCorner c[3];
        for (ZBufferCorner& k : c) k = {cx + e * unit(rng), cy + e * unit(rng), dist(rng), false};
        if (shape == 1 || shape == 2) {
            // A sliver: the third corner near the segment of the other two, by 1e-7 to 1 pixel.
            const float a = along(rng), off = static_cast<float>(std::pow(10.0, log_offset(rng)));
            const float dx = c[1].x - c[0].x, dy = c[1].y - c[0].y, len = std::hypot(dx, dy) + 1e-6f;
            c[2].x = c[0].x + a * dx - off * dy / len;
            c[2].y = c[0].y + a * dy + off * dx / len;
        }
        if (shape == 3)  // corners on the half-pixel grid
            for (ZBufferCorner& k : c) {
                k.x = std::round(2.0f * k.x) / 2.0f;
                k.y = std::round(2.0f * k.y) / 2.0f;
            }
        if (shape == 4 && t % 2) std::swap(c[1], c[2]);  // both orientations
        std::vector<Visit> columns, lanes, lanes8;
        auto into = [](std::vector<Visit>& out) {
            return [&out](std::size_t i, float d, float a, float b, bool f) {
                out.push_back({i, d, a, b, f});
            };
        };
        Walk_Projected_Facet(c[0], c[1], c[2], 0, 0, w, h, into(columns));
        Walk_Projected_Facet_Lanes(c[0], c[1], c[2], 0, 0, w, h, into(lanes));
        std::sort(columns.begin(), columns.end());
        std::sort(lanes.begin(), lanes.end());
        ASSERT_TRUE(columns == lanes)
            << "facet " << t << ": " << columns.size() << " against " << lanes.size() << " pixels";
#if defined(KV_HAVE_AVX_WALK)
        if (__builtin_cpu_supports("avx")) {
            Walk_Projected_Facet_Lanes8(c[0], c[1], c[2], 0, 0, w, h, into(lanes8));
            std::sort(lanes8.begin(), lanes8.end());
            ASSERT_TRUE(columns == lanes8) << "facet " << t << ": " << columns.size() << " against "
                                           << lanes8.size() << " pixels (eight lanes)";
        }
#endif
        visits += columns.size();
        covering[shape] += columns.empty() ? 0 : 1;
    }
    for (int k = 0; k < 5; ++k) EXPECT_GT(covering[k], 300) << "shape " << k;
    EXPECT_GT(visits, 100000u);
}

TEST(ZBuffer, RefusesCornersOutsideTheMesh) {
    const Camera cam = Axis_Camera(100.0, 48.0, 36.0);
    const std::vector<float> v = {0, 0, 1, 1, 0, 1, 0, 1, 1};
    const std::vector<int> f = {0, 1, 3};
    Maps m(kW * kH);
    const Status st =
        TriMesh_Image_ZBuffering_CUDA(3, v.data(), 1, f.data(), To_Device_Camera(cam), 0, 0, kW, kH,
                                      m.distance.data(), m.facet.data(), m.w1.data(), m.w2.data());
    EXPECT_FALSE(st.ok);
    EXPECT_NE(st.message.find("corner 3"), std::string::npos) << st.message;
}

}  // namespace
