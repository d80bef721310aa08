#include "import/object_box.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>

#include "import/import_scene.h"

namespace {

// Coarse depth maps: reference count, longer image side, planes, window, and what makes a clear match.
constexpr int kCoarseReferences = 12;
constexpr double kCoarseSize = 160.0;
constexpr int kCoarseMinPlanes = 16;
constexpr int kCoarseMaxPlanes = 256;
constexpr double kCoarseNearShare = 0.05;  // the nearest plane is at least this share of the farthest
constexpr int kCoarseWindow = 7;
constexpr double kCoarseMinStd = 3.0;      // grey levels of the reference window
constexpr double kCoarseMinNcc = 0.9;      // mean NCC at the peak
constexpr double kCoarsePeakMargin = 0.1;  // every plane more than kCoarsePeakReach away scores this less
constexpr int kCoarsePeakReach = 3;
constexpr double kCoarseConfirmDepth = 0.02;  // relative depth agreement of two maps

// Silhouettes: longer image side, border frame (share of that side) whose grey levels make the backdrop,
// the share of the border below the object's threshold and the levels above it, the share of the core's
// projections a component must hold to be the object's and that must fall on the object, the share of
// the images seeing a cell that may miss it, the grid cells per axis and the images needed.
constexpr double kSilhouetteSize = 320.0;
constexpr double kSilhouetteFrame = 0.02;
constexpr double kSilhouetteBorderShare = 0.95;
constexpr int kSilhouetteContrast = 6;
constexpr double kSilhouetteOtsuShare = 0.5;
constexpr double kSilhouetteComponentShare = 0.01;
constexpr double kSilhouetteSeedShare = 0.8;
constexpr double kSilhouetteMiss = 0.1;
constexpr int kSilhouetteGrid = 128;
constexpr int kSilhouetteMinImages = 3;
// A face of the hull bounds the object when this many images see it edge on: their view directions make
// at most asin(kSilhouetteEdgeOn) (about 27 degrees) with its plane.
constexpr double kSilhouetteEdgeOn = 0.45;
constexpr int kSilhouetteEdgeOnImages = 1;
// The hull is trusted when it holds this share of the core's points (stray matches off the object fall
// outside every silhouette; masks that carve the object carve its textured part too).
constexpr double kSilhouetteCoreShare = 0.9;

// Outlines against a textured backdrop: the window and the grey-level deviation below which it is plain,
// the radius that closes the gaps between the seeds' projections, the widest gap between plain regions that
// join, and the largest share of the image an outline may cover.
constexpr int kPlainWindow = 5;
constexpr double kPlainStd = 3.0;
constexpr int kPlainSeedRadius = 3;
constexpr int kPlainGap = 5;
constexpr double kPlainMaxArea = 0.5;
// A face of the outlines' hull counts where the plain regions carry it out by more than this many cells.
constexpr double kPlainHullCells = 2.0;

using Mat3 = std::array<double, 9>;

Mat3 Mul(const Mat3& a, const Mat3& b) {
    Mat3 c{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) c[3 * r + j] += a[3 * r + k] * b[3 * k + j];
    return c;
}

// Intrinsics of the image resized by s: pixel centres map as (u + 0.5) s - 0.5.
Mat3 Scaled_K(const Camera& cam, double s) {
    return {cam.fx * s, 0.0, (cam.cx + 0.5) * s - 0.5, 0.0, cam.fy * s, (cam.cy + 0.5) * s - 0.5, 0.0,
            0.0,        1.0};
}

Mat3 Inverse_K(const Mat3& K) {
    return {1.0 / K[0], 0.0, -K[2] / K[0], 0.0, 1.0 / K[4], -K[5] / K[4], 0.0, 0.0, 1.0};
}

Vec3d To_Camera(const Camera& cam, const Vec3d& X) {
    const double* R = cam.R;
    return {R[0] * X.x + R[1] * X.y + R[2] * X.z + cam.t[0], R[3] * X.x + R[4] * X.y + R[5] * X.z + cam.t[1],
            R[6] * X.x + R[7] * X.y + R[8] * X.z + cam.t[2]};
}

cv::Mat Coarse_Image(const cv::Mat& image, double s) {
    cv::Mat small, out;
    const cv::Size size(std::max(1, int(std::lround(image.cols * s))),
                        std::max(1, int(std::lround(image.rows * s))));
    cv::resize(image, small, size, 0.0, 0.0, s < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    small.convertTo(out, CV_32F);
    return out;
}

cv::Mat Box_Mean(const cv::Mat& m) {
    cv::Mat out;
    cv::boxFilter(m, out, CV_32F, cv::Size(kCoarseWindow, kCoarseWindow), cv::Point(-1, -1), true,
                  cv::BORDER_REPLICATE);
    return out;
}

// One reference image's coarse depth map: camera depth per coarse pixel, 0 where no clear match.
struct CoarseDepth {
    int ref = -1;
    Mat3 K{};  // intrinsics at the coarse size
    cv::Mat depth;
};

CoarseDepth Coarse_Depth_Map(const std::vector<Camera>& cameras, const std::vector<cv::Mat>& images, int ref,
                             const std::vector<int>& targets, const Box3& core) {
    const Camera& cr = cameras[ref];
    const double s = std::min(1.0, kCoarseSize / std::max(images[ref].cols, images[ref].rows));
    // Depths: those of the core's corners, widened by a quarter of its diagonal on both sides.
    double zmin = std::numeric_limits<double>::max(), zmax = -zmin;
    const double diagonal = core.Diagonal();
    for (int c = 0; c < 8; ++c) {
        const Vec3d corner{c & 1 ? core.max[0] : core.min[0], c & 2 ? core.max[1] : core.min[1],
                           c & 4 ? core.max[2] : core.min[2]};
        const double z = To_Camera(cr, corner).z;
        zmin = std::min(zmin, z - 0.25 * diagonal);
        zmax = std::max(zmax, z + 0.25 * diagonal);
    }
    if (!(zmax > 0.0)) return CoarseDepth();
    zmin = std::max(zmin, kCoarseNearShare * zmax);

    const cv::Mat ref_img = Coarse_Image(images[ref], s);
    const cv::Mat mu_r = Box_Mean(ref_img);
    cv::Mat var_r = Box_Mean(ref_img.mul(ref_img)) - mu_r.mul(mu_r);
    const Mat3 Kr_inv = Inverse_K(Scaled_K(cr, s));
    std::vector<cv::Mat> target_imgs, target_ones;
    std::vector<Mat3> target_K, R_rel;
    std::vector<Vec3d> t_rel;
    for (const int j : targets) {
        const Camera& cj = cameras[j];
        target_imgs.push_back(Coarse_Image(images[j], s));
        target_ones.push_back(cv::Mat::ones(target_imgs.back().size(), CV_32F));
        target_K.push_back(Scaled_K(cj, s));
        // Reference camera coordinates to target camera coordinates: X_j = R_rel X_r + t_rel.
        Mat3 Rr_t{}, Rj{};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                Rr_t[3 * r + c] = cr.R[3 * c + r];
                Rj[3 * r + c] = cj.R[3 * r + c];
            }
        const Mat3 R = Mul(Rj, Rr_t);
        R_rel.push_back(R);
        t_rel.push_back({cj.t[0] - (R[0] * cr.t[0] + R[1] * cr.t[1] + R[2] * cr.t[2]),
                         cj.t[1] - (R[3] * cr.t[0] + R[4] * cr.t[1] + R[5] * cr.t[2]),
                         cj.t[2] - (R[6] * cr.t[0] + R[7] * cr.t[1] + R[8] * cr.t[2])});
    }

    // Planes even in inverse depth, about one coarse pixel of disparity apart for the widest baseline.
    double baseline = 0.0;
    for (const int j : targets)
        baseline = std::max(baseline, Norm(Camera_Centre(cameras[j]) - Camera_Centre(cr)));
    const double disparity = std::max(cr.fx, cr.fy) * s * baseline * (1.0 / zmin - 1.0 / zmax);
    const int planes = std::clamp(static_cast<int>(std::ceil(disparity)), kCoarseMinPlanes, kCoarseMaxPlanes);
    const int rows = ref_img.rows, cols = ref_img.cols;
    std::vector<cv::Mat> score(planes);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < planes; ++k) {
        const double depth = 1.0 / (1.0 / zmin + (1.0 / zmax - 1.0 / zmin) * k / (planes - 1));
        cv::Mat sum = cv::Mat::zeros(rows, cols, CV_32F);
        for (size_t n = 0; n < target_imgs.size(); ++n) {
            // Homography of the plane z_r = depth from reference pixels to target pixels.
            Mat3 A = R_rel[n];
            const double tz[3] = {t_rel[n].x, t_rel[n].y, t_rel[n].z};
            for (int r = 0; r < 3; ++r) A[3 * r + 2] += tz[r] / depth;
            const Mat3 H = Mul(Mul(target_K[n], A), Kr_inv);
            // Warped without NaN (the running sums of the box filter would spread it along rows); a warped
            // mask of ones marks the windows that lie wholly inside the target image.
            const cv::Mat M(3, 3, CV_64F, const_cast<double*>(H.data()));
            cv::Mat warped, inside;
            cv::warpPerspective(target_imgs[n], warped, M, ref_img.size(),
                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                                cv::Scalar(0.0));
            cv::warpPerspective(target_ones[n], inside, M, ref_img.size(),
                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                                cv::Scalar(0.0));
            const cv::Mat mu_t = Box_Mean(warped);
            const cv::Mat var_t = Box_Mean(warped.mul(warped)) - mu_t.mul(mu_t);
            const cv::Mat cov = Box_Mean(warped.mul(ref_img)) - mu_t.mul(mu_r);
            cv::Mat denom, ncc;
            cv::sqrt(cv::max(var_t.mul(var_r), 1e-6), denom);
            ncc = cov / denom;
            // Like the reference window, the target window must be textured to correlate: a plain one's
            // variance is rounding noise of the float sums (about zero, often below), which the clamped
            // denominator would turn into scores far outside [-1, 1] and false clear peaks off the object.
            ncc.setTo(0.0f, var_t < float(kCoarseMinStd * kCoarseMinStd));
            ncc.setTo(nan, Box_Mean(inside) < 0.999f);
            sum += ncc;
        }
        score[k] = sum / double(target_imgs.size());
    }

