// Checks, pair selection, mean distances and printed lines shared by both forms of the refinement, and the
// host operation that chooses the form of the backend.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include "common/progress.h"
#include "src/ProgramCUDA/atomics.h"
#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/refinement_checks.h"
#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/runtime.h"

// Cheap structural tests run first, and each later one relies on those before it: the neighbour
// check needs the num_v that the mesh check has accepted. The vertices come as a separate argument
// because they are not part of P.
Status Check_Refinement_Problem(const RefinementProblem& P, const float* vertices) {
    const std::string what = "refinement";
    Status st = Check_Mesh_Arrays(what, P.num_v, vertices, P.num_f, P.facets);
    if (st) st = Check_Neighbourhoods(what, P.num_v, P.valence_len, P.valences, P.num_valences, P.offsets);
    if (!st) return st;
    if (P.num_images < 0) return Status::Error(what + ": negative image count");
    if (P.iterations < 0) return Status::Error(what + ": negative iteration count");
    // Without images the size, cameras, images and flags are never looked at, so they may be zero
    // or null here.
    if (P.num_images == 0) return Status::Ok();
    std::size_t pixels = 0;
    if (!(st = Check_Image_Size(what, P.w, P.h, &pixels))) return st;
    if (!P.cameras || !P.images || !P.pair_flags)
        return Status::Error(what + ": no cameras, images or pair flags");
    // Computed in double because the same product in size_t could wrap and look small.
    if (static_cast<double>(pixels) * static_cast<double>(P.num_images) * 24.0 >
        static_cast<double>(std::numeric_limits<std::size_t>::max()))
        return Status::Error(what + ": image stack too large");
    return Status::Ok();
}

// Pairs are ordered: (i, j) and (j, i) have separate flags and can both appear. Row i, column j is
// read, so with 3 images the pair (2, 0) uses flag 6. Only the flag value 1 selects a pair.
// mean_distance needs one entry per image, and a NaN entry removes that image from both roles.
std::vector<ImagePair> Refinement_Pairs(const RefinementProblem& P,
                                        const std::vector<double>& mean_distance) {
    std::vector<ImagePair> pairs;
    const int n = P.num_images;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            if (i == j || P.pair_flags[static_cast<std::size_t>(i) * n + j] != 1) continue;
            if (std::isnan(mean_distance[i]) || std::isnan(mean_distance[j])) continue;
            pairs.push_back({i, j});
        }
    return pairs;
}

// Averages the distances of the pixels whose key holds a facet index of 0 or more; the others
// count neither in the sum nor in the divisor. Rows are summed separately and then added, and
// since floating-point addition depends on order, a single running sum could change the last bits
// of the result.
double Mean_Key_Distance(const std::uint64_t* keys, int w, int h) {
    double sum = 0.0;
    std::size_t count = 0;
    for (int y = 0; y < h; ++y) {
        double row = 0.0;
        const std::uint64_t* k = keys + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x)
            if (Unpack_Facet(k[x]) >= 0) {
                row += static_cast<double>(Unpack_Distance(k[x]));
                ++count;
            }
        sum += row;
    }
    // NaN marks an image with no covered pixel. Refinement_Pairs and
    // Warn_Images_Without_Mean_Distance test for exactly this, so returning 0 instead would let
    // the image into pairs.
    return count ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

// Builds, by counting sort, the list of facet corners at each vertex: those of v are
// corners[start[v]] up to but excluding corners[start[v + 1]]. A corner c encodes facet c / 3 and
// position c % 3. Facets (0,1,2) and (2,1,3) give start 0,1,3,5,6 and corners 0,1,4,2,3,5. Facet
// indices must already be checked, as they are used as subscripts here.
void Vertex_Facet_Corners(const RefinementProblem& P, std::vector<int>& start, std::vector<int>& corners) {
    start.assign(static_cast<std::size_t>(P.num_v) + 1, 0);
    corners.assign(3 * static_cast<std::size_t>(P.num_f), 0);
    // Counts go one slot too high so that the running sum below turns them directly into start
    // positions.
    for (int f = 0; f < P.num_f; ++f)
        for (int k = 0; k < 3; ++k) ++start[P.facets[3 * f + k] + 1];
    for (int v = 0; v < P.num_v; ++v) start[v + 1] += start[v];
    // A separate write cursor per vertex keeps start intact. Facets are visited in ascending
    // order, so the corners of each vertex end up ascending too.
    std::vector<int> next(start.begin(), start.end() - 1);
    for (int f = 0; f < P.num_f; ++f)
        for (int k = 0; k < 3; ++k) corners[next[P.facets[3 * f + k]]++] = 3 * f + k;
}

