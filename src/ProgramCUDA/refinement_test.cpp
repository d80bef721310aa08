// The refinement kernels and both forms of the refinement driver on a textured plane seen by a row of
// cameras.
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "common/test_cameras.h"
#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/refinement_kernels.h"
#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

using kelvane_test::Camera_At;

// Smooth texture of the plane, 0..255, with detail at several scales.
double Texture(double x, double y) {
    const double v = 0.5 + 0.18 * std::sin(3.1 * x + 0.4) * std::cos(2.7 * y) +
                     0.12 * std::sin(7.3 * x - 5.1 * y) + 0.08 * std::cos(11.9 * y + 3.3 * x + 1.0) +
                     0.06 * std::sin(17.0 * x + 0.7);
    return 255.0 * std::min(1.0, std::max(0.0, v));
}

// Cameras on a row at z = 0 looking along +z at the plane z = kDepth.
constexpr int kW = 128, kH = 96;
constexpr double kDepth = 5.0, kFocal = 100.0;

struct PlaneScene {
    std::vector<Camera> cameras;
    std::vector<mycamera_cuda> records;
    std::vector<unsigned char> images;
    // Mesh: a grid of the plane, facets facing the cameras.
    std::vector<float> vertices;
    std::vector<int> facets;
    std::vector<int> valences, num_valences, offsets;
    std::vector<unsigned char> flags;
};

// A fine, strong texture: 5 x 5 windows hold variances far above the confidence constant of 100.
double Fine_Texture(double x, double y) {
    return 127.5 + 100.0 * std::sin(21.0 * x + 0.3) * std::cos(19.0 * y) +
           20.0 * std::sin(37.0 * x - 29.0 * y);
}

PlaneScene Make_Plane_Scene(int num_cameras, double baseline, double offset, int cells_x = 16,
                            int cells_y = 12, double (*texture)(double, double) = Texture) {
    PlaneScene s;
    for (int c = 0; c < num_cameras; ++c) {
        const double x = num_cameras > 1 ? -0.5 * baseline + baseline * c / (num_cameras - 1) : 0.0;
        s.cameras.push_back(Camera_At(kFocal, kFocal, kW / 2.0, kH / 2.0, {x, 0.05 * c, 0.0}));
        s.records.push_back(To_Device_Camera(s.cameras.back()));
        for (int v = 0; v < kH; ++v)
            for (int u = 0; u < kW; ++u) {
                const Vec3d r = Pixel_Ray(s.cameras.back(), u, v);
                const Vec3d O = Camera_Centre(s.cameras.back());
                const double t = (kDepth - O.z) / r.z;
                s.images.push_back(
                    static_cast<unsigned char>(std::lround(texture(O.x + t * r.x, O.y + t * r.y))));
            }
    }
    const double x0 = -2.2, x1 = 2.2, y0 = -1.6, y1 = 1.6;
    for (int j = 0; j <= cells_y; ++j)
        for (int i = 0; i <= cells_x; ++i) {
            s.vertices.push_back(static_cast<float>(x0 + (x1 - x0) * i / cells_x));
            s.vertices.push_back(static_cast<float>(y0 + (y1 - y0) * j / cells_y));
            s.vertices.push_back(static_cast<float>(kDepth + offset));
        }
    auto id = [&](int i, int j) { return j * (cells_x + 1) + i; };
    for (int j = 0; j < cells_y; ++j)
        for (int i = 0; i < cells_x; ++i) {
            // Normal toward the cameras (-z).
            s.facets.insert(s.facets.end(), {id(i, j), id(i, j + 1), id(i + 1, j)});
            s.facets.insert(s.facets.end(), {id(i + 1, j), id(i, j + 1), id(i + 1, j + 1)});
        }
    // Neighbours: the vertices that share a facet, in increasing index.
    const int V = static_cast<int>(s.vertices.size() / 3);
    std::vector<std::vector<int>> nb(V);
    for (std::size_t f = 0; f < s.facets.size(); f += 3)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                if (a != b) nb[s.facets[f + a]].push_back(s.facets[f + b]);
    for (int v = 0; v < V; ++v) {
        std::sort(nb[v].begin(), nb[v].end());
        nb[v].erase(std::unique(nb[v].begin(), nb[v].end()), nb[v].end());
        s.offsets.push_back(static_cast<int>(s.valences.size()));
        s.num_valences.push_back(static_cast<int>(nb[v].size()));
        s.valences.insert(s.valences.end(), nb[v].begin(), nb[v].end());
    }
    s.flags.assign(static_cast<std::size_t>(num_cameras * num_cameras), 0);
    for (int i = 0; i < num_cameras; ++i)
        for (int j = 0; j < num_cameras; ++j)
            if (i != j && std::abs(i - j) <= 2) s.flags[i * num_cameras + j] = 1;
    return s;
}

// The scene's images as the layered texture of the refinement, bilinear.
TextureView Layered_Images(const PlaneScene& s) {
    TextureView tex;
    tex.texels = s.images.data();
    tex.pitch = kW;
    tex.layer_stride = kW * kH;
    tex.width = kW;
    tex.height = kH;
    tex.layers = static_cast<int>(s.cameras.size());
    tex.filter = FilterMode::kLinear;
    return tex;
}

RefinementProblem Problem_Of(const PlaneScene& s, int iterations, bool first_order = true) {
    RefinementProblem P;
    P.num_v = static_cast<int>(s.vertices.size() / 3);
    P.num_f = static_cast<int>(s.facets.size() / 3);
    P.facets = s.facets.data();
    P.valence_len = static_cast<int>(s.valences.size());
    P.valences = s.valences.data();
    P.num_valences = s.num_valences.data();
    P.offsets = s.offsets.data();
    P.num_images = static_cast<int>(s.cameras.size());
    P.w = kW;
    P.h = kH;
    P.cameras = s.records.data();
    P.images = s.images.data();
    P.iterations = iterations;
    P.pair_flags = s.flags.data();
    P.first_order = first_order;
    return P;
}

