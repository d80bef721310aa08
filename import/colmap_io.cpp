// COLMAP text model reader (cameras.txt, images.txt, points3D.txt; '#' lines are comments).
//   cameras.txt:  CAMERA_ID MODEL WIDTH HEIGHT PARAMS...
//   images.txt:   two lines per image: IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME
//                 then POINTS2D as X Y POINT3D_ID triples (the line may be empty; -1: no 3D point)
//   points3D.txt: POINT3D_ID X Y Z R G B ERROR TRACK... as IMAGE_ID POINT2D_IDX pairs
// The pose is world to camera with this system's axes. Pixel positions have the centre of the top-left
// pixel at (0.5, 0.5); this system puts it at (0, 0), so principal points and observations are shifted by
// -0.5. Each image becomes one camera of the model, in the order of images.txt.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "import/sparse_reconstruction.h"
#include "import/text_cursor.h"

namespace fs = std::filesystem;

namespace {

// COLMAP's pixel centres are at half-integer positions.
constexpr double kPixelOriginShift = -0.5;

struct ColmapCamera {
    int width = 0, height = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0;
    std::vector<double> distortion;
};

struct ColmapObservation {
    double x = 0, y = 0;
    std::int64_t point_id = -1;
};

struct ColmapImage {
    std::int64_t id = 0;
    int camera_index = -1;  // index into the model's cameras; -1 when the image is skipped
    std::vector<ColmapObservation> points2d;
};

// Skips blank and comment lines; false at the end of the input.
bool Next_Data_Line(TextCursor& cur) {
    while (cur.Has_Line()) {
        if (cur.At_Line_End() || cur.Peek() == '#') {
            cur.Skip_Line();
            continue;
        }
        return true;
    }
    return false;
}

// Parameter count of the supported models and whether they carry one focal length.
bool Model_Layout(const std::string& model, int& nparams, bool& single_focal) {
    struct Layout {
        const char* name;
        int nparams;
        bool single_focal;
    };
    static const Layout kLayouts[] = {{"SIMPLE_PINHOLE", 3, true},
                                      {"PINHOLE", 4, false},
                                      {"SIMPLE_RADIAL", 4, true},
                                      {"RADIAL", 5, true},
                                      {"OPENCV", 8, false}};
    for (const Layout& l : kLayouts)
        if (model == l.name) {
            nparams = l.nparams;
            single_focal = l.single_focal;
            return true;
        }
    return false;
}

Status Parse_Cameras(TextCursor& cur, std::unordered_map<std::int64_t, ColmapCamera>& cameras) {
    cur.Set_Line_Mode(true);
    std::string distorted_model;
    while (Next_Data_Line(cur)) {
        std::int64_t id = 0;
        std::string model;
        ColmapCamera cam;
        if (!cur.Int64(id)) return cur.Fail("the camera id");
        const std::string what = "camera " + std::to_string(id);
        if (!cur.Token(model)) return cur.Fail("the model of " + what);
        if (!cur.Int(cam.width) || !cur.Int(cam.height)) return cur.Fail("the image size of " + what);
        if (cam.width <= 0 || cam.height <= 0)
            return cur.Error(what + " has the image size " + std::to_string(cam.width) + " x " +
                             std::to_string(cam.height));
        int nparams = 0;
        bool single_focal = false;
        if (!Model_Layout(model, nparams, single_focal))
            return cur.Error(
                what + " uses the camera model " + model +
                ", which is not supported (SIMPLE_PINHOLE, PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV)");
        std::vector<double> p(nparams);
        for (double& v : p)
            if (!cur.Double(v))
                return cur.Fail("parameter of " + what + " (" + model + " takes " + std::to_string(nparams) +
                                ")");
        if (!cur.At_Line_End())
            return cur.Error(what + ": " + model + " takes " + std::to_string(nparams) +
                             " parameters, the line holds more");
        cur.Skip_Line();
        const int first = single_focal ? 1 : 2;
        cam.fx = p[0];
        cam.fy = single_focal ? p[0] : p[1];
        cam.cx = p[first] + kPixelOriginShift;
        cam.cy = p[first + 1] + kPixelOriginShift;
        cam.distortion.assign(p.begin() + first + 2, p.end());
        if (!cam.distortion.empty() && distorted_model.empty()) distorted_model = model;
        if (!cameras.emplace(id, std::move(cam)).second) return cur.Error(what + " is defined twice");
    }
    if (!distorted_model.empty())
        std::cout << "Warning: " << cur.Source() << ": camera model " << distorted_model
                  << " has lens distortion, which is not applied; undistorted images are expected\n";
    return Status::Ok();
}

Status Parse_Images(TextCursor& cur, const std::unordered_map<std::int64_t, ColmapCamera>& cameras,
                    std::vector<ColmapImage>& images, std::unordered_map<std::int64_t, size_t>& image_index,
                    SparseReconstruction& rec) {
    cur.Set_Line_Mode(true);
    while (Next_Data_Line(cur)) {
        ColmapImage image;
        double q[4], t[3];
        std::int64_t camera_id = 0;
        if (!cur.Int64(image.id)) return cur.Fail("the image id");
        const std::string what = "image " + std::to_string(image.id);
        for (double& v : q)
            if (!cur.Double(v)) return cur.Fail("the quaternion of " + what);
        for (double& v : t)
            if (!cur.Double(v)) return cur.Fail("the translation of " + what);
        if (!cur.Int64(camera_id)) return cur.Fail("the camera id of " + what);
        const int line = cur.Line();
        const std::string name(cur.Rest_Of_Line());
        if (name.empty()) return cur.Error(what + " has no name");
        if (!cur.Has_Line())
            return cur.Error("the POINTS2D line of " + what + " is missing (truncated file?)");
        while (!cur.At_Line_End()) {
            ColmapObservation obs;
            if (!cur.Double(obs.x) || !cur.Double(obs.y) || !cur.Int64(obs.point_id))
                return cur.Fail("a POINTS2D entry (X Y POINT3D_ID) of " + what);
            image.points2d.push_back(obs);
        }
        cur.Skip_Line();

        if (image_index.count(image.id)) return cur.Error(what + " is defined twice");
        const auto cam = cameras.find(camera_id);
        if (cam == cameras.end()) {
            std::cout << "Warning: " << cur.Source() << ": line " << line << ": " << what << " (" << name
                      << ") refers to camera " << camera_id << ", which the model does not hold; skipped\n";
        } else {
            const ColmapCamera& c = cam->second;
            SparseCamera sc;
            const std::array<double, 9> R = Quaternion_To_Rotation(q[0], q[1], q[2], q[3]);
            for (int k = 0; k < 9; ++k) sc.R[k] = static_cast<float>(R[k]);
            for (int k = 0; k < 3; ++k) sc.t[k] = static_cast<float>(t[k]);
            sc.f = static_cast<float>(c.fx);
            sc.radial = c.distortion.empty() ? 0.0f : static_cast<float>(c.distortion[0]);
            sc.distortion_type = 1;
            sc.has_intrinsics = true;
            sc.fx = c.fx;
            sc.fy = c.fy;
            sc.cx = c.cx;
            sc.cy = c.cy;
            sc.width = c.width;
            sc.height = c.height;
            sc.distortion = c.distortion;
            image.camera_index = static_cast<int>(rec.cameras.size());
            rec.cameras.push_back(sc);
            rec.image_names.push_back(name);
        }
        image_index.emplace(image.id, images.size());
        images.push_back(std::move(image));
    }
    return Status::Ok();
}

Status Parse_Points(TextCursor& cur, const std::vector<ColmapImage>& images,
                    const std::unordered_map<std::int64_t, size_t>& image_index, SparseReconstruction& rec) {
    cur.Set_Line_Mode(true);
    size_t unknown_image_points = 0;
    std::string first_unknown;
    std::vector<std::pair<int, ColmapObservation>> track;
    while (Next_Data_Line(cur)) {
        std::int64_t id = 0;
        float xyz[3];  // read as floats: a coordinate beyond the float range is refused, not made infinite
        double error = 0;
        int rgb[3];
        if (!cur.Int64(id)) return cur.Fail("the point id");
        const std::string what = "point " + std::to_string(id);
        for (float& v : xyz)
            if (!cur.Float(v)) return cur.Fail("the position of " + what);
        for (int& v : rgb)
            if (!cur.Int(v)) return cur.Fail("the colour of " + what);
        if (!cur.Double(error)) return cur.Fail("the error of " + what);

        track.clear();
        bool unknown_image = false;
        while (!cur.At_Line_End()) {
            std::int64_t image_id = 0, point2d = 0;
            if (!cur.Int64(image_id) || !cur.Int64(point2d))
                return cur.Fail("a track entry (IMAGE_ID POINT2D_IDX) of " + what);
            const auto it = image_index.find(image_id);
            if (it == image_index.end()) {
                unknown_image = true;
                continue;
            }
            const ColmapImage& image = images[it->second];
            if (point2d < 0 || point2d >= static_cast<std::int64_t>(image.points2d.size()))
                return cur.Error(what + ": its track names 2D point " + std::to_string(point2d) +
                                 " of image " + std::to_string(image_id) + ", which has " +
                                 std::to_string(image.points2d.size()) + " 2D points");
            const ColmapObservation& obs = image.points2d[point2d];
            if (obs.point_id != id)
                return cur.Error(what + ": 2D point " + std::to_string(point2d) + " of image " +
                                 std::to_string(image_id) + " belongs to point " +
                                 std::to_string(obs.point_id) + " in images.txt");
            // Observations in skipped images are left out; the point itself is kept.
            if (image.camera_index >= 0) track.emplace_back(image.camera_index, obs);
        }
        const int line = cur.Line();
        cur.Skip_Line();
        if (unknown_image) {
            if (unknown_image_points++ == 0) first_unknown = what + " on line " + std::to_string(line);
            continue;
        }
        const int index = static_cast<int>(rec.points.size());
        rec.points.push_back(
            {static_cast<float>(xyz[0]), static_cast<float>(xyz[1]), static_cast<float>(xyz[2]), 0.0f});
        rec.point_colors.insert(rec.point_colors.end(), rgb, rgb + 3);
        for (const auto& [camera, obs] : track) {
            rec.measurement_camera.push_back(camera);
            rec.measurement_point.push_back(index);
            rec.measurement_pos.push_back({static_cast<float>(obs.x + kPixelOriginShift),
                                           static_cast<float>(obs.y + kPixelOriginShift)});
        }
    }
    if (unknown_image_points > 0)
        std::cout << "Warning: " << cur.Source() << ": " << unknown_image_points
                  << " points name an image that the model does not hold (first: " << first_unknown
                  << "); skipped\n";
    return Status::Ok();
}

Status Parse_COLMAP(TextCursor& cameras_cur, TextCursor& images_cur, TextCursor& points_cur,
                    SparseReconstruction& rec) {
    rec.format = SparseFormat::kColmap;
    std::unordered_map<std::int64_t, ColmapCamera> cameras;
    std::vector<ColmapImage> images;
    std::unordered_map<std::int64_t, size_t> image_index;
    Status st = Parse_Cameras(cameras_cur, cameras);
    if (st) st = Parse_Images(images_cur, cameras, images, image_index, rec);
    if (st) st = Parse_Points(points_cur, images, image_index, rec);
    if (!st) return st;
    std::cout << rec.cameras.size() << " cameras; " << rec.points.size() << " 3D points; "
              << rec.measurement_camera.size() << " projections\n";
    if (rec.cameras.size() < 2)
        return Status::Error("Error: " + images_cur.Source() + ": the model holds " +
                             std::to_string(rec.cameras.size()) + " usable images; at least 2 are needed");
    if (rec.points.empty())
        return Status::Error("Error: " + points_cur.Source() + ": the model holds no usable 3D point");
    return Status::Ok();
}

}  // namespace

