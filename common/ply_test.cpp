/*
 * Exercises the mesh reader and writer through real files in a temporary folder, plus one test
 * that reads from a plain stream. Input is built as text with Ascii_Header or as raw bytes with
 * Bytes, loaded or saved with the printed text captured, and compared with exact meshes, messages
 * and file contents. The fixture gives a test its own folder, which SetUp clears first and
 * TearDown deletes. Failure tests also check what is left behind: an empty mesh after a failed
 * load, an unchanged folder after a failed save. Stdout capture cannot be nested, so code that
 * captures for itself must not go through the Load and Save helpers meanwhile.
 */
#include "common/ply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/test_support.h"

#ifdef __linux__
#include <signal.h>
#include <sys/resource.h>

#include "common/test_address_space.h"
#endif

namespace fs = std::filesystem;

namespace {

std::string Ascii_Header(int nv, int nf,
                         const std::string& vertex_props =
                             "property float x\nproperty float y\n"
                             "property float z\n") {
    return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(nv) + "\n" + vertex_props +
           "element face " + std::to_string(nf) + "\nproperty list uchar int vertex_indices\nend_header\n";
}

// Lists names in the order of the directory iterator, which is unspecified, so a comparison with a
// fixed list is only dependable for a single entry. Subfolders are listed but not entered.
std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Uses EXPECT rather than ASSERT so that one call reports every count and array that is not empty.
// It also fits a successful load of a file with no vertices and no faces.
void Expect_Empty(const TriMesh& mesh) {
    EXPECT_EQ(mesh.num_v, 0);
    EXPECT_EQ(mesh.num_f, 0);
    EXPECT_TRUE(mesh.vertices.empty());
    EXPECT_TRUE(mesh.facets.empty());
    EXPECT_TRUE(mesh.vertex_colors.empty());
    EXPECT_TRUE(mesh.vertex_infos.empty());
}

// Helpers print nothing to the test log: they capture stdout around the call and hand the text
// back on request.
class PlyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // For a parameterised test the name has the form Test/param, so the slash makes a nested
        // folder. That is why the folder is made with create_directories, which also creates the
        // missing parents.
        dir_ =
            fs::temp_directory_path() /
            ("kelvane_ply_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was killed never reached TearDown. Its leftovers would upset the tests that
        // compare the complete folder listing.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Repeated calls with the default name overwrite in.ply, so a test that needs two files at
    // once must name one of them.
    std::string Write(const std::string& bytes, const std::string& name = "in.ply") {
        const std::string path = (dir_ / name).string();
        // Binary mode keeps CR LF pairs and zero bytes as given. The stream is a temporary that is
        // destroyed at the end of this statement, so the file is flushed and closed before its
        // path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        // For an empty file this insertion sets failbit on s because no characters were copied;
        // str() still returns the empty string, which is the right answer.
        s << in.rdbuf();
        return s.str();
    }
    // Loads quietly, returning the status; the printed text goes to out.
    static Status Load(TriMesh& mesh, const std::string& path, std::string* out = nullptr) {
        // Only one capture of stdout may be active at a time, so the capture has to end before
        // this function returns.
        testing::internal::CaptureStdout();
        const Status st = Load_PLY(mesh, path);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return st;
    }
    static Status Save(const TriMesh& mesh, const std::string& path, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        const Status st = Save_PLY(mesh, path);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return st;
    }

    fs::path dir_;
};

// The coordinates are picked for the six-digit text format: 1234567 needs seven digits and becomes
// 1.23457e+06, 123456 still fits and stays plain, and 1e-5 switches to an exponent. Colours and
// one vertex record are filled with non-default values so that a reader can tell that they did not
// go through the file.
TriMesh Sample_Mesh() {
    TriMesh m;
    m.num_v = 4;
    m.num_f = 2;
    m.vertices = {0.0f,      1.5f,        -2.25f,  1234567.0f, 1e-5f, 0.1f,
                  123456.0f, 3.14159265f, -7e-12f, 2.0f,       3.0f,  4.0f};
    // Exactly six indices for num_f = 2. The short-arrays case of the failing saves raises num_f
    // to 3, which would need nine.
    m.facets = {0, 1, 2, 2, 1, 3};
    m.vertex_colors = {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3};
    m.vertex_infos.resize(4);
    m.vertex_infos[1].on_hull = true;
    m.vertex_infos[1].point.proj2d.resize(2);
    return m;
}

TEST_F(PlyTest, WritesTheLayoutAndReadsItBack) {
    const TriMesh mesh = Sample_Mesh();
    const std::string path = (dir_ / "mesh.ply").string();
    // The target exists beforehand with other content, so the save has to replace it rather than
    // only create it.
    Write("old content that must be replaced", "mesh.ply");
    std::string out;
    ASSERT_TRUE(Save(mesh, path, &out).ok);
    EXPECT_EQ(out, "saving " + path + "\n");
    EXPECT_EQ(Read(path), Ascii_Header(4, 2) +
                              "0 1.5 -2.25\n1.23457e+06 1e-05 0.1\n123456 3.14159 -7e-12\n2 3 4\n"
                              "3 0 1 2\n3 2 1 3\n");
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"mesh.ply"});  // no temporary left behind

    TriMesh back;
    ASSERT_TRUE(Load(back, path, &out).ok);
    EXPECT_EQ(out, "reading " + path + "\n");
    EXPECT_EQ(back.num_v, 4);
    EXPECT_EQ(back.num_f, 2);
    EXPECT_EQ(back.facets, mesh.facets);
    // ASSERT stops the test here on a wrong size, since the loop below indexes twelve elements.
    ASSERT_EQ(back.vertices.size(), 12u);
    // Rounding to six significant digits moves a value by at most 5e-6 of its size. 1234567 comes
    // back as 1234570, off by 3 where about 6.2 is allowed. For 0 the tolerance is 0, so it must
    // return exactly.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(back.vertices[i], mesh.vertices[i], 5e-6 * std::fabs(mesh.vertices[i])) << i;
    // Colours and vertex records are not stored in the file.
    EXPECT_EQ(back.vertex_colors, std::vector<int>(12, 0));
    ASSERT_EQ(back.vertex_infos.size(), 4u);
    EXPECT_FALSE(back.vertex_infos[1].on_hull);
    EXPECT_TRUE(back.vertex_infos[1].point.proj2d.empty());
    // The default of this field is 255, not 0, which shows that the records were
    // default-constructed and not merely zero-filled.
    EXPECT_EQ(back.vertex_infos[1].point.g, 255);
}

