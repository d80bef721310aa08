// Photometric refinement kernels: per-thread functions, valid host code and valid CUDA device code.
//
// The refinement rasterises the mesh into every image (z-buffer), warps a target image into a reference view
// through the mesh, compares the two by 5 x 5 window NCC and carries the derivative of the negated NCC
// through the target's image gradient and the camera projection to the mesh vertices, displacing each facet
// along its normal. A smoothness term (umbrella operator) and fixed-step descent complete an iteration.
//
// Per-pixel maps of one camera are row-major, pixel (col, row) of a window with origin (ox, oy) at index
// (row - oy) * w + (col - ox). The z-buffer keeps distance and facet of a pixel in one 64-bit key
// (Pack_Distance_Facet), so that the two always belong to the same facet; a facet seen from its back keeps
// its distance but stores facet -1. Weight maps w1, w2 hold the barycentric weights of corners 1 and 2.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "src/ProgramCUDA/atomics.h"
#include "src/ProgramCUDA/device.h"
#include "src/ProgramCUDA/runtime.h"

// ---------------------------------------------------------------------------------------------------------
// Small single-precision geometry

struct Vec3f {
    float x, y, z;
};

KV_HOST_DEVICE inline Vec3f V3_Sub(Vec3f a, Vec3f b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
KV_HOST_DEVICE inline float V3_Dot(Vec3f a, Vec3f b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
KV_HOST_DEVICE inline float V3_Norm(Vec3f a) {
    return sqrtf(V3_Dot(a, a));
}
KV_HOST_DEVICE inline Vec3f V3_Load(const float* p) {
    return {p[0], p[1], p[2]};
}
// False for infinities and NaN (valid on host and device without a math-library call).
KV_HOST_DEVICE inline bool Is_Finite_F(float v) {
    return v - v == 0.0f;
}

// Camera centre O = -R^T t.
KV_HOST_DEVICE inline Vec3f Camera_Centre_F(const mycamera_cuda& c) {
    return {-(c.R[0] * c.t[0] + c.R[3] * c.t[1] + c.R[6] * c.t[2]),
            -(c.R[1] * c.t[0] + c.R[4] * c.t[1] + c.R[7] * c.t[2]),
            -(c.R[2] * c.t[0] + c.R[5] * c.t[1] + c.R[8] * c.t[2])};
}

// Unit viewing ray of pixel (u, v): normalise(R^T ((u - cx) / fx, (v - cy) / fy, 1)), intrinsics from K.
KV_HOST_DEVICE inline Vec3f Pixel_Ray_F(const mycamera_cuda& c, float u, float v) {
    const float a = (u - c.K[2]) / c.K[0], b = (v - c.K[5]) / c.K[4];
    Vec3f r = {c.R[0] * a + c.R[3] * b + c.R[6], c.R[1] * a + c.R[4] * b + c.R[7],
               c.R[2] * a + c.R[5] * b + c.R[8]};
    const float len = V3_Norm(r);
    r.x /= len;
    r.y /= len;
    r.z /= len;
    return r;
}

// (x, y, z) = P (X, 1).
KV_HOST_DEVICE inline Vec3f Project_Homogeneous(const mycamera_cuda& c, Vec3f X) {
    return {c.P[0] * X.x + c.P[1] * X.y + c.P[2] * X.z + c.P[3],
            c.P[4] * X.x + c.P[5] * X.y + c.P[6] * X.z + c.P[7],
            c.P[8] * X.x + c.P[9] * X.y + c.P[10] * X.z + c.P[11]};
}

// ---------------------------------------------------------------------------------------------------------
// Z-buffer keys

// The reset key: farthest distance, no facet.
KV_HOST_DEVICE inline std::uint64_t Empty_ZBuffer_Key() {
    return Pack_Distance_Facet(FLT_MAX, -1);
}

// Stores a key that no other thread updates at the same time (the resolve pass).
KV_HOST_DEVICE inline void Store_Key(std::uint64_t* address, std::uint64_t key) {
#if defined(__CUDA_ARCH__)
    *reinterpret_cast<volatile unsigned long long*>(address) = static_cast<unsigned long long>(key);
#else
    __atomic_store_n(address, key, __ATOMIC_RELAXED);
#endif
}

KV_HOST_DEVICE inline std::uint64_t Load_Key(const std::uint64_t* address) {
#if defined(__CUDA_ARCH__)
    return *reinterpret_cast<const volatile unsigned long long*>(address);
#else
    return __atomic_load_n(address, __ATOMIC_RELAXED);
#endif
}

// ---------------------------------------------------------------------------------------------------------
// Rasterisation, one thread per facet

// Projection of a corner: (x / z, y / z), or behind = true when z <= 0.
struct ProjectedCorner {
    float x, y;
    bool behind;
};

KV_HOST_DEVICE inline ProjectedCorner Project_Corner(const mycamera_cuda& c, Vec3f X) {
    const Vec3f p = Project_Homogeneous(c, X);
    if (!(p.z > 0.0f)) return {-1.0f, -1.0f, true};
    return {p.x / p.z, p.y / p.z, false};
}

// A facet corner as the z-buffer sees it: its projection and its distance from the camera centre.
struct ZBufferCorner {
    float x, y, d;
    bool behind;
};

KV_HOST_DEVICE inline ZBufferCorner ZBuffer_Corner(const mycamera_cuda& camera, const Vec3f& O, Vec3f V) {
    const ProjectedCorner c = Project_Corner(camera, V);
    return {c.x, c.y, V3_Norm(V3_Sub(V, O)), c.behind};
}

// A facet's pixel box and the barycentric weights at its first pixel with their increments per row and
// per column, for the z-buffer's walk.
struct FacetWalk {
    int xmin, xmax, ymin, ymax;
    float w1_col, w2_col;  // weights of corners 1 and 2 at (xmin, ymin)
    float w1_dx, w2_dx, w1_dy, w2_dy;
    float d0, d1, d2;  // corner distances
    bool front;
};

// Sets up the walk over the facet with corners c0, c1, c2. Returns false when the facet is skipped: a corner
// behind the camera, a projection that is not finite, a pixel box that comes within 10 pixels of the window
// border, or a zero projected area.
KV_HOST_DEVICE inline bool Setup_Facet_Walk(const ZBufferCorner& c0, const ZBufferCorner& c1,
                                            const ZBufferCorner& c2, int ox, int oy, int w, int h,
                                            FacetWalk* walk) {
    if (c0.behind || c1.behind || c2.behind) return false;
    const float x0 = c0.x, y0 = c0.y, x1 = c1.x, y1 = c1.y, x2 = c2.x, y2 = c2.y;
    // A corner that is not finite or beyond any int window cannot lie in the window: the facet is skipped
    // before any conversion to int.
    const float kFar = 1.0e9f;
    if (!(fabsf(x0) < kFar && fabsf(y0) < kFar && fabsf(x1) < kFar && fabsf(y1) < kFar && fabsf(x2) < kFar &&
          fabsf(y2) < kFar))
        return false;

    // Pixel box in double, truncated toward zero, tested against the window before use.
    const double lo_x = x0 < x1 ? (x0 < x2 ? x0 : x2) : (x1 < x2 ? x1 : x2);
    const double hi_x = x0 > x1 ? (x0 > x2 ? x0 : x2) : (x1 > x2 ? x1 : x2);
    const double lo_y = y0 < y1 ? (y0 < y2 ? y0 : y2) : (y1 < y2 ? y1 : y2);
    const double hi_y = y0 > y1 ? (y0 > y2 ? y0 : y2) : (y1 > y2 ? y1 : y2);
    const double bx0 = static_cast<double>(static_cast<long long>(lo_x - 0.5)) - 1.0;
    const double bx1 = static_cast<double>(static_cast<long long>(hi_x + 0.5)) + 1.0;
    const double by0 = static_cast<double>(static_cast<long long>(lo_y - 0.5)) - 1.0;
    const double by1 = static_cast<double>(static_cast<long long>(hi_y + 0.5)) + 1.0;
    if (!(bx0 >= static_cast<double>(ox) + 10.0 && by0 >= static_cast<double>(oy) + 10.0 &&
          bx1 <= static_cast<double>(ox) + static_cast<double>(w) - 10.0 &&
          by1 <= static_cast<double>(oy) + static_cast<double>(h) - 10.0))
        return false;
    walk->xmin = static_cast<int>(bx0);
    walk->xmax = static_cast<int>(bx1);
    walk->ymin = static_cast<int>(by0);
    walk->ymax = static_cast<int>(by1);

    const float D = (y1 - y0) * (x2 - x0) - (x1 - x0) * (y2 - y0);
    if (D == 0.0f || !Is_Finite_F(D)) return false;  // zero projected area covers no pixel
    const float s = 1.0f / D;
    walk->front = s > 0.0f;
    walk->d0 = c0.d;
    walk->d1 = c1.d;
    walk->d2 = c2.d;

    // Weights at (xmin, ymin), then constant increments per row (inner) and per column (outer).
    const float fx0 = static_cast<float>(walk->xmin), fy0 = static_cast<float>(walk->ymin);
    walk->w1_col = s * ((y0 - y2) * (fx0 - x2) - (x0 - x2) * (fy0 - y2));
    walk->w2_col = s * ((y1 - y0) * (fx0 - x0) - (x1 - x0) * (fy0 - y0));
    walk->w1_dy = s * (x2 - x0);
    walk->w2_dy = s * (x0 - x1);
    walk->w1_dx = s * (y0 - y2);
    walk->w2_dx = s * (y1 - y0);
    return true;
}

// Walks the pixels inside the facet with corners c0, c1, c2 exactly as the z-buffer does, and calls
// visit(index, distance, w1, w2, front_facing) for each: the whole pixel box, column by column, each
// column's weights its first ones plus one row increment per row. Returns without visiting when
// Setup_Facet_Walk skips the facet.
template <typename Visit>
KV_HOST_DEVICE inline void Walk_Projected_Facet(const ZBufferCorner& c0, const ZBufferCorner& c1,
                                                const ZBufferCorner& c2, int ox, int oy, int w, int h,
                                                const Visit& visit) {
    FacetWalk k;
    if (!Setup_Facet_Walk(c0, c1, c2, ox, oy, w, h, &k)) return;
    float w1_col = k.w1_col, w2_col = k.w2_col;
    for (int x = k.xmin; x <= k.xmax; ++x) {
        float w1 = w1_col, w2 = w2_col;
        for (int y = k.ymin; y <= k.ymax; ++y) {
            if (w1 >= 0.0f && w2 >= 0.0f && static_cast<double>(w1) + static_cast<double>(w2) <= 1.0) {
                const float d = (1.0f - w1 - w2) * k.d0 + w1 * k.d1 + w2 * k.d2;
                const std::size_t index = static_cast<std::size_t>(y - oy) * static_cast<std::size_t>(w) +
                                          static_cast<std::size_t>(x - ox);
                visit(index, d, w1, w2, k.front);
            }
            w1 += k.w1_dy;
            w2 += k.w2_dy;
        }
        w1_col += k.w1_dx;
        w2_col += k.w2_dx;
    }
}

// The same walk for facet f of a mesh, its corners projected here.
template <typename Visit>
KV_HOST_DEVICE inline void Walk_Facet_Pixels(int f, const float* vertices, const int* facets,
                                             const mycamera_cuda& camera, int ox, int oy, int w, int h,
                                             const Visit& visit) {
    const Vec3f O = Camera_Centre_F(camera);
    ZBufferCorner c[3];
    for (int k = 0; k < 3; ++k)
        c[k] = ZBuffer_Corner(camera, O, V3_Load(vertices + 3 * static_cast<std::size_t>(facets[3 * f + k])));
    Walk_Projected_Facet(c[0], c[1], c[2], ox, oy, w, h, visit);
}

// First pass: the atomic minimum of (distance, facet) at every pixel the facet covers.
KV_HOST_DEVICE inline void Kernel_TriMesh_Image_ZBuffering_CUDA(int f, [[maybe_unused]] int num_v,
                                                                const float* vertices, int num_f,
                                                                const int* facets, mycamera_cuda camera,
                                                                int ox, int oy, int w, int h,
                                                                std::uint64_t* keys) {
    if (f < 0 || f >= num_f) return;
    Walk_Facet_Pixels(f, vertices, facets, camera, ox, oy, w, h,
                      [&](std::size_t index, float d, float, float, bool) {
                          DistanceFacet_Atomic_Min(keys + index, Pack_Distance_Facet(d, f));
                      });
}

// Second pass, after the first has finished: where the stored key holds this facet, writes its weights; a
// facet seen from its back keeps the stored distance but stores facet -1 and weights -1.0. Only the facet
// part of the key is compared: a facet visits each pixel once, so the stored facet alone says that the key
// came from this visit, and a distance recomputed here that rounds differently from the first pass's cannot
// leave the pixel without its weights.
KV_HOST_DEVICE inline void Kernel_TriMesh_Image_ZBuffering_Resolve_CUDA(
    int f, [[maybe_unused]] int num_v, const float* vertices, int num_f, const int* facets,
    mycamera_cuda camera, int ox, int oy, int w, int h, std::uint64_t* keys, float* w1_map, float* w2_map) {
    if (f < 0 || f >= num_f) return;
    Walk_Facet_Pixels(f, vertices, facets, camera, ox, oy, w, h,
                      [&](std::size_t index, float, float w1, float w2, bool front) {
                          const std::uint64_t stored = Load_Key(keys + index);
                          if (Unpack_Facet(stored) != f) return;
                          if (front) {
                              w1_map[index] = w1;
                              w2_map[index] = w2;
                          } else {
                              Store_Key(keys + index, Pack_Distance_Facet(Unpack_Distance(stored), -1));
                              w1_map[index] = -1.0f;
                              w2_map[index] = -1.0f;
                          }
                      });
}

// ---------------------------------------------------------------------------------------------------------
// Image-model warp, one thread per reference pixel

// Writes into warped[y * w + x] the target image's grey value (0..255) at the surface point that reference
// pixel (x, y) sees, or -1.0 where there is none: no facet, a projection within 10 pixels of the target's
// border, or a point that the target's z-buffer does not confirm within 1 % of its distance at any of the
// four pixels around the projection. sample(u, v) reads the target image at texture coordinates (u, v).
// The surface point that reference pixel (x, y) sees at distance d: O + d r.
KV_HOST_DEVICE inline Vec3f Surface_Point(const mycamera_cuda& cam, int x, int y, float d, Vec3f* ray) {
    const Vec3f O = Camera_Centre_F(cam);
    const Vec3f r = Pixel_Ray_F(cam, static_cast<float>(x), static_cast<float>(y));
    if (ray) *ray = r;
    return {O.x + d * r.x, O.y + d * r.y, O.z + d * r.z};
}

// The target image's grey value (0..255) at a surface point that projects to (u, v) in the target at distance
// dt from its centre, or -1.0 where there is none: a projection within 10 pixels of the target's border, or a
// point that the target's z-buffer does not confirm within 1 % of its distance at any of the four pixels
// around the projection. sample(u, v) reads the target image at texture coordinates (u, v).
template <typename Sample>
KV_HOST_DEVICE inline float Warp_Projected_Point(float u, float v, float dt, const std::uint64_t* tgt_keys,
                                                 int w, int h, const Sample& sample) {
    if (!(10.0f < u && u < static_cast<float>(w - 10) && 10.0f < v && v < static_cast<float>(h - 10)))
        return -1.0f;
    const int iu = static_cast<int>(u), iv = static_cast<int>(v);
    const double tol = 0.01 * static_cast<double>(dt);
    bool visible = false;
    for (int k = 0; k < 4 && !visible; ++k) {
        const int row = iv + (k & 1), col = iu + (k >> 1);
        const float D = Unpack_Distance(tgt_keys[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) +
                                                 static_cast<std::size_t>(col)]);
        visible = fabs(static_cast<double>(D) - static_cast<double>(dt)) < tol;
    }
    if (!visible) return -1.0f;
    return 255.0f * sample(u + 0.5f, v + 0.5f);
}

// The same for surface point X (a point behind the target projects to (-1, -1), outside the band).
template <typename Sample>
KV_HOST_DEVICE inline float Warp_Surface_Point(Vec3f X, const mycamera_cuda& tgt_cam,
                                               const std::uint64_t* tgt_keys, int w, int h,
                                               const Sample& sample) {
    const ProjectedCorner t = Project_Corner(tgt_cam, X);
    const float dt = V3_Norm(V3_Sub(Camera_Centre_F(tgt_cam), X));
    return Warp_Projected_Point(t.x, t.y, dt, tgt_keys, w, h, sample);
}

// Writes into warped[y * w + x] the target image's value at the surface point that reference pixel (x, y)
// sees, or -1.0 where it sees no facet or the target has no value there.
template <typename Sample>
KV_HOST_DEVICE inline void Image_Model_Warp(int x, int y, const mycamera_cuda& ref_cam,
                                            const std::uint64_t* ref_keys, const mycamera_cuda& tgt_cam,
                                            const std::uint64_t* tgt_keys, int w, int h, float* warped,
                                            const Sample& sample) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p =
        static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
    warped[p] = -1.0f;
    const std::uint64_t key = ref_keys[p];
    if (Unpack_Facet(key) < 0) return;
    const Vec3f X = Surface_Point(ref_cam, x, y, Unpack_Distance(key), nullptr);
    warped[p] = Warp_Surface_Point(X, tgt_cam, tgt_keys, w, h, sample);
}

