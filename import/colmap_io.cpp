// COLMAP model readers: the text files (cameras.txt, images.txt, points3D.txt; '#' lines are comments)
// and the binary files that the tool writes by default (cameras.bin, images.bin, points3D.bin).
//   cameras:  CAMERA_ID MODEL WIDTH HEIGHT PARAMS...
//   images:   IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME, then its POINTS2D as X Y POINT3D_ID triples
//             (text: on the next line, which may be empty; POINT3D_ID -1: no 3D point)
//   points3D: POINT3D_ID X Y Z R G B ERROR TRACK... as IMAGE_ID POINT2D_IDX pairs
// Binary files are little-endian: a uint64 record count, then per record
//   cameras.bin:  uint32 id, int32 model id, uint64 width, uint64 height, double params (count by model)
//   images.bin:   uint32 id, double qw qx qy qz tx ty tz, uint32 camera id, the name ending in '\0',
//                 uint64 n, n x (double x, double y, uint64 point3D id; all ones: no 3D point)
//   points3D.bin: uint64 id, double x y z, uint8 r g b, double error, uint64 n, n x (uint32 image id,
//                 uint32 point2D index)
// Both forms go through the same checks and the same conversion. The pose is world to camera with this
// system's axes. Pixel positions have the centre of the top-left pixel at (0.5, 0.5); this system puts it
// at (0, 0), so principal points and observations are shifted by -0.5. Each image becomes one camera of
// the model, in file order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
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

// What the two forms share while they read one model.
struct ColmapState {
    std::unordered_map<std::int64_t, ColmapCamera> cameras;
    std::string distorted_model;  // the first model with distortion coefficients
    std::vector<ColmapImage> images;
    std::unordered_map<std::int64_t, size_t> image_index;
    std::string images_file;  // file name of the image list, for messages
    size_t unknown_image_points = 0;
    std::string first_unknown;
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

struct ModelLayout {
    const char* name;
    int nparams;
    bool single_focal;
    bool supported;
};

// The camera models by their binary id; the supported ones are pinholes with optional radial and
// tangential terms, which are carried but not applied.
const ModelLayout kModels[] = {{"SIMPLE_PINHOLE", 3, true, true},
                               {"PINHOLE", 4, false, true},
                               {"SIMPLE_RADIAL", 4, true, true},
                               {"RADIAL", 5, true, true},
                               {"OPENCV", 8, false, true},
                               {"OPENCV_FISHEYE", 8, false, false},
                               {"FULL_OPENCV", 12, false, false},
                               {"FOV", 5, false, false},
                               {"SIMPLE_RADIAL_FISHEYE", 4, true, false},
                               {"RADIAL_FISHEYE", 5, true, false},
                               {"THIN_PRISM_FISHEYE", 12, false, false}};
constexpr const char* kSupportedModels = "SIMPLE_PINHOLE, PINHOLE, SIMPLE_RADIAL, RADIAL, OPENCV";

// Parameter count of the supported models and whether they carry one focal length.
bool Model_Layout(const std::string& model, int& nparams, bool& single_focal) {
    for (const ModelLayout& l : kModels)
        if (l.supported && model == l.name) {
            nparams = l.nparams;
            single_focal = l.single_focal;
            return true;
        }
    return false;
}

std::string Image_Size_Message(const std::string& what, std::uint64_t w, std::uint64_t h) {
    return what + " has the image size " + std::to_string(w) + " x " + std::to_string(h);
}

// The later stages work in floats: a camera parameter, translation, observation or point beyond the float
// range is refused. Returns the index of the first such value, or -1.
int First_Beyond_Float(const double* v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!(std::fabs(v[k]) <= std::numeric_limits<float>::max())) return static_cast<int>(k);
    return -1;
}

std::string Beyond_Float_Message(const std::string& what, double v) {
    std::ostringstream text;
    text << what << " is out of range: " << v << " is beyond the float range";
    return text.str();
}

// The message for the first parameter of a camera beyond the float range, or an empty string.
std::string Check_Camera_Parameters(const std::string& what, const std::vector<double>& p) {
    const int k = First_Beyond_Float(p.data(), p.size());
    return k < 0 ? std::string()
                 : Beyond_Float_Message("parameter " + std::to_string(k + 1) + " of " + what, p[k]);
}

