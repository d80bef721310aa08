/*
 * Turns grey images with known cameras into a point map by dense matching. Each reference view is
 * swept on the GPU against up to four neighbours, which yields a depth map and a score map at a
 * quarter of the matching resolution. Once the sweeps are over, a second pass takes the views in
 * index order, sets to zero the scores of cells that no neighbour's depth map confirms, and adds
 * the surviving cells as points. The passes can't be merged, because the filter reads depth maps
 * of views with higher indices too. The map grows from view to view, so points found earlier gain
 * observations and keep later views from adding them again.
 */
#include "init/dense_stereo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>

#include "common/image_resample.h"
#include "common/progress.h"
#include "common/team_size.h"
#include "src/ProgramCUDA/plane_sweep.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// Local_View_Indices stops once the list is longer than this, and the list starts with the
// reference itself, so a local set has at most 5 entries.
constexpr int kMaxNeighbors = 4;           // targets per reference view
// The factor 0.25 that turns projected pixels into map cells is the inverse of this step. Both
// have to change together, in Add_Points_From_DepthMap and in Filter_DepthMap_By_Neighbors.
constexpr int kCellStep = 4;               // matching pixels per depth-map cell, each direction
constexpr int kNumPlanes = 400;            // planes per sweep
constexpr int kNumNccLevels = 3;           // NCC windows of 5 x 5, 9 x 9, 13 x 13
constexpr float kMinScore = 0.5f;          // a depth counts only with a score strictly above this
// This is 3 pixels at matching resolution, kept squared so that the filter needs no square root.
constexpr float kMaxRoundTrip2 = 9.0f;     // squared pixel distance of the consistency round trip
constexpr float kDepthAgreement = 0.001f;  // relative depth agreement for a new observation
constexpr float kBeyondBoxReach = 0.25f;   // depths kept this far outside the box (share of its extent)
// The smallest matching image side: 4 depth cells of 4 pixels, so that a cell off the outer ring (which the
// consistency filter leaves out) has its largest NCC window (13 x 13) inside the image.
constexpr int kMinMatchingSide = 4 * kCellStep;
// Work per thread of the filter's and the point test's loops, about a millisecond (fewer threads for less).
constexpr long long kChecksPerThread = 1 << 16;  // depth-map cells times neighbour views
constexpr long long kPointsPerThread = 1 << 15;  // existing points

bool Is_Grey8(const cv::Mat& img) {
    return !img.empty() && img.type() == CV_8UC1;
}

bool Is_Float_Map(const cv::Mat& m) {
    return !m.empty() && m.type() == CV_32FC1;
}

// Camera k expressed in the frame of camera 0: R_k R_0^T and t_k - (R_k R_0^T) t_0; camera 0 becomes the
// identity pose. Intrinsics are kept exactly as they are.
Camera Relative_Camera(const Camera& cam, const Camera& ref, bool is_ref) {
    Camera c = cam;
    double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double t[3] = {0, 0, 0};
    // The reference keeps the exact identity set above. Multiplying R_0 by its own transpose would
    // leave rounding residue in the pose the sweep is built on.
    if (!is_ref) {
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) {
                double s = 0.0;
                // Reading ref.R along row k instead of down a column is what applies the transpose
                // of R_0.
                for (int m = 0; m < 3; ++m) s += cam.R[3 * r + m] * ref.R[3 * k + m];
                R[3 * r + k] = s;
            }
        for (int r = 0; r < 3; ++r)
            t[r] = cam.t[r] - (R[3 * r] * ref.t[0] + R[3 * r + 1] * ref.t[1] + R[3 * r + 2] * ref.t[2]);
    }
    Update_Intrinsics(c);
    Set_Pose(c, R, t);
    return c;
}

// Prints the line of a failure and returns it as the status message.
Status Fail(const std::string& line) {
    std::cout << line << std::endl;
    return Status::Error(line);
}

// Rejects NaN and infinite bounds, a range that reaches the camera centre or lies behind it, and
// one of zero width, which would give the sweep a step of 0.
bool Depth_Range_Usable(float d_min, float d_max) {
    return std::isfinite(d_min) && std::isfinite(d_max) && d_min > 0.0f && d_min < d_max;
}