// The target image is layer tgt_layer of the layered texture of all images.
KV_HOST_DEVICE inline void Kernel_Integrated_Perspective_Image_Model_Image_Warp_CUDA(
    int x, int y, mycamera_cuda ref_cam, const std::uint64_t* ref_keys, [[maybe_unused]] int ref_layer,
    mycamera_cuda tgt_cam, const std::uint64_t* tgt_keys, int tgt_layer, int w, int h, TextureView tex_imgs,
    float* warped) {
    Image_Model_Warp(x, y, ref_cam, ref_keys, tgt_cam, tgt_keys, w, h, warped,
                     [&](float u, float v) { return Tex2D_Layered(tex_imgs, u, v, tgt_layer); });
}

// The target image is a 2D texture of its own.
KV_HOST_DEVICE inline void Kernel_Perspective_Image_Model_Image_Warp_CUDA(
    int x, int y, mycamera_cuda ref_cam, const std::uint64_t* ref_keys, mycamera_cuda tgt_cam,
    const std::uint64_t* tgt_keys, int w, int h, TextureView tex_ref_img, float* warped) {
    Image_Model_Warp(x, y, ref_cam, ref_keys, tgt_cam, tgt_keys, w, h, warped,
                     [&](float u, float v) { return Tex2D(tex_ref_img, u, v); });
}

