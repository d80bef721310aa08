// The Kelvane_refine run: scene file and initial mesh in, refined mesh out, over a ladder of three image
// scales from coarse to fine.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "common/camera.h"
#include "common/command_line.h"
#include "common/scene.h"
#include "common/status.h"
#include "common/trimesh.h"

struct RefineOptions {
    std::string scene_path;
    std::string initial_ply_path;
    std::string refined_ply_path;
    int device_index = 0;
    int level_of_details = 0;  // 0: refine down to full resolution, 1: to half, 2: to a quarter
    // Level images on the pixel grid of the scaled cameras (see Resample_Level_Image) instead of plain
    // bilinear resizing. Off: on the generated scenes neither was closer to the truth on every object.
    bool aligned_level_images = false;
    Quality quality = Quality::kDefault;  // --quality default|high
    NeighbourChoice neighbours = NeighbourChoice::kFile;  // --neighbours file|nearest
    int threads = 0;                      // --threads N; 0: as OpenMP decides
    bool binary = false;                  // --binary: binary little-endian PLY output
};

// One rung of the ladder: image scale 0.5^level, GPU iterations, and whether the smoothing is first order.
struct RefineLevel {
    int level;
    int iterations;
    bool first_order_smoothing;
};
inline constexpr RefineLevel kRefineLevels[] = {{2, 100, true}, {1, 25, false}, {0, 10, false}};
// The high-quality ladder: second-order smoothing from the first level (first-order smoothing at the coarse
// level rounds off ridges and steps and shrinks thin parts before the finer levels can see them).
inline constexpr RefineLevel kHighQualityRefineLevels[] = {{2, 100, false}, {1, 25, false}, {0, 10, false}};

// 0.5 raised to the level, in single precision.
float Level_Scale(int level);

// Parses "Kelvane_refine scene-file initial-ply output-ply [device-index [level-of-details]]" with the
// options "--quality default|high", "--threads N" and "--binary" anywhere. kUsage with fewer than three
// paths or more than five arguments, a device index or level that is not a whole number, a quality that is
// neither word, a thread count that is not a whole number of at least 1, or an argument starting with "--"
// that is no option. The range of the level is checked by Level_Of_Details_In_Range.
ParseOutcome Parse_Refine_Command_Line(int argc, const char* const* argv, RefineOptions& options);

// "PathSFM: ", "PathInitPLY: ", "PathRefinedPLY: " lines.
void Print_Refine_Paths(const RefineOptions& options);

bool Level_Of_Details_In_Range(int level_of_details);

// Images of another size than the first are resampled to its size, their cameras adapted to the new grid,
// each after the line "Error: current version does not support image with different size".
void Equalise_Image_Sizes(Scene& scene);

// The cameras (scaled by s) and images (resampled by s) of one level.
Status Make_Level_Inputs(const Scene& scene, float s, bool aligned_level_images, std::vector<Camera>& cameras,
                         std::vector<cv::Mat>& images);

// The share of the mesh's facets (a sample of at most 20000) whose centroid lies in front of some camera
// and inside its w x h image.
double Share_Of_Facets_In_View(const TriMesh& mesh, const std::vector<Camera>& cameras, int w, int h);

// What the ladder handed to the refinement of one level.
struct RefineLevelRun {
    int level;
    int iterations;
    bool first_order_smoothing;
    bool shape_keeping;
};

// Runs the whole ladder, printing the program's lines. Fails, writing nothing, when the output path cannot
// be written, is not a regular file or is the scene file or one of its images (Check_Output_Path,
// Check_Output_Against_Inputs; the initial mesh may be refined in place), when the scene does not load
// completely or holds no image, when the initial mesh cannot be read or has no facet, when the inputs fail
// Check_Refine_Inputs (an inside-out mesh is turned over there, with a warning), when a pass fails, when a
// refined vertex is not finite or left the initial mesh's region, or when the mesh cannot be written. runs,
// when given, receives one record per level refined, in ladder order.
Status Run_Kelvane_Refine(const RefineOptions& options, std::vector<RefineLevelRun>* runs = nullptr);
