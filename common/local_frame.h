// Scenes far from the origin (map or survey coordinates) in a frame of their own.
//
// The stages work in single precision. A scene whose coordinates are large against its size (a temple of
// a few metres at (4e5, 5e6, 100)) loses its detail in floats, so the programs move such a scene to a local
// frame when they load it: the local origin is a point near the centre of its box, subtracted in double
// precision, and everything the programs write is moved back to the scene's own frame in double precision.
// A scene near the origin keeps its coordinates (origin 0) and everything stays as it was.
#pragma once

#include <array>
#include <vector>

#include "common/box3.h"
#include "common/camera.h"

using Origin3d = std::array<double, 3>;

inline bool Is_Zero(const Origin3d& origin) {
    return origin[0] == 0.0 && origin[1] == 0.0 && origin[2] == 0.0;
}

// The origin of the local frame for the box: 0 when single-precision coordinates of the
// box keep 1e-6 of its diagonal, else the box centre rounded to a multiple of the smallest power of two not
// below the diagonal (so that round offsets come back exactly). Non-finite boxes give 0.
Origin3d Local_Frame_Origin(const Box3& box);

// Moves a camera from the scene's frame to the local frame with the given origin (X_local = X - origin):
// t becomes t + R origin. P is recomputed when K was set.
void Camera_To_Local_Frame(Camera& cam, const Origin3d& origin);
// The inverse: t becomes t - R origin.
void Camera_To_Scene_Frame(Camera& cam, const Origin3d& origin);