// Unit normal (V1 - V0) x (V2 - V0) / |...|; a zero-area facet gives non-finite components.
KV_HOST_DEVICE inline void Kernel_Compute_FacetNormal(int f, [[maybe_unused]] int num_v,
                                                      const float* vertices, int num_f, const int* facets,
                                                      float* normals) {
    if (f < 0 || f >= num_f) return;
    const Vec3f V0 = V3_Load(vertices + 3 * static_cast<std::size_t>(facets[3 * f]));
    const Vec3f a = V3_Sub(V3_Load(vertices + 3 * static_cast<std::size_t>(facets[3 * f + 1])), V0);
    const Vec3f b = V3_Sub(V3_Load(vertices + 3 * static_cast<std::size_t>(facets[3 * f + 2])), V0);
    const Vec3f n = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    const float len = V3_Norm(n);
    normals[3 * f] = n.x / len;
    normals[3 * f + 1] = n.y / len;
    normals[3 * f + 2] = n.z / len;
}

// ---------------------------------------------------------------------------------------------------------
// NCC chain over (2r + 1) x (2r + 1) windows, one thread per pixel; every kernel writes every pixel.

KV_HOST_DEVICE inline bool Ncc_Interior(int x, int y, int w, int h, int r) {
    return x >= r && x < w - r && y >= r && y < h - r;
}