    CoarseDepth out;
    out.ref = ref;
    out.K = Scaled_K(cr, s);
    out.depth = cv::Mat::zeros(rows, cols, CV_32F);
    const int edge = kCoarseWindow / 2;
    for (int row = edge; row < rows - edge; ++row)
        for (int col = edge; col < cols - edge; ++col) {
            if (!(var_r.at<float>(row, col) >= kCoarseMinStd * kCoarseMinStd)) continue;
            int best = -1;
            float best_score = -2.0f;
            for (int k = 0; k < planes; ++k) {
                const float v = score[k].at<float>(row, col);
                if (v > best_score) {  // false for NaN
                    best_score = v;
                    best = k;
                }
            }
            if (best < 0 || best_score < kCoarseMinNcc) continue;
            bool clear = true;
            for (int k = 0; k < planes && clear; ++k)
                if (std::abs(k - best) > kCoarsePeakReach &&
                    score[k].at<float>(row, col) > best_score - kCoarsePeakMargin)
                    clear = false;
            if (!clear) continue;
            // The peak between planes: a parabola through the best score and its two neighbours, in inverse
            // depth (even steps).
            double offset = 0.0;
            if (best > 0 && best + 1 < planes) {
                const double l = score[best - 1].at<float>(row, col), r = score[best + 1].at<float>(row, col);
                const double curvature = l - 2.0 * best_score + r;
                if (curvature < 0.0) offset = std::clamp(0.5 * (l - r) / curvature, -0.5, 0.5);
            }
            const double inv = 1.0 / zmin + (1.0 / zmax - 1.0 / zmin) * (best + offset) / (planes - 1);
            out.depth.at<float>(row, col) = static_cast<float>(1.0 / inv);
        }
    return out;
}

