// The dense-stereo result: 3D points that remember the views that saw them.
#pragma once

#include <vector>

#include "common/camera.h"

// One observation of a point.
struct Proj2D {
    int view_idx = 0;    // index into PointCameraRaysMap::cameras of the observing view
    int camera_idx = 0;  // the same index
    float score = 0.0f;  // matching score (NCC) of the observation
    double x = 0.0;      // pixel column in that camera's image
    double y = 0.0;      // pixel row
};

struct PointRays {
    Vec3d position;
    int r = 0, g = 255, b = 0;
    std::vector<Proj2D> proj2d;  // the creating observation first
    bool no_merge = false;       // when true the tetrahedralisation never merges this point
};

struct PointCameraRaysMap {
    std::vector<PointRays> points;  // in creation order
    std::vector<Camera> cameras;    // one per processed reference view, at matching resolution
    // Depths that pass every test of a new point but fall outside the box, within a quarter of its extent
    // of it: where the surface goes on beyond the box's faces.
    std::vector<Vec3d> beyond_box;
};
