/*
 * Takes a refinement run from the command line to the saved PLY. The scene and the mesh are loaded
 * and checked once, then a ladder of levels works on that one mesh: each level derives its cameras
 * and images from the loaded scene, splits facets and refines the vertices that the level before
 * left behind. Stages report through Status, and the first failure ends the run before the mesh is
 * saved. The parser only fills the options; the range of the level of details has to be tested by
 * the caller before the run.
 */
#include "refine/refine_driver.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "common/exposure.h"
#include "common/image_resample.h"
#include "common/mesh_cleanup.h"
#include "common/neighbour_spread.h"
#include "common/output_checks.h"
#include "common/output_path.h"
#include "common/ply.h"
#include "common/program_timer.h"
#include "common/progress.h"
#include "common/trimesh.h"
#include "refine/input_checks.h"
#include "refine/level_passes.h"
#include "src/ProgramCUDA/device_setup.h"

namespace {

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

}  // namespace

// Halves once per level: 0 gives 1, 1 gives 0.5, 2 gives 0.25. Powers of two are exact in float,
// so no rounding enters the scale.
float Level_Scale(int level) {
    float s = 1.0f;
    for (int i = 0; i < level; ++i) s *= 0.5f;
    return s;
}

// The options are written as they are read, so after kUsage they may be partly filled and must not
// be used for a run.
ParseOutcome Parse_Refine_Command_Line(int argc, const char* const* argv, RefineOptions& options) {
    std::vector<const char*> args;
    std::vector<std::string> values;
    std::vector<bool> given, flags;
    // values and given follow the order of the names listed here, and flags that of the flag
    // names; the indices below have to move with any change to the lists.
    if (!Split_Named_Options(argc, argv, {"--quality", "--threads", "--neighbours"}, args, values, given, {"--binary"}, &flags))
        return ParseOutcome::kUsage;
    if (given[0] && !Parse_Quality(values[0], options.quality)) return ParseOutcome::kUsage;
    if (given[1] && !Parse_Thread_Count(values[1], options.threads)) return ParseOutcome::kUsage;
    if (given[2] && !Parse_Neighbour_Choice(values[2], options.neighbours)) return ParseOutcome::kUsage;
    options.binary = flags[0];
    const int n = static_cast<int>(args.size());
    // The paths start at args[1], so three of them make four entries, and the two optional numbers
    // bring the limit to six.
    if (n < 4 || n > 6) return ParseOutcome::kUsage;
    options.scene_path = args[1];
    options.initial_ply_path = args[2];
    options.refined_ply_path = args[3];
    if (!Int_Argument(n, args.data(), 4, 0, options.device_index) ||
        !Int_Argument(n, args.data(), 5, 0, options.level_of_details))
        return ParseOutcome::kUsage;
    return ParseOutcome::kRun;
}

// Estimates the share from facet centroids: one counts as seen when it projects into the image of
// at least one camera. Occlusion and the side the facet shows are not tested here, so this is a
// rough test of matching frames and not of visibility.
double Share_Of_Facets_In_View(const TriMesh& mesh, const std::vector<Camera>& cameras, int w, int h) {
    constexpr int kMaxSampled = 20000;
    if (mesh.num_f <= 0) return 0.0;
    // 100000 facets give a stride of 5 and 20000 samples; below 40000 facets the stride is 1 and
    // each facet is looked at.
    const int stride = std::max(1, mesh.num_f / kMaxSampled);
    // Copied because the matrices are brought up to date below and the caller's cameras are const.
    std::vector<Camera> cams = cameras;
    for (Camera& c : cams) {
        Update_Intrinsics(c);
        Update_Projection(c);
    }
    int sampled = 0, seen = 0;
    for (int f = 0; f < mesh.num_f; f += stride) {
        Vec3d X{0.0, 0.0, 0.0};
        for (int k = 0; k < 3; ++k) {
            const float* v = &mesh.vertices[3 * static_cast<std::size_t>(mesh.facets[3 * f + k])];
            X = X + (1.0 / 3.0) * Vec3d{v[0], v[1], v[2]};
        }
        ++sampled;
        for (const Camera& c : cams) {
            const Pixel2d uv = Project_Point(c, X);
            if (uv.u >= 0.0 && uv.u < w && uv.v >= 0.0 && uv.v < h) {
                ++seen;
                // One camera is enough. Stopping here also counts a facet once at most, which
                // keeps the share within 1.
                break;
            }
        }
    }
    // sampled is at least 1, because facet 0 is visited whenever the mesh has a facet.
    return double(seen) / double(sampled);
}

