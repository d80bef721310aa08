#include "common/scene.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

namespace {

// The smallest text a camera line can take: a one-character path and 16 one-digit numbers, each with a
// separator. Used to refuse an image count that the file cannot hold before anything is allocated.
constexpr std::streamoff kMinCameraLineBytes = 2 * 17;
// The smallest neighbour line: index and count.
constexpr std::streamoff kMinNeighbourLineBytes = 2 * 2;

Status Fail(const std::string& path, const std::string& what) {
    std::string msg = "Error: " + path + ": " + what;
    std::cout << msg << std::endl;
    return Status::Error(msg);
}

std::streamoff Remaining(std::istream& in) {
    const std::streamoff here = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(here);
    return (here < 0 || end < here) ? 0 : end - here;
}

}  // namespace

Status Load_Scene(Scene& scene, const std::string& path) {
    std::cout << "loading " << path << "..." << std::endl;
    std::ifstream in(path);
    if (!in) {
        std::cout << path << " cannot read" << std::endl;
        return Status::Error(path + " cannot read");
    }
    in.imbue(std::locale::classic());

    long long n = 0;
    if (!(in >> n)) return Fail(path, "cannot read the image count");
    if (n < 0) return Fail(path, "negative image count " + std::to_string(n));
    if (n > Remaining(in) / (kMinCameraLineBytes + kMinNeighbourLineBytes))
        return Fail(path, "image count " + std::to_string(n) + " is larger than the file can hold");

    scene.paths.assign(n, std::string());
    scene.imgList.assign(n, cv::Mat());
    scene.cameraList.assign(n, Camera());

    for (long long i = 0; i < n; ++i) {
        Camera& cam = scene.cameraList[i];
        double v[16];
        in >> scene.paths[i];
        for (double& x : v) in >> x;
        if (!in) return Fail(path, "camera line " + std::to_string(i + 1) + " is short or malformed");
        for (double x : v)
            if (!std::isfinite(x))
                return Fail(path,
                            "camera line " + std::to_string(i + 1) + " holds a value that is not finite");
        std::copy(v, v + 9, cam.R);
        std::copy(v + 9, v + 12, cam.t);
        cam.fx = v[12];
        cam.fy = v[13];
        cam.cx = v[14];
        cam.cy = v[15];
        if (!(cam.fx > 0.0) || !(cam.fy > 0.0))
            return Fail(path,
                        "camera line " + std::to_string(i + 1) + " has a focal length that is not positive");

        // A missing file is caught here so that the image library prints no warning of its own.
        std::error_code ec;
        if (std::filesystem::is_regular_file(scene.paths[i], ec))
            scene.imgList[i] = cv::imread(scene.paths[i], cv::IMREAD_GRAYSCALE);
        if (scene.imgList[i].cols < 1 || scene.imgList[i].rows < 1) {
            std::cout << "Error: fail to load " << scene.paths[i] << std::endl;
            return Status::Error("Error: fail to load " + scene.paths[i]);
        }
    }

    float box[6];
    for (float& x : box) in >> x;
    if (!in) return Fail(path, "the bounding box is missing or malformed");
    // File order is xmin xmax ymin ymax zmin zmax; storage is the minimum corner, then the maximum corner.
    scene.BoundingBox = {box[0], box[2], box[4], box[1], box[3], box[5]};

    scene.image_neighbors.assign(n, std::vector<int>());
    for (long long i = 0; i < n; ++i) {
        long long index = 0, m = 0;
        if (!(in >> index >> m))
            return Fail(path, "neighbour line " + std::to_string(i + 1) + " is short or malformed");
        if (m < 0 || m > Remaining(in) / 2)
            return Fail(path, "neighbour line " + std::to_string(i + 1) + " has an invalid neighbour count " +
                                  std::to_string(m));
        std::vector<int>& list = scene.image_neighbors[i];
        list.reserve(m);
        for (long long k = 0; k < m; ++k) {
            long long j = 0;
            if (!(in >> j))
                return Fail(path, "neighbour line " + std::to_string(i + 1) + " is short or malformed");
            if (j < 0 || j >= n || j == i) {
                std::cout << "Warning: " << path << ": image " << i << ": neighbour index " << j
                          << (j == i ? " is the image itself" : " is out of range") << ", skipped"
                          << std::endl;
                continue;
            }
            list.push_back(static_cast<int>(j));
        }
    }

    std::cout << n << " images have been loaded" << std::endl;
    std::cout << "Bounding Box: " << box[0] << " " << box[1] << " " << box[2] << " " << box[3] << " "
              << box[4] << " " << box[5] << std::endl;
    return Status::Ok();
}
