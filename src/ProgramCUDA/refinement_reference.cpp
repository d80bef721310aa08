// The per-thread refinement on the runtime layer: every kernel launched on its own, buffers kept on the
// device for the whole call. The CUDA build compiles this same file with nvcc (refinement_cuda.cu), where it
// is the refinement of Integrated_TriMesh_Photometric_Refinement_CUDA.
#include <algorithm>
#include <iostream>
#include <vector>

#include "src/ProgramCUDA/fill.h"
#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/refinement_threads.h"
#include "src/ProgramCUDA/runtime.h"

namespace {}  // namespace

// Per image 18 bytes a pixel (key 8, weights 8, the grey image twice: as bytes for the reference image's
// floats and in the layered texture), once 49 bytes a pixel (the reference image's floats, J, ten statistics
// maps and the mask), and the mesh arrays.
std::size_t Reference_Refinement_Bytes(const RefinementProblem& P) {
    // Both factors are widened before the product, so a w * h beyond the int range does not
    // overflow here.
    const std::size_t pixels = static_cast<std::size_t>(P.w) * static_cast<std::size_t>(P.h);
    const std::size_t n = static_cast<std::size_t>(P.num_images);
    const std::size_t V = static_cast<std::size_t>(P.num_v), F = static_cast<std::size_t>(P.num_f);
    // These terms mirror the allocations in Run_Reference, so a buffer added there needs its bytes
    // added here. A vertex costs 65 bytes: four float triples, two ints, one mask byte and two
    // floats. A facet costs 24 for its corners and its normal. Ten images of 1000 x 1000 pixels
    // give 180 MB + 49 MB before cameras and mesh.
    return n * pixels * 18 + pixels * 49 + n * sizeof(mycamera_cuda) + V * (3 * 4 * 4 + 4 * 2 + 1 + 2 * 4) +
           F * (3 * 4 + 3 * 4) + static_cast<std::size_t>(P.valence_len) * 4 +
           (P.shape_keeping ? (V + 1 + 3 * F) * 4 + V : 0);
}

namespace {

// Gives each listed buffer n elements and stops at the first failure, leaving the later ones
// unallocated. The list holds pointers to the caller's buffers, so ownership of what was already
// allocated stays there.
template <typename T>
Status Allocate_All(std::size_t n, std::initializer_list<DeviceBuffer<T>*> buffers) {
    for (DeviceBuffer<T>* b : buffers) {
        const Status st = b->Allocate(n);
        if (!st) return st;
    }
    return Status::Ok();
}

// Everything between the first and the last device-memory line; every device buffer is gone on return.
Status Run_Reference(const RefinementProblem& P, float* vertices, RefinementProbe* probe) {
    Status st;
    const int n = P.num_images, w = P.w, h = P.h, V = P.num_v, F = P.num_f, r = kRefineNccRadius;
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);

    DevicePrintScope print_kit;
    if (!print_kit.status) return print_kit.status;
    // Every launch and copy below: the first failure is kept and ends the call at the next check.
    auto step = [&st](Status s) {
        // The argument is evaluated before this test, so a launch made after a failure still runs
        // and only its status is dropped. The form "if (st) st = ..." used for allocations and
        // downloads skips the call itself.
        if (st) st = std::move(s);
    };

    DeviceBuffer<float> d_vertices, d_normals, d_gradient, d_smooth1, d_smooth2, d_hits, d_pairs, d_w1, d_w2;
    DeviceBuffer<int> d_facets, d_valences, d_num_valences, d_offsets, d_vf_start, d_vf_corners;
    DeviceBuffer<std::uint64_t> d_keys;
    DeviceBuffer<unsigned char> d_bytes, d_mask, d_vertex_mask, d_near_border;
    DeviceBuffer<float> d_I, d_J, d_mean_I, d_mean_J, d_var_I, d_var_J, d_cov, d_ncc, d_alpha, d_beta,
        d_gamma, d_g;
    Texture tex_imgs;
    // Elements of a buffer that holds one w * h slice per image, image i starting at i * pixels.
    const std::size_t stack = static_cast<std::size_t>(n) * pixels;