// The box grown by kBeyondBoxReach of its extent on every side, in single precision as the box itself.
Box3 Beyond_Box_Reach(const Box3& box) {
    Box3 reach;
    for (int a = 0; a < 3; ++a) {
        // A box side from -1 to 1 has extent 2, so it grows by 0.5 and reaches from -1.5 to 1.5.
        const float lo = static_cast<float>(box.min[a]), hi = static_cast<float>(box.max[a]);
        const float grow = kBeyondBoxReach * (hi - lo);
        reach.min[a] = lo - grow;
        reach.max[a] = hi + grow;
    }
    return reach;
}

}  // namespace

// Returns -1 where the four surrounding values don't exist, which includes the last row and
// column, since x0 + 1 and y0 + 1 are read. Callers depend on that negative value failing their
// own depth tests. At x = 2.25, y = 1.5 the weights are 0.375 and 0.125 on row 1, and the same on
// row 2.
double Sample_Bilinear(const cv::Mat& img, double x, double y) {
    if (img.empty() || img.type() != CV_32FC1) return -1.0;
    // floor(x) < cols - 1 holds exactly when x < cols - 1; testing before flooring also rejects NaN.
    if (!(x >= 0.0 && y >= 0.0 && x < img.cols - 1 && y < img.rows - 1)) return -1.0;
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const double a = x - x0, b = y - y0;
    const float* r0 = img.ptr<float>(y0);
    const float* r1 = img.ptr<float>(y0 + 1);
    return (1.0 - a) * (1.0 - b) * r0[x0] + a * (1.0 - b) * r0[x0 + 1] + (1.0 - a) * b * r1[x0] +
           a * b * r1[x0 + 1];
}

// Writes depth and score only after a sweep that succeeded. A reference that is too small or an
// unusable depth range also returns Ok but leaves both outputs untouched, so callers must check
// for empty maps as well as the status. A bad target is dropped, while a bad reference is a
// failure. The maps round down: 642 x 481 pixels give 160 x 120 cells.
Status PlaneSweep_Height_CUDA(const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
                              cv::Mat& depth, cv::Mat& score, float d_min, float d_max) {
    if (cameraList.size() != imgList.size())
        return Fail("Error: cameraList.size() != imgList.size() in PlaneSweep_Height_CUDA()");
    if (cameraList.empty()) return Fail("Error: cameraList.size() == 0 in PlaneSweep_Height_CUDA()");
    const cv::Mat& ref_img = imgList[0];
    if (!Is_Grey8(ref_img))
        return Fail("Error: the reference image is not an 8-bit grey image in PlaneSweep_Height_CUDA()");
    const int w = ref_img.cols, h = ref_img.rows;
    const int w_o = w / kCellStep, h_o = h / kCellStep;
    if (w_o == 0 || h_o == 0) {
        std::cout << "Warning: reference image of " << w << " x " << h
                  << " pixels is too small for a plane sweep in PlaneSweep_Height_CUDA()" << std::endl;
        return Status::Ok();
    }
    if (!Depth_Range_Usable(d_min, d_max)) {
        std::cout << "Warning: empty depth range [" << d_min << ", " << d_max
                  << "] in PlaneSweep_Height_CUDA(), no sweep" << std::endl;
        return Status::Ok();
    }

    // Working copies in the reference frame; targets of another size are resampled to the reference size.
    std::vector<Camera> cams;
    std::vector<cv::Mat> imgs;
    cams.reserve(cameraList.size());
    imgs.reserve(imgList.size());
    for (size_t k = 0; k < cameraList.size(); ++k) {
        Camera cam = cameraList[k];
        cv::Mat img = imgList[k];
        if (k > 0 && (img.cols != w || img.rows != h)) {
            std::cout << "Error: current version doesn't support images with different size." << std::endl;
            if (!Is_Grey8(img)) continue;  // nothing to resample: the target is left out
            cv::Mat resampled;
            Resample_To_Size(img, cam, w, h, resampled);
            img = resampled;
        } else if (!Is_Grey8(img)) {
            std::cout << "Error: target image " << k
                      << " is not an 8-bit grey image in PlaneSweep_Height_CUDA()" << std::endl;
            continue;
        }
        // Cameras and images are appended together, so their indices still match after a target
        // has been left out. The reference is never left out, since its type was checked above and
        // its size equals itself, and so it stays at index 0.
        cams.push_back(Relative_Camera(cam, cameraList[0], k == 0));
        imgs.push_back(img);
    }

    const int n = static_cast<int>(imgs.size());
    const size_t plane_bytes = static_cast<size_t>(w) * h;
    std::vector<unsigned char> stack(plane_bytes * n);
    std::vector<mycamera_cuda> dev_cams(n);
    for (int k = 0; k < n; ++k) {
        // Rows of a cv::Mat may be padded, while the stack holds w * h bytes per image without
        // gaps, so the copy goes row by row. Image k starts at byte k * w * h.
        for (int r = 0; r < h; ++r)
            std::memcpy(&stack[k * plane_bytes + static_cast<size_t>(r) * w], imgs[k].ptr(r), w);
        dev_cams[k] = To_Device_Camera(cams[k]);
    }

    std::vector<float> depth_buf(static_cast<size_t>(w_o) * h_o, 0.0f);
    std::vector<float> score_buf(depth_buf.size(), 0.0f);
    // A range from 2 to 6 gives steps of 0.01.
    const float d_step = (d_max - d_min) / static_cast<float>(kNumPlanes);
    // A failed sweep has printed its line; its zeroed maps are not handed on as "nothing matched".
    const Status swept =
        Run_PlaneSweep_NCC_CUDA(n - 1, w, h, stack.data(), dev_cams.data(), w_o, h_o, kCellStep,
                                depth_buf.data(), score_buf.data(), d_min, d_step, kNumPlanes, kNumNccLevels);
    if (!swept) return swept;

    // Freshly allocated matrices have no gaps between rows, so one memcpy can fill each of them.
    // New matrices also keep the result from overwriting pixels that the caller's old ones may
    // share.
    depth = cv::Mat(h_o, w_o, CV_32FC1);
    score = cv::Mat(h_o, w_o, CV_32FC1);
    std::memcpy(depth.ptr<float>(0), depth_buf.data(), depth_buf.size() * sizeof(float));
    std::memcpy(score.ptr<float>(0), score_buf.data(), score_buf.size() * sizeof(float));
    return Status::Ok();
}

