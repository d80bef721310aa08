// Launchable thread functors of the refinement kernels (one per kernel, arguments as members) and the launch
// sequences that the drivers share. Included only by driver sources, which the CUDA build compiles with nvcc.
#pragma once

#include <cstdint>

#include "src/ProgramCUDA/refinement_kernels.h"
#include "src/ProgramCUDA/runtime.h"

// Block of the refinement's image kernels.
constexpr int kRefineBlock = 16;

// First of two passes over the facets, one thread per index f. Launch_1D always launches more
// threads than num_f: 1000 facets give 1000 / 512 + 1 = 2 blocks, so f runs to 1023 and the
// kernel's own guard must drop 1000..1023. The functor is copied into the launch, so its pointers
// have to be device addresses that stay allocated until the launch has finished.
struct ZBufferThread {
    int num_v;
    const float* vertices;
    int num_f;
    const int* facets;
    mycamera_cuda camera;
    int ox, oy, w, h;
    std::uint64_t* keys;
    KV_HOST_DEVICE void operator()(int f) const {
        Kernel_TriMesh_Image_ZBuffering_CUDA(f, num_v, vertices, num_f, facets, camera, ox, oy, w, h, keys);
    }
};

// Second pass over the same facets, with the same camera and window, once the first pass has
// finished with keys. It adds the two weight images w1 and w2, which the first pass does not
// receive.
struct ZBufferResolveThread {
    int num_v;
    const float* vertices;
    int num_f;
    const int* facets;
    mycamera_cuda camera;
    int ox, oy, w, h;
    std::uint64_t* keys;
    float* w1;
    float* w2;
    KV_HOST_DEVICE void operator()(int f) const {
        Kernel_TriMesh_Image_ZBuffering_Resolve_CUDA(f, num_v, vertices, num_f, facets, camera, ox, oy, w, h,
                                                     keys, w1, w2);
    }
};

struct FillKeysThread {
    std::size_t n;
    std::uint64_t* keys;
    std::uint64_t value;
    KV_HOST_DEVICE void operator()(int i) const {
        // The bound is checked here because no kernel function is called to do it. With n = 512
        // the grid has 2 blocks, and threads 512..1023 must return without writing.
        if (i < 0 || static_cast<std::size_t>(i) >= n) return;
        keys[i] = value;
    }
};

// Rasterises the mesh into keys and weights that hold an earlier state (reset keys for a fresh image).
inline Status Launch_ZBuffer(int num_v, const float* vertices, int num_f, const int* facets,
                             const mycamera_cuda& camera, int ox, int oy, int w, int h, std::uint64_t* keys,
                             float* w1, float* w2) {
    // Both passes must get identical geometry, camera and window, since the second works on the
    // keys the first has left. No explicit wait is needed between them: the CPU launch returns
    // when done, and CUDA runs launches of one stream in order.
    const Status st =
        Launch_1D(num_f, ZBufferThread{num_v, vertices, num_f, facets, camera, ox, oy, w, h, keys});
    // On CUDA this catches only an error of the launch itself; an error during execution appears
    // at the next synchronising call.
    if (!st) return st;
    return Launch_1D(
        num_f, ZBufferResolveThread{num_v, vertices, num_f, facets, camera, ox, oy, w, h, keys, w1, w2});
}

// Reference and target share one texture view here and are told apart by ref_layer and tgt_layer.
// WarpThread is the variant with a texture for the reference image alone and no layers.
struct IntegratedWarpThread {
    mycamera_cuda ref_cam;
    const std::uint64_t* ref_keys;
    int ref_layer;
    mycamera_cuda tgt_cam;
    const std::uint64_t* tgt_keys;
    int tgt_layer;
    int w, h;
    TextureView tex_imgs;
    float* warped;
    KV_HOST_DEVICE void operator()(int x, int y) const {
        Kernel_Integrated_Perspective_Image_Model_Image_Warp_CUDA(
            x, y, ref_cam, ref_keys, ref_layer, tgt_cam, tgt_keys, tgt_layer, w, h, tex_imgs, warped);
    }
};