// The same for an image's translation, and for its 2D points.
std::string Check_Translation(const std::string& what, const double t[3]) {
    const int k = First_Beyond_Float(t, 3);
    return k < 0 ? std::string() : Beyond_Float_Message("the translation of " + what, t[k]);
}

std::string Check_Points2D(const std::string& what, const std::vector<ColmapObservation>& points2d) {
    for (std::size_t j = 0; j < points2d.size(); ++j) {
        const double xy[2] = {points2d[j].x, points2d[j].y};
        if (const int k = First_Beyond_Float(xy, 2); k >= 0)
            return Beyond_Float_Message("2D point " + std::to_string(j) + " of " + what, xy[k]);
    }
    return std::string();
}

// Intrinsics of a camera from its model's parameters, shifted to this system's pixel origin.
ColmapCamera Make_Camera(int width, int height, const std::vector<double>& p, bool single_focal) {
    ColmapCamera cam;
    cam.width = width;
    cam.height = height;
    const int first = single_focal ? 1 : 2;
    cam.fx = p[0];
    cam.fy = single_focal ? p[0] : p[1];
    cam.cx = p[first] + kPixelOriginShift;
    cam.cy = p[first + 1] + kPixelOriginShift;
    cam.distortion.assign(p.begin() + first + 2, p.end());
    return cam;
}

// Adds a camera; false when its id is taken.
bool Add_Camera(ColmapState& st, std::int64_t id, const std::string& model, ColmapCamera cam) {
    if (!cam.distortion.empty() && st.distorted_model.empty()) st.distorted_model = model;
    return st.cameras.emplace(id, std::move(cam)).second;
}

void Warn_Distortion(const ColmapState& st, const std::string& source) {
    if (!st.distorted_model.empty())
        std::cout << "Warning: " << source << ": camera model " << st.distorted_model
                  << " has lens distortion, which is not applied; undistorted images are expected\n";
}

