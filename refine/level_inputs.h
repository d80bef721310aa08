// What the per-level passes compute on the host: facet coverage counts and the subdivision rule, the
// flattened vertex neighbourhoods and the image-pair mask handed to the photometric refinement.
#pragma once

#include <cstddef>
#include <vector>

#include "common/trimesh.h"

// A facet is split when it covers at least this many pixels in each of at least kMinCoveringCameras images.
constexpr int kMinCoveredPixels = 50;
constexpr int kMinCoveringCameras = 2;
// Each image is compared with this many of its listed neighbours at most.
constexpr int kMaxPairNeighbors = 6;

// Adds one camera's facet map (pixels entries; -1 or an index outside 0 .. num_f - 1 where no facet is
// seen) to the counts: pixel_count receives the number of pixels of each facet in this camera (it is reset
// first), and camera_count[f] grows by one for every facet with at least kMinCoveredPixels pixels.
// Both vectors must hold num_f entries.
void Add_Camera_Coverage(const int* facet_map, std::size_t pixels, std::vector<int>& pixel_count,
                         std::vector<int>& camera_count);

// Sets indicator[f] (sized to num_f) for every facet covered by at least kMinCoveringCameras cameras none of
// whose corners lies on the hull; returns the number of facets set.
int Mark_Facets_To_Divide(const TriMesh& mesh, const std::vector<int>& camera_count,
                          std::vector<bool>& indicator);

// The valences lists of vertices 0, 1, 2, ... concatenated, with each list's length and start.
struct FlatValences {
    std::vector<int> list;
    std::vector<int> counts;
    std::vector<int> offsets;
};
FlatValences Flatten_Valences(const TriMesh& mesh);

// n x n bytes: byte i * n + j is 1 when j is among the first kMaxPairNeighbors usable entries of
// image_neighbors[i] (usable: inside 0 .. n - 1 and not i itself), 0 otherwise. Not symmetric: (i, j) and
// (j, i) are separate pairs. Lists beyond the n-th are ignored.
std::vector<unsigned char> Build_Image_Pair_Mask(const std::vector<std::vector<int>>& image_neighbors, int n);
