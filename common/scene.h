// The scene file ("SFM file") and its loader.
//
// Text, whitespace-separated tokens (line breaks carry no meaning for the reader):
//   n
//   n camera lines: path R00 R01 R02 R10 R11 R12 R20 R21 R22 t0 t1 t2 fx fy cx cy
//   xmin xmax ymin ymax zmin zmax
//   n neighbour lines: i m j_1 ... j_m
// R is world to camera, pixel (u, v) = (column, row), intrinsics in pixels of the full-size image.
// Image paths are single tokens, relative to the working directory of the reading program.
#pragma once

#include <array>
#include <istream>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "common/camera.h"
#include "common/status.h"

struct Scene {
    std::vector<cv::Mat> imgList;  // 8-bit one-channel images
    std::vector<std::string> paths;
    std::vector<Camera> cameraList;  // primary fields only (R, t, fx, fy, cx, cy)
    std::vector<std::vector<int>> image_neighbors;
    // Minimum corner x, y, z, then maximum corner x, y, z.
    std::array<float, 6> BoundingBox{};
};

// Loads the scene file at path, printing the loader's lines on standard output. The result is ok only when
// every section was read completely and every value is usable; otherwise the message (already printed)
// says what is wrong and the scene holds what was read so far (the lists end at the camera that failed).
// Refused besides malformed text: a rotation whose rows are not orthonormal within 1e-3 or whose
// determinant is not +1, a focal length that is not positive, an image that cannot be read (an image whose
// header claims a size beyond the image library's limits fails with "Error: <image>: ..."). Neighbour
// indices outside 0..n-1 or equal to the image's own index are dropped with one "Warning: " line each;
// they do not fail the load. Inputs that cannot tell their size (a pipe such as /dev/stdin) are read
// alike: counts are then bounded by the data the input delivers rather than checked in advance.
Status Load_Scene(Scene& scene, const std::string& path);

// The same from an open stream; name stands for the source in messages. Prints no "loading" line.
Status Load_Scene(Scene& scene, std::istream& in, const std::string& name);