// Adds an image whose fields have been read; an image of an unknown camera is kept (its observations may
// be named by points) but gives no camera. where is the image's place in its file, for the warning.
// False when the image id is taken.
bool Add_Image(ColmapState& st, ColmapImage image, const double q[4], const double t[3],
               std::int64_t camera_id, const std::string& name, const std::string& where,
               SparseReconstruction& rec) {
    if (st.image_index.count(image.id)) return false;
    const auto cam = st.cameras.find(camera_id);
    if (cam == st.cameras.end()) {
        std::cout << "Warning: " << where << ": image " << image.id << " (" << name << ") refers to camera "
                  << camera_id << ", which the model does not hold; skipped\n";
    } else {
        const ColmapCamera& c = cam->second;
        SparseCamera sc;
        const std::array<double, 9> R = Quaternion_To_Rotation(q[0], q[1], q[2], q[3]);
        std::copy(R.begin(), R.end(), sc.R);
        std::copy(t, t + 3, sc.t);
        sc.f = c.fx;
        sc.radial = c.distortion.empty() ? 0.0 : c.distortion[0];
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
    st.image_index.emplace(image.id, st.images.size());
    st.images.push_back(std::move(image));
    return true;
}

// Resolves a point's track against the images and adds the point with its observations. A point that
// names an image the model does not hold is counted and dropped (where says which, for the warning).
// Returns the error message of a track entry that does not match the images, or an empty string.
std::string Add_Point(ColmapState& st, std::int64_t id, const double xyz[3], const int rgb[3],
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& track,
                      const std::string& where, SparseReconstruction& rec) {
    const std::string what = "point " + std::to_string(id);
    std::vector<std::pair<int, const ColmapObservation*>> kept;
    kept.reserve(track.size());
    bool unknown_image = false;
    for (const auto& [image_id, point2d] : track) {
        const auto it = st.image_index.find(image_id);
        if (it == st.image_index.end()) {
            unknown_image = true;
            continue;
        }
        const ColmapImage& image = st.images[it->second];
        if (point2d < 0 || point2d >= static_cast<std::int64_t>(image.points2d.size()))
            return what + ": its track names 2D point " + std::to_string(point2d) + " of image " +
                   std::to_string(image_id) + ", which has " + std::to_string(image.points2d.size()) +
                   " 2D points";
        const ColmapObservation& obs = image.points2d[point2d];
        if (obs.point_id != id)
            return what + ": 2D point " + std::to_string(point2d) + " of image " + std::to_string(image_id) +
                   " belongs to point " + std::to_string(obs.point_id) + " in " + st.images_file;
        // Observations in skipped images are left out; the point itself is kept.
        if (image.camera_index >= 0) kept.emplace_back(image.camera_index, &obs);
    }
    if (unknown_image) {
        if (st.unknown_image_points++ == 0) st.first_unknown = what + " " + where;
        return {};
    }
    const int index = static_cast<int>(rec.points.size());
    rec.points.push_back({xyz[0], xyz[1], xyz[2], 0.0});
    rec.point_colors.insert(rec.point_colors.end(), rgb, rgb + 3);
    for (const auto& [camera, obs] : kept) {
        rec.measurement_camera.push_back(camera);
        rec.measurement_point.push_back(index);
        rec.measurement_pos.push_back({obs->x + kPixelOriginShift, obs->y + kPixelOriginShift});
    }
    return {};
}

void Warn_Unknown_Images(const ColmapState& st, const std::string& source) {
    if (st.unknown_image_points > 0)
        std::cout << "Warning: " << source << ": " << st.unknown_image_points
                  << " points name an image that the model does not hold (first: " << st.first_unknown
                  << "); skipped\n";
}

Status Finish_COLMAP(const std::string& images_source, const std::string& points_source,
                     SparseReconstruction& rec) {
    std::cout << rec.cameras.size() << " cameras; " << rec.points.size() << " 3D points; "
              << rec.measurement_camera.size() << " projections\n";
    if (rec.cameras.size() < 2)
        return Status::Error("Error: " + images_source + ": the model holds " +
                             std::to_string(rec.cameras.size()) + " usable images; at least 2 are needed");
    if (rec.points.empty())
        return Status::Error("Error: " + points_source + ": the model holds no usable 3D point");
    return Status::Ok();
}

std::string File_Name(const std::string& source) {
    return fs::path(source).filename().string();
}

// ---- Text form ----

Status Parse_Cameras(TextCursor& cur, ColmapState& st) {
    cur.Set_Line_Mode(true);
    while (Next_Data_Line(cur)) {
        std::int64_t id = 0;
        std::string model;
        int width = 0, height = 0;
        if (!cur.Int64(id)) return cur.Fail("the camera id");
        const std::string what = "camera " + std::to_string(id);
        if (!cur.Token(model)) return cur.Fail("the model of " + what);
        if (!cur.Int(width) || !cur.Int(height)) return cur.Fail("the image size of " + what);
        if (width <= 0 || height <= 0) return cur.Error(Image_Size_Message(what, width, height));
        int nparams = 0;
        bool single_focal = false;
        if (!Model_Layout(model, nparams, single_focal))
            return cur.Error(what + " uses the camera model " + model + ", which is not supported (" +
                             kSupportedModels + ")");
        std::vector<double> p(nparams);
        for (double& v : p)
            if (!cur.Double(v))
                return cur.Fail("parameter of " + what + " (" + model + " takes " + std::to_string(nparams) +
                                ")");
        if (!cur.At_Line_End())
            return cur.Error(what + ": " + model + " takes " + std::to_string(nparams) +
                             " parameters, the line holds more");
        if (const std::string bad = Check_Camera_Parameters(what, p); !bad.empty()) return cur.Error(bad);
        cur.Skip_Line();
        if (!Add_Camera(st, id, model, Make_Camera(width, height, p, single_focal)))
            return cur.Error(what + " is defined twice");
    }
    Warn_Distortion(st, cur.Source());
    return Status::Ok();
}

Status Parse_Images(TextCursor& cur, ColmapState& st, SparseReconstruction& rec) {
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
        if (const std::string bad = Check_Translation(what, t); !bad.empty()) return cur.Error(bad);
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
        if (const std::string bad = Check_Points2D(what, image.points2d); !bad.empty()) return cur.Error(bad);
        cur.Skip_Line();
        if (!Add_Image(st, std::move(image), q, t, camera_id, name,
                       cur.Source() + ": line " + std::to_string(line), rec))
            return cur.Error(what + " is defined twice");
    }
    return Status::Ok();
}