void Print_Refine_Paths(const RefineOptions& options) {
    std::cout << "PathSFM: " << options.scene_path << std::endl;
    std::cout << "PathInitPLY: " << options.initial_ply_path << std::endl;
    std::cout << "PathRefinedPLY: " << options.refined_ply_path << std::endl;
}

bool Level_Of_Details_In_Range(int level_of_details) {
    return level_of_details >= 0 && level_of_details <= 2;
}

// Brings the images to the size of the first one, since the refinement refuses a level with mixed
// sizes. The printed line does not end the run.
void Equalise_Image_Sizes(Scene& scene) {
    if (scene.imgList.empty()) return;
    const int w = scene.imgList[0].cols, h = scene.imgList[0].rows;
    // Image 0 sets the size and is skipped. Both lists bound the index because an image is
    // resampled together with its camera.
    for (std::size_t i = 1; i < scene.imgList.size() && i < scene.cameraList.size(); ++i) {
        cv::Mat& img = scene.imgList[i];
        if (img.cols == w && img.rows == h) continue;
        std::cout << "Error: current version does not support image with different size" << std::endl;
        cv::Mat resampled;
        Resample_To_Size(img, scene.cameraList[i], w, h, resampled);
        img = resampled;
    }
}

Status Make_Level_Inputs(const Scene& scene, float s, bool aligned_level_images, std::vector<Camera>& cameras,
                         std::vector<cv::Mat>& images) {
    // Starts from the scene's cameras each time and not from those of the level before, so s is a
    // scale relative to the loaded images and rounding does not build up along the ladder.
    cameras = scene.cameraList;
    for (Camera& cam : cameras) Scale_Camera(cam, s);
    images.assign(scene.imgList.size(), cv::Mat());
    for (std::size_t i = 0; i < images.size(); ++i)
        if (Status st = Resample_Level_Image(scene.imgList[i], s, aligned_level_images, images[i]); !st)
            return Fail("Error: image " + std::to_string(i) + " at scale " + std::to_string(s) + ": " +
                        st.message);
    return Status::Ok();
}