double Mean_Offset(const std::vector<float>& v) {
    double sum = 0;
    for (std::size_t i = 2; i < v.size(); i += 3) sum += std::fabs(v[i] - kDepth);
    return sum / static_cast<double>(v.size() / 3);
}

// Tolerance for two float results of the same formula: relative, or absolute near zero.
bool Close(double a, double b, double rel, double abs_tol) {
    return std::fabs(a - b) <= std::max(rel * std::max(std::fabs(a), std::fabs(b)), abs_tol);
}

class CaptureStdout {
  public:
    CaptureStdout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string Text() const { return buffer_.str(); }

  private:
    std::stringstream buffer_;
    std::streambuf* old_;
};

TEST(RefinementDriver, FastFormEqualsPerThreadForm) {
    const PlaneScene s = Make_Plane_Scene(4, 1.2, 0.12);
    const RefinementProblem P = Problem_Of(s, 1);
    RefinementProbe ref_probe, fast_probe;
    ref_probe.pair_ref = fast_probe.pair_ref = 1;
    ref_probe.pair_tgt = fast_probe.pair_tgt = 2;
    std::vector<float> ref_v = s.vertices, fast_v = s.vertices;
    {
        CaptureStdout quiet;
        ASSERT_TRUE(Photometric_Refinement_Reference(P, ref_v.data(), &ref_probe).ok);
        ASSERT_TRUE(Photometric_Refinement_Fast(P, fast_v.data(), &fast_probe).ok);
    }
    // Rasterisation: the same keys (facet and distance) and weights.
    ASSERT_EQ(ref_probe.keys.size(), fast_probe.keys.size());
    EXPECT_EQ(ref_probe.keys, fast_probe.keys);
    for (std::size_t p = 0; p < ref_probe.keys.size(); ++p)
        if (Unpack_Facet(ref_probe.keys[p]) >= 0) {
            ASSERT_EQ(ref_probe.w1[p], fast_probe.w1[p]) << p;
            ASSERT_EQ(ref_probe.w2[p], fast_probe.w2[p]) << p;
        }
    EXPECT_EQ(ref_probe.mean_distance, fast_probe.mean_distance);
    // The captured pair: warped image, mask, NCC and its derivative.
    EXPECT_EQ(ref_probe.warped, fast_probe.warped);
    EXPECT_EQ(ref_probe.mask, fast_probe.mask);
    int masked = 0;
    for (int p = 0; p < kW * kH; ++p) {
        masked += ref_probe.mask[p];
        ASSERT_TRUE(Close(ref_probe.ncc[p], fast_probe.ncc[p], 1e-5, 1e-6)) << p << " " << ref_probe.ncc[p];
        ASSERT_TRUE(Close(ref_probe.g[p], fast_probe.g[p], 1e-4, 1e-6))
            << p << " " << ref_probe.g[p] << " " << fast_probe.g[p];
    }
    EXPECT_GT(masked, kW * kH / 3);
    // The averaged gradient, relative to the largest component (atomic sums have no fixed order).
    double scale = 0;
    for (float g : ref_probe.gradient) scale = std::max(scale, static_cast<double>(std::fabs(g)));
    ASSERT_GT(scale, 0.0);
    for (std::size_t k = 0; k < ref_probe.gradient.size(); ++k)
        ASSERT_NEAR(ref_probe.gradient[k], fast_probe.gradient[k], 1e-4 * scale) << k;
    EXPECT_EQ(ref_probe.pair_count, fast_probe.pair_count);
    for (std::size_t k = 0; k < ref_v.size(); ++k) ASSERT_NEAR(ref_v[k], fast_v[k], 1e-5) << k;
}

// Whole refinements of several iterations through both forms, with each smoothing: the per-thread form (the
// CUDA path) ends at the vertices of the fast form. Its atomic sums have no fixed order, so the two differ in
// the last bits of every iteration's gradient; the tolerance is a thousandth of the distance moved.
TEST(RefinementDriver, WholeRefinementEndsAtTheSameVerticesInBothForms) {
    const PlaneScene s = Make_Plane_Scene(4, 1.2, 0.12);
    const struct {
        bool first_order, shape_keeping;
    } cases[] = {{true, false}, {false, false}, {false, true}};
    for (const auto& c : cases) {
        RefinementProblem P = Problem_Of(s, 8, c.first_order);
        P.shape_keeping = c.shape_keeping;
        std::vector<float> ref_v = s.vertices, fast_v = s.vertices;
        {
            CaptureStdout quiet;
            ASSERT_TRUE(Photometric_Refinement_Reference(P, ref_v.data()).ok);
            ASSERT_TRUE(Photometric_Refinement_Fast(P, fast_v.data()).ok);
        }
        double moved = 0.0, apart = 0.0;
        for (std::size_t k = 0; k < ref_v.size(); ++k) {
            moved = std::max(moved, static_cast<double>(std::fabs(fast_v[k] - s.vertices[k])));
            apart = std::max(apart, static_cast<double>(std::fabs(fast_v[k] - ref_v[k])));
        }
        EXPECT_GT(moved, 0.01) << c.first_order << c.shape_keeping;
        EXPECT_LT(apart, 1e-3 * moved) << c.first_order << c.shape_keeping << ": moved " << moved;
    }
}