KV_HOST_DEVICE inline std::size_t Pixel_Index(int x, int y, int w) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

// 1 where the whole window lies inside the image and holds values of J (no -1.0), else 0.
KV_HOST_DEVICE inline void Kernel_Compute_VisibleMask_CUDA(int x, int y, int w, int h, const float* J,
                                                           unsigned char* mask, int r) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    if (!Ncc_Interior(x, y, w, h, r)) {
        mask[p] = 0;
        return;
    }
    for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy)
            if (J[Pixel_Index(x + dx, y + dy, w)] == -1.0f) {
                mask[p] = 0;
                return;
            }
    mask[p] = 1;
}

KV_HOST_DEVICE inline void Kernel_Compute_Mean_CUDA(int x, int y, int w, int h, const float* image,
                                                    const unsigned char* mask, float* mean, int r) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    mean[p] = 0.0f;
    if (!Ncc_Interior(x, y, w, h, r) || mask[p] != 1) return;
    float sum = 0.0f;
    for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy) sum += image[Pixel_Index(x + dx, y + dy, w)];
    mean[p] = sum / static_cast<float>((2 * r + 1) * (2 * r + 1));
}

// Window variance about the centre pixel's mean, plus 1.0; 1.0 at unmasked interior pixels, 0 elsewhere.
KV_HOST_DEVICE inline void Kernel_Compute_Var_CUDA(int x, int y, int w, int h, const float* image,
                                                   const float* mean, const unsigned char* mask, float* var,
                                                   int r) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    if (!Ncc_Interior(x, y, w, h, r)) {
        var[p] = 0.0f;
        return;
    }
    if (mask[p] != 1) {
        var[p] = 1.0f;
        return;
    }
    const float m = mean[p];
    float sum = 0.0f;
    for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy) {
            const float e = image[Pixel_Index(x + dx, y + dy, w)] - m;
            sum += e * e;
        }
    var[p] = sum / static_cast<float>((2 * r + 1) * (2 * r + 1)) + 1.0f;
}

