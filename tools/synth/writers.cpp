/*
 * Cameras, sparse points, meshes and depth maps are turned into complete file contents held in
 * strings, and Write_File is the only function here that touches the disk. The functions share no
 * state, but files of one scene refer to each other by position, so related calls need the same
 * cameras, names and points in the same order. The NVM and Bundler output keeps zero-based indices
 * and measures pixels from the principal point. The COLMAP output, text and binary, uses one-based
 * camera, image and point ids and shifts pixels by half.
 */
#include "tools/synth/writers.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace synth {

namespace {

// Appends printf-formatted text (the C locale: the program never changes it).
void Put(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Put(std::string& s, const char* fmt, ...) {
    char buf[256];
    va_list args, again;
    va_start(args, fmt);
    // The first vsnprintf uses up args, so a second pass needs its own copy, taken before that
    // call.
    va_copy(again, args);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n >= int(sizeof buf)) {  // long paths: format again into the string itself
        const size_t at = s.size();
        // n leaves out the terminator, which vsnprintf writes all the same; one extra byte makes
        // room for it and the next resize drops it. Text of 256 characters already takes this
        // path, since buf holds 255 plus the terminator.
        s.resize(at + size_t(n) + 1);
        std::vsnprintf(&s[at], size_t(n) + 1, fmt, again);
        s.resize(at + size_t(n));
    } else if (n > 0) {
        s.append(buf, size_t(n));
    }
    va_end(again);
}

// Fast number output for the large files (the C++ conversions are locale-independent): a float with the
// fewest digits that read back to the same float, a double with 10 significant digits, an integer.
void Put_Float(std::string& s, float x) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    // to_chars writes no terminator, so r.ptr is the only mark of where the digits end.
    s.append(buf, r.ptr);
}
void Put_Double10(std::string& s, double x) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 10);
    s.append(buf, r.ptr);
}
void Put_Int(std::string& s, long long x) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    s.append(buf, r.ptr);
}

void Put_Pose(std::string& s, const Cam& c) {
    // 17 significant digits are enough to read back the same double. Each value brings its own
    // leading space, so the pose can directly follow a name.
    for (int i = 0; i < 9; ++i) Put(s, " %.17g", c.R.m[i]);
    Put(s, " %.17g %.17g %.17g", c.t.x, c.t.y, c.t.z);
}

// Observations of one camera in feature order.
std::vector<std::vector<std::pair<int, const Observation*>>> Observations_By_Camera(
    size_t num_cams, const std::vector<SparsePoint>& points) {
    // The lists hold pointers into points, which must outlive them unchanged. Entries are added in
    // point order, and o.camera must be below num_cams because it is not checked.
    std::vector<std::vector<std::pair<int, const Observation*>>> by_cam(num_cams);
    for (size_t k = 0; k < points.size(); ++k)
        for (const Observation& o : points[k].observations) by_cam[o.camera].push_back({int(k), &o});
    return by_cam;
}

// The observations of a point as " camera feature u v" from the principal point; image y points up in the
// formats that flip it (y_up), down otherwise.
void Put_Observations(std::string& s, const SparsePoint& p, const std::vector<Cam>& cams, bool y_up) {
    // Each entry starts with a space, so the list continues the line on which the caller has just
    // written the count.
    for (const Observation& o : p.observations) {
        const Cam& c = cams[o.camera];
        s += ' ';
        Put_Int(s, o.camera);
        s += ' ';
        Put_Int(s, o.feature);
        s += ' ';
        Put_Double10(s, o.u - c.cx);
        s += ' ';
        // With cy = 240 and v = 100, a pixel above the centre, y_up gives 140 and the other case
        // -140.
        Put_Double10(s, y_up ? c.cy - o.v : o.v - c.cy);
    }
}

}  // namespace

bool Write_File(const std::string& path, const std::string& content, std::string& error) {
    const std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = "Error: cannot write " + path;
            return false;
        }
        out.write(content.data(), std::streamsize(content.size()));
        // Closing explicitly flushes the buffer while the stream can still be tested, so a full
        // disk is reported here; the destructor would drop that error. It also ensures that the
        // data is written out before the rename.
        out.close();
        if (!out) {
            error = "Error: cannot write " + path;
            std::remove(tmp.c_str());
            return false;
        }
    }
    // If the rename fails, the temporary file is removed and the error names both paths.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "Error: cannot rename " + tmp + " to " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