// Returns one mark per vertex: 0 away from open borders, otherwise kCutBorder or kSeenBorder.
// Border vertices are found first, then the marks spread along the neighbour lists for
// kShapeKeepingBorderRings rings.
std::vector<unsigned char> Near_Open_Border(const RefinementProblem& P, const float* vertices) {
    const std::size_t V = static_cast<std::size_t>(P.num_v);
    std::vector<unsigned char> near(V, 0);
    std::vector<std::pair<int, int>> sides;
    sides.reserve(3 * static_cast<std::size_t>(P.num_f));
    for (int f = 0; f < P.num_f; ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = P.facets[3 * f + k], b = P.facets[3 * f + (k + 1) % 3];
            // The smaller index goes first so that both facets at a side produce the same pair,
            // whatever their winding; sorting then puts equal pairs next to each other.
            sides.emplace_back(std::min(a, b), std::max(a, b));
        }
    std::sort(sides.begin(), sides.end());
    // A border vertex counts as cut when it lies near a face of the scene box or beyond it, since
    // x - lo or hi - x is then negative. The box is stored as lo, hi per axis. Without a box every
    // border vertex is cut.
    auto kind = [&](int v) {
        if (!P.scene_box) return kCutBorder;
        for (int a = 0; a < 3; ++a) {
            const float lo = P.scene_box[2 * a], hi = P.scene_box[2 * a + 1];
            const float x = vertices[3 * static_cast<std::size_t>(v) + a];
            const float reach = kCutBorderShare * (hi - lo);
            if (x - lo < reach || hi - x < reach) return kCutBorder;
        }
        return kSeenBorder;
    };
    for (std::size_t a = 0; a < sides.size();) {
        std::size_t b = a + 1;
        while (b < sides.size() && sides[b] == sides[a]) ++b;
        // A run of length 1 is a side used by a single facet, which makes it an open border. Sides
        // shared by two or more facets are skipped.
        if (b - a == 1)
            for (const int v : {sides[a].first, sides[a].second}) near[v] = kind(v);
        a = b;
    }
    std::vector<unsigned char> grown;
    for (int ring = 0; ring < kShapeKeepingBorderRings; ++ring) {
        // Marks are read from near and written to grown. Updating in place would let a mark travel
        // through several neighbours in one pass, depending on vertex numbering.
        grown = near;
        for (std::size_t v = 0; v < V; ++v)
            if (near[v])
                for (int m = 0; m < P.num_valences[v]; ++m) {
                    unsigned char& g = grown[P.valences[P.offsets[v] + m]];
                    // A cut mark overwrites a seen one, while a seen mark fills only unmarked
                    // vertices, so the result does not depend on the order of the visits.
                    if (g == 0 || near[v] == kCutBorder) g = near[v];
                }
        near.swap(grown);
    }
    return near;
}

void Warn_Images_Without_Mean_Distance(const std::vector<double>& mean_distance) {
    for (std::size_t i = 0; i < mean_distance.size(); ++i)
        if (std::isnan(mean_distance[i]))
            std::cout << "Warning: image " << i
                      << " sees no facet of the initial mesh; it takes part in no image pair" << std::endl;
}

Status Check_Free_Device_Memory(std::size_t needed_bytes) {
    std::size_t free_bytes = 0, total_bytes = 0;
    // If the memory figures cannot be queried the check passes, so an unknown amount does not stop
    // the refinement.
    if (!Query_Device_Memory(&free_bytes, &total_bytes)) return Status::Ok();
    if (needed_bytes <= free_bytes) return Status::Ok();
    return Status::Error("refinement needs " + std::to_string(Bytes_To_MB(needed_bytes)) +
                         "MB of device memory, " + std::to_string(Bytes_To_MB(free_bytes)) +
                         "MB are available");
}

void Print_Refinement_Progress(int it, int iterations) {
    Print_Progress("mesh optimizing iteration: ", it, iterations, it);
}

Status Integrated_TriMesh_Photometric_Refinement_CUDA(
    int num_v, float* vertices, int num_f, const int* facets, int valence_len, const int* valences,
    const int* num_valences, const int* offsets, int num_images, int w, int h, const mycamera_cuda* cameras,
    const unsigned char* images, int iterations, const unsigned char* pair_flags, bool first_order_smoothing,
    bool shape_keeping, const float* scene_box) {
    // P only borrows the caller's arrays, which must stay alive until the call returns. vertices
    // is passed beside it as the one writable array.
    RefinementProblem P;
    P.num_v = num_v;
    P.num_f = num_f;
    P.facets = facets;
    P.valence_len = valence_len;
    P.valences = valences;
    P.num_valences = num_valences;
    P.offsets = offsets;
    P.num_images = num_images;
    P.w = w;
    P.h = h;
    P.cameras = cameras;
    P.images = images;
    P.iterations = iterations;
    P.pair_flags = pair_flags;
    P.first_order = first_order_smoothing;
    P.shape_keeping = shape_keeping;
    P.scene_box = scene_box;
#if defined(KELVANE_BACKEND_CUDA)
    // The form is fixed at build time by the backend macro; both take the same problem and
    // vertices.
    Status st = Photometric_Refinement_Reference(P, vertices);
#else
    Status st = Photometric_Refinement_Fast(P, vertices);
#endif
    if (!st) {
        // The prefixed text is both printed and returned, so a caller that prints the status again
        // shows it twice.
        st.message = "Error: " + st.message;
        std::cout << st.message << std::endl;
    }
    return st;
}