// Adds one view to the map in three steps: find the existing points that agree with the depth map,
// record the view on them and mask their cells, then make new points from the unmasked cells. It
// should run after Filter_DepthMap_By_Neighbors, whose zeroed scores fail the score tests in both
// the first and the last step.
Status Add_Points_From_DepthMap(const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
                                const cv::Mat& depth, const cv::Mat& score, const Box3& box,
                                PointCameraRaysMap& map, int* added_out, int mask_margin) {
    if (added_out) *added_out = 0;
    if (cameraList.empty() || imgList.empty())
        return Fail("Error: no reference view in Add_Points_From_DepthMap()");
    const Camera& cam = cameraList[0];
    const cv::Mat& img = imgList[0];
    map.cameras.push_back(cam);
    // Observations refer to cameras by their place in map.cameras, not by image index. The two
    // differ as soon as a view has been skipped, because a skipped view adds no camera.
    const int c = static_cast<int>(map.cameras.size()) - 1;
    if (!Is_Grey8(img) || !Is_Float_Map(depth) || !Is_Float_Map(score) || depth.size() != score.size())
        return Fail(
            "Error: reference image, depth map and score map do not match in Add_Points_From_DepthMap()");
    const int w_o = depth.cols, h_o = depth.rows;
    const Vec3d O = Camera_Centre(cam);
    cv::Mat mask(h_o, w_o, CV_8UC1, cv::Scalar(0));

    // Existing points seen by this view at the depth of its map gain an observation. The test runs per point
    // in parallel (no allocation there); observations and mask cells are then applied in point order.
    const long num_existing = static_cast<long>(map.points.size());
    // A value of -1 means not confirmed. Each iteration writes only its own entries in these three
    // arrays and reads the map, so the loop needs no lock.
    std::vector<int> confirmed_cell(num_existing, -1);
    std::vector<float> confirmed_score(num_existing, 0.0f);
    std::vector<Pixel2d> confirmed_pixel(num_existing);
#pragma omp parallel for schedule(static) num_threads(Team_Size(num_existing, kPointsPerThread))
    for (long pi = 0; pi < num_existing; ++pi) {
        const PointRays& P = map.points[pi];
        const Vec3d X = P.position;
        const Pixel2d uv = Project_Point(cam, X);
        // Cell (col, row) stands for pixel (4 col, 4 row), the same mapping the new points use
        // below. Pixel 42 therefore falls at 10.5, halfway between cells 10 and 11.
        const double du = uv.u * 0.25, dv = uv.v * 0.25;
        // 1 <= trunc(du) < w_o - 1, tested on the doubles so that far-away projections never reach a cast.
        if (!(du >= 1.0 && du < w_o - 1 && dv >= 1.0 && dv < h_o - 1)) continue;
        const int x0 = static_cast<int>(du), y0 = static_cast<int>(dv);
        const float dist = static_cast<float>(Norm(O - X));
        const float z = static_cast<float>(Sample_Bilinear(depth, du, dv));
        const float sigma = static_cast<float>(Sample_Bilinear(score, du, dv));
        // The map's depth is compared with the distance from the camera centre, not with the
        // coordinate along the viewing axis. At z = 5 the two must agree within 0.005. The negated
        // form also rejects NaN, and a sample of -1 fails because the right side is then negative.
        if (!(std::fabs(dist - z) < z * kDepthAgreement)) continue;
        const float* s0 = score.ptr<float>(y0);
        const float* s1 = score.ptr<float>(y0 + 1);
        // All four cells behind the interpolated depth must be good. A single rejected corner
        // would mix an unreliable depth into the value that was just compared.
        if (!(s0[x0] > kMinScore && s0[x0 + 1] > kMinScore && s1[x0] > kMinScore && s1[x0 + 1] > kMinScore))
            continue;
        confirmed_cell[pi] = y0 * w_o + x0;
        confirmed_score[pi] = sigma;
        confirmed_pixel[pi] = uv;
    }
    for (long pi = 0; pi < num_existing; ++pi) {
        if (confirmed_cell[pi] < 0) continue;
        Proj2D obs;
        obs.view_idx = c;
        obs.camera_idx = c;
        obs.score = confirmed_score[pi];
        obs.x = confirmed_pixel[pi].u;
        obs.y = confirmed_pixel[pi].v;
        map.points[pi].proj2d.push_back(obs);
        // Undoes the packing y0 * w_o + x0. With w_o = 160, cell 325 is column 5 of row 2.
        const int x0 = confirmed_cell[pi] % w_o, y0 = confirmed_cell[pi] / w_o;
        // Blocks the 2 x 2 cells around the projection, widened by mask_margin and clamped to the
        // map, so that the loop below doesn't add the same surface point again. For x0 = 10 a
        // margin of 0 covers columns 10 to 11, and a margin of 1 covers 9 to 12.
        for (int y = std::max(0, y0 - mask_margin); y <= std::min(h_o - 1, y0 + 1 + mask_margin); ++y)
            for (int x = std::max(0, x0 - mask_margin); x <= std::min(w_o - 1, x0 + 1 + mask_margin); ++x)
                mask.at<unsigned char>(y, x) = 1;
    }

    // New points, column by column, top to bottom within a column.
    const Box3 reach = Beyond_Box_Reach(box);
    int added = 0;
    // The outer ring has to stay out: the filter doesn't test those cells, so their scores may be
    // high without any neighbour having confirmed them.
    for (int col = 1; col < w_o - 1; ++col) {
        for (int row = 1; row < h_o - 1; ++row) {
            const int px = kCellStep * col, py = kCellStep * row;
            const float s = score.at<float>(row, col);
            if (!(s > kMinScore) || mask.at<unsigned char>(row, col) != 0) continue;
            if (!(px > 0 && px < img.cols && py > 0 && py < img.rows)) continue;
            const Vec3d X = BackProject_Pixel(cam, px, py, depth.at<float>(row, col));
            // Points outside the box don't become map points and aren't counted in added. Those
            // within the grown box are kept as bare positions in beyond_box, and anything farther
            // out is dropped.
            if (!box.Contains(X)) {
                if (reach.Contains(X)) map.beyond_box.push_back(X);
                continue;
            }
            PointRays P;
            P.position = X;
            P.r = P.g = P.b = img.at<unsigned char>(py, px);
            Proj2D obs;
            obs.view_idx = c;
            obs.camera_idx = c;
            obs.score = s;
            obs.x = px;
            obs.y = py;
            P.proj2d.push_back(obs);
            P.no_merge = false;
            map.points.push_back(std::move(P));
            ++added;
        }
    }
    if (added_out) *added_out = added;
    return Status::Ok();
}

