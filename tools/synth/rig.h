// Cameras of the synthetic scenes.
//
// Conventions (those of the reconstruction system): R rotates world to camera, a world point X has camera
// coordinates R X + t; the camera looks along +z, image x to the right and y down; pixel (u, v) = (column,
// row) with integer values at pixel centres, so the ray of pixel (col, row) passes exactly through
// (col, row); fx = fy; the principal point is (floor(w / 2), floor(h / 2)), as an importer that only knows
// the image size assumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/synth/synth_math.h"

namespace synth {

struct Cam {
    M3 R;
    V3 t;
    double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
    V3 Centre() const { return -mul_t(R, t); }
    // Unit world direction of the ray through pixel (u, v).
    V3 Ray(double u, double v) const { return normalized(mul_t(R, {(u - cx) / fx, (v - cy) / fy, 1.0})); }
    // False for a point on or behind the camera plane.
    bool Project(const V3& X, double& u, double& v) const {
        const V3 c = mul(R, X) + t;
        if (!(c.z > 0.0)) return false;
        u = fx * c.x / c.z + cx;
        v = fy * c.y / c.z + cy;
        return true;
    }
};

// Camera at `centre` looking at `target` with world z up, turned by `roll` radians about its optical axis.
Cam Look_At(const V3& centre, const V3& target, double roll, double f, int w, int h);

// `count` cameras at about `distance` from `target`: "ring" (even azimuths at 20 degrees elevation), "rings"
// (even azimuths, alternately 25 degrees above and below the object, which they so see all around),
// "hemisphere" (a spiral over elevations 10 to 70 degrees) or "arc" (even steps over 120 degrees of azimuth
// centred on the -y direction, at 15 degrees elevation: the object is seen from one side only, never from
// behind or below), or "street" (Make_Street_Rig, which Make_Rig does not make). Positions, aim and roll get small seeded jitters. The focal length makes a sphere of
// `radius` around the target fill 90 % of the image height. False for another rig name.
bool Is_Rig(const std::string& rig);  // one of the names Make_Rig knows
bool Make_Rig(const std::string& rig, int count, int w, int h, const V3& target, double radius,
              double distance, uint64_t seed, std::vector<Cam>& cams);

// `count` cameras in a row along x in front of the -y face of the object's box (lo, hi), evenly spread over
// its length and alternately turned a little to either side, each seeing about 1.2 times the object's
// height and a stretch of its length as wide as the image's aspect ratio allows: a street photographed
// while walking along it. Small seeded jitters as in Make_Rig.
void Make_Street_Rig(int count, int w, int h, const V3& lo, const V3& hi, uint64_t seed,
                     std::vector<Cam>& cams);

// For each camera, up to `max_count` other cameras ordered by the angle between their directions from the
// target (smallest first, ties by index); those beyond `max_angle_deg` are left out unless fewer than two
// would remain.
std::vector<std::vector<int>> Neighbours_By_Angle(const std::vector<Cam>& cams, const V3& target,
                                                  int max_count, double max_angle_deg);

}  // namespace synth