// World point of pixel (col, row) of a coarse depth map at camera depth z.
Vec3d Back_Project(const Camera& cam, const Mat3& K, double col, double row, double z) {
    const Mat3 K_inv = Inverse_K(K);
    const double q[3] = {z * (K_inv[0] * col + K_inv[2]) - cam.t[0],
                         z * (K_inv[4] * row + K_inv[5]) - cam.t[1], z - cam.t[2]};
    const double* R = cam.R;
    return {R[0] * q[0] + R[3] * q[1] + R[6] * q[2], R[1] * q[0] + R[4] * q[1] + R[7] * q[2],
            R[2] * q[0] + R[5] * q[1] + R[8] * q[2]};
}

// True when another coarse depth map holds X: within one pixel of its projection a depth within
// kCoarseConfirmDepth of X's own depth in that camera.
bool Confirmed(const std::vector<Camera>& cameras, const std::vector<CoarseDepth>& maps, size_t own,
               const Vec3d& X) {
    for (size_t m = 0; m < maps.size(); ++m) {
        if (m == own || maps[m].depth.empty()) continue;
        const Vec3d c = To_Camera(cameras[maps[m].ref], X);
        if (!(c.z > 0.0)) continue;
        const Mat3& K = maps[m].K;
        const int col = static_cast<int>(std::lround(K[0] * c.x / c.z + K[2]));
        const int row = static_cast<int>(std::lround(K[4] * c.y / c.z + K[5]));
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                const int r = row + dr, q = col + dc;
                if (r < 0 || q < 0 || r >= maps[m].depth.rows || q >= maps[m].depth.cols) continue;
                const float z = maps[m].depth.at<float>(r, q);
                if (z > 0.0f && std::abs(z - c.z) < kCoarseConfirmDepth * c.z) return true;
            }
    }
    return false;
}

// Moves the faces of box out over the evidence, a slab at a time, while the slab beyond a face holds at
// least min_points and kObjectBoxStepRatio of the points in the slab just inside it: a surface that goes
// on keeps its density, the scattered tail of depth errors thins out. Slabs are step[a] thick and span the
// box's cross-section widened by the step on each side (objects may widen beyond the core).
void Grow_Box(Box3& box, const std::vector<Vec3d>& evidence, const double step[3], size_t min_points) {
    std::vector<double> outside;  // distances beyond the face of the points in the slab
    for (bool moved = true; moved;) {
        moved = false;
        for (int a = 0; a < 3; ++a)
            for (int side = 0; side < 2; ++side) {
                size_t within = 0;
                const double face = side ? box.max[a] : box.min[a];
                outside.clear();
                for (const Vec3d& X : evidence) {
                    bool across = true;
                    for (int b = 0; b < 3 && across; ++b) {
                        if (b == a) continue;
                        const double x = X[b];
                        across = x >= box.min[b] - step[b] && x <= box.max[b] + step[b];
                    }
                    if (!across) continue;
                    const double out = side ? X[a] - face : face - X[a];
                    if (out <= 0.0 && out >= -step[a]) ++within;
                    if (out > 0.0 && out <= step[a]) outside.push_back(out);
                }
                if (outside.size() < min_points || outside.size() < kObjectBoxStepRatio * within) continue;
                // The face moves to the kObjectBoxReachShare-th point of the slab, not to its stragglers.
                const size_t rank = static_cast<size_t>(kObjectBoxReachShare * (outside.size() - 1));
                std::nth_element(outside.begin(), outside.begin() + rank, outside.end());
                (side ? box.max[a] : box.min[a]) = face + (side ? outside[rank] : -outside[rank]);
                moved = true;
            }
    }
}

// One image's silhouette of the object at a coarse size: dist holds each pixel's distance to the nearest
// object pixel (0 on the object), in coarse pixels.
struct Silhouette {
    int cam = -1;
    Mat3 K{};  // intrinsics at the coarse size
    cv::Mat dist;
};