Status Parse_Points(TextCursor& cur, ColmapState& st, SparseReconstruction& rec) {
    cur.Set_Line_Mode(true);
    std::vector<std::pair<std::int64_t, std::int64_t>> track;
    while (Next_Data_Line(cur)) {
        std::int64_t id = 0;
        double xyz[3];
        double error = 0;
        int rgb[3];
        if (!cur.Int64(id)) return cur.Fail("the point id");
        const std::string what = "point " + std::to_string(id);
        for (double& v : xyz)
            if (!cur.Double_In_Float_Range(v)) return cur.Fail("the position of " + what);
        for (int& v : rgb)
            if (!cur.Int(v)) return cur.Fail("the colour of " + what);
        if (!cur.Double(error)) return cur.Fail("the error of " + what);

        track.clear();
        while (!cur.At_Line_End()) {
            std::int64_t image_id = 0, point2d = 0;
            if (!cur.Int64(image_id) || !cur.Int64(point2d))
                return cur.Fail("a track entry (IMAGE_ID POINT2D_IDX) of " + what);
            track.emplace_back(image_id, point2d);
        }
        const int line = cur.Line();
        const std::string bad = Add_Point(st, id, xyz, rgb, track, "on line " + std::to_string(line), rec);
        if (!bad.empty()) return cur.Error(bad);
        cur.Skip_Line();
    }
    Warn_Unknown_Images(st, cur.Source());
    return Status::Ok();
}

// ---- Binary form ----

// Checked little-endian reads over a whole file held in memory. A failed read records where and why, and
// Fail() turns that into one "Error: <source>: byte N: ..." message.
class ByteCursor {
  public:
    ByteCursor(std::string bytes, std::string source)
        : bytes_(std::move(bytes)), source_(std::move(source)) {}