    // Each line runs only while the status is still ok, so an upload is not tried on a buffer
    // whose allocation failed. One check after the whole chain is then enough.
    if (st) st = d_vertices.Allocate(3 * static_cast<std::size_t>(V));
    if (st) st = d_vertices.Upload(vertices, 3 * static_cast<std::size_t>(V));
    if (st) st = d_facets.Allocate(3 * static_cast<std::size_t>(F));
    if (st) st = d_facets.Upload(P.facets, 3 * static_cast<std::size_t>(F));
    if (st) st = d_valences.Allocate(static_cast<std::size_t>(P.valence_len));
    if (st) st = d_valences.Upload(P.valences, static_cast<std::size_t>(P.valence_len));
    if (st) st = Allocate_All<int>(static_cast<std::size_t>(V), {&d_num_valences, &d_offsets});
    if (st) st = d_num_valences.Upload(P.num_valences, static_cast<std::size_t>(V));
    if (st) st = d_offsets.Upload(P.offsets, static_cast<std::size_t>(V));
    // With no images there are no layers to create, so the texture stays unset; the pair list is
    // then empty too, and no kernel samples it.
    if (st && n > 0) st = tex_imgs.Create_Layered(P.images, w, h, n, FilterMode::kLinear);
    // The same images again as plain bytes: the reference image of a pair is read pixel by pixel
    // from here, while the warp samples the target through the filtered texture.
    if (st) st = d_bytes.Allocate(stack);
    if (st) st = d_bytes.Upload(P.images, stack);
    if (st) st = d_keys.Allocate(stack);
    if (st) st = Allocate_All<float>(stack, {&d_w1, &d_w2});
    // One set of maps serves the whole run, so each pair overwrites what the pair before it left.
    if (st)
        st = Allocate_All<float>(pixels, {&d_I, &d_J, &d_mean_I, &d_mean_J, &d_var_I, &d_var_J, &d_cov,
                                          &d_ncc, &d_alpha, &d_beta, &d_gamma, &d_g});
    if (st) st = d_mask.Allocate(pixels);
    if (st) st = d_normals.Allocate(3 * static_cast<std::size_t>(F));
    if (st) st = Allocate_All<float>(3 * static_cast<std::size_t>(V), {&d_gradient, &d_smooth1, &d_smooth2});
    if (st) st = Allocate_All<float>(static_cast<std::size_t>(V), {&d_hits, &d_pairs});
    if (st) st = d_vertex_mask.Allocate(static_cast<std::size_t>(V));
    // Corner lists and border marks are built once on the host. The corner lists depend on the
    // facets alone; the border marks come from the unrefined vertices and stay as they are while
    // the mesh moves.
    if (st && P.shape_keeping) {
        std::vector<int> start, corners;
        Vertex_Facet_Corners(P, start, corners);
        if (st) st = d_vf_start.Allocate(start.size());
        if (st) st = d_vf_start.Upload(start.data(), start.size());
        if (st) st = d_vf_corners.Allocate(corners.size());
        if (st) st = d_vf_corners.Upload(corners.data(), corners.size());
        const std::vector<unsigned char> near = Near_Open_Border(P, vertices);
        if (st) st = d_near_border.Allocate(near.size());
        if (st) st = d_near_border.Upload(near.data(), near.size());
    }
    if (!st) return st;
    Print_Device_Memory_Line(std::cout, kMemoryAfterAllocating);

    // Slices of the stacked buffers: with 128 x 96 images a slice has 12288 elements, so image 2
    // starts at element 24576.
    auto keys_of = [&](int i) { return d_keys.data() + static_cast<std::size_t>(i) * pixels; };
    auto w1_of = [&](int i) { return d_w1.data() + static_cast<std::size_t>(i) * pixels; };
    auto w2_of = [&](int i) { return d_w2.data() + static_cast<std::size_t>(i) * pixels; };
    auto rasterise = [&](int i) {
        // The keys must be emptied first. The z-buffer keeps the nearest facet, so keys left from
        // earlier vertex positions could win over the surface where it is now.
        step(Launch_1D(static_cast<int>(pixels), FillKeysThread{pixels, keys_of(i), Empty_ZBuffer_Key()}));
        step(Launch_ZBuffer(V, d_vertices.data(), F, d_facets.data(), P.cameras[i], 0, 0, w, h, keys_of(i),
                            w1_of(i), w2_of(i)));
    };