struct WarpThread {
    mycamera_cuda ref_cam;
    const std::uint64_t* ref_keys;
    mycamera_cuda tgt_cam;
    const std::uint64_t* tgt_keys;
    int w, h;
    TextureView tex_ref_img;
    float* warped;
    KV_HOST_DEVICE void operator()(int x, int y) const {
        Kernel_Perspective_Image_Model_Image_Warp_CUDA(x, y, ref_cam, ref_keys, tgt_cam, tgt_keys, w, h,
                                                       tex_ref_img, warped);
    }
};

// The normals belong to the vertex positions at launch time, so they must be computed again once
// DescentThread has moved the vertices.
struct FacetNormalThread {
    int num_v;
    const float* vertices;
    int num_f;
    const int* facets;
    float* normals;
    KV_HOST_DEVICE void operator()(int f) const {
        Kernel_Compute_FacetNormal(f, num_v, vertices, num_f, facets, normals);
    }
};

// Grey bytes to floats 0..255 (the reference image I of a pair).
struct BytesToFloatThread {
    std::size_t n;
    const unsigned char* bytes;
    float* out;
    KV_HOST_DEVICE void operator()(int i) const {
        if (i < 0 || static_cast<std::size_t>(i) >= n) return;
        // The value is not scaled, unlike a texture fetch, which is normalised to [0, 1]: byte 128
        // becomes 128.0 here but about 0.502 from a texture.
        out[i] = static_cast<float>(bytes[i]);
    }
};

// The buffers of the NCC chain of one pair, all w x h in the reference view.
struct NccBuffers {
    // The two input images; the chain only reads them, so both must be filled before its first
    // step.
    const float* I;
    const float* J;
    unsigned char* mask;
    // Each is written by one step and read by later ones, except g, the chain's result. The
    // pointers are not owned, and one set can serve the next pair only when nothing still needs g
    // or mask.
    float *mean_I, *mean_J, *var_I, *var_J, *cov, *ncc, *alpha, *beta, *gamma, *g;
};

// One functor type for all steps, so CUDA builds a single kernel entry whose register needs cover
// the most demanding case. Every thread of a launch takes the same branch, as step is fixed per
// launch.
struct NccChainStep {
    int step;  // 0 mask, 1 mean I, 2 mean J, 3 var I, 4 var J, 5 cov, 6 ncc, 7 alpha beta gamma, 8 g
    int w, h, r;
    NccBuffers b;
    KV_HOST_DEVICE void operator()(int x, int y) const {
        switch (step) {
            case 0:
                Kernel_Compute_VisibleMask_CUDA(x, y, w, h, b.J, b.mask, r);
                break;
            case 1:
                Kernel_Compute_Mean_CUDA(x, y, w, h, b.I, b.mask, b.mean_I, r);
                break;
            case 2:
                Kernel_Compute_Mean_CUDA(x, y, w, h, b.J, b.mask, b.mean_J, r);
                break;
            case 3:
                Kernel_Compute_Var_CUDA(x, y, w, h, b.I, b.mean_I, b.mask, b.var_I, r);
                break;
            case 4:
                Kernel_Compute_Var_CUDA(x, y, w, h, b.J, b.mean_J, b.mask, b.var_J, r);
                break;
            case 5:
                // Takes the variances as well as the means, so steps 1 to 4 must all be complete.
                Kernel_Compute_Cov_CUDA(x, y, w, h, b.I, b.mean_I, b.var_I, b.J, b.mean_J, b.var_J, b.mask,
                                        b.cov, r);
                break;
            case 6:
                Kernel_Compute_CC_CUDA(x, y, w, h, b.cov, b.var_I, b.var_J, b.mask, b.ncc, r);
                break;
            case 7:
                Kernel_Compute_AlphaBetaGamma_CUDA(x, y, w, h, b.mean_I, b.mean_J, b.var_I, b.var_J, b.ncc,
                                                   b.mask, b.alpha, b.beta, b.gamma, r);
                break;
            default:
                // Reads the coefficients of step 7 rather than the means, variances, cov or ncc,
                // which are no longer needed by this point.
                Kernel_Compute_NCCGrad_FromAlphaBetaGamma_CUDA(x, y, w, h, b.I, b.J, b.alpha, b.beta, b.gamma,
                                                               b.mask, b.g, r);
                break;
        }
    }
};