// Lists the reference first, then its usable neighbours in the order given, skipping itself and
// indices out of range. For i = 2, neighbours 7, 2, 3, 9 and an unusable view 9 the result is 2,
// 7, 3. An unusable reference gives an empty list, so a size under 2 means there is nothing to
// match against.
std::vector<int> Local_View_Indices(const std::vector<int>& neighbors, int i,
                                    const std::vector<bool>& usable) {
    const int n = static_cast<int>(usable.size());
    std::vector<int> indices;
    if (i < 0 || i >= n || !usable[i]) return indices;
    indices.push_back(i);
    for (int j : neighbors) {
        if (static_cast<int>(indices.size()) > kMaxNeighbors) break;
        if (j < 0 || j >= n || j == i || !usable[j]) continue;
        indices.push_back(j);
    }
    return indices;
}

// Carries each inner cell into a neighbour by its depth, then back by the depth the neighbour has
// there, and zeroes the score if no neighbour brings it back near its start. One agreeing
// neighbour is enough. Depths are never altered, so the outcome for one view doesn't depend on
// which views were filtered before it.
Status Filter_DepthMap_By_Neighbors(const std::vector<Camera>& local_cameras,
                                    const std::vector<int>& local_indices,
                                    const std::vector<cv::Mat>& depthList, cv::Mat& score,
                                    int* rejected_out) {
    if (rejected_out) *rejected_out = 0;
    if (local_cameras.empty() || local_cameras.size() != local_indices.size())
        return Fail(
            "Error: the local set's cameras and indices do not match in Filter_DepthMap_By_Neighbors()");
    const int ref = local_indices[0];
    if (ref < 0 || ref >= static_cast<int>(depthList.size()) || !Is_Float_Map(depthList[ref]) ||
        !Is_Float_Map(score) || depthList[ref].size() != score.size())
        return Fail(
            "Error: the reference's depth map and score map do not match in "
            "Filter_DepthMap_By_Neighbors()");
    const cv::Mat& depth = depthList[ref];
    const int w_o = depth.cols, h_o = depth.rows;
    const Camera& cam0 = local_cameras[0];
    const int num_local = static_cast<int>(local_cameras.size());

    int rejected = 0;
    // The lower bound of 1 keeps the work estimate above zero for a set without neighbours, where
    // the loop still runs and rejects all inner cells.
    const long long checks = static_cast<long long>(w_o) * h_o * std::max(1, num_local - 1);
    const int team = Team_Size(checks, kChecksPerThread);
#pragma omp parallel for schedule(static) reduction(+ : rejected) num_threads(team)
    for (int col = 1; col < w_o - 1; ++col) {
        for (int row = 1; row < h_o - 1; ++row) {
            const double px = kCellStep * col, py = kCellStep * row;
            const Vec3d X = BackProject_Pixel(cam0, px, py, depth.at<float>(row, col));
            bool confirmed = false;
            for (int k = 1; k < num_local && !confirmed; ++k) {
                const int j = local_indices[k];
                if (j < 0 || j >= static_cast<int>(depthList.size())) continue;
                const Camera& camk = local_cameras[k];
                const Pixel2d uv = Project_Point(camk, X);
                const float dk = static_cast<float>(Sample_Bilinear(depthList[j], uv.u * 0.25, uv.v * 0.25));
                // A neighbour without a depth there (outside its map, or no map at all) confirms nothing.
                if (!(dk > 0.0f)) continue;
                const Vec3d Xk = BackProject_Pixel(camk, uv.u, uv.v, dk);
                const Pixel2d back = Project_Point(cam0, Xk);
                const float e =
                    static_cast<float>((back.u - px) * (back.u - px) + (back.v - py) * (back.v - py));
                // A return 2 pixels off in both directions gives 8 and confirms the cell. One 3
                // pixels off along a single axis gives 9 and doesn't, as the test is strict.
                confirmed = e < kMaxRoundTrip2;
            }
            if (!confirmed) {
                score.at<float>(row, col) = 0.0f;
                ++rejected;
            }
        }
    }
    if (rejected_out) *rejected_out = rejected;
    return Status::Ok();
}