    // Mean distances of the unrefined mesh, fixed for all iterations.
    std::vector<double> mean_distance(n);
    {
        // A single host slice is reused from image to image, since only the mean of each is kept.
        std::vector<std::uint64_t> keys(pixels);
        for (int i = 0; i < n; ++i) {
            rasterise(i);
            step(Copy_Device_To_Host(keys.data(), keys_of(i), pixels * sizeof(std::uint64_t)));
            // The status is checked before the keys are read: after a failed copy the mean would
            // be taken over stale or zeroed host data.
            if (!st) return st;
            mean_distance[i] = Mean_Key_Distance(keys.data(), w, h);
        }
    }
    Warn_Images_Without_Mean_Distance(mean_distance);
    if (probe) probe->mean_distance = mean_distance;
    // The pair list is fixed for the run. Images with a NaN mean distance are left out of it, so
    // the gradient kernel gets defined distances for both images.
    const std::vector<ImagePair> pairs = Refinement_Pairs(P, mean_distance);

    // A bundle of raw device pointers that owns nothing and is filled by position. Nearly all of
    // them are float maps, so the compiler would not notice two that changed places.
    const NccBuffers ncc_buffers{d_I.data(),      d_J.data(),     d_mask.data(),  d_mean_I.data(),
                                 d_mean_J.data(), d_var_I.data(), d_var_J.data(), d_cov.data(),
                                 d_ncc.data(),    d_alpha.data(), d_beta.data(),  d_gamma.data(),
                                 d_g.data()};
    // 0.1 for the first-order vector, 0.5 for the second-order one.
    const float smoothing_step = P.first_order ? kFirstOrderSmoothingStep : kSecondOrderSmoothingStep;
    // With zero iterations the loop is skipped and the vertices come back as they were uploaded.
    for (int it = 1; it <= P.iterations; ++it) {
        Print_Refinement_Progress(it, P.iterations);
        // Gradient and pair count add up over the pairs of one iteration, so both restart from
        // zero here.
        step(Set_FloatArray(3 * V, d_gradient.data(), 0.0f));
        step(Set_FloatArray(V, d_pairs.data(), 0.0f));
        // Normals follow the current vertices. The gradient and the shape-keeping step both read
        // them, and the vertices do not move until the end of the iteration.
        step(Launch_1D(F, FacetNormalThread{V, d_vertices.data(), F, d_facets.data(), d_normals.data()}));
        // A pair reads the z-buffers of its reference and its target, so the images are all
        // rasterised before the first pair.
        for (int i = 0; i < n; ++i) rasterise(i);
        if (probe && it == 1) {
            probe->keys.resize(stack);
            probe->w1.resize(stack);
            probe->w2.resize(stack);
            if (st) st = d_keys.Download(probe->keys.data(), stack);
            if (st) st = d_w1.Download(probe->w1.data(), stack);
            if (st) st = d_w2.Download(probe->w2.data(), stack);
            if (!st) return st;
        }
        for (const ImagePair& pair : pairs) {
            const int i = pair.ref, j = pair.tgt;
            // Hits belong to one pair: the gradient kernel adds to them, and the pair count below
            // reads them before the next pair clears them.
            step(Set_FloatArray(V, d_hits.data(), 0.0f));
            // Fills d_J with the target image as seen from the reference; pixels the target does
            // not confirm get -1, which the mask of the NCC chain turns into holes.
            step(Launch_2D<kRefineBlock, kRefineBlock>(
                w, h,
                IntegratedWarpThread{P.cameras[i], keys_of(i), i, P.cameras[j], keys_of(j), j, w, h,
                                     tex_imgs.view(), d_J.data()}));
            step(Launch_1D(static_cast<int>(pixels),
                           BytesToFloatThread{pixels, d_bytes.data() + static_cast<std::size_t>(i) * pixels,
                                              d_I.data()}));
            // Needs both d_I and d_J in place, and leaves in d_g and d_mask what the gradient
            // kernel reads next.
            step(Launch_Ncc_Chain(w, h, r, ncc_buffers));
            step(Launch_2D<kRefineBlock, kRefineBlock>(
                w, h,
                PhotometricGradientThread{F,
                                          d_facets.data(),
                                          d_normals.data(),
                                          w,
                                          h,
                                          P.cameras[i],
                                          keys_of(i),
                                          i,
                                          P.cameras[j],
                                          keys_of(j),
                                          j,
                                          tex_imgs.view(),
                                          w1_of(i),
                                          w2_of(i),
                                          d_g.data(),
                                          d_mask.data(),
                                          static_cast<float>(mean_distance[i]),
                                          static_cast<float>(mean_distance[j]),
                                          V,
                                          d_gradient.data(),
                                          d_hits.data()}));
            step(Launch_1D(V, PairCountThread{V, d_pairs.data(), d_hits.data()}));
            if (!st) return st;
            // The maps are shared by the pairs, so they are downloaded before the next pair
            // overwrites them. The probe's default of -1 matches no pair.
            if (probe && it == 1 && i == probe->pair_ref && j == probe->pair_tgt) {
                probe->warped.resize(pixels);
                probe->ncc.resize(pixels);
                probe->g.resize(pixels);
                probe->mask.resize(pixels);
                if (st) st = d_J.Download(probe->warped.data(), pixels);
                if (st) st = d_ncc.Download(probe->ncc.data(), pixels);
                if (st) st = d_g.Download(probe->g.data(), pixels);
                if (st) st = d_mask.Download(probe->mask.data(), pixels);
                if (!st) return st;
            }
        }
        // Turns sums into means once the last pair is in: a sum of (2, 4, 6) over 2 pairs becomes
        // (1, 2, 3). A vertex with no pair, or with a sum that is not finite, gets a zero gradient
        // and mask 0.
        step(Launch_1D(V,
                       NormalizeGradientThread{V, d_gradient.data(), d_pairs.data(), d_vertex_mask.data()}));
        if (probe && it == 1) {
            probe->gradient.resize(3 * static_cast<std::size_t>(V));
            probe->pair_count.resize(static_cast<std::size_t>(V));
            if (st) st = d_gradient.Download(probe->gradient.data(), probe->gradient.size());
            if (st) st = d_pairs.Download(probe->pair_count.data(), probe->pair_count.size());
            if (!st) return st;
        }
        // The second pass takes the first one's output as its input, so their order is fixed. A
        // vertex raised 0.6 above a regular ring of six gets 0.6 from the first pass; if its
        // neighbours got -0.6, the second gives (0.6 + 0.6) / 7.
        step(
            Launch_1D(V, SmoothnessThread{V, d_vertices.data(), F, d_facets.data(), d_valences.data(),
                                          d_num_valences.data(), d_offsets.data(), d_smooth1.data(), false}));
        step(Launch_1D(V, SmoothnessThread{V, d_smooth1.data(), F, d_facets.data(), d_valences.data(),
                                           d_num_valences.data(), d_offsets.data(), d_smooth2.data(), true}));
        float* smooth = P.first_order ? d_smooth1.data() : d_smooth2.data();
        // Rewrites the chosen vector in place. The ratio undoes the step applied below: in
        // second-order mode 0.1 / 0.5 = 0.2, and 0.2 * 0.5 brings the first-order vector used near
        // borders back to its own step of 0.1. The pair counts must be final by now.
        if (P.shape_keeping)
            step(Launch_1D(
                V, ShapeKeepingThread{V, smooth, d_smooth1.data(), kFirstOrderSmoothingStep / smoothing_step,
                                      d_normals.data(), d_vf_start.data(), d_vf_corners.data(),
                                      d_pairs.data(), d_near_border.data(), smooth}));
        // Gradient and smoothing vector were both computed from the vertices before this move, so
        // the photometric step does not feed into the smoothing of the same iteration.
        step(Launch_1D(V, DescentThread{V, d_vertices.data(), d_gradient.data(), kPhotometricStep}));
        step(Launch_1D(V, DescentThread{V, d_vertices.data(), smooth, smoothing_step}));
        if (!st) return st;
    }

