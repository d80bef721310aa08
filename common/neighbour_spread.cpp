/*
 * Judges and, on request, replaces the lists that say which views each image is matched with,
 * using angles between the directions from one centre point to the cameras. Choose_Neighbour_Lists
 * drives the rest: for kFile it passes the measured spread to the warning text and leaves the
 * scene as it is, otherwise it overwrites the scene's lists. Measuring and choosing share the same
 * rays and angle function, so both rank views alike. Distances to the cameras play no part.
 */
#include "common/neighbour_spread.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <utility>

namespace {

// Both limits must be passed. They meet at a nearest mean of 20 degrees (30 either way): below it
// the margin decides, above it the ratio.
constexpr double kWideRatio = 1.5;
constexpr double kWideMarginDegrees = 10.0;

double Angle_Degrees(const Vec3d& a, const Vec3d& b) {
    const double na = Norm(a), nb = Norm(b);
    // A camera exactly at the centre has no direction; it counts as 0 degrees from every other
    // view.
    if (!(na > 0.0 && nb > 0.0)) return 0.0;
    // Rounding can push the quotient of parallel rays just past 1, where acos would return NaN.
    const double c = std::clamp(Dot(a, b) / (na * nb), -1.0, 1.0);
    return std::acos(c) * 180.0 / M_PI;
}

// The direction from `centre` to each camera's centre.
std::vector<Vec3d> Rays_From(const std::vector<Camera>& cameras, const Vec3d& centre) {
    std::vector<Vec3d> rays;
    rays.reserve(cameras.size());
    for (const Camera& cam : cameras) rays.push_back(Camera_Centre(cam) - centre);
    return rays;
}

}  // namespace

NeighbourSpread Measure_Neighbour_Spread(const std::vector<Camera>& cameras,
                                         const std::vector<std::vector<int>>& neighbours, const Vec3d& centre) {
    NeighbourSpread spread;
    const int n = static_cast<int>(cameras.size());
    const std::vector<Vec3d> rays = Rays_From(cameras, centre);
    double widest_excess = 0.0;
    for (int i = 0; i < n && i < static_cast<int>(neighbours.size()); ++i) {
        double listed = 0.0;
        int count = 0;
        for (const int j : neighbours[i]) {
            if (j < 0 || j >= n || j == i) continue;
            listed += Angle_Degrees(rays[i], rays[j]);
            ++count;
        }
        // Past this point at least one other view exists, so k below is at least 1 and both means
        // have a nonzero divisor.
        if (count == 0) continue;
        ++spread.listed_views;
        std::vector<double> others;
        for (int j = 0; j < n; ++j)
            if (j != i) others.push_back(Angle_Degrees(rays[i], rays[j]));
        // A list may repeat a view; it is still compared with as many distinct nearest views as there are.
        const std::size_t k = std::min<std::size_t>(count, others.size());
        std::partial_sort(others.begin(), others.begin() + k, others.end());
        double nearest = 0.0;
        for (std::size_t m = 0; m < k; ++m) nearest += others[m];
        listed /= count;
        nearest /= static_cast<double>(k);
        // On a ring with 2-degree steps, a listed mean of 6 against 2 passes the ratio (over 3)
        // but not the margin (over 12), so it is not wide; 20 against 2 passes both.
        if (!(listed > kWideRatio * nearest && listed > nearest + kWideMarginDegrees)) continue;
        ++spread.wide_views;
        // A wide view's excess is over 10, so the first one always sets the example; on a tie the
        // earlier view stays.
        if (listed - nearest > widest_excess) {
            widest_excess = listed - nearest;
            spread.example = i;
            spread.example_listed_degrees = listed;
            spread.example_nearest_degrees = nearest;
        }
    }
    return spread;
}

std::string Neighbour_Spread_Warning(const NeighbourSpread& spread) {
    if (spread.wide_views == 0) return "";
    std::ostringstream line;
    line.setf(std::ios::fixed);
    line.precision(0);
    line << "Warning: the neighbour lists of " << spread.wide_views << " of " << spread.listed_views
         << " images name views seen from much wider angles than their nearest views (image "
         << spread.example << ": " << spread.example_listed_degrees << " degrees apart on average, against "
         << spread.example_nearest_degrees
         << " for as many of its nearest views); wide pairs match poorly, so list nearby views in the scene "
            "file, let Kelvane_import choose them, or pass --neighbours nearest";
    return line.str();
}

std::vector<std::vector<int>> Nearest_View_Lists(const std::vector<Camera>& cameras, const Vec3d& centre,
                                                int count) {
    const int n = static_cast<int>(cameras.size());
    const std::vector<Vec3d> rays = Rays_From(cameras, centre);
    std::vector<std::vector<int>> lists(n);
    for (int i = 0; i < n; ++i) {
        // Pairs compare by angle first and then by index, which settles equal angles.
        std::vector<std::pair<double, int>> others;
        for (int j = 0; j < n; ++j)
            if (j != i) others.emplace_back(Angle_Degrees(rays[i], rays[j]), j);
        // A negative count must become 0 before the conversion to an unsigned size, or it would
        // ask for all the views.
        const std::size_t k = std::min<std::size_t>(std::max(count, 0), others.size());
        std::partial_sort(others.begin(), others.begin() + k, others.end());
        for (std::size_t m = 0; m < k; ++m) lists[i].push_back(others[m].second);
    }
    return lists;
}

void Choose_Neighbour_Lists(Scene& scene, NeighbourChoice choice) {
    const Vec3d centre = scene.BoundingBox.Centre();
    if (choice == NeighbourChoice::kFile) {
        const std::string line =
            Neighbour_Spread_Warning(Measure_Neighbour_Spread(scene.cameraList, scene.image_neighbors, centre));
        if (!line.empty()) std::cout << line << std::endl;
        return;
    }
    // Read before the lists are overwritten; repeated and out-of-range entries count towards the
    // length too.
    std::size_t longest = 0;
    for (const auto& list : scene.image_neighbors) longest = std::max(longest, list.size());
    const int others = std::max(0, static_cast<int>(scene.cameraList.size()) - 1);
    // With 12 cameras and a longest list of 3 every view gets 3; with only empty lists it gets 2,
    // and a lone camera gets 0.
    const int count = std::min(others, static_cast<int>(std::max(longest, kNearestListMinimum)));
    scene.image_neighbors = Nearest_View_Lists(scene.cameraList, centre, count);
    std::cout << "neighbour lists: the scene file's lists are replaced by each image's " << count
              << " nearest views by angle around the box centre" << std::endl;
}