Status Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
    const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
    const std::vector<std::vector<int>>& image_neighbors, PointCameraRaysMap& map, const Box3& box,
    float image_scale) {
    return Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(cameraList, imgList, image_neighbors,
                                                                        map, box, image_scale, nullptr);
}

namespace {

Status Run_Dense_Stereo(const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
                        const std::vector<std::vector<int>>& image_neighbors, PointCameraRaysMap& map,
                        const Box3& box, float image_scale, DenseStereoMaps* maps_out,
                        const DenseStereoPass* pass) {
    const int n = static_cast<int>(cameraList.size());
    // Without a pass, or with an empty list, all views are references. With a list, views beyond
    // its end are not.
    auto is_reference = [&](int i) {
        return pass == nullptr || pass->reference_views.empty() ||
               (i < static_cast<int>(pass->reference_views.size()) && pass->reference_views[i]);
    };
    const int mask_margin = pass != nullptr ? pass->mask_margin : 0;
    // A wrong length is reported but doesn't end the run. neighbors_of gives views past the end an
    // empty list, and they are then skipped for lack of neighbours.
    if (static_cast<int>(image_neighbors.size()) != n) {
        std::cout << "Error: image_neighbors.size() != num_images in "
                     "Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth()"
                  << std::endl;
    }
    if (static_cast<int>(imgList.size()) != n)
        return Fail(
            "Error: cameraList.size() != imgList.size() in "
            "Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth()");
    if (!(image_scale > 0.0f && std::isfinite(image_scale))) {
        std::ostringstream line;
        line << "Error: image scale " << image_scale
             << " is not positive in Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth()";
        return Fail(line.str());
    }

    // An image too small to match stops the run here, before the resampling would refuse it.
    for (int i = 0; i < n; ++i) {
        if (!Is_Grey8(imgList[i])) continue;
        // At scale 0.25 a side of 64 pixels becomes 16 and passes, while 60 becomes 15 and stops
        // the run.
        const int w = cvRound(imgList[i].cols * static_cast<double>(image_scale));
        const int h = cvRound(imgList[i].rows * static_cast<double>(image_scale));
        if (w < kMinMatchingSide || h < kMinMatchingSide) {
            std::ostringstream line;
            line << "Error: image " << i << " of " << imgList[i].cols << " x " << imgList[i].rows
                 << " pixels is too small for matching: at scale " << image_scale << " it is " << w << " x "
                 << h << " pixels, and the 13 x 13 windows with the depth-map border need at least "
                 << kMinMatchingSide << " x " << kMinMatchingSide;
            return Fail(line.str());
        }
    }

    // Every image and camera at matching resolution, once; the scene's own are left as they are.
    std::vector<cv::Mat> imgs(n);
    std::vector<Camera> cams(cameraList);
    std::vector<bool> usable(n, false);
    for (int i = 0; i < n; ++i) {
        Scale_Camera(cams[i], image_scale);
        if (!Is_Grey8(imgList[i])) continue;
        // Plain bilinear resizing: matching on images aligned with the scaled cameras was not closer to the
        // truth.
        if (!Resample_Level_Image(imgList[i], image_scale, false, imgs[i])) imgs[i] = cv::Mat();
        // An image that is missing, of another type or failed to resample keeps its index but
        // counts as unusable. Both passes select views from these flags, so they arrive at the
        // same local sets.
        usable[i] = !imgs[i].empty();
    }
    // neighbors_of returns a reference, so the empty list must outlive the call.
    static const std::vector<int> kNoNeighbors;
    auto neighbors_of = [&](int i) -> const std::vector<int>& {
        return i < static_cast<int>(image_neighbors.size()) ? image_neighbors[i] : kNoNeighbors;
    };
    // Prints why image i cannot be a reference view; true when it can.
    auto announce_local_set = [&](int i, const std::vector<int>& idx) {
        if (!usable[i]) {
            std::cout << "Warning: skip key frame " << i << " because its image is empty" << std::endl;
            return false;
        }
        if (idx.size() < 2) {
            std::cout << "Skip key frame " << i << " because # neighbor images smaller than 2" << std::endl;
            return false;
        }
        return true;
    };
    // Fills both lists in the order of idx. The filter relies on this, since it pairs local camera
    // k with depth map idx[k].
    auto gather = [&](const std::vector<int>& idx, std::vector<Camera>& lc, std::vector<cv::Mat>& li) {
        lc.clear();
        li.clear();
        for (int j : idx) {
            lc.push_back(cams[j]);
            li.push_back(imgs[j]);
        }
    };

    std::vector<cv::Mat> depthList(n), scoreList(n);
    std::vector<Camera> local_cams;
    std::vector<cv::Mat> local_imgs;
    for (int i = 0; i < n; ++i) {
        Print_Progress("running dense mulit-view stereo on image ", i + 1, n, i);
        if (!is_reference(i)) continue;
        const std::vector<int> idx = Local_View_Indices(neighbors_of(i), i, usable);
        if (!announce_local_set(i, idx)) continue;
        const DepthRange range = Depth_Range_In_Box(cams[i], imgs[i].cols, imgs[i].rows, box);
        const float d_min = static_cast<float>(range.dmin), d_max = static_cast<float>(range.dmax);
        if (!Depth_Range_Usable(d_min, d_max)) {
            std::cout << "Warning: skip key frame " << i << " because its depth range [" << d_min << ", "
                      << d_max << "] in the bounding box is empty" << std::endl;
            continue;
        }
        gather(idx, local_cams, local_imgs);
        const Status swept =
            PlaneSweep_Height_CUDA(local_cams, local_imgs, depthList[i], scoreList[i], d_min, d_max);
        if (!swept) return swept;
    }

    for (int i = 0; i < n; ++i) {
        if (!is_reference(i)) continue;
        const std::vector<int> idx = Local_View_Indices(neighbors_of(i), i, usable);
        if (!usable[i]) continue;  // announced in the first pass
        if (idx.size() < 2) {
            std::cout << "Skip key frame " << i << " because # neighbor images smaller than 2" << std::endl;
            continue;
        }
        if (depthList[i].empty()) continue;  // no sweep (announced in the first pass): no view, no points
        gather(idx, local_cams, local_imgs);
        // A neighbour that was not a reference or was not swept has an empty depth map and can't
        // confirm anything. With few reference views, cells are therefore kept only where
        // references overlap each other.
        if (Status st = Filter_DepthMap_By_Neighbors(local_cams, idx, depthList, scoreList[i]); !st)
            return st;
        if (Status st = Add_Points_From_DepthMap(local_cams, local_imgs, depthList[i], scoreList[i], box, map,
                                                 nullptr, mask_margin);
            !st)
            return st;
    }

    // Handed over only when the whole run succeeds. The scores are those left by the filter, with
    // rejected cells at 0, and views without a sweep have empty maps.
    if (maps_out != nullptr) {
        maps_out->depthList = std::move(depthList);
        maps_out->scoreList = std::move(scoreList);
    }
    return Status::Ok();
}

}  // namespace

