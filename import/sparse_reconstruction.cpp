/*
 * Turns a path into a reconstruction by choosing a format reader, and holds the rotation formulas
 * and the range check for poses. A folder is taken as a COLMAP model; otherwise ".nvm" in the path
 * selects the NVM reader, then ".out" the Bundler reader, and the plain reader gets the rest.
 * Sparse_Input_Files makes the same choice to list the files behind a path, so the two must change
 * together.
 */
#include "import/sparse_reconstruction.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

std::array<double, 9> Quaternion_To_Rotation(double w, double x, double y, double z) {
    // Scaled by the largest component first, so that the squares below neither overflow nor underflow.
    const double largest = std::max({std::fabs(w), std::fabs(x), std::fabs(y), std::fabs(z)});
    if (largest > 0.0) {
        w /= largest;
        x /= largest;
        y /= largest;
        z /= largest;
    }
    // The rotation of the normalised quaternion, written with s = 2 / |q|^2 in place of a division by the
    // norm: no square root rounds the components, so a quaternion such as (1, 1, 0, 0) gives exact zeros
    // and ones.
    const double n = w * w + x * x + y * y + z * z;
    // After scaling, n is at least 1 unless the quaternion was zero. The negated test also sends
    // NaN to the identity.
    if (!(n > 0.0)) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double s = 2.0 / n;
    return {1 - s * (y * y + z * z), s * (x * y - w * z),     s * (x * z + w * y),
            s * (x * y + w * z),     1 - s * (x * x + z * z), s * (y * z - w * x),
            s * (x * z - w * y),     s * (y * z + w * x),     1 - s * (x * x + y * y)};
}

std::array<double, 9> Rodrigues_To_Rotation(double rx, double ry, double rz) {
    // R = I + b [r]x + a [r]x^2 with b = sin(theta) / theta and a = (1 - cos(theta)) / theta^2, written out.
    const double theta = std::sqrt(rx * rx + ry * ry + rz * rz);
    // The limits of both factors as theta goes to 0: a zero vector then gives the identity without
    // computing 0 / 0.
    double a = 0.5, b = 1.0;
    if (theta != 0.0) {
        a = (1.0 - std::cos(theta)) / (theta * theta);
        b = std::sin(theta) / theta;
    }
    return {1 - (ry * ry + rz * rz) * a, rx * ry * a - b * rz,        rx * rz * a + b * ry,
            rx * ry * a + b * rz,        1 - (rz * rz + rx * rx) * a, ry * rz * a - b * rx,
            rx * rz * a - b * ry,        ry * rz * a + b * rx,        1 - (rx * rx + ry * ry) * a};
}

bool Pose_In_Float_Range(const SparseCamera& cam) {
    // The comparison is false for NaN as well as for infinity, so a matrix spoilt by an overflow
    // in Rodrigues_To_Rotation does not pass.
    const auto fits = [](double v) { return std::fabs(v) <= std::numeric_limits<float>::max(); };
    bool in_range = fits(cam.f) && fits(cam.radial);
    for (double v : cam.R) in_range = in_range && fits(v);
    for (double v : cam.t) in_range = in_range && fits(v);
    return in_range;
}

std::vector<std::string> Sparse_Input_Files(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        ColmapLocation where;
        // The reason for the failure is dropped here; Read_Sparse_Reconstruction returns it for
        // the same folder.
        if (!Locate_COLMAP_Model(path, where)) return {};
        std::vector<std::string> files;
        const std::string ext = where.binary ? ".bin" : ".txt";
        for (const char* name : {"cameras", "images", "points3D"})
            files.push_back((fs::path(where.model_folder) / (name + ext)).string());
        return files;
    }
    std::vector<std::string> files{path};
    // A path with both endings counts as NVM, as in the reader, and gets no image list.
    if (path.find(".nvm") == std::string::npos && path.find(".out") != std::string::npos)
        if (std::string list = Find_Bundler_Image_List(path); !list.empty()) files.push_back(list);
    return files;
}

Status Read_Sparse_Reconstruction(const std::string& path, SparseReconstruction& rec) {
    std::cout << "Loading cameras/points: " << path << "\n";
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        ColmapLocation where;
        if (const Status st = Locate_COLMAP_Model(path, where); !st) return st;
        std::cout << "Reading the COLMAP " << (where.binary ? "binary" : "text") << " model in "
                  << where.model_folder << "\n";
        return where.binary ? Read_COLMAP_Binary(where.model_folder, rec)
                            : Read_COLMAP_Text(where.model_folder, rec);
    }
    // These names would otherwise fall through to the plain reader, which would report a
    // misleading format error.
    const std::string name = fs::path(path).filename().string();
    for (const char* model_file :
         {"cameras.bin", "images.bin", "points3D.bin", "cameras.txt", "images.txt", "points3D.txt"})
        if (name == model_file)
            return Status::Error("Error: " + path +
                                 ": a file of a COLMAP model; pass the folder that holds it (" +
                                 fs::path(path).parent_path().string() + ")");
    // The search covers the whole path, folders included, so runs.nvm/bundle.out goes to the NVM
    // reader.
    if (path.find(".nvm") != std::string::npos) return Read_NVM(path, rec);
    if (path.find(".out") != std::string::npos) return Read_Bundler(path, rec);
    return Read_Plain_Sparse(path, rec);
}