// Vertex values are written as a text stream writes a float by default, over all magnitudes and signs.
TEST_F(PlyTest, VertexValuesMatchDefaultStreamFormatting) {
    // The fixed seed gives the same values on every run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    TriMesh mesh;
    std::ostringstream expected;
    // Without this, a global locale with another decimal point or digit grouping would change the
    // expected text.
    expected.imbue(std::locale::classic());
    // The header carries the final vertex count, so it is written for 3000 before the loop that
    // creates exactly that many.
    expected << Ascii_Header(3000, 0);
    while (mesh.num_v < 3000) {
        float xyz[3];
        for (float& x : xyz) {
            // Random bit patterns cover the exponents evenly, including subnormals and both signs,
            // which drawing from a numeric range would not do. Patterns with all exponent bits set
            // are infinities or NaNs and are drawn again.
            do {
                const std::uint32_t b = bits(rng);
                std::memcpy(&x, &b, 4);
            } while (!std::isfinite(x));
        }
        mesh.vertices.insert(mesh.vertices.end(), xyz, xyz + 3);
        expected << xyz[0] << ' ' << xyz[1] << ' ' << xyz[2] << '\n';
        ++mesh.num_v;
    }
    const std::string path = (dir_ / "mesh.ply").string();
    ASSERT_TRUE(Save(mesh, path).ok);
    EXPECT_EQ(Read(path), expected.str());
}

