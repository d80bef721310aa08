// A hint for scene files whose neighbour lists pair views seen from far apart. Plane sweeps match best
// between views that look at the object from nearby directions; lists written by hand or by another tool
// sometimes name views a quarter of a ring away while nearer ones exist, and the stereo then keeps few
// points without saying why.
#pragma once

#include <string>
#include <vector>

#include "common/camera.h"
#include "common/command_line.h"
#include "common/scene.h"
#include "common/vec3.h"

struct NeighbourSpread {
    int listed_views = 0;   // views with a non-empty list
    int wide_views = 0;     // views whose list is much wider than their nearest views would be
    int example = -1;       // the view with the widest list among those, or -1
    double example_listed_degrees = 0.0;   // its listed views' mean angle
    double example_nearest_degrees = 0.0;  // the mean angle of as many of its nearest views
};

// A list counts as wide when its views' mean angle to the view (seen from `centre`) is over 1.5 times,
// and over 10 degrees more than, the mean of the same number of the view's nearest other views.
// Indices outside the camera list are ignored.
NeighbourSpread Measure_Neighbour_Spread(const std::vector<Camera>& cameras,
                                         const std::vector<std::vector<int>>& neighbours, const Vec3d& centre);

// The warning line for a spread with wide lists, or "" when there is none.
std::string Neighbour_Spread_Warning(const NeighbourSpread& spread);

// Each view's `count` nearest other views by the angle between the directions from `centre` to the camera
// centres (nearest first; ties by index), or all other views when there are fewer.
std::vector<std::vector<int>> Nearest_View_Lists(const std::vector<Camera>& cameras, const Vec3d& centre,
                                                int count);

// The nearest lists are at least this long, so that every view is matched (a view needs two).
constexpr std::size_t kNearestListMinimum = 2;

// With kFile, keeps the scene file's lists and prints the warning if they are wide (angles seen from the box
// centre); with kNearest, replaces them by each view's nearest views, as many as the file's longest list
// names (at least kNearestListMinimum, at most all other views), and prints one line that says so.
void Choose_Neighbour_Lists(Scene& scene, NeighbourChoice choice);
