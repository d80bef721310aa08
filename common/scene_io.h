// The scene file ("SFM file"): its reader, its writer and the reading of the images it names.
//
// Text, whitespace-separated tokens (line breaks carry no meaning for the reader):
//   n
//   n camera lines: path R00 R01 R02 R10 R11 R12 R20 R21 R22 t0 t1 t2 fx fy cx cy
//   xmin xmax ymin ymax zmin zmax
//   n neighbour lines: i m j_1 ... j_m
// R is world to camera, pixel (u, v) = (column, row), intrinsics in pixels of the full-size image.
// Image paths are single tokens, relative to the working directory of the reading program.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <opencv2/core.hpp>
#include <string>

#include "common/scene.h"
#include "common/status.h"

// Called with the index of a camera once its line has been read and checked, before the next line is read.
// A failure (printed by the hook) stops the read and is its result.
using SceneCameraHook = std::function<Status(std::size_t camera)>;

// Reads the scene file from in into scene (paths, cameraList, BoundingBox, image_neighbors), printing the
// reader's lines on standard output; decodes no image and empties imgList. The result is ok only when every
// section was read completely and every value is usable; otherwise the message (already printed) says what
// is wrong and the scene holds what was read so far (the lists end at the camera that failed). Refused
// besides malformed text: a rotation whose rows are not orthonormal within 1e-3 or whose determinant is not
// +1, a focal length that is not positive. Neighbour indices outside 0..n-1 or equal to the image's own
// index are dropped with one "Warning: " line each; they do not fail the read. Inputs that cannot tell
// their size (a pipe such as /dev/stdin) are read alike: counts are then bounded by the data the input
// delivers rather than checked in advance. name stands for the source in messages. on_camera, when set,
// runs after each camera line.
Status Read_Scene_File(Scene& scene, std::istream& in, const std::string& name,
                       const SceneCameraHook& on_camera = nullptr);

// The same from the file at path, after printing "loading <path>..."; a file that cannot be opened prints
// "<path> cannot read", then prints and returns "Error: cannot read the scene file <path>: <why>".
Status Read_Scene_File(Scene& scene, const std::string& path, const SceneCameraHook& on_camera = nullptr);

// Decodes the image at path in grey into img. A failure leaves img empty and prints its line:
// "Error: <path>: ..." when the image library refused the file (the size in its header is beyond its
// limits, or memory ran out), else "Error: fail to load <path>" (missing, unreadable or not an image).
Status Load_Scene_Image(const std::string& path, cv::Mat& img);

// The size of the image at path, read from its header where Read_Image_Header_Size can tell it (the pixels
// are then not decoded), else by decoding the image. A failure prints and returns the line that
// Load_Scene_Image gives.
Status Read_Scene_Image_Size(const std::string& path, cv::Size& size);

// Writes scene in the layout that Read_Scene_File reads, through a temporary file in the same folder that
// is synced and renamed into place; prints "save <path>..." first. Refuses a scene that would not load back
// as it is: an image path that is empty or holds white space, a value that is not finite, a focal length
// that is not positive, lists of different lengths or a neighbour index out of range ("Error: <path>: ...").
// A file that cannot be written prints and returns "<path> cannot save" and leaves an existing file as it
// was.
Status Save_Scene(const Scene& scene, const std::string& path);
