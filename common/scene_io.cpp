#include "common/scene_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "common/atomic_file.h"
#include "common/image_header.h"
#include "common/local_frame.h"
#include "common/output_path.h"

namespace {

// The smallest text a camera line can take: a one-character path and 16 one-digit numbers, each with a
// separator. Used to refuse an image count that the file cannot hold before anything is allocated.
constexpr std::streamoff kMinCameraLineBytes = 2 * 17;
// The smallest neighbour line: index and count.
constexpr std::streamoff kMinNeighbourLineBytes = 2 * 2;
// Entries reserved ahead of the data when the input cannot tell its size (a pipe); lists grow past it.
constexpr long long kUnknownSizeReserve = 1 << 12;
// Rows of a rotation are unit and orthogonal within this tolerance (the file keeps 6 digits).
constexpr double kRotationTolerance = 1e-3;

Status Print_Failure(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

Status Fail(const std::string& path, const std::string& what) {
    std::string msg = "Error: " + path + ": " + what;
    std::cout << msg << std::endl;
    return Status::Error(msg);
}

// Bytes between the read position and the end of the input, or -1 when the input cannot tell (a pipe or
// another stream that cannot seek); the stream state is left as it was.
std::streamoff Remaining(std::istream& in) {
    const std::streamoff here = in.tellg();
    if (here < 0) return -1;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.clear(in.rdstate() & ~(std::ios::failbit | std::ios::eofbit));
    in.seekg(here);
    if (end < here || !in) {
        in.clear(in.rdstate() & ~std::ios::failbit);
        return -1;
    }
    return end - here;
}

// Empty when the rows of R (row-major) are orthonormal within the tolerance and det R = +1; else why not.
std::string Rotation_Defect(const double* R) {
    for (int a = 0; a < 3; ++a)
        for (int b = a; b < 3; ++b) {
            const double dot =
                R[3 * a] * R[3 * b] + R[3 * a + 1] * R[3 * b + 1] + R[3 * a + 2] * R[3 * b + 2];
            if (!(std::fabs(dot - (a == b ? 1.0 : 0.0)) <= kRotationTolerance))
                return a == b ? "row " + std::to_string(a + 1) + " is not a unit vector"
                              : "rows " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                                    " are not orthogonal";
        }
    const double det = R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
                       R[2] * (R[3] * R[7] - R[4] * R[6]);
    if (!(std::fabs(det - 1.0) <= kRotationTolerance)) return "its determinant is not +1 (a reflection)";
    return std::string();
}

// Reads the image at path in grey. Failures leave img empty; what says why when the image library refused
// the file (its header claims a size beyond the library's limits, or memory ran out) rather than not
// finding or recognising it.
void Read_Grey(const std::string& path, cv::Mat& img, std::string& what) {
    img.release();
    what.clear();
    // A missing file is caught here so that the image library prints no warning of its own.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return;
    try {
        img = cv::imread(path, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception& e) {
        img.release();
        // The library reports its own failed allocations as exceptions too, with their own code.
        what = e.code == cv::Error::StsNoMem ? "not enough memory to decode the image"
                                             : "the image cannot be decoded: the size in its header is "
                                               "beyond what the image library reads";
    } catch (const std::bad_alloc&) {
        img.release();
        what = "not enough memory to decode the image";
    }
}

Status Parse(Scene& scene, std::istream& in, const std::string& path, const SceneCameraHook& on_camera) {
    in.imbue(std::locale::classic());

    long long n = 0;
    if (!(in >> n)) return Fail(path, "cannot read the image count");
    if (n < 0) return Fail(path, "negative image count " + std::to_string(n));
    // A file of known size is checked before anything is allocated; a pipe bounds the count by what it
    // delivers: the lists grow camera by camera and a short input fails on the first missing line.
    const std::streamoff remaining = Remaining(in);
    if (remaining >= 0 && n > remaining / (kMinCameraLineBytes + kMinNeighbourLineBytes))
        return Fail(path, "image count " + std::to_string(n) + " is larger than the file can hold");
    const auto reserve = [&](long long count) {
        return static_cast<size_t>(remaining >= 0 ? count : std::min(count, kUnknownSizeReserve));
    };

    scene.paths.clear();
    scene.imgList.clear();
    scene.cameraList.clear();
    scene.paths.reserve(reserve(n));
    scene.cameraList.reserve(reserve(n));

    for (long long i = 0; i < n; ++i) {
        const std::string line = "camera line " + std::to_string(i + 1);
        scene.paths.emplace_back();
        scene.cameraList.emplace_back();
        Camera& cam = scene.cameraList.back();
        double v[16];
        in >> scene.paths.back();
        for (double& x : v) in >> x;
        if (!in) return Fail(path, line + " is short or malformed");
        for (double x : v)
            if (!std::isfinite(x)) return Fail(path, line + " holds a value that is not finite");
        std::copy(v, v + 9, cam.R);
        std::copy(v + 9, v + 12, cam.t);
        cam.fx = v[12];
        cam.fy = v[13];
        cam.cx = v[14];
        cam.cy = v[15];
        if (!(cam.fx > 0.0) || !(cam.fy > 0.0))
            return Fail(path, line + " has a focal length that is not positive");
        if (const std::string defect = Rotation_Defect(cam.R); !defect.empty())
            return Fail(path, line + " does not hold a rotation: " + defect);

        if (on_camera)
            if (Status st = on_camera(static_cast<std::size_t>(i)); !st) return st;
    }

    // Read in double precision: a scene far from the origin is moved to a local frame around its box, so
    // that the stages, which work in single precision, keep its detail.
    Box3 box;  // listed as xmin xmax ymin ymax zmin zmax
    for (int a = 0; a < 3; ++a) in >> box.min[a] >> box.max[a];
    if (!in) return Fail(path, "the bounding box is missing or malformed");
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(static_cast<float>(box.min[a])) || !std::isfinite(static_cast<float>(box.max[a])))
            return Fail(path, "the bounding box is missing or malformed");
    scene.origin = Local_Frame_Origin(box);
    for (int a = 0; a < 3; ++a) {
        scene.BoundingBox.min[a] = static_cast<float>(box.min[a] - scene.origin[a]);
        scene.BoundingBox.max[a] = static_cast<float>(box.max[a] - scene.origin[a]);
    }
    if (!Is_Zero(scene.origin))
        for (Camera& cam : scene.cameraList) Camera_To_Local_Frame(cam, scene.origin);

    scene.image_neighbors.assign(static_cast<size_t>(n), std::vector<int>());
    for (long long i = 0; i < n; ++i) {
        long long index = 0, m = 0;
        if (!(in >> index >> m))
            return Fail(path, "neighbour line " + std::to_string(i + 1) + " is short or malformed");
        const std::streamoff left = remaining >= 0 ? Remaining(in) : -1;
        if (m < 0 || (left >= 0 && m > left / 2))
            return Fail(path, "neighbour line " + std::to_string(i + 1) + " has an invalid neighbour count " +
                                  std::to_string(m));
        std::vector<int>& list = scene.image_neighbors[i];
        list.reserve(reserve(std::min(m, n)));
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
    Print_Bounding_Box(std::cout, scene.BoundingBox, scene.origin);
    if (!Is_Zero(scene.origin)) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line.precision(17);
        line << "The scene lies far from the origin: it is processed relative to (" << scene.origin[0] << ", "
             << scene.origin[1] << ", " << scene.origin[2]
             << ") and meshes are written in its own coordinates, in double precision";
        std::cout << line.str() << std::endl;
    }
    return Status::Ok();
}

}  // namespace

Status Read_Scene_File(Scene& scene, std::istream& in, const std::string& name,
                       const SceneCameraHook& on_camera) {
    return Parse(scene, in, name, on_camera);
}

Status Read_Scene_File(Scene& scene, const std::string& path, const SceneCameraHook& on_camera) {
    std::cout << "loading " << path << "..." << std::endl;
    std::ifstream in(path);
    if (!in) {
        std::cout << path << " cannot read" << std::endl;
        return Print_Failure("Error: cannot read the scene file " + path + ": " + Read_Failure_Reason(path));
    }
    return Parse(scene, in, path, on_camera);
}

Status Load_Scene_Image(const std::string& path, cv::Mat& img) {
    std::string what;
    Read_Grey(path, img, what);
    if (!what.empty()) return Fail(path, what);
    if (img.cols < 1 || img.rows < 1) {
        img.release();
        std::cout << "Error: fail to load " << path << std::endl;
        return Print_Failure("Error: " + path + ": " + Image_Failure_Reason(path) +
                             (std::filesystem::path(path).is_relative()
                                  ? "; image paths of the scene file are opened relative to the working folder " +
                                        Working_Folder()
                                  : std::string()));
    }
    return Status::Ok();
}

Status Read_Scene_Image_Size(const std::string& path, cv::Size& size) {
    if (Read_Image_Header_Size(path, size)) return Status::Ok();
    cv::Mat img;
    const Status st = Load_Scene_Image(path, img);
    size = img.size();
    return st;
}

namespace {

bool Has_White_Space(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// Default notation with 17 significant digits, which every double comes back from exactly; -0 is written
// as 0.
void Put(std::ostream& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::general, 17);
    out.write(buf, r.ptr - buf);
}

// The shortest text that reads back as the same float.
void Put_Float(std::ostream& out, float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v + 0.0f);
    out.write(buf, r.ptr - buf);
}

}  // namespace