TEST_F(PlyTest, EmptyMeshIsTheHeaderAlone) {
    const std::string path = (dir_ / "empty.ply").string();
    ASSERT_TRUE(Save(TriMesh(), path).ok);
    EXPECT_EQ(Read(path), Ascii_Header(0, 0));
    TriMesh back;
    ASSERT_TRUE(Load(back, path).ok);
    Expect_Empty(back);
}

// Variants other writers produce; each holds the triangle (0,1,2) over the vertices (0,0,0), (1,0,0),
// (0,2,0).
TEST_F(PlyTest, AcceptsHeaderAndLayoutVariants) {
    // Body shared by the variants that only change the header; the others spell out their own. In
    // the variant with free line structure, the numbers regroup as 0 0 0, 1 0 0, 0 2 0 and 3 0 1
    // 2. In the reordered one the columns are red, z, x, nx, y, so the row 7 0 0 0.5 2 means x =
    // 0, y = 2, z = 0.
    const std::string body = "0 0 0\n1 0 0\n0 2 0\n3 0 1 2\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"comments anywhere, with keywords",
         "ply\ncomment element vertex 99\nformat ascii 1.0\ncomment property uchar alpha\nelement vertex 3\n"
         "property float x\nproperty float y\ncomment end_header\nproperty float z\nobj_info made by hand\n"
         "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
             body},
        {"uchar alpha",
         Ascii_Header(3, 1, "property float x\nproperty float y\nproperty float z\nproperty uchar alpha\n") +
             "0 0 0 255\n1 0 0 7\n0 2 0 0\n3 0 1 2\n"},
        {"format line last, no magic line",
         "element vertex 3\nproperty float x\nproperty float y\nproperty float z\nelement face 1\n"
         "property list uchar int vertex_indices\nformat ascii 1.0\nend_header\n" +
             body},
        {"crlf and tabs",
         "ply\r\nformat ascii 1.0\r\nelement vertex 3\r\nproperty float x\r\nproperty float y\r\n"
         "property float z\r\nelement face 1\r\nproperty list uchar int vertex_indices\r\n"
         "end_header\r\n0\t0 0\r\n1 0 0\r\n0 2 0\r\n3 0 1 2\r\n"},
        {"line structure not needed", Ascii_Header(3, 1) + "0 0 0 1\n0 0 0 2 0 3\n0\n1 2"},
        {"number spellings", Ascii_Header(3, 1) + "-0 +0.0 0e0\n1. 0 .0\n0 2.000e+000 -0\n+3 0 1 +2\n"},
        {"double coordinates, other order, extra properties",
         Ascii_Header(3, 1,
                      "property uchar red\nproperty double z\nproperty double x\nproperty float nx\n"
                      "property double y\n") +
             "9 0 0 0.5 0\n8 0 1 0.5 0\n7 0 0 0.5 2\n3 0 1 2\n"},
        {"face element first",
         "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int vertex_index\nelement vertex 3\n"
         "property float x\nproperty float y\nproperty float z\nend_header\n3 0 1 2\n0 0 0\n1 0 0\n0 2 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TriMesh mesh;
        // Each case overwrites the same in.ply, and the mesh is new per case, so nothing carries
        // over between them.
        const Status st = Load(mesh, Write(c.text));
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(mesh.num_v, 3);
        EXPECT_EQ(mesh.num_f, 1);
        EXPECT_EQ(mesh.vertices, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 2, 0}));
        EXPECT_EQ(mesh.facets, (std::vector<int>{0, 1, 2}));
        // Three colour components and one record per vertex are sized by the load, although no
        // variant feeds them.
        EXPECT_EQ(mesh.vertex_colors.size(), 9u);
        EXPECT_EQ(mesh.vertex_infos.size(), 3u);
    }
}