KV_HOST_DEVICE inline void Kernel_Compute_Cov_CUDA(int x, int y, int w, int h, const float* I,
                                                   const float* mean_I, [[maybe_unused]] const float* var_I,
                                                   const float* J, const float* mean_J,
                                                   [[maybe_unused]] const float* var_J,
                                                   const unsigned char* mask, float* cov, int r) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    cov[p] = 0.0f;
    if (!Ncc_Interior(x, y, w, h, r) || mask[p] != 1) return;
    const float mi = mean_I[p], mj = mean_J[p];
    float sum = 0.0f;
    for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy) {
            const std::size_t q = Pixel_Index(x + dx, y + dy, w);
            sum += (I[q] - mi) * (J[q] - mj);
        }
    cov[p] = sum / static_cast<float>((2 * r + 1) * (2 * r + 1));
}

KV_HOST_DEVICE inline void Kernel_Compute_CC_CUDA(int x, int y, int w, int h, const float* cov,
                                                  const float* var_I, const float* var_J,
                                                  const unsigned char* mask, float* ncc, int r) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    ncc[p] = 0.0f;
    if (!Ncc_Interior(x, y, w, h, r) || mask[p] != 1) return;
    ncc[p] = cov[p] / sqrtf(var_I[p] * var_J[p]);
}