Status Save_Scene(const Scene& scene, const std::string& path) {
    std::cout << "save " << path << "..." << std::endl;
    const size_t n = scene.cameraList.size();
    if (scene.paths.size() != n || scene.image_neighbors.size() != n)
        return Print_Failure("Error: " + path + ": the scene holds " + std::to_string(scene.paths.size()) +
                             " paths, " + std::to_string(n) + " cameras and " +
                             std::to_string(scene.image_neighbors.size()) + " neighbour lists");
    for (size_t i = 0; i < n; ++i) {
        const std::string& p = scene.paths[i];
        if (p.empty() || Has_White_Space(p))
            return Print_Failure("Error: " + path + ": image " + std::to_string(i) + ": the path \"" + p +
                                 "\" is empty or holds white space, which the scene file cannot hold");
        const Camera& c = scene.cameraList[i];
        bool finite =
            std::isfinite(c.fx) && std::isfinite(c.fy) && std::isfinite(c.cx) && std::isfinite(c.cy);
        for (double v : c.R) finite = finite && std::isfinite(v);
        for (double v : c.t) finite = finite && std::isfinite(v);
        if (!finite)
            return Print_Failure("Error: " + path + ": camera " + std::to_string(i) +
                                 " holds a value that is not finite");
        if (!(c.fx > 0.0) || !(c.fy > 0.0))
            return Print_Failure("Error: " + path + ": camera " + std::to_string(i) +
                                 " has a focal length that is not positive");
        for (int j : scene.image_neighbors[i])
            if (j < 0 || static_cast<size_t>(j) >= n || static_cast<size_t>(j) == i)
                return Print_Failure("Error: " + path + ": image " + std::to_string(i) +
                                     " has the invalid neighbour " + std::to_string(j));
    }
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(scene.BoundingBox.min[a]) || !std::isfinite(scene.BoundingBox.max[a]))
            return Print_Failure("Error: " + path + ": the bounding box holds a value that is not finite");

    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << n << "\n\n";
    for (size_t i = 0; i < n; ++i) {
        Camera c = scene.cameraList[i];
        if (!Is_Zero(scene.origin)) Camera_To_Scene_Frame(c, scene.origin);
        out << scene.paths[i];
        for (double v : c.R) Put(out << ' ', v);
        for (double v : c.t) Put(out << ' ', v);
        for (double v : {c.fx, c.fy, c.cx, c.cy}) Put(out << ' ', v);
        out << '\n';
    }
    out << '\n';
    for (int k = 0; k < 6; ++k) {
        const int a = k / 2;
        const double v = k % 2 ? scene.BoundingBox.max[a] : scene.BoundingBox.min[a];
        out << (k ? " " : "");
        if (Is_Zero(scene.origin))
            Put_Float(out, static_cast<float>(v));
        else
            Put(out, v + scene.origin[a]);
    }
    out << "\n\n";
    for (size_t i = 0; i < n; ++i) {
        out << i << ' ' << scene.image_neighbors[i].size();
        for (int j : scene.image_neighbors[i]) out << ' ' << j;
        out << '\n';
    }

    const std::string text = out.str();
    if (const Status st =
            Write_File_Atomically(path, [&](std::ostream& file) { return static_cast<bool>(file << text); });
        !st) {
        std::cout << path << " cannot save" << std::endl;
        return Print_Failure("Error: cannot save " + path + ": " + st.message);
    }
    return Status::Ok();
}