TEST_F(PlyTest, PolygonsBecomeFans) {
    TriMesh mesh;
    // Three faces with 4, 3 and 5 corners give 2 + 1 + 3 = 6 triangles. The last one, 1 4 5 2 0,
    // becomes (1,4,5), (1,5,2) and (1,2,0): the first corner is repeated and the winding is kept.
    const std::string text = Ascii_Header(6, 3) + "0 0 0\n1 0 0\n1 1 0\n0 1 0\n2 0 0\n2 1 0\n" +
                             "4 0 1 2 3\n3 3 2 5\n5 1 4 5 2 0\n";
    const Status st = Load(mesh, Write(text));
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(mesh.num_f, 6);
    EXPECT_EQ(mesh.facets, (std::vector<int>{0, 1, 2, 0, 2, 3, 3, 2, 5, 1, 4, 5, 1, 5, 2, 1, 2, 0}));
}

// A little binary writer for the tests.
struct Bytes {
    bool big = false;
    std::string data;
    template <class T>
    void Put(T value) {
        // Going through memcpy and a byte array adds no padding between values, as the file format
        // requires.
        char b[sizeof(T)];
        std::memcpy(b, &value, sizeof(T));
        const std::uint16_t one = 1;
        const bool host_little = *reinterpret_cast<const unsigned char*>(&one) == 1;
        // The two flags are equal exactly when the wanted order differs from the host's: big
        // output on a little-endian host, or little output on a big-endian one. Single bytes are
        // unchanged by the reversal.
        if (big == host_little) std::reverse(b, b + sizeof(T));
        data.append(b, sizeof(T));
    }
};

// format goes into the header and big steers the bytes, so the two must agree. coordinate_type is
// used both as the PLY type name and to choose the width written, and anything but "double" is
// written as float.
struct BinaryCase {
    const char* format;
    bool big;
    const char* coordinate_type;
};

// Printed in the test listing, which CTest keeps in the test names.
void PrintTo(const BinaryCase& c, std::ostream* os) {
    *os << c.format << " " << c.coordinate_type;
}

// Deriving from PlyTest gives every parameter its own folder and the same helpers.
class PlyBinaryTest : public PlyTest, public ::testing::WithParamInterface<BinaryCase> {};