// Confidence weight of a window: m / (m + 100) with m the smaller of the two variances.
KV_HOST_DEVICE inline float Ncc_Confidence(float var_I, float var_J) {
    const float m = fminf(var_I, var_J);
    return m / (m + 100.0f);
}

// Coefficients of the NCC derivative, averaged over the masked windows that contain the pixel and scaled by
// the confidence weight.
KV_HOST_DEVICE inline void Kernel_Compute_AlphaBetaGamma_CUDA(int x, int y, int w, int h, const float* mean_I,
                                                              const float* mean_J, const float* var_I,
                                                              const float* var_J, const float* ncc,
                                                              const unsigned char* mask, float* alpha,
                                                              float* beta, float* gamma, int r) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    alpha[p] = beta[p] = gamma[p] = 0.0f;
    if (!Ncc_Interior(x, y, w, h, r) || mask[p] != 1) return;
    float A = 0.0f, B = 0.0f, G = 0.0f;
    int N = 0;
    for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy) {
            const std::size_t q = Pixel_Index(x + dx, y + dy, w);
            if (mask[q] != 1) continue;
            const float s = 1.0f / sqrtf(var_I[q] * var_J[q]);
            const float t = ncc[q] / var_J[q];
            A -= s;
            B += t;
            G += mean_I[q] * s - mean_J[q] * t;
            ++N;
        }
    const float c = Ncc_Confidence(var_I[p], var_J[p]);
    alpha[p] = A / static_cast<float>(N) * c;
    beta[p] = B / static_cast<float>(N) * c;
    gamma[p] = G / static_cast<float>(N) * c;
}

KV_HOST_DEVICE inline void Kernel_Compute_NCCGrad_FromAlphaBetaGamma_CUDA(
    int x, int y, int w, int h, const float* I, const float* J, const float* alpha, const float* beta,
    const float* gamma, const unsigned char* mask, float* g, int r) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    g[p] = 0.0f;
    if (!Ncc_Interior(x, y, w, h, r) || mask[p] != 1) return;
    g[p] = alpha[p] * I[p] + beta[p] * J[p] + gamma[p];
}

// ---------------------------------------------------------------------------------------------------------
// Photometric gradient of one pair

// The scalar that pixel (x, y) contributes along the normal of the facet it sees: sigma * q, where
// q = (dE/dX . r) / cos moves the facet's plane along its normal, and sigma scales by the two mean distances
// over the focal lengths; gp is the pixel's NCC derivative. The caller tests the pixel's mask. Returns false
// when the pixel contributes nothing (no facet, facing away or grazing: cos > -0.1).
struct PixelGradient {
    int facet;
    float w1, w2;
    float sq;  // sigma * q
};

// Whether a pixel whose facet has cos = n . r with the viewing ray contributes: only facets that face the
// reference camera, and not at grazing angles (cos > -0.1, compared in double, contributes nothing).
KV_HOST_DEVICE inline bool Steep_Enough_To_Contribute(float cosine) {
    return !(static_cast<double>(cosine) > -0.1);
}

// The same for a surface point X seen along the unit ray r through facet f (unit normal n).
template <typename Sample>
KV_HOST_DEVICE inline bool Photometric_Point_Gradient(Vec3f X, Vec3f r, Vec3f n, const mycamera_cuda& ref_cam,
                                                      const mycamera_cuda& tgt_cam, float gp, float ref_mean,
                                                      float tgt_mean, const Sample& sample, float* sq) {
    const float cosine = V3_Dot(n, r);
    if (!Steep_Enough_To_Contribute(cosine)) return false;
    const Vec3f t = Project_Homogeneous(tgt_cam, X);
    float u = -1.0f, v = -1.0f;
    if (t.z > 0.0f) {
        u = t.x / t.z;
        v = t.y / t.z;
    }
    const float* P = tgt_cam.P;
    const float zz = t.z * t.z;
    const float gx = sample(u + 1.0f, v + 0.5f) - sample(u, v + 0.5f);
    const float gy = sample(u + 0.5f, v + 1.0f) - sample(u + 0.5f, v);
    Vec3f grad;
    float* gr = &grad.x;
    for (int k = 0; k < 3; ++k) {
        const float du = (P[k] * t.z - t.x * P[8 + k]) / zz;
        const float dv = (P[4 + k] * t.z - t.y * P[8 + k]) / zz;
        gr[k] = gp * (gx * du + gy * dv);
    }
    const float q = V3_Dot(grad, r) / cosine;
    const float sigma = (ref_mean * tgt_mean) / (ref_cam.fx * ref_cam.fy);
    *sq = sigma * q;
    return true;
}