// The vertex gradient along the normal against a central difference of the negated NCC summed over the
// pair's pixels. For a vertex whose pixels have full window neighbourhoods (N = M) the gradient is sigma /
// 255 times that derivative, times the windows' confidence m / (m + 100), about 0.86 on this texture.
TEST(RefinementDriver, GradientMatchesAFiniteDifferenceOfTheNcc) {
    PlaneScene s = Make_Plane_Scene(3, 1.0, 0.08, 16, 12, Fine_Texture);
    std::fill(s.flags.begin(), s.flags.end(), 0);
    s.flags[1 * 3 + 2] = 1;  // the pair (1, 2) alone
    auto run = [&](const std::vector<float>& v, RefinementProbe& probe) {
        probe.pair_ref = 1;
        probe.pair_tgt = 2;
        std::vector<float> w = v;
        CaptureStdout quiet;
        ASSERT_TRUE(Photometric_Refinement_Reference(Problem_Of(s, 1), w.data(), &probe).ok);
    };
    auto cost = [](const RefinementProbe& probe) {
        double c = 0;
        for (std::size_t p = 0; p < probe.ncc.size(); ++p)
            if (probe.mask[p]) c -= probe.ncc[p];
        return c;
    };
    RefinementProbe base;
    run(s.vertices, base);
    const double sigma = base.mean_distance[1] * base.mean_distance[2] / (kFocal * kFocal);
    int checked = 0;
    for (int vertex : {6 * 17 + 8, 5 * 17 + 7, 7 * 17 + 9, 6 * 17 + 6}) {  // interior grid vertices
        const double along_n = -base.gradient[3 * vertex + 2];             // normal (0, 0, -1)
        const float delta = 0.004f;
        std::vector<float> plus = s.vertices, minus = s.vertices;
        plus[3 * vertex + 2] -= delta;  // +delta along the normal
        minus[3 * vertex + 2] += delta;
        RefinementProbe p, m;
        run(plus, p);
        run(minus, m);
        const double fd = (cost(p) - cost(m)) / (2.0 * delta);
        ASSERT_GT(std::fabs(fd), 1e-3) << vertex;
        const double ratio = along_n / (sigma / 255.0 * fd);
        EXPECT_GT(ratio, 0.75) << vertex << ": gradient " << along_n << ", difference " << fd;
        EXPECT_LT(ratio, 1.02) << vertex << ": gradient " << along_n << ", difference " << fd;
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

TEST(RefinementDriver, DisplacedPlaneMovesTowardTheTruthWithTheSameBitsForAnyThreadCount) {
    const PlaneScene s = Make_Plane_Scene(5, 1.6, 0.15);
    const RefinementProblem P = Problem_Of(s, 30);  // about 1 % of the offset per iteration here
    const int threads = omp_get_max_threads();
    std::vector<float> one = s.vertices, many = s.vertices;
    {
        CaptureStdout quiet;
        omp_set_num_threads(1);
        ASSERT_TRUE(Photometric_Refinement_Fast(P, one.data()).ok);
        omp_set_num_threads(std::max(4, threads));
        ASSERT_TRUE(Photometric_Refinement_Fast(P, many.data()).ok);
        omp_set_num_threads(threads);
    }
    EXPECT_EQ(one, many);
    // Rows shared among the threads instead of reference images: the same bits.
    const std::size_t saved = g_reference_parallel_pixels;
    g_reference_parallel_pixels = 0;
    std::vector<float> rows = s.vertices;
    {
        CaptureStdout quiet;
        ASSERT_TRUE(Photometric_Refinement_Fast(P, rows.data()).ok);
    }
    g_reference_parallel_pixels = saved;
    EXPECT_EQ(one, rows);
    const double before = Mean_Offset(s.vertices), after = Mean_Offset(one);
    EXPECT_LT(after, 0.75 * before) << before << " -> " << after;
    for (float v : one) ASSERT_TRUE(std::isfinite(v));
}

TEST(RefinementDriver, LinesAndZeroIterations) {
    const PlaneScene s = Make_Plane_Scene(3, 1.0, 0.1);
    std::vector<float> v = s.vertices;
    const RefinementProblem P0 = Problem_Of(s, 0);
    std::string text;
    {
        CaptureStdout out;
        ASSERT_TRUE(Integrated_TriMesh_Photometric_Refinement_CUDA(
                        P0.num_v, v.data(), P0.num_f, P0.facets, P0.valence_len, P0.valences, P0.num_valences,
                        P0.offsets, P0.num_images, kW, kH, P0.cameras, P0.images, 0, P0.pair_flags, true)
                        .ok);
        text = out.Text();
    }
    EXPECT_EQ(v, s.vertices);
    EXPECT_EQ(text.find("Before allocating: device memory aviable: "), 0u) << text;
    EXPECT_NE(text.find("\nAfter allocating: device memory aviable: "), std::string::npos);
    EXPECT_NE(text.find("\n\nAfter free: device memory aviable: "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    for (auto run : {&Photometric_Refinement_Reference, &Photometric_Refinement_Fast}) {
        CaptureStdout out;
        std::vector<float> w = s.vertices;
        ASSERT_TRUE(run(Problem_Of(s, 3), w.data(), nullptr).ok);
        const std::string t = out.Text();
        EXPECT_NE(t.find("\rmesh optimizing iteration: 1/3\rmesh optimizing iteration: 2/3"
                         "\rmesh optimizing iteration: 3/3\nAfter free"),
                  std::string::npos)
            << t;
    }
}

TEST(RefinementDriver, ImageThatSeesNothingIsLeftOutWithAWarning) {
    PlaneScene s = Make_Plane_Scene(3, 1.0, 0.1);
    // Camera 2 turned away from the plane: it sees no facet.
    const double R[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1}, t[3] = {0, 0, 0};
    s.cameras[2] = kelvane_test::Make_Camera(kFocal, kW / 2.0, kH / 2.0, R, t);
    s.records[2] = To_Device_Camera(s.cameras[2]);
    std::fill(s.flags.begin(), s.flags.end(), 1);
    std::vector<float> v = s.vertices;
    RefinementProbe probe;
    std::string text;
    {
        CaptureStdout out;
        ASSERT_TRUE(Photometric_Refinement_Fast(Problem_Of(s, 2), v.data(), &probe).ok);
        text = out.Text();
    }
    EXPECT_TRUE(std::isnan(probe.mean_distance[2]));
    EXPECT_NE(text.find("Warning: image 2 sees no facet of the initial mesh"), std::string::npos) << text;
    for (float x : v) ASSERT_TRUE(std::isfinite(x));
}

TEST(RefinementDriver, RefusesBadArgumentsAndLeavesVerticesAlone) {
    const PlaneScene s = Make_Plane_Scene(2, 1.0, 0.1);
    struct Case {
        const char* name;
        std::vector<int> facets, valences;
        int w;
    };
    std::vector<int> bad_facets = s.facets, bad_valences = s.valences;
    bad_facets[4] = 100000;
    bad_valences[0] = -1;
    for (const Case& c :
         {Case{"corner", bad_facets, s.valences, kW}, Case{"neighbour", s.facets, bad_valences, kW},
          Case{"size", s.facets, s.valences, 0}}) {
        RefinementProblem P = Problem_Of(s, 1);
        P.facets = c.facets.data();
        P.valences = c.valences.data();
        P.w = c.w;
        std::vector<float> v = s.vertices;
        CaptureStdout quiet;
        EXPECT_FALSE(Photometric_Refinement_Fast(P, v.data()).ok) << c.name;
        EXPECT_FALSE(Photometric_Refinement_Reference(P, v.data()).ok) << c.name;
        EXPECT_EQ(v, s.vertices) << c.name;
    }
    const Status memory = Check_Free_Device_Memory(static_cast<std::size_t>(-1));
    EXPECT_FALSE(memory.ok);
    EXPECT_NE(memory.message.find("MB are available"), std::string::npos) << memory.message;
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

template <typename Kernel>
void For_Pixels(int w, int h, const Kernel& k) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) k(x, y);
}

TEST(RefinementKernels, NccChainMatchesADirectComputation) {
    constexpr int w = 23, h = 17, r = 2, M = 25;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<float> I(w * h), J(w * h);
    for (int p = 0; p < w * h; ++p) {
        I[p] = static_cast<float>(byte(rng));
        J[p] = 0.6f * I[p] + static_cast<float>(byte(rng)) * 0.4f + 0.37f;
    }
    for (int p : {40, 41, 200, 201, 202, 330}) J[p] = -1.0f;  // holes in the warped image
    std::vector<unsigned char> mask(w * h);
    std::vector<float> mI(w * h), mJ(w * h), vI(w * h), vJ(w * h), cov(w * h), ncc(w * h), a(w * h), b(w * h),
        c(w * h), g(w * h);
    For_Pixels(w, h,
               [&](int x, int y) { Kernel_Compute_VisibleMask_CUDA(x, y, w, h, J.data(), mask.data(), r); });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Mean_CUDA(x, y, w, h, I.data(), mask.data(), mI.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Mean_CUDA(x, y, w, h, J.data(), mask.data(), mJ.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Var_CUDA(x, y, w, h, I.data(), mI.data(), mask.data(), vI.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Var_CUDA(x, y, w, h, J.data(), mJ.data(), mask.data(), vJ.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Cov_CUDA(x, y, w, h, I.data(), mI.data(), vI.data(), J.data(), mJ.data(), vJ.data(),
                                mask.data(), cov.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_CC_CUDA(x, y, w, h, cov.data(), vI.data(), vJ.data(), mask.data(), ncc.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_AlphaBetaGamma_CUDA(x, y, w, h, mI.data(), mJ.data(), vI.data(), vJ.data(), ncc.data(),
                                           mask.data(), a.data(), b.data(), c.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_NCCGrad_FromAlphaBetaGamma_CUDA(x, y, w, h, I.data(), J.data(), a.data(), b.data(),
                                                       c.data(), mask.data(), g.data(), r);
    });

    // The same formulas in double.
    auto at = [&](int x, int y) { return y * w + x; };
    auto interior = [&](int x, int y) { return x >= r && x < w - r && y >= r && y < h - r; };
    std::vector<double> dm(w * h, 0), dI(w * h, 0), dJ(w * h, 0), dvI(w * h, 0), dvJ(w * h, 0), dn(w * h, 0);
    int masked = 0, border_checked = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int p = at(x, y);
            bool ok = interior(x, y);
            for (int dx = -r; ok && dx <= r; ++dx)
                for (int dy = -r; ok && dy <= r; ++dy) ok = J[at(x + dx, y + dy)] != -1.0f;
            ASSERT_EQ(mask[p], ok ? 1 : 0) << x << "," << y;
            if (!interior(x, y)) {
                ++border_checked;
                EXPECT_EQ(vI[p], 0.0f);
                EXPECT_EQ(ncc[p], 0.0f);
                EXPECT_EQ(g[p], 0.0f);
                continue;
            }
            if (!ok) {
                EXPECT_EQ(vI[p], 1.0f);
                EXPECT_EQ(vJ[p], 1.0f);
                EXPECT_EQ(cov[p], 0.0f);
                EXPECT_EQ(g[p], 0.0f);
                continue;
            }
            ++masked;
            double si = 0, sj = 0;
            for (int dx = -r; dx <= r; ++dx)
                for (int dy = -r; dy <= r; ++dy) {
                    si += I[at(x + dx, y + dy)];
                    sj += J[at(x + dx, y + dy)];
                }
            dI[p] = si / M;
            dJ[p] = sj / M;
            double vi = 0, vj = 0, cv = 0;
            for (int dx = -r; dx <= r; ++dx)
                for (int dy = -r; dy <= r; ++dy) {
                    const int q = at(x + dx, y + dy);
                    vi += (I[q] - dI[p]) * (I[q] - dI[p]);
                    vj += (J[q] - dJ[p]) * (J[q] - dJ[p]);
                    cv += (I[q] - dI[p]) * (J[q] - dJ[p]);
                }
            dvI[p] = vi / M + 1;
            dvJ[p] = vj / M + 1;
            dn[p] = cv / M / std::sqrt(dvI[p] * dvJ[p]);
            dm[p] = 1;
            ASSERT_TRUE(Close(mI[p], dI[p], 1e-5, 1e-6));
            ASSERT_TRUE(Close(vJ[p], dvJ[p], 1e-5, 1e-6));
            ASSERT_TRUE(Close(cov[p], cv / M, 1e-4, 1e-3));
            ASSERT_TRUE(Close(ncc[p], dn[p], 1e-4, 1e-5));
        }
    EXPECT_GT(masked, 100);
    EXPECT_GT(border_checked, 100);
    for (int y = r; y < h - r; ++y)
        for (int x = r; x < w - r; ++x) {
            const int p = at(x, y);
            if (!dm[p]) continue;
            double A = 0, B = 0, G = 0, N = 0;
            for (int dx = -r; dx <= r; ++dx)
                for (int dy = -r; dy <= r; ++dy) {
                    const int q = at(x + dx, y + dy);
                    if (!dm[q]) continue;
                    const double sq = 1 / std::sqrt(dvI[q] * dvJ[q]);
                    A -= sq;
                    B += dn[q] / dvJ[q];
                    G += dI[q] * sq - dJ[q] * dn[q] / dvJ[q];
                    N += 1;
                }
            const double m = std::min(dvI[p], dvJ[p]), conf = m / (m + 100);
            const double dg = conf * (A / N * I[p] + B / N * J[p] + G / N);
            ASSERT_TRUE(Close(g[p], dg, 1e-3, 1e-5)) << x << "," << y << " " << g[p] << " " << dg;
        }
}

TEST(RefinementKernels, NccChainOnEmptyAndConstantImages) {
    constexpr int w = 12, h = 10, r = 2;
    std::vector<float> I(w * h, 80.0f), J(w * h, -1.0f), out(w * h, 7.0f), var(w * h, 7.0f);
    std::vector<unsigned char> mask(w * h, 7);
    For_Pixels(w, h,
               [&](int x, int y) { Kernel_Compute_VisibleMask_CUDA(x, y, w, h, J.data(), mask.data(), r); });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Mean_CUDA(x, y, w, h, J.data(), mask.data(), out.data(), r);
    });
    for (int p = 0; p < w * h; ++p) {
        EXPECT_EQ(mask[p], 0);
        EXPECT_EQ(out[p], 0.0f);
    }
    // Two identical constant patches: variances 1, covariance 0, NCC 0, confidence 1/101.
    std::fill(J.begin(), J.end(), 80.0f);
    For_Pixels(w, h,
               [&](int x, int y) { Kernel_Compute_VisibleMask_CUDA(x, y, w, h, J.data(), mask.data(), r); });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Mean_CUDA(x, y, w, h, I.data(), mask.data(), out.data(), r);
    });
    For_Pixels(w, h, [&](int x, int y) {
        Kernel_Compute_Var_CUDA(x, y, w, h, I.data(), out.data(), mask.data(), var.data(), r);
    });
    EXPECT_EQ(mask[5 * w + 5], 1);
    EXPECT_EQ(out[5 * w + 5], 80.0f);
    EXPECT_EQ(var[5 * w + 5], 1.0f);
    EXPECT_FLOAT_EQ(Ncc_Confidence(1.0f, 1.0f), 1.0f / 101.0f);
}

TEST(RefinementKernels, SmoothnessAndAveraging) {
    // A regular vertex 0 with six neighbours of valence six, and an isolated vertex 7.
    std::vector<float> pos(3 * 8, 0.0f);
    for (int k = 1; k <= 6; ++k) {
        pos[3 * k] = static_cast<float>(std::cos(k * M_PI / 3));
        pos[3 * k + 1] = static_cast<float>(std::sin(k * M_PI / 3));
    }
    pos[2] = 0.6f;                                   // vertex 0 raised above its ring
    pos[21] = 4.0f, pos[22] = 5.0f, pos[23] = 6.0f;  // the isolated vertex
    std::vector<int> valences = {1, 2, 3, 4, 5, 6}, num = {6, 6, 6, 6, 6, 6, 6, 0},
                     offsets = {0, 0, 0, 0, 0, 0, 0, 6};
    // Vertices 1..6 list vertex 0 six times (valence six each) so that the divisor is 1 + 6 * 6 / 6.
    std::vector<int> all = valences;
    for (int k = 1; k <= 6; ++k) {
        offsets[k] = static_cast<int>(all.size());
        for (int m = 0; m < 6; ++m) all.push_back(0);
    }
    offsets[7] = static_cast<int>(all.size());
    std::vector<float> first(3 * 8, 9.0f), second(3 * 8, 9.0f);
    for (int i = 0; i < 8; ++i)
        Kernel_ComputeSmoothnessGradient(i, 8, pos.data(), 0, nullptr, all.data(), num.data(), offsets.data(),
                                         first.data(), false);
    EXPECT_NEAR(first[0], 0.0f, 1e-6);
    EXPECT_NEAR(first[2], 0.6f, 1e-6);
    for (int k = 21; k < 24; ++k) EXPECT_EQ(first[k], 0.0f);  // no neighbours: no pull toward the origin
    for (int i = 0; i < 8; ++i)
        Kernel_ComputeSmoothnessGradient(i, 8, first.data(), 0, nullptr, all.data(), num.data(),
                                         offsets.data(), second.data(), true);
    // L of the ring vertices is -0.6 in z (their six neighbours are vertex 0): (0.6 + 0.6) / 7.
    EXPECT_NEAR(second[2], 1.2f / 7.0f, 1e-6);

    // Averaging over pairs: count 2 halves, count 0 and non-finite sums give 0 and mask 0.
    std::vector<float> grad = {2, 4, 6, 1, 1, 1, INFINITY, 0, 0}, count = {2, 0, 1};
    std::vector<unsigned char> vmask(3, 9);
    for (int i = 0; i < 3; ++i) Kernel_Normalize_GRAD_PHOTO(i, 3, grad.data(), count.data(), vmask.data());
    EXPECT_EQ(grad, (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(vmask, (std::vector<unsigned char>{1, 0, 0}));
}

// The shape-keeping smoothing keeps the vector's part along the vertex normal in proportion to the vertex's
// pair count (whole from four pairs on), and all of its part along the surface; near an open border it is
// the scaled first-order vector, at half the step near a border that the images stop seeing.
TEST(RefinementKernels, ShapeKeepingSmoothnessWeighsTheNormalPartBySupport) {
    // Facet 0 faces +z, facet 1 is degenerate (its normal is not finite and is left out), facet 2 faces +x.
    const std::vector<float> normals = {0, 0, 1, NAN, NAN, NAN, 1, 0, 0};
    // Vertices 0..3 touch facets 0 and 1; vertex 4 touches facets 0 and 2; vertex 5 touches nothing;
    // vertex 6 lies near a border.
    const std::vector<int> start = {0, 2, 4, 6, 8, 10, 10, 12};
    const std::vector<int> corners = {0, 3, 0, 3, 0, 3, 0, 3, 1, 7, 0, 3};
    const std::vector<float> pairs = {0, 2, 4, 7, 0, 0, 0};
    const std::vector<unsigned char> border = {0, 0, 0, 0, 0, 0, 1};
    std::vector<float> smooth, first, out(21, 9.0f);
    for (int i = 0; i < 7; ++i) {
        smooth.insert(smooth.end(), {1.0f, 2.0f, 3.0f});
        first.insert(first.end(), {10.0f, 20.0f, 30.0f});
    }
    for (int i = 0; i < 7; ++i)
        Kernel_Shape_Keeping_Smoothness(i, 7, smooth.data(), first.data(), 0.2f, normals.data(), start.data(),
                                        corners.data(), pairs.data(), border.data(), out.data());
    const float h = static_cast<float>(M_SQRT1_2);
    // Vertex 4: normal (1, 0, 1) / sqrt 2, along which the vector has 4 / sqrt 2; none of it is kept.
    const float a = 4.0f * h * h;
    const std::vector<float> expected = {1, 2,     0, 1,     2, 1.5f, 1, 2, 3, 1, 2,
                                         3, 1 - a, 2, 3 - a, 1, 2,    3, 2, 4, 6};
    for (int k = 0; k < 21; ++k) EXPECT_NEAR(out[k], expected[k], 1e-6) << k;

    // Near a border where the images stop seeing the surface, half that step.
    std::vector<unsigned char> seen = border;
    seen[6] = kSeenBorder;
    std::vector<float> half(21, 9.0f);
    Kernel_Shape_Keeping_Smoothness(6, 7, smooth.data(), first.data(), 0.2f, normals.data(), start.data(),
                                    corners.data(), pairs.data(), seen.data(), half.data());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(half[18 + k], 0.5f * expected[18 + k], 1e-6) << k;

    // In place over the level's vector gives the same.
    std::vector<float> in_place = smooth;
    for (int i = 0; i < 7; ++i)
        Kernel_Shape_Keeping_Smoothness(i, 7, in_place.data(), first.data(), 0.2f, normals.data(),
                                        start.data(), corners.data(), pairs.data(), border.data(),
                                        in_place.data());
    EXPECT_EQ(in_place, out);
}

// Iterations with the shape-keeping smoothing: the two forms end at the same vertices. One image pair only,
// so that every vertex has less than full support and the smoothing differs from the plain one.
TEST(RefinementDriver, ShapeKeepingRunsAlikeInBothForms) {
    const PlaneScene s = Make_Plane_Scene(4, 1.2, 0.12);
    // On the 16 x 12 grid the vertices within three rings of the open border are those within three steps
    // of the grid's edge. Without a scene box every border counts as cut by it.
    const std::vector<unsigned char> near = Near_Open_Border(Problem_Of(s, 0), s.vertices.data());
    ASSERT_EQ(near.size(), 17u * 13u);
    for (int j = 0; j <= 12; ++j)
        for (int i = 0; i <= 16; ++i)
            EXPECT_EQ(near[j * 17 + i],
                      std::min({i, 16 - i, j, 12 - j}) <= kShapeKeepingBorderRings ? kCutBorder : 0)
                << i << " " << j;
    // A scene box whose low x face runs along the grid's column i = 0, its other faces far off: that
    // column's border is the box's cut and wins within three rings of it; the rest is a seen border.
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (std::size_t v = 0; v < s.vertices.size() / 3; ++v)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], s.vertices[3 * v + a]);
            hi[a] = std::max(hi[a], s.vertices[3 * v + a]);
        }
    const float width = hi[0] - lo[0];
    ASSERT_GT(width, 0.0f);
    ASSERT_EQ(s.vertices[0], lo[0]);  // vertex (0, 0) lies in the column i = 0
    const float box[6] = {lo[0], hi[0] + width, lo[1] - width, hi[1] + width, lo[2] - width, hi[2] + width};
    RefinementProblem boxed = Problem_Of(s, 0);
    boxed.scene_box = box;
    const std::vector<unsigned char> kinds = Near_Open_Border(boxed, s.vertices.data());
    for (int j = 0; j <= 12; ++j)
        for (int i = 0; i <= 16; ++i) {
            const unsigned char expected = i <= kShapeKeepingBorderRings ? kCutBorder
                                           : std::min({16 - i, j, 12 - j}) <= kShapeKeepingBorderRings
                                               ? kSeenBorder
                                               : 0;
            EXPECT_EQ(kinds[j * 17 + i], expected) << i << " " << j;
        }
    std::vector<unsigned char> one_pair(s.flags.size(), 0);
    one_pair[1] = 1;  // reference 0, target 1
    for (const bool first_order : {true, false}) {
        RefinementProblem P = Problem_Of(s, 2, first_order);
        P.pair_flags = one_pair.data();
        P.shape_keeping = true;
        P.scene_box = box;  // both kinds of border
        std::vector<float> ref_v = s.vertices, fast_v = s.vertices, plain_v = s.vertices;
        {
            CaptureStdout quiet;
            ASSERT_TRUE(Photometric_Refinement_Reference(P, ref_v.data()).ok);
            ASSERT_TRUE(Photometric_Refinement_Fast(P, fast_v.data()).ok);
            P.shape_keeping = false;
            ASSERT_TRUE(Photometric_Refinement_Fast(P, plain_v.data()).ok);
        }
        double moved = 0.0;
        for (std::size_t k = 0; k < ref_v.size(); ++k) {
            ASSERT_NEAR(ref_v[k], fast_v[k], 1e-5) << k;
            moved = std::max(moved, static_cast<double>(std::fabs(fast_v[k] - plain_v[k])));
        }
        EXPECT_GT(moved, 2e-5) << "the shape-keeping smoothing changed nothing";
    }
}

TEST(RefinementKernels, WarpOfAPlaneEqualsTheTargetWhereVisible) {
    PlaneScene s = Make_Plane_Scene(2, 1.0, 0.0, 24, 18);
    const int V = static_cast<int>(s.vertices.size() / 3), F = static_cast<int>(s.facets.size() / 3);
    std::vector<std::uint64_t> keys(2 * kW * kH, Empty_ZBuffer_Key());
    std::vector<float> w1(2 * kW * kH), w2(2 * kW * kH);
    for (int i = 0; i < 2; ++i)
        for (int f = 0; f < F; ++f) {
            Kernel_TriMesh_Image_ZBuffering_CUDA(f, V, s.vertices.data(), F, s.facets.data(), s.records[i], 0,
                                                 0, kW, kH, keys.data() + i * kW * kH);
        }
    const TextureView tex = Layered_Images(s);
    std::vector<float> warped(kW * kH, 5.0f);
    For_Pixels(kW, kH, [&](int x, int y) {
        Kernel_Integrated_Perspective_Image_Model_Image_Warp_CUDA(x, y, s.records[0], keys.data(), 0,
                                                                  s.records[1], keys.data() + kW * kH, 1, kW,
                                                                  kH, tex, warped.data());
    });
    int visible = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const float value = warped[y * kW + x];
            // Where the reference sees the plane, project its point into the target.
            const Vec3d ray = Pixel_Ray(s.cameras[0], x, y), O = Camera_Centre(s.cameras[0]);
            const Vec3d X = O + ((kDepth - O.z) / ray.z) * ray;
            const Pixel2d t = Project_Point(s.cameras[1], X);
            const bool has_facet = Unpack_Facet(keys[y * kW + x]) >= 0;
            bool inside = t.u > 10.5 && t.u < kW - 10.5 && t.v > 10.5 && t.v < kH - 10.5;
            // The target confirms the point only where its own z-buffer holds the plane around it.
            for (int k = 0; inside && k < 4; ++k)
                inside = Unpack_Facet(keys[kW * kH + (static_cast<int>(t.v) + (k & 1)) * kW +
                                           static_cast<int>(t.u) + (k >> 1)]) >= 0;
            const bool outside = t.u < 9.5 || t.u > kW - 9.5 || t.v < 9.5 || t.v > kH - 9.5;
            if (!has_facet || outside) {
                EXPECT_EQ(value, -1.0f) << x << "," << y;
                continue;
            }
            if (!inside) continue;
            // The target's own image at that point, bilinear between its pixels.
            const int iu = static_cast<int>(t.u), iv = static_cast<int>(t.v);
            const double a = t.u - iu, b = t.v - iv;
            const unsigned char* img = s.images.data() + kW * kH;
            const double expect = (1 - a) * (1 - b) * img[iv * kW + iu] +
                                  a * (1 - b) * img[iv * kW + iu + 1] +
                                  (1 - a) * b * img[(iv + 1) * kW + iu] + a * b * img[(iv + 1) * kW + iu + 1];
            ASSERT_NE(value, -1.0f) << x << "," << y;
            EXPECT_NEAR(value, expect, 0.25) << x << "," << y;  // float geometry: ~1e-3 px
            ++visible;
        }
    EXPECT_GT(visible, kW * kH / 3);
}

// The target's z-buffer holds an occluder in front of the plane that the reference sees: a square parallel
// to it, a given fraction nearer along every target ray. An occluder 2 or 4 % nearer hides the plane's
// points behind it; one 0.5 % nearer is the same surface within the 1 % tolerance and confirms them.
TEST(RefinementKernels, WarpTellsAnOccluderAFewPercentNearerFromTheSurface) {
    const PlaneScene s = Make_Plane_Scene(2, 1.0, 0.0, 24, 18);
    const int V = static_cast<int>(s.vertices.size() / 3), F = static_cast<int>(s.facets.size() / 3);
    const TextureView tex = Layered_Images(s);
    std::vector<std::uint64_t> ref_keys(kW * kH, Empty_ZBuffer_Key());
    for (int f = 0; f < F; ++f)
        Kernel_TriMesh_Image_ZBuffering_CUDA(f, V, s.vertices.data(), F, s.facets.data(), s.records[0], 0, 0,
                                             kW, kH, ref_keys.data());
    const struct {
        double nearer;
        bool hides;
    } cases[] = {{0.02, true}, {0.04, true}, {0.005, false}};
    for (const auto& c : cases) {
        // The plane and, after its facets in the list, the occluder: a grid as fine as the plane's (the
        // z-buffer interpolates distances linearly on the screen, which large facets would bend by more than
        // the tolerance).
        std::vector<float> vertices = s.vertices;
        std::vector<int> facets = s.facets;
        const float z = static_cast<float>(kDepth * (1.0 - c.nearer));
        constexpr int kCellsX = 6, kCellsY = 5;
        for (int j = 0; j <= kCellsY; ++j)
            for (int i = 0; i <= kCellsX; ++i)
                vertices.insert(vertices.end(), {-0.6f + 1.2f * i / kCellsX, -0.5f + 1.0f * j / kCellsY, z});
        auto id = [&](int i, int j) { return V + j * (kCellsX + 1) + i; };
        for (int j = 0; j < kCellsY; ++j)
            for (int i = 0; i < kCellsX; ++i)
                facets.insert(facets.end(), {id(i, j), id(i, j + 1), id(i + 1, j), id(i + 1, j), id(i, j + 1),
                                             id(i + 1, j + 1)});
        const int all_v = static_cast<int>(vertices.size() / 3), all_f = static_cast<int>(facets.size() / 3);
        std::vector<std::uint64_t> tgt_keys(kW * kH, Empty_ZBuffer_Key());
        for (int f = 0; f < all_f; ++f)
            Kernel_TriMesh_Image_ZBuffering_CUDA(f, all_v, vertices.data(), all_f, facets.data(),
                                                 s.records[1], 0, 0, kW, kH, tgt_keys.data());
        std::vector<float> warped(kW * kH, 5.0f);
        For_Pixels(kW, kH, [&](int x, int y) {
            Kernel_Integrated_Perspective_Image_Model_Image_Warp_CUDA(x, y, s.records[0], ref_keys.data(), 0,
                                                                      s.records[1], tgt_keys.data(), 1, kW,
                                                                      kH, tex, warped.data());
        });
        int behind = 0, beside = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                if (Unpack_Facet(ref_keys[y * kW + x]) < 0) continue;
                const Vec3d ray = Pixel_Ray(s.cameras[0], x, y), O = Camera_Centre(s.cameras[0]);
                const Pixel2d t = Project_Point(s.cameras[1], O + ((kDepth - O.z) / ray.z) * ray);
                if (!(t.u > 12 && t.u < kW - 12 && t.v > 12 && t.v < kH - 12)) continue;
                // What the target sees around the projection: the occluder all over, or the plane.
                int occluder = 0, plane = 0;
                for (int row = static_cast<int>(t.v) - 1; row <= static_cast<int>(t.v) + 2; ++row)
                    for (int col = static_cast<int>(t.u) - 1; col <= static_cast<int>(t.u) + 2; ++col) {
                        const int seen = Unpack_Facet(tgt_keys[row * kW + col]);
                        occluder += seen >= F;
                        plane += seen >= 0 && seen < F;
                    }
                const float value = warped[y * kW + x];
                if (occluder == 16) {
                    ++behind;
                    EXPECT_EQ(value == -1.0f, c.hides) << c.nearer << " at " << x << "," << y;
                } else if (plane == 16) {
                    ++beside;
                    EXPECT_NE(value, -1.0f) << c.nearer << " at " << x << "," << y;
                }
            }
        EXPECT_GT(behind, 200) << c.nearer;
        EXPECT_GT(beside, 1000) << c.nearer;
    }
}

