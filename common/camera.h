// Pinhole camera of one image, double precision, no skew and no lens distortion.
//
// Conventions:
//  - R rotates world to camera coordinates: a world point X has camera coordinates R X + t.
//  - Pixel (u, v) = (column, row); integer coordinates are pixel sample positions (no half-pixel
//    offset): the ray of pixel (col, row) passes exactly through (col, row).
//  - Depth is the Euclidean distance from the camera centre along the unit viewing ray, not camera z.
//  - K, K_inv and P are derived; they are valid only after Update_Intrinsics and Update_Projection.
#pragma once

#include "common/box3.h"
#include "common/vec3.h"

struct Camera {
    double P[12] = {};                                  // 3x4 projection K [R | t], row-major
    double R[9] = {};                                   // world-to-camera rotation, row-major
    double t[3] = {};                                   // translation
    double K[9] = {};                                   // intrinsic matrix, row-major
    double K_inv[9] = {};                               // inverse of K, row-major
    double fx = -1.0, fy = -1.0, cx = -1.0, cy = -1.0;  // -1: intrinsics not set yet
};

// The pixel returned for a point on or behind the camera plane. Both coordinates are negative,
// so every inside-the-image test rejects it.
constexpr double kProjectionSentinelU = -99999.0;
constexpr double kProjectionSentinelV = -999999.0;

struct DepthRange {
    double dmin = 0.0, dmax = 0.0;
};

void Update_Intrinsics(Camera& cam);
void Update_Projection(Camera& cam);
void Set_Pose(Camera& cam, const double R[9], const double t[3]);
void Scale_Camera(Camera& cam, double s);
Vec3d Camera_Centre(const Camera& cam);
Vec3d Pixel_Ray(const Camera& cam, double u, double v);
Vec3d BackProject_Pixel(const Camera& cam, double u, double v, double d);
Pixel2d Project_Point(const Camera& cam, const Vec3d& X);
// Depth interval in which the box can lie, seen through a grid of about 11 x 11 pixels of a w x h image;
// clamped to [0.1, 1000] world units.
DepthRange Depth_Range_In_Box(const Camera& cam, int w, int h, const Box3& box);