// The chain in its order: mask, mean I, mean J, var I, var J, cov, ncc, alpha beta gamma, g.
inline Status Launch_Ncc_Chain(int w, int h, int r, const NccBuffers& b) {
    // Each step is its own launch because threads of one launch run in no fixed order: a merged
    // step could read values that another thread has yet to write.
    for (int step = 0; step <= 8; ++step) {
        // For a 640 x 480 image this makes 41 x 31 blocks of 16 x 16, so x runs to 655 and y to
        // 495, and the kernels must reject what lies outside.
        const Status st = Launch_2D<kRefineBlock, kRefineBlock>(w, h, NccChainStep{step, w, h, r, b});
        if (!st) return st;
    }
    return Status::Ok();
}

// Runs per pixel but accumulates per vertex, so threads of different pixels can reach the same
// vertex entry at once. It needs the keys and weights of Launch_ZBuffer, the facet normals, and g
// and mask from the NCC chain of the same pair.
struct PhotometricGradientThread {
    int num_f;
    const int* facets;
    const float* normals;
    int w, h;
    mycamera_cuda ref_cam;
    const std::uint64_t* ref_keys;
    int ref_layer;
    mycamera_cuda tgt_cam;
    const std::uint64_t* tgt_keys;
    int tgt_layer;
    TextureView tex_imgs;
    const float* w1;
    const float* w2;
    const float* g;
    const unsigned char* mask;
    float ref_mean, tgt_mean;
    int num_v;
    float* vertex_gradient;
    float* hit_count;
    KV_HOST_DEVICE void operator()(int x, int y) const {
        Kernel_Integrated_AddPhotometricGradient_ImagePair_CUDA(
            x, y, num_f, facets, normals, w, h, ref_cam, ref_keys, ref_layer, tgt_cam, tgt_keys, tgt_layer,
            tex_imgs, w1, w2, g, mask, ref_mean, tgt_mean, num_v, vertex_gradient, hit_count);
    }
};

// Carries one pair's hit_count into pair_count, so it belongs after that pair's gradient launch
// and before hit_count is reused for another pair.
struct PairCountThread {
    int num_v;
    float* pair_count;
    const float* hit_count;
    KV_HOST_DEVICE void operator()(int i) const {
        Kernel_Update_Vt_Image_Pair_Count(i, num_v, pair_count, hit_count);
    }
};

// Works on gradient in place, so it should run once, after the last pair has been added and
// counted; a second launch would normalise values already normalised.
struct NormalizeGradientThread {
    int num_v;
    float* gradient;
    const float* pair_count;
    unsigned char* vertex_mask;
    KV_HOST_DEVICE void operator()(int i) const {
        Kernel_Normalize_GRAD_PHOTO(i, num_v, gradient, pair_count, vertex_mask);
    }
};

// Output must be a different buffer from input: threads run in no fixed order, so writing in place
// would mix old and new values.
struct SmoothnessThread {
    int num_v;
    const float* input;
    int num_f;
    const int* facets;
    const int* valences;
    const int* num_valences;
    const int* offsets;
    float* output;
    bool second_order;
    KV_HOST_DEVICE void operator()(int i) const {
        Kernel_ComputeSmoothnessGradient(i, num_v, input, num_f, facets, valences, num_valences, offsets,
                                         output, second_order);
    }
};

struct ShapeKeepingThread {
    int num_v;
    const float* smooth;
    const float* first;
    float border_scale;
    const float* normals;
    const int* vf_start;
    const int* vf_corners;
    const float* pair_count;
    const unsigned char* near_border;
    float* out;
    KV_HOST_DEVICE void operator()(int i) const {
        Kernel_Shape_Keeping_Smoothness(i, num_v, smooth, first, border_scale, normals, vf_start, vf_corners,
                                        pair_count, near_border, out);
    }
};

// The only functor here that writes the vertices, and it does so in place. Keys, weights and
// normals computed before it describe the old positions and must be rebuilt for the next
// iteration.
struct DescentThread {
    int num_v;
    float* vertices;
    const float* gradient;
    float step;
    KV_HOST_DEVICE void operator()(int i) const {
        Kernel_GradientDescent(i, num_v, vertices, gradient, step);
    }
};