Status Run_Kelvane_Refine(const RefineOptions& options, std::vector<RefineLevelRun>* runs) {
    const ProgramTimer timer;
    std::cout << "CUDA_DEIVCE_INDEX " << options.device_index << std::endl;
    std::cout << "Level of Details " << options.level_of_details << std::endl << std::endl;

    // The output is tried before the long stages, so that a wrong path costs no run.
    if (Status st = Check_Output_Against_Inputs(options.refined_ply_path, {options.scene_path}); !st) return st;
    if (Status st = Check_Output_Path(options.refined_ply_path, "the mesh"); !st) return st;
    Set_Thread_Count(options.threads);
    if (Status st = Set_Up_Device(options.device_index); !st) return st;

    StageTimes stages;
    stages.Begin("loading");
    Scene scene;
    if (Status st = Load_Scene(scene, options.scene_path); !st) return st;
    Choose_Neighbour_Lists(scene, options.neighbours);
    // Checked a second time because scene.paths is known only once the scene has been loaded.
    if (Status st = Check_Output_Against_Inputs(options.refined_ply_path, scene.paths); !st) return st;
    if (scene.imgList.empty()) return Fail("Error: " + options.scene_path + ": the scene holds no image");

    TriMesh mesh;
    std::cout << std::endl;
    // The same origin is given to Save_PLY at the end. The two calls belong together, so that the
    // refined mesh is written in the frame of the initial one.
    if (Status st = Load_PLY(mesh, options.initial_ply_path, scene.origin); !st) {
        // A message that already starts with the prefix is passed on without printing it again;
        // another one is replaced by a line that names the file and the reason.
        if (st.message.compare(0, 7, "Error: ") == 0) return st;
        return Fail("Error: cannot read the mesh " + options.initial_ply_path + ": " +
                    Read_Failure_Reason(options.initial_ply_path));
    }
    std::cout << std::endl;
    if (mesh.num_f == 0) return Fail("Error: " + options.initial_ply_path + ": the mesh has no facet");

    // Has to come before the share is computed, which measures each camera against the size of the
    // first image.
    Equalise_Image_Sizes(scene);
    // A mesh of another scene (or another frame) runs the whole ladder without a word otherwise. The scene
    // holds an image here (checked after loading).
    const double share =
        Share_Of_Facets_In_View(mesh, scene.cameraList, scene.imgList[0].cols, scene.imgList[0].rows);
    // Only a warning, and the run goes on. The share is a fraction: 0.004 is printed as 0.4 %.
    if (share < 0.01)
        std::cout << "Warning: only " << 100.0 * share << " % of the facets of " << options.initial_ply_path
                  << " lie in front of a camera and inside its image; is it a mesh of this scene?" << std::endl;
    MeshRegion region;
    // region is needed again by Check_Refined_Mesh after the ladder, so this call belongs here,
    // while the mesh is still as loaded.
    if (Status st = Check_Refine_Inputs(scene, mesh, options.initial_ply_path, region); !st) return st;

    // The high-quality setting refines with shape-keeping smoothing, drops the small closed shells of the
    // initial mesh first (refinement collapses them into zero-area facets) and writes no degenerate facet.
    const bool high = options.quality == Quality::kHigh;
    if (high)
        if (Status st = Clean_Up_Mesh(mesh, false); !st) return st;
    // It also stretches the contrast of underexposed images, so that their texture weighs in the
    // photometric term as much as a well exposed image's would.
    if (high) Stretch_And_Report_Underexposed_Images(scene.imgList);

    std::vector<Camera> cameras;
    std::vector<cv::Mat> images;
    // Both tables need a common type that the loop can run over; built-in arrays would have to be
    // of equal length.
    for (const RefineLevel& level : high ? kHighQualityRefineLevels : kRefineLevels) {
        stages.Begin("level " + std::to_string(level.level));
        if (Status st = Make_Level_Inputs(scene, Level_Scale(level.level), options.aligned_level_images,
                                          cameras, images);
            !st)
            return st;
        // images[0] exists because a scene without images was refused after loading.
        if (Status st = Subdivide_Visible_Facets(mesh, cameras, images[0].cols, images[0].rows); !st)
            return st;
        // The test stands between the split and the refinement on purpose of order: with a level
        // of details of 1, reaching level 0 still splits facets at that scale, but their vertices
        // are not refined there.
        if (level.level < options.level_of_details) break;
        std::cout << "mesh refining at level " << level.level << std::endl;
        // The refinement call takes its settings from this record, so runs shows what was really
        // used. It is stored before the call, so a level that fails is listed too.
        const RefineLevelRun run{level.level, level.iterations, level.first_order_smoothing, high};
        if (runs) runs->push_back(run);
        if (Status st =
                Refine_TriMesh_At_Level(mesh, cameras, images, scene.image_neighbors, run.iterations,
                                        run.first_order_smoothing, run.shape_keeping, &scene.BoundingBox);
            !st)
            return st;
    }

    // Stands before the saving, so a mesh that fails the check is not written.
    if (Status st = Check_Refined_Mesh(mesh, region); !st) return st;
    if (high)
        if (Status st = Clean_Up_Mesh(mesh, false); !st) return st;
    timer.Print_Running_Time("Kelvane_refine");
    stages.Begin("saving");
    if (Status st = Save_PLY(mesh, options.refined_ply_path, {options.binary, scene.origin}); !st) return st;
    stages.Print_Summary();
    return Status::Ok();
}
