#include "init/init_driver.h"

#include <iostream>
#include <string>
#include <vector>

#include "common/exposure.h"
#include "common/mesh_cleanup.h"
#include "common/mesh_repair.h"
#include "common/neighbour_spread.h"
#include "common/output_checks.h"
#include "common/output_path.h"
#include "common/ply.h"
#include "common/point_rays.h"
#include "common/program_timer.h"
#include "common/progress.h"
#include "common/scene.h"
#include "common/trimesh.h"
#include "init/box_caps.h"
#include "init/dense_stereo.h"
#include "init/dtg.h"
#include "init/surface.h"
#include "init/visibility.h"
#include "src/ProgramCUDA/device_setup.h"

ParseOutcome Parse_Init_Command_Line(int argc, const char* const* argv, InitOptions& options) {
    std::vector<const char*> args;
    std::vector<std::string> values;
    std::vector<bool> given, flags;
    if (!Split_Named_Options(argc, argv, {"--quality", "--threads", "--points", "--neighbours"}, args, values, given,
                             {"--binary"}, &flags))
        return ParseOutcome::kUsage;
    if (given[0] && !Parse_Quality(values[0], options.quality)) return ParseOutcome::kUsage;
    if (given[1] && !Parse_Thread_Count(values[1], options.threads)) return ParseOutcome::kUsage;
    if (given[2]) {
        if (values[2].empty()) return ParseOutcome::kUsage;
        options.points_path = values[2];
    }
    if (given[3] && !Parse_Neighbour_Choice(values[3], options.neighbours)) return ParseOutcome::kUsage;
    options.binary = flags[0];
    const int n = static_cast<int>(args.size());
    if (n < 3 || n > 4) return ParseOutcome::kUsage;
    options.scene_path = args[1];
    options.ply_path = args[2];
    if (!Int_Argument(n, args.data(), 3, 0, options.device_index)) return ParseOutcome::kUsage;
    return ParseOutcome::kRun;
}

namespace {

// Merge threshold of the tetrahedralisation, in pixels of the matching images.
constexpr float kMergeThresholdPixels = 4.0f;
// Matching runs at half the input resolution.
constexpr float kMatchingImageScale = 0.5f;
// The high-quality setting matches at full resolution too.
constexpr float kFineMatchingImageScale = 1.0f;
// Around a point of the first sweep that a full-resolution view confirms, that view adds no point within
// one cell (4 pixels) beyond the 2 x 2 cells the point stands on: about the spacing of the first sweep's
// points, so that the second sweep fills the gaps of the first (thin parts, fine relief) and leaves the
// well-matched surface as dense as it was.
constexpr int kFineMaskMargin = 1;

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

}  // namespace