std::string Ply_Text(const Mesh& mesh) {
    std::string s;
    // The reserve is only a size estimate to limit reallocation; longer text still fits. The
    // counts are widened first so that the products are not computed in int.
    s.reserve(size_t(mesh.num_v()) * 36 + size_t(mesh.num_f()) * 24 + 200);
    Put(s, "ply\nformat ascii 1.0\nelement vertex %d\nproperty float x\nproperty float y\nproperty float z\n",
        mesh.num_v());
    Put(s, "element face %d\nproperty list uchar int vertex_indices\nend_header\n", mesh.num_f());
    // Shortest round-trip digits give the float values back exactly.
    for (int i = 0; i < mesh.num_v(); ++i)
        for (int k = 0; k < 3; ++k) {
            Put_Float(s, mesh.vertices[3 * i + k]);
            s += k < 2 ? ' ' : '\n';
        }
    for (int f = 0; f < mesh.num_f(); ++f) {
        s += "3";
        for (int k = 0; k < 3; ++k) {
            s += ' ';
            // Facets are triples of zero-based vertex indices, written in stored order, which
            // preserves the orientation of the mesh.
            Put_Int(s, mesh.facets[3 * f + k]);
        }
        s += '\n';
    }
    return s;
}

std::string Depth_Bytes(const View& view) {
    std::string s;
    Put(s, "KVDEPTH %d %d\n", view.w, view.h);
    // The header's length varies with the digits of w and h, so the start of the data is measured,
    // not assumed.
    const size_t header = s.size();
    s.resize(header + view.depth.size() * 4);
    for (size_t i = 0; i < view.depth.size(); ++i) {
        uint32_t bits;
        // Copying the bits and shifting them out gives the same file on any host byte order: 1.0f
        // is 0x3F800000 and becomes 00 00 80 3F.
        std::memcpy(&bits, &view.depth[i], 4);
        for (int b = 0; b < 4; ++b) s[header + 4 * i + b] = char((bits >> (8 * b)) & 0xFF);  // little-endian
    }
    return s;
}

std::string Scene_Text(const std::vector<std::string>& paths, const std::vector<Cam>& cams, const Aabb& box,
                       const std::vector<std::vector<int>>& neighbours) {
    std::string s;
    Put(s, "%zu\n\n", cams.size());
    for (size_t i = 0; i < cams.size(); ++i) {
        // paths runs parallel to cams and needs at least as many entries.
        s += paths[i];
        Put_Pose(s, cams[i]);
        Put(s, " %.17g %.17g %.17g %.17g\n", cams[i].fx, cams[i].fy, cams[i].cx, cams[i].cy);
    }
    // The box is narrowed to float, for which nine digits are enough to read back the same value;
    // low and high alternate per axis.
    Put(s, "\n%.9g %.9g %.9g %.9g %.9g %.9g\n\n", float(box.lo.x), float(box.hi.x), float(box.lo.y),
        float(box.hi.y), float(box.lo.z), float(box.hi.z));
    for (size_t i = 0; i < neighbours.size(); ++i) {
        // A view without neighbours still gets its line, with count 0.
        Put(s, "%zu %zu", i, neighbours[i].size());
        for (int j : neighbours[i]) Put(s, " %d", j);
        s += '\n';
    }
    return s;
}

std::string Cameras_True_Text(const std::vector<std::string>& names, const std::vector<Cam>& cams, int w,
                              int h) {
    std::string s;
    Put(s, "KVCAMERAS %zu %d %d\n", cams.size(), w, h);
    for (size_t i = 0; i < cams.size(); ++i) {
        // After the name, the line has the same layout as a camera line in Scene_Text.
        s += names[i];
        Put_Pose(s, cams[i]);
        Put(s, " %.17g %.17g %.17g %.17g\n", cams[i].fx, cams[i].fy, cams[i].cx, cams[i].cy);
    }
    return s;
}

std::string Nvm_Text(const std::vector<std::string>& paths, const std::vector<Cam>& cams,
                     const std::vector<SparsePoint>& points) {
    std::string s = "NVM_V3\n\n";
    Put(s, "%zu\n", cams.size());
    for (size_t i = 0; i < cams.size(); ++i) {
        double q[4];
        rotation_to_quaternion(cams[i].R, q);
        // This format stores the camera centre, not the translation t that the pose lines carry.
        const V3 c = cams[i].Centre();
        // Only fx is written and the principal point is left out, which is why the measurements
        // below are taken relative to it.
        Put(s, "%s %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g 0 0\n", paths[i].c_str(), cams[i].fx, q[0],
            q[1], q[2], q[3], c.x, c.y, c.z);
    }
    Put(s, "\n%zu\n", points.size());
    for (const SparsePoint& p : points) {
        Put(s, "%.9g %.9g %.9g %d %d %d %zu", p.X.x, p.X.y, p.X.z, p.rgb[0], p.rgb[1], p.rgb[2],
            p.observations.size());
        Put_Observations(s, p, cams, false);
        s += '\n';
    }
    s += "\n0\n";  // no further models
    return s;
}