template <typename Sample>
KV_HOST_DEVICE inline bool Photometric_Pixel_Gradient(
    int x, int y, int w, const float* normals, const mycamera_cuda& ref_cam, const std::uint64_t* ref_keys,
    const mycamera_cuda& tgt_cam, const float* w1_map, const float* w2_map, float gp, float ref_mean,
    float tgt_mean, const Sample& sample, PixelGradient* out) {
    const std::size_t p = Pixel_Index(x, y, w);
    const std::uint64_t key = ref_keys[p];
    const int f = Unpack_Facet(key);
    if (f < 0) return false;
    Vec3f r;
    const Vec3f X = Surface_Point(ref_cam, x, y, Unpack_Distance(key), &r);
    const Vec3f n = V3_Load(normals + 3 * static_cast<std::size_t>(f));
    if (!Photometric_Point_Gradient(X, r, n, ref_cam, tgt_cam, gp, ref_mean, tgt_mean, sample, &out->sq))
        return false;
    out->facet = f;
    out->w1 = w1_map[p];
    out->w2 = w2_map[p];
    return true;
}

// Adds every masked reference pixel's contribution to the gradient of its facet's corners (atomic float adds,
// weights 1 - w1 - w2, w1, w2 along the facet normal) and 1.0 to their per-pair hit counts.
KV_HOST_DEVICE inline void Kernel_Integrated_AddPhotometricGradient_ImagePair_CUDA(
    int x, int y, [[maybe_unused]] int num_f, const int* facets, const float* normals, int w, int h,
    mycamera_cuda ref_cam, const std::uint64_t* ref_keys, [[maybe_unused]] int ref_layer,
    mycamera_cuda tgt_cam, [[maybe_unused]] const std::uint64_t* tgt_keys, int tgt_layer,
    TextureView tex_imgs, const float* w1_map, const float* w2_map, const float* g, const unsigned char* mask,
    float ref_mean, float tgt_mean, [[maybe_unused]] int num_v, float* vertex_gradient, float* hit_count) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const std::size_t p = Pixel_Index(x, y, w);
    if (mask[p] != 1) return;
    PixelGradient pg;
    if (!Photometric_Pixel_Gradient(
            x, y, w, normals, ref_cam, ref_keys, tgt_cam, w1_map, w2_map, g[p], ref_mean, tgt_mean,
            [&](float u, float v) { return Tex2D_Layered(tex_imgs, u, v, tgt_layer); }, &pg))
        return;
    const Vec3f n = V3_Load(normals + 3 * static_cast<std::size_t>(pg.facet));
    const float weights[3] = {1.0f - pg.w1 - pg.w2, pg.w1, pg.w2};
    for (int k = 0; k < 3; ++k) {
        const std::size_t vtx = static_cast<std::size_t>(facets[3 * pg.facet + k]);
        const float a = pg.sq * weights[k];
        Float_Atomic_Add(vertex_gradient + 3 * vtx, a * n.x);
        Float_Atomic_Add(vertex_gradient + 3 * vtx + 1, a * n.y);
        Float_Atomic_Add(vertex_gradient + 3 * vtx + 2, a * n.z);
        Float_Atomic_Add(hit_count + vtx, 1.0f);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Per-vertex kernels

KV_HOST_DEVICE inline void Kernel_Update_Vt_Image_Pair_Count(int i, int num_v, float* pair_count,
                                                             const float* hit_count) {
    if (i < 0 || i >= num_v) return;
    if (hit_count[i] > 0.0f) pair_count[i] += 1.0f;
}

// Averages the gradient over the pairs that saw the vertex; a vertex that no pair saw, or whose average is
// not finite, gets 0 and mask 0.
KV_HOST_DEVICE inline void Kernel_Normalize_GRAD_PHOTO(int i, int num_v, float* gradient,
                                                       const float* pair_count, unsigned char* vertex_mask) {
    if (i < 0 || i >= num_v) return;
    float* gi = gradient + 3 * static_cast<std::size_t>(i);
    const float count = pair_count[i];
    if (count >= 1.0f) {
        const float a = gi[0] / count, b = gi[1] / count, c = gi[2] / count;
        if (Is_Finite_F(a) && Is_Finite_F(b) && Is_Finite_F(c)) {
            gi[0] = a;
            gi[1] = b;
            gi[2] = c;
            vertex_mask[i] = 1;
            return;
        }
    }
    gi[0] = gi[1] = gi[2] = 0.0f;
    vertex_mask[i] = 0;
}

// Umbrella operator: out_i = in_i - mean of the neighbours' inputs; with second_order, divided by
// W = 1 + sum over neighbours of n_i / n_j. A vertex without neighbours gets a zero vector (it has no
// neighbourhood to be pulled toward). input and output must not alias.
KV_HOST_DEVICE inline void Kernel_ComputeSmoothnessGradient(
    int i, int num_v, const float* input, [[maybe_unused]] int num_f, [[maybe_unused]] const int* facets,
    const int* valences, const int* num_valences, const int* offsets, float* output, bool second_order) {
    if (i < 0 || i >= num_v) return;
    float* out = output + 3 * static_cast<std::size_t>(i);
    const int n = num_valences[i];
    if (n <= 0) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    const float* in = input + 3 * static_cast<std::size_t>(i);
    float o0 = in[0], o1 = in[1], o2 = in[2];
    float W = 1.0f;
    const float fn = static_cast<float>(n);
    for (int m = 0; m < n; ++m) {
        const int j = valences[offsets[i] + m];
        const float* inj = input + 3 * static_cast<std::size_t>(j);
        o0 -= inj[0] / fn;
        o1 -= inj[1] / fn;
        o2 -= inj[2] / fn;
        if (second_order && num_valences[j] > 0) W += fn / static_cast<float>(num_valences[j]);
    }
    if (second_order) {
        o0 /= W;
        o1 /= W;
        o2 /= W;
    }
    out[0] = o0;
    out[1] = o1;
    out[2] = o2;
}

// Shape-keeping form of a smoothing vector (the high-quality refinement). Away from the mesh's open
// borders, the vertex normal is the sum of the unit normals of the facets around the vertex (corners
// vf_corners[vf_start[i]] .. [vf_start[i + 1] - 1], each 3 * facet + corner; zero-area facets, whose
// normals are not finite, are left out), and the component of the level's smoothing vector along it, which
// pulls the surface inward on convex parts, is weighted by the vertex's photometric support,
// min(1, pairs / kShapeKeepingFullSupportPairs): a vertex that no image pair sees only slides along the
// surface and a thinly seen one sinks slower. The tangential component is kept whole: it spaces the
// vertices evenly without moving the surface. Near an open border (near_border[i] set), whose fringe of
// weakly seen facets would stay ragged, the vertex gets the plain first-order vector instead, scaled by
// border_scale (the first-order step over the level's step), and by kSeenBorderStepShare near a border
// where the images stop seeing the surface (near_border[i] 2): at the full step that fringe draws in like a
// membrane and the border recedes from surface the images still see at a slant, while a border that the
// scene box cut (1) needs the full step to smooth the cut. A vertex without a defined normal keeps the
// level's vector. Each thread reads its own vertex of smooth and first before it writes out, so out may be
// either of them.
constexpr float kShapeKeepingFullSupportPairs = 4.0f;
constexpr float kSeenBorderStepShare = 0.5f;
KV_HOST_DEVICE inline void Kernel_Shape_Keeping_Smoothness(int i, int num_v, const float* smooth,
                                                           const float* first, float border_scale,
                                                           const float* normals, const int* vf_start,
                                                           const int* vf_corners, const float* pair_count,
                                                           const unsigned char* near_border, float* out) {
    if (i < 0 || i >= num_v) return;
    const Vec3f s = V3_Load(smooth + 3 * static_cast<std::size_t>(i));
    const Vec3f l = V3_Load(first + 3 * static_cast<std::size_t>(i));
    float* o = out + 3 * static_cast<std::size_t>(i);
    if (near_border[i]) {
        const float b = near_border[i] == 2 ? kSeenBorderStepShare * border_scale : border_scale;
        o[0] = b * l.x;
        o[1] = b * l.y;
        o[2] = b * l.z;
        return;
    }
    Vec3f n = {0.0f, 0.0f, 0.0f};
    for (int c = vf_start[i]; c < vf_start[i + 1]; ++c) {
        const Vec3f fn = V3_Load(normals + 3 * static_cast<std::size_t>(vf_corners[c] / 3));
        if (!Is_Finite_F(fn.x) || !Is_Finite_F(fn.y) || !Is_Finite_F(fn.z)) continue;
        n.x += fn.x;
        n.y += fn.y;
        n.z += fn.z;
    }
    const float len = V3_Norm(n);
    if (!(len > 0.0f)) {
        o[0] = s.x;
        o[1] = s.y;
        o[2] = s.z;
        return;
    }
    n.x /= len;
    n.y /= len;
    n.z /= len;
    const float support = pair_count[i] / kShapeKeepingFullSupportPairs;
    const float keep = support >= 1.0f ? 1.0f : (support > 0.0f ? support : 0.0f);
    const float drop = (1.0f - keep) * V3_Dot(s, n);
    o[0] = s.x - drop * n.x;
    o[1] = s.y - drop * n.y;
    o[2] = s.z - drop * n.z;
}

KV_HOST_DEVICE inline void Kernel_GradientDescent(int i, int num_v, float* vertices, const float* gradient,
                                                  float step) {
    if (i < 0 || i >= num_v) return;
    for (int k = 0; k < 3; ++k)
        vertices[3 * static_cast<std::size_t>(i) + k] -= step * gradient[3 * static_cast<std::size_t>(i) + k];
}
