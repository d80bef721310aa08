// From a sparse reconstruction to the scene file: cameras with their images, neighbour lists chosen by
// shared sparse points, and a bounding box of the sparse points with a margin.
//
// Every function prints its progress lines on standard output; a failure is printed once, where it is
// found, and returned as the Status message.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/box3.h"
#include "common/camera.h"
#include "common/scene.h"
#include "common/scene_io.h"  // Save_Scene, for the importer's output
#include "common/status.h"
#include "import/sparse_reconstruction.h"

// Two images are neighbours when they observe at least this many sparse points in common.
constexpr int kNeighborMinSharedPoints = 30;
// Each side of the bounding box is moved out by this fraction of its extent.
constexpr double kBoundingBoxMargin = 0.1;

// Per image, the images that share at least kNeighborMinSharedPoints points with it, by decreasing count,
// ties by decreasing index. Points are the runs of consecutive observations with the same point index;
// camera indices outside 0..n-1 are ignored.
std::vector<std::vector<int>> Select_Image_Neighbors(const SparseReconstruction& rec, int n);

// Box type 2 keeps the points seen by at least this many images ...
constexpr int kBoxMinViews = 3;
// ... and per axis the values from this share of the points to one minus it (1st to 99th percentile).
constexpr double kBoxTrimmedShare = 0.01;

// Per sparse point, the number of different images that observe it (measurements naming a camera outside
// 0..camera_count-1 or a point outside the point list are ignored).
std::vector<int> Count_Point_Views(const SparseReconstruction& rec, int camera_count);

// The 1st and 99th percentile (kBoxTrimmedShare) of each axis's values; reorders the values, which must
// not be empty.
void Trim_To_Percentiles(std::vector<double> values[3], double lo[3], double hi[3]);

// Prints how many of the points, and which share, lie outside box.
void Print_Points_Outside(const std::vector<std::array<double, 4>>& points, const Box3& box);

// Bounding box of the sparse points with the margin added:
//  - type 1: the points that project inside every image (0 <= u < limits[i][0], 0 <= v < limits[i][1];
//    cameras need K and P up to date);
//  - type 2: the points seen by at least kBoxMinViews images (views[k] for point k), trimmed per axis to
//    the 1st .. 99th percentile, which leaves out far background points and stray matches;
//  - type 3 is Compute_Object_Box's (import/object_box.h), which needs the images;
//  - any other type (0 by default, 3 here too): all points.
// Prints the type used and how many points took part (unless print is false). Fails when no point takes
// part. Computed in double precision, in the frame of the points.
Status Compute_Bounding_Box(const std::vector<std::array<double, 4>>& points, const std::vector<int>& views,
                            const std::vector<Camera>& cameras,
                            const std::vector<std::array<double, 2>>& limits, int type, Box3& box,
                            bool print = true);

// The box of type 0 is called many times larger than the robust box of type 2 from this ratio of volumes on.
constexpr double kLargeBoxVolumeRatio = 5.0;
// Warns when box (of type 0) holds more than kLargeBoxVolumeRatio times the volume of the box of type 2:
// far background points or stray matches then spread the depth planes and the mesh over the backdrop.
void Warn_When_Box_Is_Large(const std::vector<std::array<double, 4>>& points, const std::vector<int>& views,
                            const Box3& box);

// Reads the sparse reconstruction at path, loads every camera's image in grey, builds the cameras, the
// neighbour lists and the bounding box (type 3 by Compute_Object_Box, the others by Compute_Bounding_Box)
// into scene, replacing what it held; for types 1 to 3 it prints the share of the points outside the box. For
// a COLMAP model, image names are resolved against image_folder, by default the folder "images" beside the
// model folder; for the other formats they are used as they stand. A scene far from the origin (common/
// local_frame.h) gets its local frame here: cameras and box are stored relative to scene.origin, so that
// Save_Scene writes them back in the model's own coordinates in double precision.
Status Import_Sparse_Reconstruction(Scene& scene, const std::string& path, int type,
                                    const std::string& image_folder = std::string());

// The default image folder of a COLMAP model folder: "images" beside it.
std::string Default_COLMAP_Image_Folder(const std::string& model_folder);