// Vertices carry normals, colours, a list and coordinates in a scattered order; an edge element sits between
// the vertices and the faces; faces carry a flag before and a list after their corners.
TEST_P(PlyBinaryTest, ReadsCoordinatesAndFacesSkippingTheRest) {
    const BinaryCase& c = GetParam();
    const bool dbl = std::string(c.coordinate_type) == "double";
    const std::string ct = c.coordinate_type;
    // The type given to each Put below must match the property declared in this header, in the
    // same order. One wrong width would shift everything after it.
    Bytes b;
    b.big = c.big;
    b.data = std::string("ply\nformat ") + c.format +
             " 1.0\ncomment normals and colours\nelement vertex 4\n" + "property float nx\nproperty " + ct +
             " x\nproperty list uchar float uv\nproperty " + ct +
             " y\nproperty uchar red\nproperty uchar green\nproperty " + ct +
             " z\nproperty float ny\nelement edge 1\nproperty int vertex1\nproperty ushort vertex2\n" +
             "element face 2\nproperty uchar flags\nproperty list uchar uint vertex_indices\n"
             "property list int float texcoord\nend_header\n";
    const double xyz[4][3] = {{0.125, -1.5, 2.0}, {1e-3, 2.5, -3.0}, {1234.5, 0.0, 7.0}, {-8.0, 9.0, 1e6}};
    for (int i = 0; i < 4; ++i) {
        // One record takes 23 + 4i bytes with float coordinates and 35 + 4i with double, because
        // vertex i carries a list of i floats. With no constant stride, the reader must take each
        // list length from the data to find y and z.
        b.Put<float>(0.5f);
        dbl ? b.Put<double>(xyz[i][0]) : b.Put<float>(static_cast<float>(xyz[i][0]));
        b.Put<std::uint8_t>(static_cast<std::uint8_t>(i));  // uv list of i floats
        for (int k = 0; k < i; ++k) b.Put<float>(9.0f);
        dbl ? b.Put<double>(xyz[i][1]) : b.Put<float>(static_cast<float>(xyz[i][1]));
        b.Put<std::uint8_t>(200);
        b.Put<std::uint8_t>(100);
        dbl ? b.Put<double>(xyz[i][2]) : b.Put<float>(static_cast<float>(xyz[i][2]));
        b.Put<float>(-0.5f);
    }
    // The edge record is 4 + 2 bytes that the reader has to step over to reach the faces.
    b.Put<std::int32_t>(0);
    b.Put<std::uint16_t>(3);
    // Face 0: flag, four corners, then a texcoord list of two floats. It yields two triangles, so
    // two faces give num_f = 3.
    b.Put<std::uint8_t>(1);
    b.Put<std::uint8_t>(4);
    for (std::uint32_t k : {0u, 1u, 2u, 3u}) b.Put<std::uint32_t>(k);
    b.Put<std::int32_t>(2);
    b.Put<float>(0.25f);
    b.Put<float>(0.75f);
    // Face 1: flag, three corners and an empty texcoord list, whose count alone still takes four
    // bytes.
    b.Put<std::uint8_t>(0);
    b.Put<std::uint8_t>(3);
    for (std::uint32_t k : {3u, 2u, 1u}) b.Put<std::uint32_t>(k);
    b.Put<std::int32_t>(0);

    TriMesh mesh;
    const std::string path = Write(b.data);
    const Status st = Load(mesh, path);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(mesh.num_v, 4);
    EXPECT_EQ(mesh.num_f, 3);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(mesh.vertices[3 * i + k], static_cast<float>(xyz[i][k]));
    EXPECT_EQ(mesh.facets, (std::vector<int>{0, 1, 2, 0, 2, 3, 3, 2, 1}));

    // The same file cut short inside the last face.
    TriMesh cut;
    // The last six bytes are the four of the empty texcoord count and two of the last corner
    // index, so the data stops within a corner. The message counts faces from 0 and gives the
    // declared total, hence face 1 of 2.
    const Status st2 = Load(cut, Write(b.data.substr(0, b.data.size() - 6), "cut.ply"));
    EXPECT_FALSE(st2.ok);
    EXPECT_EQ(st2.message, "Error: " + (dir_ / "cut.ply").string() + ": the file ends in face 1 of 2");
    Expect_Empty(cut);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlyBinaryTest,
                         ::testing::Values(BinaryCase{"binary_little_endian", false, "float"},
                                           BinaryCase{"binary_little_endian", false, "double"},
                                           BinaryCase{"binary_big_endian", true, "float"},
                                           BinaryCase{"binary_big_endian", true, "double"}),
                         // Names from the case, so that test names stay the same from build to build.
                         [](const ::testing::TestParamInfo<BinaryCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs distinct names. Byte order and coordinate type together give
                             // four different ones, such as big_float.
                             return std::string(info.param.big ? "big_" : "little_") +
                                    info.param.coordinate_type;
                         });