Status Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
    const std::vector<Camera>& cameraList, const std::vector<cv::Mat>& imgList,
    const std::vector<std::vector<int>>& image_neighbors, PointCameraRaysMap& map, const Box3& box,
    float image_scale, DenseStereoMaps* maps_out, const DenseStereoPass* pass) {
    // Nothing leaves the stage as an exception (an allocation failure on a huge scene is the one expected):
    // it becomes the stage's failure, with a line that says why the map stops where it is.
    try {
        return Run_Dense_Stereo(cameraList, imgList, image_neighbors, map, box, image_scale, maps_out, pass);
    } catch (const std::exception& e) {
        std::cout << std::endl;
        return Fail(std::string("Error: dense stereo stopped: ") + e.what());
    }
}

// Measures the share of pixels whose 5 x 5 surroundings have enough contrast, using the variance
// as the mean of squares minus the squared mean. A window with 12 pixels of 100 and 13 of 110 has
// means 105.2 and 11092, so its variance is 24.96, a deviation of about 5.
bool Supports_Fine_Matching(const cv::Mat& img) {
    if (img.empty() || img.type() != CV_8UC1) return false;
    cv::Mat f, mean, mean_sq;
    img.convertTo(f, CV_64F);
    cv::boxFilter(f, mean, CV_64F, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::boxFilter(f.mul(f), mean_sq, CV_64F, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    // Squaring the threshold once avoids a square root for each pixel.
    const double min_variance = kFineTextureContrast * kFineTextureContrast;
    std::size_t textured = 0;
    for (int r = 0; r < img.rows; ++r) {
        const double* m = mean.ptr<double>(r);
        const double* m2 = mean_sq.ptr<double>(r);
        for (int c = 0; c < img.cols; ++c) textured += m2[c] - m[c] * m[c] >= min_variance;
    }
    return static_cast<double>(textured) >= kFineTextureShare * static_cast<double>(img.total());
}