std::string Bundler_Text(const std::vector<Cam>& cams, const std::vector<SparsePoint>& points) {
    std::string s = "# Bundle file v0.3\n";
    Put(s, "%zu %zu\n", cams.size(), points.size());
    for (const Cam& c : cams) {
        Put(s, "%.17g 0 0\n", c.fx);
        for (int r = 0; r < 3; ++r) {
            // Negating rows 1 and 2 here, and t.y and t.z below, flips the whole camera frame: a
            // point at (1, 2, 5) in camera coordinates becomes (1, -2, -5). Rotation, translation
            // and the y_up observations must change together.
            const double sign = r == 0 ? 1.0 : -1.0;
            Put(s, "%.17g %.17g %.17g\n", sign * c.R.m[3 * r], sign * c.R.m[3 * r + 1],
                sign * c.R.m[3 * r + 2]);
        }
        Put(s, "%.17g %.17g %.17g\n", c.t.x, -c.t.y, -c.t.z);
    }
    for (const SparsePoint& p : points) {
        Put(s, "%.9g %.9g %.9g\n%d %d %d\n%zu", p.X.x, p.X.y, p.X.z, p.rgb[0], p.rgb[1], p.rgb[2],
            p.observations.size());
        Put_Observations(s, p, cams, true);
        s += '\n';
    }
    return s;
}

std::string Bundler_List_Text(const std::vector<std::string>& names) {
    std::string s;
    // Bundler_Text writes no names, so the line order here is what ties an image to its camera.
    for (const std::string& n : names) s += "images/" + n + "\n";
    return s;
}

std::string Colmap_Cameras_Text(const std::vector<Cam>& cams, int w, int h) {
    std::string s =
        "# Camera list with one line of data per camera:\n"
        "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n";
    Put(s, "# Number of cameras: %zu\n", cams.size());
    // Ids start at 1. In a 640-pixel-wide image centred at cx = 319.5, the half-pixel shift writes
    // 320, exactly half the width.
    for (size_t i = 0; i < cams.size(); ++i)
        Put(s, "%zu PINHOLE %d %d %.17g %.17g %.17g %.17g\n", i + 1, w, h, cams[i].fx, cams[i].fy,
            cams[i].cx + 0.5, cams[i].cy + 0.5);
    return s;
}

std::string Colmap_Images_Text(const std::vector<std::string>& names, const std::vector<Cam>& cams,
                               const std::vector<SparsePoint>& points) {
    const auto by_cam = Observations_By_Camera(cams.size(), points);
    size_t total = 0;
    for (const auto& l : by_cam) total += l.size();
    std::string s =
        "# Image list with two lines of data per image:\n"
        "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
        "#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
    // The test for an empty list avoids dividing zero by zero in the mean.
    Put(s, "# Number of images: %zu, mean observations per image: %.6g\n", cams.size(),
        cams.empty() ? 0.0 : double(total) / cams.size());
    for (size_t i = 0; i < cams.size(); ++i) {
        double q[4];
        rotation_to_quaternion(cams[i].R, q);
        // Image and camera share the id i + 1, matching the one-camera-per-image list of
        // Colmap_Cameras_Text.
        Put(s, "%zu %.17g %.17g %.17g %.17g %.17g %.17g %.17g %zu %s\n", i + 1, q[0], q[1], q[2], q[3],
            cams[i].t.x, cams[i].t.y, cams[i].t.z, i + 1, names[i].c_str());
        bool first = true;
        for (const auto& [k, o] : by_cam[i]) {
            if (!first) s += ' ';
            Put_Double10(s, o->u + 0.5);
            s += ' ';
            Put_Double10(s, o->v + 0.5);
            s += ' ';
            // k + 1 is the id that Colmap_Points_Text gives the same point, so both must receive
            // the same vector.
            Put_Int(s, k + 1);
            first = false;
        }
        // Written even when the image has no observations, because each image takes exactly two
        // lines.
        s += '\n';
    }
    return s;
}