TEST_F(PlyTest, MalformedFilesFailWithTheirErrorAndLeaveNoMesh) {
    const std::string verts = "0 0 0\n1 0 0\n0 2 0\n";
    // Two vertices for a header that promises three. The long spelling makes the body large enough
    // for the count to be accepted, so the error comes from running out of data. The trailing
    // blanks in some face cases do the same job.
    const std::string long_verts = "0.000000 0.000000 0.000000\n1.000000 0.000000 0.000000\n";
    // Counts are refused before the body is read: 1000 binary vertices of 12 bytes need 12000
    // bytes where 100 follow. In the non-finite case x fills bytes 0 to 3, so y starts at body
    // byte 4, and its little-endian bytes 00 00 c0 7f form a NaN.
    const struct {
        std::string text;
        std::string error;  // after "Error: <path>: "
    } cases[] = {
        {"ply\nformat ascii 1.0\nelement vertex 0\n", "the header has no end_header line"},
        {Ascii_Header(3, 1) + "0 0 0\n1 abc 0\n0 2 0\n3 0 1 2\n",
         "line 11: vertex 1: malformed number \"abc\""},
        {Ascii_Header(3, 1) + "0 0 0\nnan 0 0\n0 2 0\n3 0 1 2\n",
         "line 11: vertex 1: malformed number \"nan\""},
        {Ascii_Header(3, 1) + "0 0 0\n1e39 0 0\n0 2 0\n3 0 1 2\n",
         "line 11: vertex 1: malformed number \"1e39\""},
        {Ascii_Header(3, 1) + verts + "3.0 0 1 2\n", "line 13: face 0: malformed number \"3.0\""},
        {Ascii_Header(3, 1) + long_verts, "the file ends in vertex 2 of 3"},
        {Ascii_Header(3, 2) + verts + "3 0 1 2  \n      \n", "the file ends in face 1 of 2"},
        {Ascii_Header(3, 1) + verts + "2 0 1      \n", "line 13: face 0: 2 corners, a face needs at least 3"},
        {Ascii_Header(3, 1) + verts + "3 0 1 3\n", "line 13: face 0: vertex index 3 is outside 0 .. 2"},
        {Ascii_Header(3, 1) + verts + "3 0 -1 2\n", "line 13: face 0: vertex index -1 is outside 0 .. 2"},
        {Ascii_Header(0, 1) + "3 0 0 0\n", "line 10: face 0: vertex index 0 is outside 0 .. -1"},
        // Integers beyond their declared type (uchar count, int index), up to and past 64 bits.
        {Ascii_Header(3, 1) + verts + "9223372036854775807 0 1 2\n",
         "line 13: face 0: \"9223372036854775807\" is out of range for uchar"},
        {Ascii_Header(3, 1) + verts + "256 0 1 2\n", "line 13: face 0: \"256\" is out of range for uchar"},
        {Ascii_Header(3, 1) + verts + "3 0 9223372036854775807 2\n",
         "line 13: face 0: \"9223372036854775807\" is out of range for int"},
        {Ascii_Header(3, 1) + verts + "3 0 1 -99999999999999999999\n",
         "line 13: face 0: \"-99999999999999999999\" is out of range for int"},
        {Ascii_Header(100000000, 0) + verts,
         "header line 3: element vertex count 100000000 is larger than the file can hold"},
        {Ascii_Header(1000000000, 0) + verts, "header line 3: too many vertices (1000000000)"},
        {Ascii_Header(3, 100) + verts + "3 0 1 2\n",
         "header line 7: element face count 100 is larger than the file can hold"},
        {"ply\nformat ascii 1.0\nelement vertex -3\nend_header\n",
         "header line 3: element vertex has a malformed count \"-3\""},
        {"ply\nformat ascii 1.0\nelement vertex 3 4\nend_header\n",
         "header line 3: an element line needs a name and a count"},
        {"ply\nformat ascii2 1.0\nend_header\n", "header line 2: unknown format \"ascii2\""},
        {"ply\nproperty float x\nend_header\n", "header line 2: property line before any element line"},
        {"ply\nelement vertex 0\npropery float x\nend_header\n",
         "header line 3: unknown header line starting with \"propery\""},
        {"ply\nelement vertex 0\nproperty real x\nend_header\n", "header line 3: unknown type \"real\""},
        {"ply\nelement vertex 0\nelement vertex 0\nend_header\n", "header line 3: second element vertex"},
        {Ascii_Header(3, 1, "property float x\nproperty float y\n") + verts + "3 0 1 2\n",
         "the vertex element has no property z"},
        {"ply\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\nelement face 0\n"
         "property list uchar int corners\nend_header\n",
         "the face element has no property vertex_indices"},
        {"ply\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\nelement face 0\n"
         "property list uchar float vertex_indices\nend_header\n",
         "property vertex_indices of the face element is not a list of integers"},
        {"ply\nformat binary_little_endian 1.0\nelement vertex 1000\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n" +
             std::string(100, '\0'),
         "header line 3: element vertex count 1000 is larger than the file can hold"},
        {"ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
         "property float z\nend_header\n" +
             std::string(4, '\0') + std::string("\x00\x00\xc0\x7f", 4) + std::string(4, '\0'),
         "body byte 4: vertex 0: coordinate y is not a finite float"},
        {"ply\nformat ascii 1.0\ncomment " + std::string(5000, 'x') + "\nend_header\n",
         "header line 3 is too long"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index++) + ": " + c.error);
        // A mesh that a good load filled first: a failed load must not leave any of it, nor a part of the
        // file.
        TriMesh mesh;
        // Stored under another name so that it stays apart from the bad file. ASSERT makes sure
        // that the mesh really was filled before the failing load.
        ASSERT_TRUE(Load(mesh, Write(Ascii_Header(3, 1) + verts + "3 0 1 2\n", "good.ply")).ok);
        const std::string path = Write(c.text);
        std::string out;
        const Status st = Load(mesh, path, &out);
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(st.message, "Error: " + path + ": " + c.error);
        // The returned message and the printed error line must be the same text, with nothing else
        // printed after the reading line.
        EXPECT_EQ(out, "reading " + path + "\n" + st.message + "\n");
        Expect_Empty(mesh);
    }
}

