// The two forms of the photometric refinement, and what they share.
//
//  - The per-thread form (Photometric_Refinement_Reference) launches the kernels of refinement_kernels.h on
//    the runtime layer, one launch per kernel, image and pair; it is the CUDA backend's refinement and the
//    reference. Its vertex gradient is summed by atomic float additions, in no fixed order.
//  - The fast form (Photometric_Refinement_Fast, CPU backend only) computes the same iteration with box
//    sums, the NCC chain fused over bands of rows, and the gradient gathered per facet and per vertex in a
//    fixed order, so that its result is the same bits for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "src/ProgramCUDA/device.h"

// Window radius of the NCC (5 x 5 windows) and the step sizes of one iteration.
constexpr int kRefineNccRadius = 2;
constexpr float kPhotometricStep = static_cast<float>(0.1 * 750.0);
constexpr float kFirstOrderSmoothingStep = 0.1f;
constexpr float kSecondOrderSmoothingStep = static_cast<float>(0.1 * 5.0);

struct RefinementProblem {
    int num_v = 0;
    int num_f = 0;
    const int* facets = nullptr;
    int valence_len = 0;
    const int* valences = nullptr;
    const int* num_valences = nullptr;
    const int* offsets = nullptr;
    int num_images = 0;
    int w = 0, h = 0;
    const mycamera_cuda* cameras = nullptr;
    const unsigned char* images = nullptr;
    int iterations = 0;
    const unsigned char* pair_flags = nullptr;
    bool first_order = false;
    // Shape-keeping smoothing (Kernel_Shape_Keeping_Smoothness) in place of the plain smoothing vector.
    bool shape_keeping = false;
    // The scene box (min x, max x, min y, max y, min z, max z), or null: tells the open borders that the box
    // cut from those where the images stop seeing the surface (Near_Open_Border).
    const float* scene_box = nullptr;
};

// What a test may capture of the first iteration (each field filled only when the run gets that far).
struct RefinementProbe {
    int pair_ref = -1, pair_tgt = -1;   // the pair whose per-pixel maps are captured
    std::vector<double> mean_distance;  // per image; NaN where the mesh covers no pixel
    std::vector<std::uint64_t> keys;    // num_images * w * h z-buffer keys of the first iteration
    std::vector<float> w1, w2;          // num_images * w * h weights (valid where the key has a facet)
    std::vector<float> warped, ncc, g;  // w * h maps of the captured pair
    std::vector<unsigned char> mask;    // w * h
    std::vector<float> gradient;        // 3 * num_v averaged photometric gradient
    std::vector<float> pair_count;      // num_v
};

// An ordered pair of images.
struct ImagePair {
    int ref, tgt;
};

// The facet corners around every vertex: corners[start[v]] .. corners[start[v + 1] - 1] are 3 * f + k for
// every facet f whose corner k is v, in facet order. start has num_v + 1 entries.
void Vertex_Facet_Corners(const RefinementProblem& problem, std::vector<int>& start, std::vector<int>& corners);

// One value per vertex: whether, and near which kind of open border, the vertex lies: within
// kShapeKeepingBorderRings rings of neighbours of a vertex on an open edge (a side that only one facet has).
// kCutBorder where that border vertex lies within kCutBorderShare of the scene box's extent of one of its
// faces (the box cut a surface that goes on), or where the problem has no scene box; kSeenBorder where the
// border lies inside the box (the images stop seeing the surface there); 0 elsewhere. Near both kinds, a
// vertex is near a cut border. vertices: 3 * num_v floats.
constexpr int kShapeKeepingBorderRings = 3;
constexpr unsigned char kCutBorder = 1;
constexpr unsigned char kSeenBorder = 2;
constexpr float kCutBorderShare = 0.03f;
std::vector<unsigned char> Near_Open_Border(const RefinementProblem& problem, const float* vertices);

// Ok when the problem can run: counts, sizes, pointers, facet corners and neighbour lists.
Status Check_Refinement_Problem(const RefinementProblem& problem, const float* vertices);

// The image pairs of an iteration: flag[i * n + j] set, i != j, and both images with a mean distance; in
// reference-major index order.
std::vector<ImagePair> Refinement_Pairs(const RefinementProblem& problem,
                                        const std::vector<double>& mean_distance);

// Mean of the distances of the pixels whose key holds a facet, summed in double (row by row, then the rows in
// order); NaN when there is no such pixel.
double Mean_Key_Distance(const std::uint64_t* keys, int w, int h);

// Prints one "Warning: " line for every image whose mean distance is not defined.
void Warn_Images_Without_Mean_Distance(const std::vector<double>& mean_distance);

// Fails with a message naming both figures when needed_bytes exceed the free device memory (a query that
// fails passes).
Status Check_Free_Device_Memory(std::size_t needed_bytes);

// The in-place progress text of iteration it.
void Print_Refinement_Progress(int it, int iterations);

// The memory each form allocates for a problem (device memory of the per-thread form, host memory of the
// fast form, the caller's arrays aside); the driver compares it with the free memory before it allocates.
std::size_t Reference_Refinement_Bytes(const RefinementProblem& problem);
#if !defined(KELVANE_BACKEND_CUDA)
std::size_t Fast_Refinement_Bytes(const RefinementProblem& problem);
#endif

// vertices: 3 * num_v floats, refined in place on success and unchanged on a failure.
Status Photometric_Refinement_Reference(const RefinementProblem& problem, float* vertices,
                                        RefinementProbe* probe = nullptr);
#if !defined(KELVANE_BACKEND_CUDA)
// Images of up to this many pixels are refined with the threads shared by reference image, larger ones so
// too unless that needs more memory than sharing every pair's rows; both give the same bits. 0 shares the
// rows of every image (tests run small images that way).
extern std::size_t g_reference_parallel_pixels;

// The z-buffer of one image in one pass over the facets in index order, without atomics: the same keys and
// weights as the two kernel passes (a facet replaces what it is nearer than; at equal distance the later
// facet wins).
void ZBuffer_In_Facet_Order(int num_v, const float* vertices, int num_f, const int* facets,
                            const mycamera_cuda& camera, int ox, int oy, int w, int h, std::uint64_t* keys, float* w1,
                            float* w2);
Status Photometric_Refinement_Fast(const RefinementProblem& problem, float* vertices,
                                   RefinementProbe* probe = nullptr);
#endif
