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

#include "common/camera.h"
#include "common/local_frame.h"
#include "common/status.h"

struct Scene {
    std::vector<cv::Mat> imgList;  // 8-bit one-channel images
    std::vector<std::string> paths;
    std::vector<Camera> cameraList;  // primary fields only (R, t, fx, fy, cx, cy)
    std::vector<std::vector<int>> image_neighbors;
    // Minimum corner x, y, z, then maximum corner x, y, z.
    std::array<float, 6> BoundingBox{};
    // Cameras and box are held in a local frame whose origin lies here in the scene file's frame (a point
    // X of this scene is X + origin in the file); 0 for a scene near the origin (common/local_frame.h).
    Origin3d origin{};
};

// The scene file, its "Bounding Box: " lines and the dense stereo's arguments list the box as xmin, xmax,
// ymin, ymax, zmin, zmax; these two convert between that order and the stored one.
inline std::array<float, 6> Box_In_File_Order(const std::array<float, 6>& box) {
    return {box[0], box[3], box[1], box[4], box[2], box[5]};
}
inline std::array<float, 6> Box_From_File_Order(const std::array<float, 6>& file) {
    return {file[0], file[2], file[4], file[1], file[3], file[5]};
}

// Prints "Bounding Box: xmin xmax ymin ymax zmin zmax" and ends the line: the box in the frame of the scene
// file, box + origin (in double precision when the origin is not 0).
void Print_Bounding_Box(std::ostream& out, const std::array<float, 6>& box, const Origin3d& origin = {});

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