    bool U8(std::uint8_t& v) { return Unsigned(v); }
    bool U32(std::uint32_t& v) { return Unsigned(v); }
    bool U64(std::uint64_t& v) { return Unsigned(v); }
    bool I32(std::int32_t& v) {
        std::uint32_t u = 0;
        if (!Unsigned(u)) return false;
        std::memcpy(&v, &u, sizeof v);
        return true;
    }
    // A double that is finite.
    bool F64(double& v) {
        std::uint64_t u = 0;
        if (!Unsigned(u)) return false;
        std::memcpy(&v, &u, sizeof v);
        if (!std::isfinite(v)) {
            why_ = Why::kNotFinite;
            return false;
        }
        return true;
    }
    // Characters up to a '\0', which is consumed.
    bool CString(std::string& s) {
        field_ = pos_;
        const size_t end = bytes_.find('\0', pos_);
        if (end == std::string::npos) {
            why_ = Why::kEnd;
            return false;
        }
        s.assign(bytes_, pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }

    size_t Remaining() const { return bytes_.size() - pos_; }
    // True when count records of at least bytes_each bytes could fit in the rest of the file.
    bool Can_Hold(std::uint64_t count, std::uint64_t bytes_each) const {
        return count <= Remaining() / bytes_each;
    }
    // Marks the start of a record, so that Error() points at it.
    void Mark() { record_ = pos_; }
    const std::string& Source() const { return source_; }

    // What the last failed read expected, and why it failed, at the offset of that field.
    Status Fail(const std::string& what) const {
        if (why_ == Why::kNotFinite) return At(field_, what + " is not a finite number");
        return At(field_, "the file ends where " + what + " was expected (truncated file?)");
    }
    // A message about the current record, at its offset.
    Status Error(const std::string& message) const { return At(record_, message); }

  private:
    enum class Why { kNone, kEnd, kNotFinite };
    Status At(size_t offset, const std::string& message) const {
        return Status::Error("Error: " + source_ + ": byte " + std::to_string(offset) + ": " + message);
    }
    template <typename T>
    bool Unsigned(T& v) {
        field_ = pos_;
        if (Remaining() < sizeof(T)) {
            why_ = Why::kEnd;
            return false;
        }
        T x = 0;
        for (size_t b = 0; b < sizeof(T); ++b)
            x |= static_cast<T>(static_cast<unsigned char>(bytes_[pos_ + b])) << (8 * b);
        v = x;
        pos_ += sizeof(T);
        return true;
    }

    std::string bytes_;
    std::string source_;
    size_t pos_ = 0;
    size_t field_ = 0;   // start of the last field read or attempted
    size_t record_ = 0;  // start of the current record
    Why why_ = Why::kNone;
};

// Smallest records: a camera of the model with the fewest parameters; an image with a one-letter name
// and no 2D point; a point with an empty track.
constexpr std::uint64_t kMinCameraBytes = 4 + 4 + 8 + 8 + 3 * 8;
constexpr std::uint64_t kMinImageBytes = 4 + 7 * 8 + 4 + 2 + 8;
constexpr std::uint64_t kPoint2DBytes = 8 + 8 + 8;
constexpr std::uint64_t kMinPointBytes = 8 + 3 * 8 + 3 + 8 + 8;
constexpr std::uint64_t kTrackEntryBytes = 4 + 4;

// Reads the record count and checks it against the size of the file.
Status Read_Count(ByteCursor& cur, const char* records, std::uint64_t min_bytes, std::uint64_t& count) {
    cur.Mark();
    if (!cur.U64(count)) return cur.Fail(std::string("the number of ") + records);
    if (!cur.Can_Hold(count, min_bytes))
        return cur.Error("the file holds " + std::to_string(count) + " " + records +
                         " by its count, more than its " + std::to_string(cur.Remaining()) +
                         " remaining bytes could hold (truncated file?)");
    return Status::Ok();
}

Status Expect_End(ByteCursor& cur, std::uint64_t count, const char* records) {
    cur.Mark();
    if (cur.Remaining() != 0)
        return cur.Error(std::to_string(cur.Remaining()) + " bytes follow the last of its " +
                         std::to_string(count) + " " + records);
    return Status::Ok();
}

Status Parse_Cameras(ByteCursor& cur, ColmapState& st) {
    std::uint64_t count = 0;
    if (Status s = Read_Count(cur, "cameras", kMinCameraBytes, count); !s) return s;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t id = 0;
        std::int32_t model_id = 0;
        std::uint64_t width = 0, height = 0;
        cur.Mark();
        if (!cur.U32(id)) return cur.Fail("the id of camera record " + std::to_string(i));
        const std::string what = "camera " + std::to_string(id);
        if (!cur.I32(model_id)) return cur.Fail("the model of " + what);
        if (!cur.U64(width) || !cur.U64(height)) return cur.Fail("the image size of " + what);
        if (width == 0 || height == 0 || width > std::numeric_limits<int>::max() ||
            height > std::numeric_limits<int>::max())
            return cur.Error(Image_Size_Message(what, width, height));
        const bool known = model_id >= 0 && model_id < static_cast<int>(std::size(kModels));
        if (!known || !kModels[model_id].supported)
            return cur.Error(what + " uses the camera model " +
                             (known ? std::string(kModels[model_id].name) + " (id " : std::string("id ")) +
                             std::to_string(model_id) + (known ? ")" : "") + ", which is not supported (" +
                             kSupportedModels + ")");
        const ModelLayout& layout = kModels[model_id];
        std::vector<double> p(layout.nparams);
        for (double& v : p)
            if (!cur.F64(v))
                return cur.Fail("parameter of " + what + " (" + layout.name + " takes " +
                                std::to_string(layout.nparams) + ")");
        if (const std::string bad = Check_Camera_Parameters(what, p); !bad.empty()) return cur.Error(bad);
        if (!Add_Camera(
                st, id, layout.name,
                Make_Camera(static_cast<int>(width), static_cast<int>(height), p, layout.single_focal)))
            return cur.Error(what + " is defined twice");
    }
    if (Status s = Expect_End(cur, count, "cameras"); !s) return s;
    Warn_Distortion(st, cur.Source());
    return Status::Ok();
}