std::string Colmap_Points_Text(const std::vector<SparsePoint>& points) {
    size_t total = 0;
    for (const SparsePoint& p : points) total += p.observations.size();
    std::string s =
        "# 3D point list with one line of data per point:\n"
        "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n";
    Put(s, "# Number of points: %zu, mean track length: %.6g\n", points.size(),
        points.empty() ? 0.0 : double(total) / points.size());
    for (size_t k = 0; k < points.size(); ++k) {
        const SparsePoint& p = points[k];
        double sq = 0.0;
        // The error is the root mean square length of the (du, dv) offsets: (0.3, 0.4) and (0, 0)
        // give sqrt(0.25 / 2), about 0.354. A point needs at least one observation for this to be
        // defined.
        for (const Observation& o : p.observations) sq += o.du * o.du + o.dv * o.dv;
        Put(s, "%zu %.17g %.17g %.17g %d %d %d %.9g", k + 1, p.X.x, p.X.y, p.X.z, p.rgb[0], p.rgb[1],
            p.rgb[2], std::sqrt(sq / double(p.observations.size())));
        // The image id is shifted to start at 1, but the feature stays zero-based as a position in
        // that image's observation list. It must therefore agree with the order built by
        // Observations_By_Camera.
        for (const Observation& o : p.observations) Put(s, " %d %d", o.camera + 1, o.feature);
        s += '\n';
    }
    return s;
}

// Little-endian binary fields of the binary model.
void Put_U8(std::string& s, uint8_t v) {
    s += char(v);
}
void Put_U32(std::string& s, uint32_t v) {
    // Shifting takes the lowest byte first whatever the host order: 0x01020304 is stored as 04 03
    // 02 01.
    for (int b = 0; b < 4; ++b) s += char((v >> (8 * b)) & 0xFF);
}
void Put_U64(std::string& s, uint64_t v) {
    for (int b = 0; b < 8; ++b) s += char((v >> (8 * b)) & 0xFF);
}
void Put_F64(std::string& s, double v) {
    uint64_t bits;
    // The bit pattern is copied unchanged, so no precision is lost, unlike the text output with
    // fewer digits.
    std::memcpy(&bits, &v, 8);
    Put_U64(s, bits);
}

std::string Colmap_Cameras_Binary(const std::vector<Cam>& cams, int w, int h) {
    constexpr int32_t kPinholeModelId = 1;
    std::string s;
    Put_U64(s, cams.size());
    for (size_t i = 0; i < cams.size(); ++i) {
        // Records have no separators, so field widths and order are the format: 32-bit ids, 64-bit
        // image sizes, then four doubles.
        Put_U32(s, uint32_t(i + 1));
        Put_U32(s, uint32_t(kPinholeModelId));
        Put_U64(s, uint64_t(w));
        Put_U64(s, uint64_t(h));
        for (double v : {cams[i].fx, cams[i].fy, cams[i].cx + 0.5, cams[i].cy + 0.5}) Put_F64(s, v);
    }
    return s;
}

std::string Colmap_Images_Binary(const std::vector<std::string>& names, const std::vector<Cam>& cams,
                                 const std::vector<SparsePoint>& points) {
    const auto by_cam = Observations_By_Camera(cams.size(), points);
    std::string s;
    Put_U64(s, cams.size());
    for (size_t i = 0; i < cams.size(); ++i) {
        double q[4];
        rotation_to_quaternion(cams[i].R, q);
        Put_U32(s, uint32_t(i + 1));
        for (double v : q) Put_F64(s, v);
        for (double v : {cams[i].t.x, cams[i].t.y, cams[i].t.z}) Put_F64(s, v);
        Put_U32(s, uint32_t(i + 1));
        s += names[i];
        // The name has no length prefix, so this byte is its only end mark. It has to be a char,
        // since appending the string literal "\0" would add nothing.
        s += '\0';
        // The count comes before the observations and is written even when it is zero.
        Put_U64(s, by_cam[i].size());
        for (const auto& [k, o] : by_cam[i]) {
            Put_F64(s, o->u + 0.5);
            Put_F64(s, o->v + 0.5);
            Put_U64(s, uint64_t(k + 1));
        }
    }
    return s;
}

std::string Colmap_Points_Binary(const std::vector<SparsePoint>& points) {
    std::string s;
    Put_U64(s, points.size());
    for (size_t k = 0; k < points.size(); ++k) {
        const SparsePoint& p = points[k];
        double sq = 0.0;
        for (const Observation& o : p.observations) sq += o.du * o.du + o.dv * o.dv;
        Put_U64(s, uint64_t(k + 1));
        for (double v : {p.X.x, p.X.y, p.X.z}) Put_F64(s, v);
        // Colours take one byte each, so values must already lie in 0 to 255.
        for (int c = 0; c < 3; ++c) Put_U8(s, uint8_t(p.rgb[c]));
        // Same error as in Colmap_Points_Text, here at full precision instead of nine digits.
        Put_F64(s, std::sqrt(sq / double(p.observations.size())));
        Put_U64(s, p.observations.size());
        for (const Observation& o : p.observations) {
            // Track entries are 32-bit pairs, with the same mix of one-based image id and
            // zero-based feature as in the text form.
            Put_U32(s, uint32_t(o.camera + 1));
            Put_U32(s, uint32_t(o.feature));
        }
    }
    return s;
}

}  // namespace synth
