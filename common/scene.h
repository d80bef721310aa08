// A scene: the calibrated images and what the scene file says about them.
//
// The scene file is read and written by common/scene_io.h; Load_Scene here reads it and decodes every
// image, which is what the stages that look at the pixels need.
#pragma once

#include <array>
#include <istream>
#include <opencv2/core.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "common/box3.h"
#include "common/camera.h"
#include "common/local_frame.h"
#include "common/status.h"

struct Scene {
    std::vector<cv::Mat> imgList;  // 8-bit one-channel images
    std::vector<std::string> paths;
    std::vector<Camera> cameraList;  // primary fields only (R, t, fx, fy, cx, cy)
    std::vector<std::vector<int>> image_neighbors;
    // Single-precision values, as the scene file stores them and the stages use them.
    Box3 BoundingBox{};
    // Cameras and box are held in a local frame whose origin lies here in the scene file's frame (a point
    // X of this scene is X + origin in the file); 0 for a scene near the origin (common/local_frame.h).
    Origin3d origin{};
};

// Prints "Bounding Box: xmin xmax ymin ymax zmin zmax" and ends the line: the box in the frame of the scene
// file, box + origin (in double precision when the origin is not 0).
void Print_Bounding_Box(std::ostream& out, const Box3& box, const Origin3d& origin = {});

// Loads the scene file at path and decodes each camera's image in grey as soon as its camera line has been
// read, printing the reader's lines on standard output (see Read_Scene_File for the file's checks). The
// result is ok only when every section was read completely, every value is usable and every image was
// decoded; otherwise the message (already printed) says what is wrong and the scene holds what was read so
// far (the lists end at the camera that failed, whose image is empty). An image that cannot be read fails
// with "Error: fail to load <image>", one whose header claims a size beyond the image library's limits
// with "Error: <image>: ...".
Status Load_Scene(Scene& scene, const std::string& path);

// The same from an open stream; name stands for the source in messages. Prints no "loading" line.
Status Load_Scene(Scene& scene, std::istream& in, const std::string& name);