// An 8-bit grey image at the silhouettes' size (longer side about kSilhouetteSize, never enlarged), its
// scale and the width of its border frame; an empty image when the image is not 8-bit grey or too small
// for a frame.
struct SilhouetteImage {
    cv::Mat grey;
    double scale = 0.0;
    int frame = 0;
};
SilhouetteImage Silhouette_Scale_Image(const cv::Mat& image) {
    SilhouetteImage out;
    if (image.type() != CV_8UC1 || image.empty()) return out;
    out.scale = std::min(1.0, kSilhouetteSize / std::max(image.cols, image.rows));
    const cv::Size size(std::max(1, int(std::lround(image.cols * out.scale))),
                        std::max(1, int(std::lround(image.rows * out.scale))));
    cv::resize(image, out.grey, size, 0.0, 0.0, out.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    out.frame = std::max(2, int(std::lround(kSilhouetteFrame * std::max(out.grey.rows, out.grey.cols))));
    if (out.grey.rows <= 4 * out.frame || out.grey.cols <= 4 * out.frame) out.grey.release();
    return out;
}

// Fills the regions of a mask that do not reach the image's edge.
void Fill_Holes(cv::Mat& mask) {
    cv::Mat outside = mask == 0, holes;
    const int count = cv::connectedComponents(outside, holes, 4, CV_32S);
    std::vector<char> open(count, 0);
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c)
            if (r == 0 || c == 0 || r == mask.rows - 1 || c == mask.cols - 1) open[holes.at<int>(r, c)] = 1;
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c)
            if (!open[holes.at<int>(r, c)]) mask.at<uchar>(r, c) = 255;
}

// Where a point projects in an image of rows x cols pixels through the camera with intrinsics K: false
// behind the camera or outside the image.
bool Coarse_Pixel(const Camera& cam, const Mat3& K, const Vec3d& X, int rows, int cols, cv::Point& p) {
    const Vec3d c = To_Camera(cam, X);
    if (!(c.z > 0.0)) return false;
    p.x = int(std::lround(K[0] * c.x / c.z + K[2]));
    p.y = int(std::lround(K[4] * c.y / c.z + K[5]));
    return p.y >= 0 && p.x >= 0 && p.y < rows && p.x < cols;
}