bool Is_COLMAP_Text_Folder(const std::string& folder) {
    std::error_code ec;
    const fs::path dir(folder);
    for (const char* name : {"cameras.txt", "images.txt", "points3D.txt"})
        if (!fs::is_regular_file(dir / name, ec)) return false;
    return true;
}

Status Read_COLMAP_Text(std::istream& cameras_in, std::istream& images_in, std::istream& points_in,
                        SparseReconstruction& rec, const std::string& cameras_source,
                        const std::string& images_source, const std::string& points_source) {
    std::string texts[3];
    std::istream* streams[3] = {&cameras_in, &images_in, &points_in};
    const std::string* sources[3] = {&cameras_source, &images_source, &points_source};
    for (int k = 0; k < 3; ++k)
        if (!TextCursor::Slurp(*streams[k], texts[k]))
            return Status::Error("Error: " + *sources[k] + ": cannot read the input");
    TextCursor cameras(std::move(texts[0]), cameras_source);
    TextCursor images(std::move(texts[1]), images_source);
    TextCursor points(std::move(texts[2]), points_source);
    return Parse_COLMAP(cameras, images, points, rec);
}

Status Read_COLMAP_Text(const std::string& folder, SparseReconstruction& rec) {
    const fs::path dir(folder);
    const std::string sources[3] = {(dir / "cameras.txt").string(), (dir / "images.txt").string(),
                                    (dir / "points3D.txt").string()};
    std::string texts[3];
    for (int k = 0; k < 3; ++k) {
        const Status st = TextCursor::Load_File(sources[k], texts[k]);
        if (!st) return st;
    }
    TextCursor cameras(std::move(texts[0]), sources[0]);
    TextCursor images(std::move(texts[1]), sources[1]);
    TextCursor points(std::move(texts[2]), sources[2]);
    return Parse_COLMAP(cameras, images, points, rec);
}