Status Parse_Images(ByteCursor& cur, ColmapState& st, SparseReconstruction& rec) {
    std::uint64_t count = 0;
    if (Status s = Read_Count(cur, "images", kMinImageBytes, count); !s) return s;
    for (std::uint64_t i = 0; i < count; ++i) {
        ColmapImage image;
        std::uint32_t id = 0, camera_id = 0;
        double q[4], t[3];
        cur.Mark();
        if (!cur.U32(id)) return cur.Fail("the id of image record " + std::to_string(i));
        image.id = id;
        const std::string what = "image " + std::to_string(id);
        const std::string where = cur.Source() + ": image record " + std::to_string(i);
        for (double& v : q)
            if (!cur.F64(v)) return cur.Fail("the quaternion of " + what);
        for (double& v : t)
            if (!cur.F64(v)) return cur.Fail("the translation of " + what);
        if (!cur.U32(camera_id)) return cur.Fail("the camera id of " + what);
        std::string name;
        if (!cur.CString(name)) return cur.Fail("the end of the name of " + what);
        if (name.empty()) return cur.Error(what + " has no name");
        std::uint64_t n = 0;
        if (!cur.U64(n)) return cur.Fail("the POINTS2D count of " + what);
        if (!cur.Can_Hold(n, kPoint2DBytes))
            return cur.Error(what + " has " + std::to_string(n) + " 2D points by its count, more than the " +
                             std::to_string(cur.Remaining()) +
                             " remaining bytes could hold (truncated file?)");
        image.points2d.resize(n);
        for (ColmapObservation& obs : image.points2d) {
            std::uint64_t point_id = 0;
            if (!cur.F64(obs.x) || !cur.F64(obs.y) || !cur.U64(point_id))
                return cur.Fail("a POINTS2D entry (X Y POINT3D_ID) of " + what);
            // The all-ones id (no 3D point) becomes -1, as in the text form.
            obs.point_id = static_cast<std::int64_t>(point_id);
        }
        std::string bad = Check_Translation(what, t);
        if (bad.empty()) bad = Check_Points2D(what, image.points2d);
        if (!bad.empty()) return cur.Error(bad);
        if (!Add_Image(st, std::move(image), q, t, camera_id, name, where, rec))
            return cur.Error(what + " is defined twice");
    }
    return Expect_End(cur, count, "images");
}

Status Parse_Points(ByteCursor& cur, ColmapState& st, SparseReconstruction& rec) {
    std::uint64_t count = 0;
    if (Status s = Read_Count(cur, "points", kMinPointBytes, count); !s) return s;
    std::vector<std::pair<std::int64_t, std::int64_t>> track;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t id = 0, n = 0;
        double xyz[3], error = 0;
        std::uint8_t rgb8[3];
        cur.Mark();
        if (!cur.U64(id)) return cur.Fail("the id of point record " + std::to_string(i));
        const std::string what = "point " + std::to_string(static_cast<std::int64_t>(id));
        for (int k = 0; k < 3; ++k) {
            if (!cur.F64(xyz[k])) return cur.Fail("the position of " + what);
            // As in the text form, a coordinate beyond the float range is refused.
            if (First_Beyond_Float(&xyz[k], 1) >= 0)
                return cur.Error("the position of " + what + " is out of range");
        }
        for (std::uint8_t& v : rgb8)
            if (!cur.U8(v)) return cur.Fail("the colour of " + what);
        if (!cur.F64(error)) return cur.Fail("the error of " + what);
        if (!cur.U64(n)) return cur.Fail("the track length of " + what);
        if (!cur.Can_Hold(n, kTrackEntryBytes))
            return cur.Error(what + " has a track of " + std::to_string(n) + " by its count, more than the " +
                             std::to_string(cur.Remaining()) +
                             " remaining bytes could hold (truncated file?)");
        track.resize(n);
        for (auto& [image_id, point2d] : track) {
            std::uint32_t a = 0, b = 0;
            if (!cur.U32(a) || !cur.U32(b))
                return cur.Fail("a track entry (IMAGE_ID POINT2D_IDX) of " + what);
            image_id = a;
            point2d = b;
        }
        const int rgb[3] = {rgb8[0], rgb8[1], rgb8[2]};
        const std::string bad = Add_Point(st, static_cast<std::int64_t>(id), xyz, rgb, track,
                                          "in record " + std::to_string(i), rec);
        if (!bad.empty()) return cur.Error(bad);
    }
    if (Status s = Expect_End(cur, count, "points"); !s) return s;
    Warn_Unknown_Images(st, cur.Source());
    return Status::Ok();
}

// The three files of a model in either form (text or binary cursors), then the checks of the whole model.
template <typename Cursor>
Status Parse_COLMAP(Cursor& cameras_cur, Cursor& images_cur, Cursor& points_cur, SparseReconstruction& rec) {
    rec.format = SparseFormat::kColmap;
    ColmapState st;
    st.images_file = File_Name(images_cur.Source());
    Status status = Parse_Cameras(cameras_cur, st);
    if (status) status = Parse_Images(images_cur, st, rec);
    if (status) status = Parse_Points(points_cur, st, rec);
    if (!status) return status;
    return Finish_COLMAP(images_cur.Source(), points_cur.Source(), rec);
}

Status Load_Bytes(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::Error("Error: " + path + ": cannot open the file");
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return Status::Error("Error: " + path + ": cannot read the file");
    bytes = s.str();
    return Status::Ok();
}

