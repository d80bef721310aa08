// Sparse structure-from-motion results, read from NVM, Bundler, plain and COLMAP text files into one model.
//
// Every reader converts its cameras to this system's convention: R rotates world to camera, a world point
// X has camera coordinates R X + t, the camera looks along +z, image x goes right and y down. World
// coordinates are taken unchanged. Per format:
//  - NVM ("NVM_V3", optionally "R9T" on the first line): focal length in pixels, then a quaternion
//    (w, x, y, z) and the camera centre c (t = -R c), or with "R9T" nine rotation numbers and t. Already in
//    this system's axes. The radial coefficient is stored divided by f^2 (distortion type -1).
//  - Bundler (.out, with an image list beside it): f k1 k2, rotation and translation with the camera
//    looking along -z and y up; rows 2 and 3 of R and t are negated. Observation y is negated. Cameras
//    with f = 0 were not reconstructed: each is skipped with a warning, with its observations (and the
//    points seen only by it), and the others are renumbered.
//  - Plain: camera, point and observation counts, observations, then per camera a rotation vector,
//    translation, f, k1, k2, with the Bundler axes; no image names. Observation y is negated.
//  - COLMAP model (a folder with cameras, images and points3D as .txt, or as little-endian .bin files as
//    the tool writes them by default; the binary files are read when both are present): intrinsics fx, fy,
//    cx, cy from the camera model, pose (quaternion, t) already world to camera in this system's axes. COLMAP
//    puts the centre of the top-left pixel at (0.5, 0.5) where this system puts it at (0, 0), so cx, cy
//    and the observations are shifted by -0.5.
// Lens distortion is carried but never applied. Poses, intrinsics, points and observations are read and kept
// in double precision, so that a model in map coordinates (far from the origin) keeps its detail; values
// beyond the range of a float are refused all the same, since the later stages work in floats.
//
// Readers print their progress lines on standard output. A failure is returned as a Status whose message
// ("Error: <file>: ...") is not printed by the reader; whatever was read before it stays in the model.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/status.h"

struct SparseCamera {
    double f = 0.0;    // focal length in pixels
    double t[3] = {};  // translation
    double R[9] = {};  // world-to-camera rotation, row-major
    double radial = 0.0;
    int distortion_type = 1;  // -1: NVM (radial already divided by f^2); 1: the other formats

    // COLMAP models give the whole pinhole, in this system's pixel convention, and the image size it
    // belongs to; the other formats give f only and the principal point is taken at the image centre.
    bool has_intrinsics = false;
    double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
    int width = 0, height = 0;
    std::vector<double> distortion;  // the model's distortion coefficients, as given
};

enum class SparseFormat { kNvm, kBundler, kPlain, kColmap };

struct SparseReconstruction {
    SparseFormat format = SparseFormat::kPlain;
    std::vector<SparseCamera> cameras;
    std::vector<std::string> image_names;               // one per camera; empty for the plain format
    std::vector<std::array<double, 4>> points;          // x, y, z, 0
    std::vector<int> point_colors;                      // r, g, b per point (NVM, Bundler, COLMAP)
    std::vector<int> measurement_camera;                // per observation: camera index
    std::vector<int> measurement_point;                 // per observation: point index
    std::vector<std::array<double, 2>> measurement_pos;  // per observation: image position
};

// True when f, radial, R and t are finite and within the range of a float, which the later stages work in.
bool Pose_In_Float_Range(const SparseCamera& cam);

// Prints "Loading cameras/points: <path>" and reads path by what it is: a folder (a COLMAP model, found
// as Locate_COLMAP_Model finds it), a name containing ".nvm", a name containing ".out" (Bundler), or else
// the plain format.
Status Read_Sparse_Reconstruction(const std::string& path, SparseReconstruction& rec);

// The files that Read_Sparse_Reconstruction(path) reads: the file itself, with its image list for Bundler,
// or the three files of the COLMAP model of a folder (none when the folder holds no model).
std::vector<std::string> Sparse_Input_Files(const std::string& path);

// source names the input in messages.
Status Read_NVM(std::istream& in, SparseReconstruction& rec, const std::string& source = "<NVM stream>");
Status Read_NVM(const std::string& path, SparseReconstruction& rec);

// path locates the image list: <path up to its first ".out">-list.txt, then for a name ending in
// ".bundle.out" the ".list.txt" beside it, then image_list.txt and list.txt in the same folder.
Status Read_Bundler(const std::string& path, std::istream& in, SparseReconstruction& rec);
Status Read_Bundler(const std::string& path, SparseReconstruction& rec);
// The image list that Read_Bundler would open for path; empty when none exists.
std::string Find_Bundler_Image_List(const std::string& path);

Status Read_Plain_Sparse(std::istream& in, SparseReconstruction& rec,
                         const std::string& source = "<plain stream>");
Status Read_Plain_Sparse(const std::string& path, SparseReconstruction& rec);

// COLMAP text model; the source names are used in messages.
Status Read_COLMAP_Text(std::istream& cameras_in, std::istream& images_in, std::istream& points_in,
                        SparseReconstruction& rec, const std::string& cameras_source = "cameras.txt",
                        const std::string& images_source = "images.txt",
                        const std::string& points_source = "points3D.txt");
// folder holds cameras.txt, images.txt and points3D.txt.
Status Read_COLMAP_Text(const std::string& folder, SparseReconstruction& rec);
// True when folder holds the three files of a COLMAP text model.
bool Is_COLMAP_Text_Folder(const std::string& folder);

// COLMAP binary model (cameras.bin, images.bin, points3D.bin): the same camera models, conversion, checks
// and messages as the text form; errors name the byte offset of the record or field at fault.
Status Read_COLMAP_Binary(std::istream& cameras_in, std::istream& images_in, std::istream& points_in,
                          SparseReconstruction& rec, const std::string& cameras_source = "cameras.bin",
                          const std::string& images_source = "images.bin",
                          const std::string& points_source = "points3D.bin");
Status Read_COLMAP_Binary(const std::string& folder, SparseReconstruction& rec);
bool Is_COLMAP_Binary_Folder(const std::string& folder);

// Where a folder given as input keeps its COLMAP model and its images.
struct ColmapLocation {
    std::string model_folder;
    bool binary = false;
    std::string image_folder;
};
// The model is looked for in folder itself, then in folder/sparse (an undistorted workspace), then in
// folder/sparse/0 (a project folder); in each the binary files come before the text files. The images of a
// workspace or project folder are in folder/images; those of a model folder given directly are in the
// "images" folder beside it, or, for a model in .../sparse/0 without one, in the "images" folder beside
// sparse. Fails when no model is found or a folder holds only part of one.
Status Locate_COLMAP_Model(const std::string& folder, ColmapLocation& where);

// Unit quaternion (w, x, y, z) to a row-major rotation; the input is normalised first, and a zero
// quaternion gives the identity.
std::array<double, 9> Quaternion_To_Rotation(double w, double x, double y, double z);
// Rotation vector (axis times angle in radians) to a row-major rotation.
std::array<double, 9> Rodrigues_To_Rotation(double rx, double ry, double rz);