// The object's silhouette in one image, or an empty one when the image does not show the object against
// a plain backdrop. The backdrop's grey levels are learnt from the image's border (objects are framed with
// room around them): a pixel brighter than nearly all of the border is the object's. The object is the
// connected bright region around the projections of the core's points, holes filled (dark texture inside
// the outline); the image counts only when nearly all those projections fall inside it.
Silhouette Object_Silhouette(int index, const Camera& cam, const cv::Mat& image,
                             const std::vector<Vec3d>& core_points) {
    Silhouette out;
    const SilhouetteImage scaled = Silhouette_Scale_Image(image);
    if (scaled.grey.empty()) return out;
    const cv::Mat& small = scaled.grey;
    const int rows = small.rows, cols = small.cols, frame = scaled.frame;
    std::vector<int> histogram(256, 0);
    int border = 0;
    for (int r = 0; r < rows; ++r) {
        const uchar* row = small.ptr<uchar>(r);
        for (int c = 0; c < cols; ++c)
            if (r < frame || r >= rows - frame || c < frame || c >= cols - frame) {
                ++histogram[row[c]];
                ++border;
            }
    }
    int level = 0;
    for (int seen = 0; level < 256; ++level)
        if ((seen += histogram[level]) >= kSilhouetteBorderShare * border) break;
    // A dim support or cloth beside the object may lie above the border's levels: the threshold is at
    // least half the image's two-class (Otsu) threshold between backdrop and object.
    cv::Mat split;
    const double two_class = cv::threshold(small, split, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    const int threshold = std::max(level + kSilhouetteContrast, int(kSilhouetteOtsuShare * two_class));
    if (threshold >= 255) return out;
    cv::Mat bright = small > threshold;

    const Mat3 K = Scaled_K(cam, scaled.scale);
    std::vector<cv::Point> seeds;
    cv::Point p;
    for (const Vec3d& X : core_points)
        if (Coarse_Pixel(cam, K, X, rows, cols, p)) seeds.push_back(p);
    if (seeds.size() < 4) return out;
    // The components that hold the core's projections.
    cv::Mat labels;
    const int count = cv::connectedComponents(bright, labels, 8, CV_32S);
    std::vector<int> hits(count, 0);
    for (const cv::Point& q : seeds) ++hits[labels.at<int>(q)];
    cv::Mat object = cv::Mat::zeros(rows, cols, CV_8U);
    const int min_hits = std::max(2, int(kSilhouetteComponentShare * seeds.size()));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int l = labels.at<int>(r, c);
            if (l > 0 && hits[l] >= min_hits) object.at<uchar>(r, c) = 255;
        }
    // Holes: dark regions that do not reach the image's edge.
    Fill_Holes(object);
    size_t inside = 0;
    for (const cv::Point& q : seeds) inside += object.at<uchar>(q) != 0;
    if (inside < kSilhouetteSeedShare * seeds.size()) return out;
    out.cam = index;
    out.K = K;
    cv::distanceTransform(object == 0, out.dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    return out;
}

// The object's outline in one image against a textured backdrop, or an empty one where it is not clear:
// the projections of the seed points (closed over gaps of up to twice kPlainSeedRadius) and the plain
// regions joined to them, one after another, across gaps of up to kPlainGap pixels (the edge between two
// plain faces is not plain), holes filled. A plain region that reaches the image's edge ends the image's
// part (a plain backdrop, or an object cut by the frame), and so does an outline that comes within the
// border frame or covers more than kPlainMaxArea of the image. seeded gets the outline of the seeds' part
// alone, where the image counts, with the same rim, so that the two differ by the plain regions only (a rim
// of a few pixels moves a face of a hull that its images bound loosely, such as the thin side of a wall,
// far out).
Silhouette Plain_Region_Silhouette(int index, const Camera& cam, const cv::Mat& image,
                                   const std::vector<Vec3d>& seeds, Silhouette& seeded) {
    Silhouette out;
    const SilhouetteImage scaled = Silhouette_Scale_Image(image);
    if (scaled.grey.empty()) return out;
    const cv::Mat& small = scaled.grey;
    const int rows = small.rows, cols = small.cols, frame = scaled.frame;

    const Mat3 K = Scaled_K(cam, scaled.scale);
    cv::Mat object = cv::Mat::zeros(rows, cols, CV_8U);
    size_t projected = 0;
    cv::Point p;
    for (const Vec3d& X : seeds)
        if (Coarse_Pixel(cam, K, X, rows, cols, p)) {
            object.at<uchar>(p) = 255;
            ++projected;
        }
    if (projected < 4) return out;
    auto disc = [](int radius) {
        return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
    };
    cv::morphologyEx(object, object, cv::MORPH_CLOSE, disc(kPlainSeedRadius));
    cv::Mat seeds_only = object.clone();

    // Plain: the grey levels of a kPlainWindow window vary by less than kPlainStd.
    cv::Mat grey, mean, mean_sq;
    small.convertTo(grey, CV_32F);
    const cv::Size window(kPlainWindow, kPlainWindow);
    cv::boxFilter(grey, mean, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::boxFilter(grey.mul(grey), mean_sq, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    const cv::Mat plain = mean_sq - mean.mul(mean) < float(kPlainStd * kPlainStd);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(plain, labels, stats, centroids, 8, CV_32S);
    std::vector<char> joined(count, 0);
    joined[0] = 1;  // not plain
    const cv::Mat gap = disc(kPlainGap);
    for (;;) {
        cv::Mat near;
        cv::dilate(object, near, gap);
        std::vector<int> next;
        for (int r = 0; r < rows; ++r) {
            const uchar* n = near.ptr<uchar>(r);
            const int* l = labels.ptr<int>(r);
            for (int c = 0; c < cols; ++c)
                if (n[c] && !joined[l[c]]) {
                    joined[l[c]] = 1;
                    next.push_back(l[c]);
                }
        }
        if (next.empty()) break;
        for (const int l : next) {
            const int x = stats.at<int>(l, cv::CC_STAT_LEFT), y = stats.at<int>(l, cv::CC_STAT_TOP);
            if (x == 0 || y == 0 || x + stats.at<int>(l, cv::CC_STAT_WIDTH) == cols ||
                y + stats.at<int>(l, cv::CC_STAT_HEIGHT) == rows)
                return out;
        }
        for (int r = 0; r < rows; ++r) {
            uchar* o = object.ptr<uchar>(r);
            const int* l = labels.ptr<int>(r);
            for (int c = 0; c < cols; ++c)
                if (l[c] && joined[l[c]]) o[c] = 255;
        }
    }
    // The rim of a plain region within half a window of its edge is not plain itself.
    cv::dilate(object, object, disc(kPlainWindow / 2));
    Fill_Holes(object);
    size_t area = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            if (!object.at<uchar>(r, c)) continue;
            if (r < frame || c < frame || r >= rows - frame || c >= cols - frame) return out;
            ++area;
        }
    if (area > kPlainMaxArea * rows * cols) return out;
    out.cam = seeded.cam = index;
    out.K = seeded.K = K;
    cv::distanceTransform(object == 0, out.dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    cv::dilate(seeds_only, seeds_only, disc(kPlainWindow / 2));
    Fill_Holes(seeds_only);
    cv::distanceTransform(seeds_only == 0, seeded.dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    return out;
}

// The box of the coarse visual hull joined to the core: the cells of a grid over the search region whose
// centre lies within the silhouettes (grown by the cell's own size in the image) of all but a tenth of the
// images with a silhouette that see it, and in front of enough cameras; then the cells 6-connected to those
// holding core points. bounds[a] tells whether the hull's two faces across axis a bound the object (images
// see them edge on). False when fewer than kSilhouetteMinImages images give a silhouette. outline(i) gives
// image i's silhouette (empty where it has none).
template <typename Outline>
bool Hull_Box(const std::vector<Camera>& cameras, const std::vector<std::array<double, 2>>& limits,
              const std::vector<cv::Mat>& images, const std::vector<Vec3d>& core_points, const Box3& region,
              int enough, const Outline& outline, Box3& hull, bool bounds[3], int& silhouettes) {
    const int n = static_cast<int>(std::min({cameras.size(), images.size(), limits.size()}));
    std::vector<Silhouette> sil(n);
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) sil[i] = outline(i);
    std::vector<const Silhouette*> used;
    for (const Silhouette& s : sil)
        if (s.cam >= 0) used.push_back(&s);
    silhouettes = static_cast<int>(used.size());
    if (silhouettes < kSilhouetteMinImages) return false;

    const int N = kSilhouetteGrid;
    double cell[3];
    for (int a = 0; a < 3; ++a) cell[a] = (region.max[a] - region.min[a]) / N;
    const double half_diagonal = 0.5 * std::sqrt(cell[0] * cell[0] + cell[1] * cell[1] + cell[2] * cell[2]);
    auto centre = [&](int i, int j, int k) {
        return Vec3d{region.min[0] + (i + 0.5) * cell[0], region.min[1] + (j + 0.5) * cell[1],
                     region.min[2] + (k + 0.5) * cell[2]};
    };
    std::vector<char> in_hull(size_t(N) * N * N, 0);
#pragma omp parallel for schedule(dynamic, 1)
    for (int k = 0; k < N; ++k)
        for (int j = 0; j < N; ++j)
            for (int i = 0; i < N; ++i) {
                const Vec3d X = centre(i, j, k);
                int seeing = 0, within = 0;
                for (const Silhouette* s : used) {
                    const Camera& cam = cameras[s->cam];
                    const Vec3d c = To_Camera(cam, X);
                    if (!(c.z > 0.0)) continue;
                    const Pixel2d uv = Project_Point(cam, X);
                    if (!(uv.u >= 0.0 && uv.u < limits[s->cam][0] && uv.v >= 0.0 && uv.v < limits[s->cam][1]))
                        continue;
                    ++seeing;
                    const int col =
                        std::clamp(int(std::lround(s->K[0] * c.x / c.z + s->K[2])), 0, s->dist.cols - 1);
                    const int row =
                        std::clamp(int(std::lround(s->K[4] * c.y / c.z + s->K[5])), 0, s->dist.rows - 1);
                    const double reach = std::max(s->K[0], s->K[4]) * half_diagonal / c.z + 1.0;
                    within += s->dist.at<float>(row, col) <= reach;
                }
                if (seeing >= 2 && within >= seeing - int(kSilhouetteMiss * seeing) &&
                    Count_Images_Seeing(cameras, limits, X) >= enough)
                    in_hull[(size_t(k) * N + j) * N + i] = 1;
            }
    // The cell that holds X, or -1 outside the grid.
    auto cell_of = [&](const Vec3d& X) {
        int idx[3];
        for (int a = 0; a < 3; ++a) {
            idx[a] = int(std::floor((X[a] - region.min[a]) / cell[a]));
            if (idx[a] < 0 || idx[a] >= N) return -1;
        }
        return (idx[2] * N + idx[1]) * N + idx[0];
    };
    // Flood from the hull cells that hold core points.
    std::vector<int> stack;
    for (const Vec3d& X : core_points) {
        const int id = cell_of(X);
        if (id >= 0 && in_hull[id] == 1) {
            in_hull[id] = 2;
            stack.push_back(id);
        }
    }
    if (stack.empty()) return false;
    int lo[3] = {N, N, N}, hi[3] = {-1, -1, -1};
    while (!stack.empty()) {
        const int id = stack.back();
        stack.pop_back();
        const int idx[3] = {id % N, (id / N) % N, id / (N * N)};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], idx[a]);
            hi[a] = std::max(hi[a], idx[a]);
        }
        for (int a = 0; a < 3; ++a)
            for (int d = -1; d <= 1; d += 2) {
                int next[3] = {idx[0], idx[1], idx[2]};
                next[a] += d;
                if (next[a] < 0 || next[a] >= N) continue;
                const int nid = (next[2] * N + next[1]) * N + next[0];
                if (in_hull[nid] == 1) {
                    in_hull[nid] = 2;
                    stack.push_back(nid);
                }
            }
    }
    // Silhouettes that miss parts of the object (a dark side taken for the backdrop) carve the core too.
    size_t held = 0;
    for (const Vec3d& X : core_points) {
        const int id = cell_of(X);
        held += id >= 0 && in_hull[id] == 2;
    }
    if (held < kSilhouetteCoreShare * core_points.size()) return false;
    for (int a = 0; a < 3; ++a) {
        hull.min[a] = region.min[a] + lo[a] * cell[a];
        hull.max[a] = region.min[a] + (hi[a] + 1) * cell[a];
    }
    // A face of the hull's box bounds the object where images see that extreme edge on (a view direction
    // near its plane puts it on a silhouette's outline) and the hull stops short of the search region's
    // face. Seen head-on only (the far side of an object photographed from one side), the hull runs on
    // behind it.
    Vec3d middle;
    for (int a = 0; a < 3; ++a) middle[a] = 0.5 * (region.min[a] + region.max[a]);
    int edge_on[3] = {0, 0, 0};
    for (const Silhouette* s : used) {
        const Vec3d d = middle - Camera_Centre(cameras[s->cam]);
        const double length = Norm(d);
        for (int a = 0; a < 3; ++a)
            edge_on[a] += length > 0.0 && std::abs(d[a]) <= kSilhouetteEdgeOn * length;
    }
    for (int a = 0; a < 3; ++a) bounds[a] = edge_on[a] >= kSilhouetteEdgeOnImages;
    return true;
}

}  // namespace

