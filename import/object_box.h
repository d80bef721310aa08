// Box type 3: a scene box that holds the whole object.
//
// The trimmed box of the well-seen sparse points (type 2 without its margin) is the core. Sparse points
// thin out where the object's texture is weak, so the core often cuts the object's ends. The core therefore
// grows, face by face, while surface evidence lies just beyond a face: sparse points seen by 2 images or more
// and the points of coarse plane-sweep depth maps of a few images. Evidence counts only in front of enough
// cameras (inside their images) and within a search region around the core, which keeps far background
// out. The grown box reaches the object's ends already and gets a smaller margin than the other types.
// Where the images show the object against a plain backdrop, a coarse visual hull from its silhouettes
// bounds plain, smooth ends that no stereo can match: the faces of its box that images see edge on take
// the place of the grown box's, and the grown box's other faces stay inside the hull. Against a textured
// backdrop the outlines come from the evidence's projections and the plain regions joined to them; their
// hull's faces carry the grown box's out where the object has a plain end.
#pragma once

#include <array>
#include <opencv2/core.hpp>
#include <vector>

#include "common/box3.h"
#include "common/camera.h"
#include "common/status.h"

// The search region is the core grown on every side by this many times its extent on that axis.
constexpr double kObjectBoxSearchReach = 1.5;
// A face of the box moves out by at most this share of the core's extent at a time ...
constexpr double kObjectBoxStep = 0.05;
// ... and only when the slab beyond it holds at least this many evidence points, kObjectBoxStepShare of
// the evidence inside the core and kObjectBoxStepRatio of the evidence in the slab just inside the face.
constexpr int kObjectBoxStepMinPoints = 5;
constexpr double kObjectBoxStepShare = 0.002;
constexpr double kObjectBoxStepRatio = 0.15;
// Each side of the grown box moves out by this share of its extent.
constexpr double kObjectBoxMargin = 0.05;
// A face that moves goes as far as this share of the slab's points reaches.
constexpr double kObjectBoxReachShare = 0.9;
// A point is in front of enough cameras when it projects inside as many images as the 20th percentile of
// the core's points do.
constexpr double kObjectBoxViewPercentile = 0.2;

// Number of cameras in whose image X projects (0 <= u < limits[i][0], 0 <= v < limits[i][1], in front).
int Count_Images_Seeing(const std::vector<Camera>& cameras, const std::vector<std::array<double, 2>>& limits,
                        const Vec3d& X);

// Surface points from coarse depth maps: up to 12 reference images spread over the list, each swept at a
// size of about 160 pixels against its first two neighbours over fronto-parallel planes at the depths of
// the core box (widened by a quarter of its diagonal); a pixel gives a point where its 7 x 7 window is
// textured and the mean NCC over the neighbours (0 for a plain window of a neighbour) has one clear peak
// above 0.9. Points come in reference order, row by row. Images must be 8-bit grey.
std::vector<Vec3d> Coarse_Depth_Points(const std::vector<Camera>& cameras, const std::vector<cv::Mat>& images,
                                       const std::vector<std::vector<int>>& neighbors, const Box3& core);

// Box type 3 (the hull's box, or the grown box with its margin); prints the type line. views[k] is the number of images that observe
// point k. Fails when fewer than 4 points are seen by 3 images.
Status Compute_Object_Box(const std::vector<std::array<double, 4>>& points, const std::vector<int>& views,
                          const std::vector<Camera>& cameras,
                          const std::vector<std::array<double, 2>>& limits,
                          const std::vector<cv::Mat>& images, const std::vector<std::vector<int>>& neighbors,
                          Box3& box);