    step(Device_Print_Display(std::cout, true));
    if (!st) return st;
    // The download goes to a separate array first, so a copy that fails partway leaves the
    // caller's vertices unchanged.
    std::vector<float> refined(3 * static_cast<std::size_t>(V));
    if (!(st = d_vertices.Download(refined.data(), refined.size()))) return st;
    std::copy(refined.begin(), refined.end(), vertices);
    return Status::Ok();
}

}  // namespace

Status Photometric_Refinement_Reference(const RefinementProblem& P, float* vertices, RefinementProbe* probe) {
    Status st = Check_Refinement_Problem(P, vertices);
    if (!st) return st;
    // Printed only once the problem has passed its check, so refused arguments produce no memory
    // lines.
    Print_Device_Memory_Line(std::cout, kMemoryBeforeAllocating);
    if (!(st = Check_Free_Device_Memory(Reference_Refinement_Bytes(P)))) return st;
    // The buffers live inside this call, so the line printed after it reports the memory once they
    // have been released.
    if (!(st = Run_Reference(P, vertices, probe))) return st;
    // Ends the progress text, which rewrites its own line with carriage returns.
    std::cout << std::endl;
    Print_Device_Memory_Line(std::cout, kMemoryAfterFree);
    std::cout << std::endl;
    return Status::Ok();
}