bool Holds_All(const fs::path& dir, const char* ext) {
    std::error_code ec;
    for (const char* name : {"cameras", "images", "points3D"})
        if (!fs::is_regular_file(dir / (std::string(name) + ext), ec)) return false;
    return true;
}

bool Holds_Any(const fs::path& dir, const char* ext) {
    std::error_code ec;
    for (const char* name : {"cameras", "images", "points3D"})
        if (fs::exists(dir / (std::string(name) + ext), ec)) return true;
    return false;
}

bool Is_Directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

bool Is_COLMAP_Text_Folder(const std::string& folder) {
    return Holds_All(fs::path(folder), ".txt");
}

bool Is_COLMAP_Binary_Folder(const std::string& folder) {
    return Holds_All(fs::path(folder), ".bin");
}

Status Locate_COLMAP_Model(const std::string& folder, ColmapLocation& where) {
    const fs::path dir(folder);
    const fs::path candidates[] = {dir, dir / "sparse", dir / "sparse" / "0"};
    for (size_t k = 0; k < std::size(candidates); ++k) {
        const fs::path& m = candidates[k];
        const bool binary = Holds_All(m, ".bin");
        if (!binary && !Holds_All(m, ".txt")) {
            // A folder with part of a model is named rather than passed over.
            for (const char* ext : {".bin", ".txt"})
                if (Holds_Any(m, ext)) {
                    std::string missing;
                    std::error_code ec;
                    for (const char* name : {"cameras", "images", "points3D"})
                        if (!fs::is_regular_file(m / (std::string(name) + ext), ec))
                            missing += (missing.empty() ? "" : ", ") + std::string(name) + ext;
                    return Status::Error("Error: " + m.string() + ": the COLMAP model is incomplete (" +
                                         missing + " missing)");
                }
            continue;
        }
        where.model_folder = m.string();
        where.binary = binary;
        // A workspace (the folder given holds sparse/ or sparse/0/) keeps its images in images/. A model
        // folder given directly has them beside it (an undistorted workspace's sparse/) or, for the
        // project layout sparse/0/, beside sparse/.
        if (k > 0)
            where.image_folder = (dir / "images").lexically_normal().string();
        else if (!Is_Directory(m / ".." / "images") && Is_Directory(m / ".." / ".." / "images") &&
                 fs::absolute(m).lexically_normal().parent_path().filename() == "sparse")
            where.image_folder = (m / ".." / ".." / "images").lexically_normal().string();
        else
            where.image_folder = (m / ".." / "images").lexically_normal().string();
        return Status::Ok();
    }
    return Status::Error(
        "Error: " + folder +
        ": the folder holds no COLMAP model: cameras, images and points3D as .txt or .bin files, "
        "in the folder itself, in its sparse/ or in its sparse/0/");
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

Status Read_COLMAP_Binary(std::istream& cameras_in, std::istream& images_in, std::istream& points_in,
                          SparseReconstruction& rec, const std::string& cameras_source,
                          const std::string& images_source, const std::string& points_source) {
    std::string bytes[3];
    std::istream* streams[3] = {&cameras_in, &images_in, &points_in};
    const std::string* sources[3] = {&cameras_source, &images_source, &points_source};
    for (int k = 0; k < 3; ++k) {
        std::ostringstream s;
        s << streams[k]->rdbuf();
        if (streams[k]->bad()) return Status::Error("Error: " + *sources[k] + ": cannot read the input");
        bytes[k] = s.str();
    }
    ByteCursor cameras(std::move(bytes[0]), cameras_source);
    ByteCursor images(std::move(bytes[1]), images_source);
    ByteCursor points(std::move(bytes[2]), points_source);
    return Parse_COLMAP(cameras, images, points, rec);
}

Status Read_COLMAP_Binary(const std::string& folder, SparseReconstruction& rec) {
    const fs::path dir(folder);
    const std::string sources[3] = {(dir / "cameras.bin").string(), (dir / "images.bin").string(),
                                    (dir / "points3D.bin").string()};
    std::string bytes[3];
    for (int k = 0; k < 3; ++k) {
        const Status st = Load_Bytes(sources[k], bytes[k]);
        if (!st) return st;
    }
    ByteCursor cameras(std::move(bytes[0]), sources[0]);
    ByteCursor images(std::move(bytes[1]), sources[1]);
    ByteCursor points(std::move(bytes[2]), sources[2]);
    return Parse_COLMAP(cameras, images, points, rec);
}
