// Dense multi-view stereo: plane-sweep depth maps of every image against its neighbours, filtered by a
// round trip through the neighbours' maps, turned into 3D points that remember the views that saw them.
//
// Matching runs on the images resampled by the image scale (0.5: half resolution) with their cameras
// scaled by the same factor (Scale_Camera). Depth and score maps are 32-bit float images of h/4 rows and
// w/4 columns for a w x h matching image: cell (col, row) stands for matching pixel (4 col, 4 row). A depth
// is the Euclidean distance from the camera centre along the cell's viewing ray; a score is an NCC in
// [-1, 1] (0 where nothing could be matched or where the neighbours rejected the depth).
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "common/box3.h"
#include "common/camera.h"
#include "common/point_rays.h"
#include "common/status.h"

// Bilinear sample of a one-channel 32-bit float image at (x, y) = (column, row); -1.0 unless
// 0 <= floor(x) < cols - 1 and 0 <= floor(y) < rows - 1 (so the last column and row, an empty image and a
// non-finite position all give -1.0).
double Sample_Bilinear(const cv::Mat& img, double x, double y);

// One plane sweep of the first camera and 8-bit grey image of the lists (the reference) against the others,
// over 400 planes parallel to the reference image plane between d_min and d_max. depth and score receive
// the h/4 x w/4 maps of the reference (w x h its image size); when the inputs are refused here (lists of
// different lengths, no camera, a reference that is not an 8-bit grey image, an empty, inverted or
// non-finite depth range) they are left unchanged. A target of another size than the reference is
// resampled to it, its camera adapted to the new pixel grid. The result is a failure when the lists are
// refused or when the sweep itself fails (the maps are then left unchanged too); the "Error: " line that is
// printed is the status message. A reference too small to sweep or an empty depth range is no failure: a
// warning is printed and there is no sweep.
Status PlaneSweep_Height_CUDA(const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
                              cv::Mat& depth, cv::Mat& score, float d_min, float d_max);

// Adds what the depth and score maps of one reference view (camera 0 and image 0 of the lists, at matching
// resolution) bring to the map: the reference camera is appended to map.cameras; existing points that the
// map confirms (depth within 0.1 %, the 2 x 2 surrounding scores above 0.5) gain an observation; every
// other cell with a score above 0.5 whose point lies in the box (faces included) creates a new point.
// added, when given, receives the number of new points. Fails, printing its "Error: " line (the status
// message), when there is no reference view, or when its image, depth map and score map do not match (the
// camera is then appended, and no point).
// mask_margin: see DenseStereoPass.
Status Add_Points_From_DepthMap(const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
                                const cv::Mat& depth, const cv::Mat& score, const Box3& box,
                                PointCameraRaysMap& map, int* added = nullptr, int mask_margin = 0);

// The scene indices of the local set of image i: i itself, then up to four of its listed neighbours in list
// order. Neighbours outside 0 .. num_images - 1, equal to i or without pixels (usable[j] false) are passed
// over. A result of fewer than two entries means that image i cannot be matched.
std::vector<int> Local_View_Indices(const std::vector<int>& neighbors, int i,
                                    const std::vector<bool>& usable);

// Consistency filter of the maps of one reference view. local_cameras are the matching-resolution cameras
// of the local set (reference first), local_indices their scene indices, depthList the depth maps of all
// images (indexed by scene index; empty where an image was not swept). A cell (the outermost ring excepted)
// is confirmed when, carried at its depth into some neighbour, read at that neighbour's depth there and
// projected back, it lands within 3 pixels of where it started; the score of every unconfirmed cell is set
// to 0. rejected, when given, receives the number of cells set to 0. Fails, printing its "Error: " line (the
// status message) and changing nothing, when the local set is empty or its cameras and indices differ in
// number, or when the reference's depth map is missing or does not match the score map.
Status Filter_DepthMap_By_Neighbors(const std::vector<Camera>& local_cameras,
                                    const std::vector<int>& local_indices,
                                    const std::vector<cv::Mat>& depthList, cv::Mat& score,
                                    int* rejected = nullptr);

// The per-image maps that a dense-stereo run leaves behind, indexed by scene image: depth as swept, score
// after the consistency filter; both empty for an image that was not swept.
struct DenseStereoMaps {
    std::vector<cv::Mat> depthList;
    std::vector<cv::Mat> scoreList;
};

// Runs the dense stereo over every image of the scene (image_scale is the matching scale, 0.5) and fills
// map; the box bounds the depth range of every sweep and the points created. The second form also hands
// back the filtered maps (on success only). The result is a failure when the lists or the scale are
// refused, when an image is too small for matching, when a sweep fails or when memory runs out; the
// "Error: " line that is printed is the status message, and the map is then not to be used as a result.
Status Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
    const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
    const std::vector<std::vector<int>>& image_neighbors, PointCameraRaysMap& map, const Box3& box,
    float image_scale);
// What a further sweep over an existing map may change (the high-quality setting's second sweep).
struct DenseStereoPass {
    // One flag per image: only the flagged images are reference views (the others are passed over without
    // a line, and still serve as targets). Empty: every image.
    std::vector<bool> reference_views;
    // A point that a reference view confirms keeps that view from creating new points within this many
    // cells around the 2 x 2 cells it stands on, so that a sweep over a map made at a coarser scale fills
    // its gaps instead of doubling its points.
    int mask_margin = 0;
};

Status Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
    const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
    const std::vector<std::vector<int>>& image_neighbors, PointCameraRaysMap& map, const Box3& box,
    float image_scale, DenseStereoMaps* maps_out, const DenseStereoPass* pass = nullptr);

// Whether an 8-bit grey image holds enough fine texture to be matched at full resolution: at least
// kFineTextureShare of its pixels have a 5 x 5 neighbourhood whose standard deviation reaches
// kFineTextureContrast grey levels. Dark or low-contrast images (whose fine texture is mostly noise) and
// images where the textured object fills little of the frame do not.
constexpr double kFineTextureContrast = 4.0;
constexpr double kFineTextureShare = 0.05;
bool Supports_Fine_Matching(const cv::Mat& img);