// One masked pixel whose facet meets the viewing ray at a given cosine: it adds to the gradient of the
// facet's corners from cos <= -0.1 on, and nothing when the facet faces away or is seen at a grazing angle
// (-0.1 < cos).
TEST(RefinementKernels, PhotometricGradientLeavesOutGrazingAndBackFacets) {
    const PlaneScene s = Make_Plane_Scene(2, 1.0, 0.0);
    const TextureView tex = Layered_Images(s);
    const int px = kW / 2 + 7, py = kH / 2 - 5, p = py * kW + px;
    std::vector<std::uint64_t> keys(kW * kH, Empty_ZBuffer_Key());
    keys[p] = Pack_Distance_Facet(static_cast<float>(kDepth), 0);
    std::vector<unsigned char> mask(kW * kH, 0);
    mask[p] = 1;
    std::vector<float> g(kW * kH, 0.0f), w1(kW * kH, 0.25f), w2(kW * kH, 0.35f);
    g[p] = 1.0f;
    const std::vector<int> facets = {0, 1, 2};
    // A unit vector across the ray, to tilt the normal away from it.
    const Vec3f r = Pixel_Ray_F(s.records[0], static_cast<float>(px), static_cast<float>(py));
    Vec3f across = {r.z, 0.0f, -r.x};
    const float len = V3_Norm(across);
    across = {across.x / len, across.y / len, across.z / len};
    const struct {
        float cosine;
        bool contributes;
    } cases[] = {{-0.9f, true},   {-0.2f, true},    {-0.11f, true}, {-0.09f, false},
                 {-0.05f, false}, {-0.001f, false}, {0.0f, false},  {0.4f, false}};
    for (const auto& c : cases) {
        const float sine = std::sqrt(1.0f - c.cosine * c.cosine);
        const std::vector<float> normal = {c.cosine * r.x + sine * across.x, c.cosine * r.y + sine * across.y,
                                           c.cosine * r.z + sine * across.z};
        ASSERT_NEAR(V3_Dot(V3_Load(normal.data()), r), c.cosine, 1e-6);
        std::vector<float> gradient(9, 0.0f), hits(3, 0.0f);
        For_Pixels(kW, kH, [&](int x, int y) {
            Kernel_Integrated_AddPhotometricGradient_ImagePair_CUDA(
                x, y, 1, facets.data(), normal.data(), kW, kH, s.records[0], keys.data(), 0, s.records[1],
                keys.data(), 1, tex, w1.data(), w2.data(), g.data(), mask.data(), static_cast<float>(kDepth),
                static_cast<float>(kDepth), 3, gradient.data(), hits.data());
        });
        float largest = 0.0f;
        for (float v : gradient) largest = std::max(largest, std::fabs(v));
        if (c.contributes) {
            EXPECT_EQ(hits, (std::vector<float>{1, 1, 1})) << c.cosine;
            EXPECT_GT(largest, 0.0f) << c.cosine;
        } else {
            EXPECT_EQ(hits, (std::vector<float>{0, 0, 0})) << c.cosine;
            EXPECT_EQ(largest, 0.0f) << c.cosine;
        }
    }
}

}  // namespace
