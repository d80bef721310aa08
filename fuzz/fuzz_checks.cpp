/*
 * Runs one input through a chosen reader and tests the result against the rules that its output
 * must keep. Check_Input picks the check; the check reads from memory streams while Capture holds
 * standard output, copies the status into the Outcome, and returns a text naming the first broken
 * rule, or an empty text. A refused input is a valid result if its message has the right form,
 * while an accepted one has its whole model examined. Bundler inputs also write a list file, so
 * the work directory has to exist before they are checked.
 */
#include "fuzz/fuzz_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/ply.h"
#include "common/scene.h"
#include "common/trimesh.h"
#include "import/sparse_reconstruction.h"

namespace fs = std::filesystem;

namespace kelvane_fuzz {

namespace {

// Both directions of the name mapping, Parse_Reader and Reader_Name, search this table, so a new
// reader needs one entry here to be known to both.
const struct {
    const char* name;
    Reader reader;
} kReaders[] = {{"scene", Reader::kScene},
                {"ply_ascii", Reader::kPlyAscii},
                {"ply_binary", Reader::kPlyBinary},
                {"nvm", Reader::kNvm},
                {"bundler", Reader::kBundler},
                {"colmap", Reader::kColmap},
                {"colmap_bin", Reader::kColmapBinary},
                {"plain", Reader::kPlain}};

// Standard output goes to a string while an object lives.
class Capture {
  public:
    Capture() : old_(std::cout.rdbuf(text_.rdbuf())) {}
    // Runs on an exception too, and before text_ is destroyed, so std::cout is not left writing to
    // a dead buffer. The text must be copied out with Text before this point.
    ~Capture() { std::cout.rdbuf(old_); }
    std::string Text() const { return text_.str(); }