int Count_Images_Seeing(const std::vector<Camera>& cameras, const std::vector<std::array<double, 2>>& limits,
                        const Vec3d& X) {
    int count = 0;
    for (size_t i = 0; i < cameras.size() && i < limits.size(); ++i) {
        const Pixel2d uv = Project_Point(cameras[i], X);
        if (uv.u >= 0.0 && uv.u < limits[i][0] && uv.v >= 0.0 && uv.v < limits[i][1]) ++count;
    }
    return count;
}

std::vector<Vec3d> Coarse_Depth_Points(const std::vector<Camera>& cameras, const std::vector<cv::Mat>& images,
                                       const std::vector<std::vector<int>>& neighbors, const Box3& core) {
    const int n = static_cast<int>(std::min({cameras.size(), images.size(), neighbors.size()}));
    std::vector<int> refs;
    const int stride = std::max(1, (n + kCoarseReferences - 1) / kCoarseReferences);
    for (int i = 0; i < n; i += stride) refs.push_back(i);
    std::vector<CoarseDepth> maps(refs.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int r = 0; r < static_cast<int>(refs.size()); ++r) {
        const int i = refs[r];
        std::vector<int> targets;
        for (const int j : neighbors[i])
            if (j >= 0 && j < n && j != i && images[j].size() == images[i].size() && targets.size() < 2)
                targets.push_back(j);
        if (targets.empty() || images[i].type() != CV_8UC1) continue;
        maps[r] = Coarse_Depth_Map(cameras, images, i, targets, core);
    }
    // A depth counts when another reference's map confirms it.
    std::vector<std::vector<Vec3d>> found(maps.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int r = 0; r < static_cast<int>(maps.size()); ++r) {
        const CoarseDepth& map = maps[r];
        for (int row = 0; row < map.depth.rows; ++row)
            for (int col = 0; col < map.depth.cols; ++col) {
                const float z = map.depth.at<float>(row, col);
                if (!(z > 0.0f)) continue;
                const Vec3d X = Back_Project(cameras[map.ref], map.K, col, row, z);
                if (Confirmed(cameras, maps, r, X)) found[r].push_back(X);
            }
    }
    std::vector<Vec3d> points;
    for (const auto& f : found) points.insert(points.end(), f.begin(), f.end());
    return points;
}