Status Run_Kelvane_Init(const InitOptions& options) {
    const ProgramTimer timer;

    std::cout << "PathSFM: " << options.scene_path << std::endl;
    std::cout << "PathPLY: " << options.ply_path << std::endl;
    std::cout << "CUDA_DEIVCE_INDEX " << options.device_index << std::endl << std::endl;
    // The outputs are tried before the long stages, so that a wrong path costs no run.
    if (Status st = Check_Output_Against_Inputs(options.ply_path, {options.scene_path}); !st) return st;
    if (Status st = Check_Output_Path(options.ply_path, "the mesh"); !st) return st;
    if (!options.points_path.empty())
        if (Status st = Check_Output_Path(options.points_path, "the points"); !st) return st;
    Set_Thread_Count(options.threads);
    if (Status st = Set_Up_Device(options.device_index); !st) return st;

    StageTimes stages;
    stages.Begin("loading");
    Scene scene;
    const Status loaded = Load_Scene(scene, options.scene_path);
    if (!loaded) return loaded;
    Choose_Neighbour_Lists(scene, options.neighbours);
    if (Status st = Check_Output_Against_Inputs(options.ply_path, scene.paths); !st) return st;
    const PlyWriteOptions output{options.binary, scene.origin};

    TriMesh mesh;
    std::cout << std::endl;

    stages.Begin("dense stereo");
    PointCameraRaysMap map;
    // The high-quality setting matches underexposed images with their contrast stretched; the choice of a
    // full-resolution sweep still looks at the images as taken, whose fine texture is noise when dark.
    const std::vector<cv::Mat> taken_images = options.quality == Quality::kHigh ? scene.imgList
                                                                                : std::vector<cv::Mat>();
    if (options.quality == Quality::kHigh) Stretch_And_Report_Underexposed_Images(scene.imgList);
    const Status matched = Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
        scene.cameraList, scene.imgList, scene.image_neighbors, map, scene.BoundingBox, kMatchingImageScale);
    if (!matched) return matched;
    if (options.quality == Quality::kHigh) {
        // A second sweep at full resolution, fused into the same map, from the images whose texture holds
        // up at that scale: their views confirm the points of the first sweep and add the finer detail
        // where their matches pass the same tests. Dark or plain images keep the half-resolution points.
        DenseStereoPass fine_pass;
        fine_pass.reference_views.assign(scene.imgList.size(), false);
        fine_pass.mask_margin = kFineMaskMargin;
        int count = 0;
        for (std::size_t i = 0; i < scene.imgList.size(); ++i)
            count += fine_pass.reference_views[i] = Supports_Fine_Matching(taken_images[i]);
        std::cout << std::endl
                  << "matching again at full resolution: " << count << " of " << scene.imgList.size()
                  << " images hold enough fine texture" << std::endl;
        if (count > 0) {
            const Status fine = Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
                scene.cameraList, scene.imgList, scene.image_neighbors, map, scene.BoundingBox,
                kFineMatchingImageScale, nullptr, &fine_pass);
            if (!fine) return fine;
        }
    }
    if (!options.points_path.empty()) {
        std::cout << std::endl;
        if (Status st = Save_Point_Cloud_PLY(map.points, options.points_path, output); !st) return st;
    }
    std::cout << std::endl << std::endl << "running DTG..." << std::endl;
    stages.Begin("tetrahedralisation");

    DTG T;
    T.cameraList = map.cameras;
    const Status inserted = Add_PointCameraRaysMap_To_DTG(T, map.points, kMergeThresholdPixels);
    if (!inserted) return inserted;
    std::cout << "T.number_of_cells: " << DTG_Number_Of_Cells(T) << std::endl;
    std::cout << "T.number_of_finite_cells: " << DTG_Number_Of_Finite_Cells(T) << std::endl;
    std::cout << "T.number_of_vertices: " << DTG_Number_Of_Vertices(T) << std::endl;

    // Fewer than four points, or all of them on one plane, give no tetrahedron to label or mesh.
    if (DTG_Is_Degenerate(T) || DTG_Number_Of_Vertices(T) == 0)
        return Fail("Error: too few points for a tetrahedralisation (" +
                    std::to_string(DTG_Number_Of_Vertices(T)) + " points)");

    ComponentSummary components;
    stages.Begin("graph cut");
    Status st = Compute_Visibility_And_Label(T, 1.0f, 1.0f);
    if (st) stages.Begin("surface");
    if (st) st = Label_Components(T, &components);
    if (st) st = Extract_Surface(T, mesh);
    if (st) st = Open_Box_Face_Caps(mesh, T.cameraList, scene.BoundingBox, map.beyond_box);
    if (st) st = Separate_Degenerate_Vertices(mesh);
    if (st) st = Remove_Unreferenced_Vertices(mesh);
    if (st && options.quality == Quality::kHigh) st = Clean_Up_Mesh(mesh, true);
    if (!st) return st;
    // An empty mesh is no result: say what the cut found instead of writing it.
    if (mesh.num_f == 0)
        return Fail("Error: no surface was found (" + std::to_string(DTG_Number_Of_Vertices(T)) +
                    " points, " + std::to_string(components.inside_cells) +
                    " inside tetrahedra, the largest group holds " +
                    std::to_string(components.largest_group) + "; " +
                    (components.largest_group == 0 ? std::string("no tetrahedron is inside)")
                                                   : std::string("no outside tetrahedron borders it)")));

    std::cout << "genearte a triangle mesh of " << mesh.num_v << " vertex and " << mesh.num_f << " facets"
              << std::endl
              << std::endl;
    timer.Print_Running_Time("Kelvane_init");
    stages.Begin("saving");
    if (Status saved = Save_PLY(mesh, options.ply_path, output); !saved) return saved;
    stages.Print_Summary();
    return Status::Ok();
}