TEST_F(PlyTest, MissingFileIsReportedAndGivesAnEmptyMesh) {
    TriMesh mesh;
    const std::string path = (dir_ / "absent.ply").string();
    std::string out;
    const Status st = Load(mesh, path, &out);
    EXPECT_FALSE(st.ok);
    // The whole output is compared, so a missing file must not print an additional error line.
    EXPECT_EQ(out, "reading " + path + "\n" + path + " not found\n");
    Expect_Empty(mesh);
}

// A stream that cannot seek or tell its size: counts cannot be checked in advance, so the arrays grow with
// what is actually read.
using kelvane_test::Unseekable_Buffer;

TEST_F(PlyTest, ReadsFromAStreamOfUnknownSize) {
    {
        // The four-cornered face repeats vertex 0. The fan gives (0,1,2) and (0,2,0), so a
        // triangle with a repeated corner is kept, not dropped.
        Unseekable_Buffer buf(Ascii_Header(3, 1) + "0 0 0\n1 0 0\n0 2 0\n4 0 1 2 0\n");
        std::istream in(&buf);
        TriMesh mesh;
        testing::internal::CaptureStdout();
        const Status st = Load_PLY(mesh, in, "stream");
        // Unlike the path overload, the stream overload prints no reading line, so a successful
        // load is silent.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(st.ok) << st.message;
        EXPECT_EQ(mesh.facets, (std::vector<int>{0, 1, 2, 0, 2, 0}));
    }
    {
        // The coordinates alone would take 100000000 * 12 bytes, about 1.2 GB. The load is
        // expected to fail at vertex 1, after the single vertex present.
        Unseekable_Buffer buf(Ascii_Header(100000000, 0) + "0 0 0\n");
        std::istream in(&buf);
        TriMesh mesh;
        testing::internal::CaptureStdout();
        const Status st = Load_PLY(mesh, in, "stream");
        // Ends the capture and drops the error line; only the returned status is checked here.
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(st.message, "Error: stream: the file ends in vertex 1 of 100000000");
        Expect_Empty(mesh);
    }
}

// Every file and folder under root with the content of each file, to tell that a failed save left the folder
// as it was (no temporary beside the target, the previous file unchanged).
std::vector<std::pair<std::string, std::string>> Tree(const fs::path& root) {
    std::vector<std::pair<std::string, std::string>> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        // Folders get an empty content string, since only regular files can be read this way.
        if (e.is_regular_file()) s << in.rdbuf();
        // The trailing slash keeps a folder distinct from an empty file of the same name.
        tree.emplace_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""), s.str());
    }
    // Directory iteration has no defined order, so two listings of the same folder can only be
    // compared after sorting.
    std::sort(tree.begin(), tree.end());
    return tree;
}