Status Compute_Object_Box(const std::vector<std::array<double, 4>>& points, const std::vector<int>& views,
                          const std::vector<Camera>& cameras,
                          const std::vector<std::array<double, 2>>& limits,
                          const std::vector<cv::Mat>& images, const std::vector<std::vector<int>>& neighbors,
                          Box3& box) {
    std::vector<double> values[3];
    for (size_t k = 0; k < points.size() && k < views.size(); ++k)
        if (views[k] >= kBoxMinViews)
            for (int a = 0; a < 3; ++a) values[a].push_back(points[k][a]);
    const size_t core_points = values[0].size();
    if (core_points < 4) {
        const std::string line = "Error: fewer than 4 sparse points are seen by " +
                                 std::to_string(kBoxMinViews) + " images or more; use type 0";
        std::cout << line << std::endl;
        return Status::Error(line);
    }
    double lo[3], hi[3];
    Trim_To_Percentiles(values, lo, hi);
    Box3 core, region;
    double extent[3], step[3];
    const double largest = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    for (int a = 0; a < 3; ++a) {
        core.min[a] = lo[a];
        core.max[a] = hi[a];
        // A flat core (all points on one plane) still gets room to grow across it.
        extent[a] = std::max(hi[a] - lo[a], 0.05 * largest);
        region.min[a] = core.min[a] - kObjectBoxSearchReach * extent[a];
        region.max[a] = core.max[a] + kObjectBoxSearchReach * extent[a];
        step[a] = kObjectBoxStep * extent[a];
    }

    // Enough cameras: as many as most of the core's points are inside (a sample of them is enough).
    std::vector<int> seeing;
    const size_t stride = std::max<size_t>(1, points.size() / 2000);
    for (size_t k = 0; k < points.size() && k < views.size(); k += stride) {
        const Vec3d X{points[k][0], points[k][1], points[k][2]};
        if (views[k] >= kBoxMinViews && core.Contains(X))
            seeing.push_back(Count_Images_Seeing(cameras, limits, X));
    }
    int enough = 2;
    if (!seeing.empty()) {
        const size_t rank = static_cast<size_t>(kObjectBoxViewPercentile * (seeing.size() - 1));
        std::nth_element(seeing.begin(), seeing.begin() + rank, seeing.end());
        enough = std::max(enough, seeing[rank]);
    }

    // Where the object stands against a plain backdrop, its silhouettes bound it, plain ends included: the
    // faces of the coarse visual hull's box that images see edge on are the scene box's (a bound already,
    // they need no margin).
    std::vector<Vec3d> core_sample;
    for (size_t k = 0; k < points.size() && k < views.size(); k += stride) {
        const Vec3d X{points[k][0], points[k][1], points[k][2]};
        if (views[k] >= kBoxMinViews && core.Contains(X)) core_sample.push_back(X);
    }
    int silhouettes = 0, bounded_faces = 0;
    Box3 hull;
    bool bounds[3] = {};  // per axis: both faces bounded
    const bool hulled = Hull_Box(
        cameras, limits, images, core_sample, region, enough,
        [&](int i) { return Object_Silhouette(i, cameras[i], images[i], core_sample); }, hull, bounds,
        silhouettes);
    if (hulled)
        for (int a = 0; a < 3; ++a) bounded_faces += 2 * bounds[a];
    if (bounded_faces == 6) {
        box = hull;
        std::cout << "Bounding box type 3: the " << core_points << " of " << points.size()
                  << " sparse points seen by " << kBoxMinViews
                  << " images or more, 1st to 99th percentile per axis, bounded by the silhouettes of "
                  << silhouettes << " of " << cameras.size() << " images" << std::endl;
        return Status::Ok();
    }

    // Evidence: sparse points seen twice or more, and coarse depths; outside the core only those in front of
    // enough cameras count.
    std::vector<Vec3d> candidates, evidence;
    size_t in_core = 0;
    for (size_t k = 0; k < points.size() && k < views.size(); ++k)
        if (views[k] >= 2) candidates.push_back({points[k][0], points[k][1], points[k][2]});
    const std::vector<Vec3d> coarse = Coarse_Depth_Points(cameras, images, neighbors, core);
    candidates.insert(candidates.end(), coarse.begin(), coarse.end());
    for (const Vec3d& X : candidates) {
        const bool inside = core.Contains(X);
        in_core += inside;
        if (inside || (region.Contains(X) && Count_Images_Seeing(cameras, limits, X) >= enough))
            evidence.push_back(X);
    }
    const size_t min_points =
        std::max<size_t>(kObjectBoxStepMinPoints, static_cast<size_t>(kObjectBoxStepShare * in_core));
    Box3 grown = core;
    Grow_Box(grown, evidence, step, min_points);

    // Never smaller than the box of type 2: a face that found nothing to grow over keeps that box's margin.
    for (int a = 0; a < 3; ++a) {
        const double e = grown.max[a] - grown.min[a], e_core = hi[a] - lo[a];
        box.min[a] = std::min(grown.min[a] - kObjectBoxMargin * e, lo[a] - kBoundingBoxMargin * e_core);
        box.max[a] = std::max(grown.max[a] + kObjectBoxMargin * e, hi[a] + kBoundingBoxMargin * e_core);
    }
    // The other faces: the grown box's, inside the hull.
    if (hulled)
        for (int a = 0; a < 3; ++a) {
            box.min[a] = bounds[a] ? hull.min[a] : std::max(box.min[a], hull.min[a]);
            box.max[a] = bounds[a] ? hull.max[a] : std::min(box.max[a], hull.max[a]);
        }
    // Without silhouettes (a textured backdrop), the outlines that the evidence's projections and the plain
    // regions joined to them make give a coarse visual hull that reaches over plain ends. When the plain
    // regions carry a face of that hull out beyond the hull of the evidence's outlines alone (the object has
    // a plain end), each face of the hull that images see edge on bounds the object, without margin but
    // never inside the surface evidence. Without a plain end the grown box stands.
    int outlines = 0, outlined_faces = 0;
    if (!hulled) {
        // The outlines start from all the evidence the box grew over, so that they reach textured ends too.
        std::vector<Vec3d> seeds;
        for (const Vec3d& X : evidence)
            if (grown.Contains(X)) seeds.push_back(X);
        const int n = static_cast<int>(std::min(cameras.size(), images.size()));
        std::vector<Silhouette> joined(n), seeded(n);
#pragma omp parallel for schedule(dynamic, 1)
        for (int i = 0; i < n; ++i)
            joined[i] = Plain_Region_Silhouette(i, cameras[i], images[i], seeds, seeded[i]);
        Box3 plain_hull, seed_hull;
        bool plain_bounds[3] = {}, seed_bounds[3] = {};
        int seed_outlines = 0;
        if (Hull_Box(
                cameras, limits, images, core_sample, region, enough, [&](int i) { return joined[i]; },
                plain_hull, plain_bounds, outlines) &&
            Hull_Box(
                cameras, limits, images, core_sample, region, enough, [&](int i) { return seeded[i]; },
                seed_hull, seed_bounds, seed_outlines)) {
            bool plain_end = false;
            for (int a = 0; a < 3; ++a) {
                const double beyond = kPlainHullCells * (region.max[a] - region.min[a]) / kSilhouetteGrid;
                plain_end |= plain_bounds[a] && (plain_hull.min[a] < seed_hull.min[a] - beyond ||
                                                 plain_hull.max[a] > seed_hull.max[a] + beyond);
            }
            for (int a = 0; a < 3 && plain_end; ++a)
                if (plain_bounds[a]) {
                    box.min[a] = std::min(grown.min[a], plain_hull.min[a]);
                    box.max[a] = std::max(grown.max[a], plain_hull.max[a]);
                    outlined_faces += 2;
                }
        }
    }
    std::cout << "Bounding box type 3: the " << core_points << " of " << points.size()
              << " sparse points seen by " << kBoxMinViews
              << " images or more, 1st to 99th percentile per axis, grown over " << evidence.size()
              << " surface points in front of " << enough << " of " << cameras.size()
              << " images (sparse points seen by 2 images or more, " << coarse.size() << " coarse depths";
    if (hulled)
        std::cout << "; the silhouettes of " << silhouettes << " images bound " << bounded_faces
                  << " of its 6 faces and hold the rest";
    else if (silhouettes > 0)
        std::cout << "; the silhouettes of " << silhouettes << " images do not bound it";
    if (outlined_faces > 0)
        std::cout << "; the outlines of " << outlines << " images around its plain parts bound "
                  << outlined_faces << " of its 6 faces";
    std::cout << ")" << std::endl;
    return Status::Ok();
}
