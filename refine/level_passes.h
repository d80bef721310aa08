// The two passes that run on the mesh at every level of the refinement ladder, with the cameras and images
// of that level: subdivision of the facets that cover many pixels, and the photometric refinement.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "common/box3.h"
#include "common/camera.h"
#include "common/status.h"
#include "common/trimesh.h"

// The rasterisation of a mesh into one camera: W x H maps, row-major, pixel (u, v) at v * W + u.
struct CameraMaps {
    std::vector<float> distance;  // distance from the camera centre; FLT_MAX where no facet is seen
    std::vector<int> facet;       // nearest facet, -1 where none or where it is seen from its back
    std::vector<float> w1, w2;    // barycentric weights of the facet's corners 1 and 2; -1.0 where unset
};

// Rasterises the mesh into camera (K, K_inv and P up to date) over W x H pixels; the maps are resized and
// reset first, so one CameraMaps can be reused camera after camera.
Status Render_Camera_Maps(const TriMesh& mesh, const Camera& camera, int W, int H, CameraMaps& maps);

// Up to two cycles: render the mesh into every camera, one camera at a time, count for each facet the
// cameras in which it covers at least 50 pixels, and split (Subdivide_Facets) the facets covered by two
// cameras or more that have no corner on the hull. Prints "subdividing at level <cycle> : <count> facets"
// before each split, or "stop dividing" and returns when a cycle marks nothing. Fails on a broken mesh or
// when a rasterisation fails.
Status Subdivide_Visible_Facets(TriMesh& mesh, const std::vector<Camera>& cameraList, int W, int H);

// Runs the photometric refinement of the mesh against the level images (8-bit grey, all of one size) for
// the given number of iterations, image i compared with the first six of image_neighbors[i]; the refined
// positions replace the mesh's vertices and the adjacency is rebuilt. Fails, leaving the mesh as it was
// and printing the reason, when there is no image ("Error: imgList.size() <= 0"), when the camera and image
// counts differ ("Error: cameraList.size() != imgList.size()"), when an image is not of the first image's
// size ("Error: current version does not support image with different size", once per such image) or not
// 8-bit grey, or when the refinement itself fails. shape_keeping selects the shape-keeping smoothing of the
// high-quality refinement; scene_box, when given, tells it the open borders that the box cut.
Status Refine_TriMesh_At_Level(TriMesh& mesh, const std::vector<Camera>& cameraList,
                               const std::vector<cv::Mat>& imgList,
                               const std::vector<std::vector<int>>& image_neighbors, int iterations,
                               bool first_order_smoothing, bool shape_keeping = false,
                               const Box3* scene_box = nullptr);