  private:
    // Must stay declared before old_: members are initialised in this order, and the initialiser
    // of old_ already hands this stream's buffer to std::cout.
    std::ostringstream text_;
    std::streambuf* old_;
};

// A string shorter than the prefix compares unequal, so it needs no length test of its own.
bool Starts_With(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Rows orthonormal within tol and determinant +1.
bool Is_Rotation(const double* R, double tol) {
    // The dot product is symmetric, so b starts at a: three row lengths and three pairs of
    // different rows.
    for (int a = 0; a < 3; ++a)
        for (int b = a; b < 3; ++b) {
            const double dot =
                R[3 * a] * R[3 * b] + R[3 * a + 1] * R[3 * b + 1] + R[3 * a + 2] * R[3 * b + 2];
            // Written as a negated <= so that a NaN, for which every comparison is false, counts
            // as a failure.
            if (!(std::fabs(dot - (a == b ? 1.0 : 0.0)) <= tol)) return false;
        }
    // Orthonormal rows alone would also admit a mirroring, whose determinant is -1.
    const double det = R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
                       R[2] * (R[3] * R[7] - R[4] * R[6]);
    return std::fabs(det - 1.0) <= tol;
}

// Takes n values that lie one after another in memory, which callers passing &box.min.x with 3
// rely on. With n = 0 the answer is true.
template <typename T>
bool All_Finite(const T* v, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// The NUL-separated parts of data; parts that are not there are empty.
std::vector<std::string> Split(const std::string& data, size_t parts) {
    std::vector<std::string> out(parts);
    size_t begin = 0;
    for (size_t k = 0; k < parts && begin <= data.size(); ++k) {
        // The last part takes the whole rest, further NULs included: "a", NUL, "b", NUL, "c" split
        // in two gives "a" and "b", NUL, "c".
        const size_t end = k + 1 < parts ? data.find('\0', begin) : std::string::npos;
        out[k] = data.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (end == std::string::npos) break;
        // At most data.size(), when the NUL was the last byte; substr then yields an empty part
        // instead of throwing.
        begin = end + 1;
    }
    return out;
}

// The parts of a COLMAP binary input: two little-endian uint32 byte counts, then the parts.
std::vector<std::string> Split_Counted(const std::string& data) {
    std::vector<std::string> out(3);
    // An input shorter than the two counts is still split: its missing count bytes stay 0 and all
    // three parts come out empty.
    std::size_t at = std::min<std::size_t>(8, data.size());
    std::uint32_t counts[2] = {0, 0};
    // The lowest byte comes first. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended into the higher bytes of the count.
    for (std::size_t b = 0; b < at; ++b)
        counts[b / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[b])) << (8 * (b % 4));
    for (int k = 0; k < 2; ++k) {
        // A count beyond the remaining bytes is cut down to them, so arbitrary counts still give a
        // split. With counts 3 and 1 before "abcde" the parts are "abc", "d" and "e"; with counts
        // 9 and 1 they are "abcde" and two empty ones.
        const std::size_t n = std::min<std::size_t>(counts[k], data.size() - at);
        out[k] = data.substr(at, n);
        at += n;
    }
    out[2] = data.substr(at);
    return out;
}

std::string Check_Scene(const std::string& data, Outcome& o) {
    std::istringstream in(data);
    Scene scene;
    std::string out;
    {
        // Lives for this block alone, so standard output is back in place before the result is
        // judged.
        Capture capture;
        const Status st = Load_Scene(scene, in, "fuzz.sfm");
        o.ok = st.ok;
        o.message = st.message;
        out = capture.Text();
    }
    if (!o.ok) {
        if (!Starts_With(o.message, "Error: ")) return "a failure without an \"Error: \" message";
        // The message may stand among other printed lines here, whereas Check_PLY wants it alone.
        if (out.find(o.message + "\n") == std::string::npos) return "the error message was not printed";
        return "";
    }
    const size_t n = scene.cameraList.size();
    // The lists run in parallel, and the loop below indexes two of them and the cameras with one
    // i, so their lengths have to be settled first.
    if (scene.paths.size() != n || scene.imgList.size() != n || scene.image_neighbors.size() != n)
        return "lists of different lengths";
    if (out.find(std::to_string(n) + " images have been loaded\n") == std::string::npos)
        return "no \"images have been loaded\" line";
    const Box3& box = scene.BoundingBox;
    if (!All_Finite(&box.min.x, 3) || !All_Finite(&box.max.x, 3))
        return "a bounding box value that is not finite";
    for (size_t i = 0; i < n; ++i) {
        const Camera& c = scene.cameraList[i];
        const cv::Mat& img = scene.imgList[i];
        if (img.empty() || img.type() != CV_8UC1) return "image " + std::to_string(i) + " is not 8-bit grey";
        const double intrinsics[4] = {c.fx, c.fy, c.cx, c.cy};
        if (!All_Finite(c.R, 9) || !All_Finite(c.t, 3) || !All_Finite(intrinsics, 4))
            return "camera " + std::to_string(i) + " holds a value that is not finite";
        if (!(c.fx > 0.0 && c.fy > 0.0)) return "camera " + std::to_string(i) + ": focal length not positive";
        // The tolerance is wider than the 1e-5 that Check_Sparse_Model applies.
        if (!Is_Rotation(c.R, 1e-3)) return "camera " + std::to_string(i) + ": R is not a rotation";
        // Neighbours are indices into the same lists, and an image may not name itself: with two
        // images, image 0 can list 1 and nothing else.
        for (int j : scene.image_neighbors[i])
            if (j < 0 || static_cast<size_t>(j) >= n || static_cast<size_t>(j) == i)
                return "image " + std::to_string(i) + " has the neighbour " + std::to_string(j);
    }
    return "";
}

std::string Check_PLY(const std::string& data, Outcome& o) {
    std::istringstream in(data, std::ios::in | std::ios::binary);
    TriMesh mesh;
    std::string out;
    {
        Capture capture;
        const Status st = Load_PLY(mesh, in, "fuzz.ply");
        o.ok = st.ok;
        o.message = st.message;
        out = capture.Text();
    }
    if (!o.ok) {
        if (!Starts_With(o.message, "Error: fuzz.ply: ")) return "a failure without an \"Error: \" message";
        if (out != o.message + "\n") return "the output is not the error line alone";
        // A refused file must leave an empty mesh, even if the reader had already stored some
        // vertices when it met the error.
        if (mesh.num_v != 0 || mesh.num_f != 0 || !mesh.vertices.empty() || !mesh.facets.empty() ||
            !mesh.vertex_colors.empty() || !mesh.vertex_infos.empty())
            return "a failed read left a part of the mesh";
        return "";
    }
    if (!out.empty()) return "a successful read printed something";
    // Tested before the casts below, which would turn a negative count into a huge one.
    if (mesh.num_v < 0 || mesh.num_f < 0) return "a negative count";
    const size_t nv = static_cast<size_t>(mesh.num_v), nf = static_cast<size_t>(mesh.num_f);
    if (mesh.vertices.size() != 3 * nv || mesh.facets.size() != 3 * nf ||
        mesh.vertex_colors.size() != 3 * nv || mesh.vertex_infos.size() != nv)
        return "arrays that do not match the counts";
    if (!All_Finite(mesh.vertices.data(), mesh.vertices.size())) return "a coordinate that is not finite";
    for (int v : mesh.facets)
        if (v < 0 || v >= mesh.num_v) return "a facet index " + std::to_string(v) + " out of range";
    // The colour array must have its full length, checked above, yet hold zeros throughout.
    for (int c : mesh.vertex_colors)
        if (c != 0) return "a vertex colour that is not 0";
    return "";
}

// What every sparse model must hold when its reader accepted it. finite_cameras: the reader refuses
// camera values beyond the float range; rotations: the stored R must be a rotation.
std::string Check_Sparse_Model(const SparseReconstruction& rec, bool names, bool finite_cameras,
                               bool finite_positions, bool rotations, bool sorted_points) {
    // The flags carry the differences between formats. names says whether there must be one image
    // name per camera or none at all, finite_positions covers the observed image positions, and
    // sorted_points demands observations grouped by rising point index.
    const size_t ncams = rec.cameras.size(), npoints = rec.points.size();
    const size_t nobs = rec.measurement_camera.size();
    if (names && rec.image_names.size() != ncams) return "image names and cameras differ in number";
    if (!names && !rec.image_names.empty()) return "image names from a format that has none";
    if (rec.measurement_point.size() != nobs || rec.measurement_pos.size() != nobs)
        return "observation lists of different lengths";
    // Colours are optional: either none at all or three values for each point.
    if (!rec.point_colors.empty() && rec.point_colors.size() != 3 * npoints)
        return "point colours and points differ in number";
    for (size_t i = 0; i < ncams; ++i) {
        const SparseCamera& c = rec.cameras[i];
        // Demanded of every format, whatever the flags say; the flags below add to it.
        if (!All_Finite(c.R, 9))
            return "camera " + std::to_string(i) + ": a rotation value that is not finite";
        if (finite_cameras && (!All_Finite(c.t, 3) || !std::isfinite(c.f) || !std::isfinite(c.radial)))
            return "camera " + std::to_string(i) + " holds a value that is not finite";
        if (rotations) {
            double R[9];
            // Is_Rotation reads doubles, so the stored values are copied into an array of that
            // type first.
            std::copy(c.R, c.R + 9, R);
            if (!Is_Rotation(R, 1e-5)) return "camera " + std::to_string(i) + ": R is not a rotation";
        }
    }
    for (size_t j = 0; j < npoints; ++j)
        if (!All_Finite(rec.points[j].data(), 4)) return "point " + std::to_string(j) + " is not finite";
    for (size_t k = 0; k < nobs; ++k) {
        // An observation is a camera index, a point index and a position held at the same place k
        // in three lists, whose equal length was checked above.
        const int c = rec.measurement_camera[k], p = rec.measurement_point[k];
        if (c < 0 || static_cast<size_t>(c) >= ncams)
            return "observation " + std::to_string(k) + ": camera index";
        if (p < 0 || static_cast<size_t>(p) >= npoints)
            return "observation " + std::to_string(k) + ": point index";
        // Equal neighbours are allowed, as several cameras may see one point: 0, 0, 1 passes,
        // while 0, 1, 0 fails at observation 2.
        if (sorted_points && k > 0 && p < rec.measurement_point[k - 1])
            return "observation " + std::to_string(k) + ": point indices decrease";
        if (finite_positions && !All_Finite(rec.measurement_pos[k].data(), 2))
            return "observation " + std::to_string(k) + ": a position that is not finite";
    }
    return "";
}

std::string Check_Sparse(Reader reader, const std::string& data, const std::string& work_dir, Outcome& o) {
    SparseReconstruction rec;
    Status st;
    {
        // Keeps the readers' output off the terminal. Its text is not examined here, unlike in the
        // scene and PLY checks.
        Capture capture;
        if (reader == Reader::kNvm) {
            std::istringstream in(data);
            st = Read_NVM(in, rec, "fuzz.nvm");
        } else if (reader == Reader::kPlain) {
            std::istringstream in(data);
            st = Read_Plain_Sparse(in, rec, "fuzz.txt");
        } else if (reader == Reader::kBundler) {
            const std::vector<std::string> parts = Split(data, 2);
            // The list is rewritten only when it changes: most inputs keep the one before.
            static std::string written, written_dir;
            // The statics remember the last list written by this process, so nothing else may
            // change the file between calls, and two threads must not run this branch at once. The
            // test for an empty written_dir forces a write when work_dir itself is empty, where
            // the other two comparisons could both find no change.
            if (parts[0] != written || work_dir != written_dir || written_dir.empty()) {
                // The stream is a temporary that is destroyed at the end of this statement, so the
                // list is flushed and closed before Read_Bundler runs.
                std::ofstream((fs::path(work_dir) / "fuzz-list.txt").string(), std::ios::binary) << parts[0];
                written = parts[0];
                written_dir = work_dir;
            }
            std::istringstream in(parts[1]);
            // The path is passed as a name; nothing here writes fuzz.out, as the content comes
            // from the stream.
            st = Read_Bundler((fs::path(work_dir) / "fuzz.out").string(), in, rec);
        } else if (reader == Reader::kColmapBinary) {
            const std::vector<std::string> parts = Split_Counted(data);
            std::istringstream cameras(parts[0], std::ios::in | std::ios::binary),
                images(parts[1], std::ios::in | std::ios::binary),
                points(parts[2], std::ios::in | std::ios::binary);
            st = Read_COLMAP_Binary(cameras, images, points, rec);
        } else {
            const std::vector<std::string> parts = Split(data, 3);
            std::istringstream cameras(parts[0]), images(parts[1]), points(parts[2]);
            st = Read_COLMAP_Text(cameras, images, points, rec);
        }
    }
    o.ok = st.ok;
    o.message = st.message;
    // A refused input ends here, so whatever the reader left in rec is not judged.
    if (!o.ok) return Starts_With(o.message, "Error: ") ? "" : "a failure without an \"Error: \" message";
    // The plain format has no least count; the others refuse fewer than 2 cameras or no point.
    if (reader != Reader::kPlain && rec.cameras.size() < 2)
        return "a model of fewer than 2 cameras was accepted";
    if (reader != Reader::kPlain && rec.points.empty()) return "a model without points was accepted";
    if (reader == Reader::kBundler && rec.points.size() < 2) return "a Bundler model of fewer than 2 points";
    switch (reader) {
        case Reader::kNvm: {
            // The rotation test is dropped when the first non-blank line starts with 'N' and
            // contains "R9T": "NVM_V3_R9T" turns it off, "NVM_V3" keeps it. Without a line end,
            // find returns npos and the length becomes so large that substr takes the rest of the
            // data.
            const size_t first = data.find_first_not_of(" \t\r\n\v\f");
            const bool r9t =
                first != std::string::npos && data[first] == 'N' &&
                data.substr(first, data.find('\n', first) - first).find("R9T") != std::string::npos;
            return Check_Sparse_Model(rec, true, true, true, !r9t, true);
        }
        case Reader::kBundler:
            // A list entry ending in '/' gives an empty name; the import refuses it when it loads the image.
            return Check_Sparse_Model(rec, true, true, true, false, true);
        case Reader::kPlain:
            // The loosest set of rules: no names, no rotation test and observations in any order,
            // but values must still be finite and indices in range.
            return Check_Sparse_Model(rec, false, true, true, false, false);
        default:
            // COLMAP, text and binary: values beyond the float range are refused by the reader.
            return Check_Sparse_Model(rec, true, true, true, true, true);
    }
}

}  // namespace

// An unknown name leaves reader as it was, so the caller must look at the result before using it.
bool Parse_Reader(const std::string& name, Reader& reader) {
    for (const auto& r : kReaders)
        if (name == r.name) {
            reader = r.reader;
            return true;
        }
    return false;
}

// The pointer refers to a string literal: it stays valid for the whole run and is not to be freed.
const char* Reader_Name(Reader reader) {
    for (const auto& r : kReaders)
        if (reader == r.reader) return r.name;
    return "?";
}

bool Prepare_Work_Dir(const std::string& work_dir) {
    std::error_code ec;
    // The error code keeps this call from throwing and is not looked at; a folder that could not
    // be made shows up when the images cannot be written.
    fs::create_directories(work_dir, ec);
    const fs::path dir(work_dir);
    cv::Mat a(6, 8, CV_8UC1), b(12, 16, CV_8UC1);
    // A grey ramp that wraps at 256: the last of the 48 pixels is 7 * 47 = 329, stored as 73. The
    // flat index relies on a newly created matrix having no gaps between its rows.
    for (int k = 0; k < a.rows * a.cols; ++k) a.data[k] = static_cast<unsigned char>(7 * k);
    for (int k = 0; k < b.rows * b.cols; ++k) b.data[k] = static_cast<unsigned char>(3 * k);
    return cv::imwrite((dir / "a.png").string(), a) && cv::imwrite((dir / "b.png").string(), b);
}

// The inverse of Split_Counted. The third part needs no count because it runs to the end.
std::string Join_COLMAP_Binary(const std::string& cameras, const std::string& images,
                               const std::string& points) {
    std::string out;
    for (const std::string* part : {&cameras, &images}) {
        const std::uint32_t n = static_cast<std::uint32_t>(part->size());
        // Lowest byte first, whatever the byte order of the machine: a part of 300 bytes is
        // announced as 44, 1, 0, 0.
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((n >> (8 * b)) & 0xff));
    }
    return out + cameras + images + points;
}

// The violation alone tells whether a rule was broken: a refused input has ok false and, if its
// message is in order, an empty violation.
Outcome Check_Input(Reader reader, const std::string& data, const std::string& work_dir) {
    Outcome o;
    switch (reader) {
        case Reader::kScene:
            // The check fills ok and message through the reference, and its return value becomes
            // the violation afterwards.
            o.violation = Check_Scene(data, o);
            break;
        case Reader::kPlyAscii:
        case Reader::kPlyBinary:
            o.violation = Check_PLY(data, o);
            break;
        // The remaining readers all yield a SparseReconstruction, and Check_Sparse tells them
        // apart itself.
        default:
            o.violation = Check_Sparse(reader, data, work_dir, o);
            break;
    }
    return o;
}

}  // namespace kelvane_fuzz