// Saves that fail: each prints the save line and the warning, returns a failed status, and leaves the
// folder exactly as it was before the save.
TEST_F(PlyTest, FailedSavesWarnAndLeaveTheFolderAsItWas) {
    enum Limit { kNone, kFileSize, kMemory };  // held while the save runs
    const struct {
        const char* name;
        const char* target;  // relative to the case's folder
        // Prepares the folder (and may change the mesh) before the save that fails.
        void (*prepare)(const fs::path& folder, TriMesh& mesh);
        Limit limit;
    } cases[] = {
        {"missing folder", "no_such_folder/mesh.ply", [](const fs::path&, TriMesh&) {}, kNone},
        // The output name is taken by a folder: the file is written, the rename fails.
        {"rename fails", "mesh.ply",
         [](const fs::path& folder, TriMesh&) { fs::create_directories(folder / "mesh.ply" / "inside"); },
         kNone},
        {"short arrays", "mesh.ply",
         [](const fs::path&, TriMesh& mesh) { mesh.num_f = 3; },  // facets holds only two
         kNone},
#ifdef __linux__
        // A file-size limit stops the write of a large mesh part way; the previous file stays.
        {"out of space", "mesh.ply",
         [](const fs::path& folder, TriMesh& mesh) {
             // The earlier file is saved before any limit is in force, so it is complete and shows
             // up in the listing that the result is compared with.
             ASSERT_TRUE(Save(Sample_Mesh(), (folder / "mesh.ply").string()).ok);
             mesh = TriMesh();
             mesh.num_v = 20000;
             // Each vertex becomes a line of 27 characters, so 20000 of them make about 540000
             // bytes, far beyond the 4096 allowed during the save.
             mesh.vertices.assign(3 * mesh.num_v, 0.123456f);
         },
         kFileSize},
        // No memory left for the file's buffers; the previous file stays.
        {"out of memory", "mesh.ply",
         [](const fs::path& folder, TriMesh&) {
             ASSERT_TRUE(Save(Sample_Mesh(), (folder / "mesh.ply").string()).ok);
         },
         kMemory},
#endif
    };
    for (const auto& c : cases) {
#ifdef __linux__
        if (c.limit == kMemory && !kelvane_test::kAddressSpaceLimitWorks) continue;
#endif
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / c.name;
        fs::create_directories(folder);
        TriMesh mesh = Sample_Mesh();
        // Must run before the capture below, because some of these functions call Save, which
        // captures stdout itself. It must also come before the listing, so that the files it
        // creates count as the starting state.
        c.prepare(folder, mesh);
        const auto before = Tree(folder);
        const std::string path = (folder / c.target).string();
        Status st;
        testing::internal::CaptureStdout();
#ifdef __linux__
        rlimit old_limit{};
        void (*old_handler)(int) = SIG_DFL;
        if (c.limit == kFileSize) {
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
            // The default action of SIGXFSZ ends the process. When it is ignored, the write that
            // crosses the limit returns an error instead, which the save can report.
            old_handler = signal(SIGXFSZ, SIG_IGN);
            rlimit small = old_limit;
            // Only the soft limit is lowered. The hard limit stays, so the old value can be
            // restored without special rights.
            small.rlim_cur = 4096;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        if (c.limit == kMemory) {
            // The limit object lives only in this block, so it is gone before the captured text is
            // read and the strings are compared, which need memory themselves.
            kelvane_test::AddressSpaceLimit memory(0);
            ASSERT_TRUE(memory.ok());
            memory.Take_Free_Memory();
            st = Save_PLY(mesh, path);
        } else {
            st = Save_PLY(mesh, path);
        }
        if (c.limit == kFileSize) {
            // The limit is restored before the signal handler, so no write can meet the small
            // limit while the old signal action is back in force.
            setrlimit(RLIMIT_FSIZE, &old_limit);
            signal(SIGXFSZ, old_handler);
        }
#else
        st = Save_PLY(mesh, path);
#endif
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(out, "saving " + path + "\nWarning: cannot save " + path + "\n" + st.message + "\n");
        // rfind with position 0 can only match at the very start, which makes this a prefix test.
        // The reason after the prefix depends on the system and is left open.
        EXPECT_EQ(st.message.rfind("Error: cannot save " + path + ": ", 0), 0u) << st.message;
        EXPECT_EQ(Tree(folder), before);
    }
}

}  // namespace
