// Seed corpora of the reader harnesses, from a scene of the generator (Kelvane_synth --preset small):
//
//   kelvane_fuzz_seeds SYNTH_DIR CORPUS_DIR
//
// writes CORPUS_DIR/<reader>/<name> for every harness: the scene file with its image paths turned into the
// harness's own a.png and b.png, a small piece of the true mesh as ASCII and binary PLY, the NVM file (and
// its matrix form), the Bundler file with its list, the COLMAP text and binary models and the same model in
// the plain format. Inputs of several files are joined as the harnesses split them (fuzz/fuzz_checks.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/ply.h"
#include "common/trimesh.h"
#include "fuzz/fuzz_checks.h"
#include "import/sparse_reconstruction.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The scene file with each camera line's path replaced by a.png or b.png; keep the first cameras only.
std::string Scene_Seed(const std::string& text, int keep) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int n = 0;
    in >> n;
    std::vector<std::string> cams(n);
    for (std::string& line : cams) {
        std::string path;
        in >> path;
        std::getline(in, line);
    }
    std::string box;
    std::getline(in >> std::ws, box);
    const int m = std::min(n, keep);
    std::ostringstream out;
    out << m << "\n\n";
    for (int i = 0; i < m; ++i) out << (i % 2 ? "b.png" : "a.png") << cams[i] << "\n";
    out << "\n" << box << "\n\n";
    for (int i = 0; i < m; ++i) {
        out << i << " " << (m - 1);
        for (int j = 0; j < m; ++j)
            if (j != i) out << " " << j;
        out << "\n";
    }
    return out.str();
}

// The first facets of a mesh with their vertices, renumbered.
TriMesh Piece(const TriMesh& mesh, int facets) {
    TriMesh piece;
    std::map<int, int> index;
    for (int f = 0; f < std::min(facets, mesh.num_f); ++f)
        for (int k = 0; k < 3; ++k) {
            const int v = mesh.facets[3 * f + k];
            auto it = index.find(v);
            if (it == index.end()) {
                it = index.emplace(v, piece.num_v++).first;
                piece.vertices.insert(piece.vertices.end(), &mesh.vertices[3 * v], &mesh.vertices[3 * v] + 3);
            }
            piece.facets.push_back(it->second);
        }
    piece.num_f = static_cast<int>(piece.facets.size() / 3);
    return piece;
}

template <typename T>
void Put(std::string& out, T v, bool big) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big) std::reverse(b, b + sizeof(T));
    out.append(b, sizeof(T));
}

// Binary PLY with a colour per vertex and a uchar/int index list.
std::string Binary_PLY(const TriMesh& m, bool big) {
    std::string out = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                      " 1.0\ncomment piece of the true mesh\nelement vertex " + std::to_string(m.num_v) +
                      "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                      "element face " +
                      std::to_string(m.num_f) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (int v = 0; v < m.num_v; ++v) {
        for (int k = 0; k < 3; ++k) Put<float>(out, m.vertices[3 * v + k], big);
        Put<std::uint8_t>(out, static_cast<std::uint8_t>(v), big);
    }
    for (int f = 0; f < m.num_f; ++f) {
        Put<std::uint8_t>(out, 3, big);
        for (int k = 0; k < 3; ++k) Put<std::int32_t>(out, m.facets[3 * f + k], big);
    }
    return out;
}

// Rotation vector of a rotation matrix (angle below pi).
void Rotation_Vector(const double* R, double* r) {
    const double c = std::max(-1.0, std::min(1.0, (R[0] + R[4] + R[8] - 1.0) / 2.0));
    const double theta = std::acos(c);
    const double s = std::sin(theta);
    const double k = s > 1e-12 ? theta / (2.0 * s) : 0.5;
    r[0] = k * (R[7] - R[5]);
    r[1] = k * (R[2] - R[6]);
    r[2] = k * (R[3] - R[1]);
}

// The model in the plain format: observations, cameras in the Bundler axes, points.
std::string Plain_Seed(const SparseReconstruction& rec) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(9);
    out << rec.cameras.size() << " " << rec.points.size() << " " << rec.measurement_camera.size() << "\n";
    for (size_t k = 0; k < rec.measurement_camera.size(); ++k)
        out << rec.measurement_camera[k] << " " << rec.measurement_point[k] << " "
            << rec.measurement_pos[k][0] << " " << -rec.measurement_pos[k][1] << "\n";
    for (const SparseCamera& c : rec.cameras) {
        double R[9], r[3];
        for (int k = 0; k < 9; ++k) R[k] = k < 3 ? c.R[k] : -c.R[k];
        Rotation_Vector(R, r);
        out << r[0] << " " << r[1] << " " << r[2] << " " << c.t[0] << " " << -c.t[1] << " " << -c.t[2] << " "
            << c.f << " 0 0\n";
    }
    for (const auto& p : rec.points) out << p[0] << " " << p[1] << " " << p[2] << "\n";
    return out.str();
}

// The NVM model in its matrix form.
std::string R9T_Seed(const SparseReconstruction& rec) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(9);
    out << "NVM_V3_R9T\n\n" << rec.cameras.size() << "\n";
    for (size_t i = 0; i < rec.cameras.size(); ++i) {
        const SparseCamera& c = rec.cameras[i];
        out << rec.image_names[i] << " " << c.f;
        for (float v : c.R) out << " " << v;
        for (float v : c.t) out << " " << v;
        out << " 0 0\n";
    }
    out << "\n" << rec.points.size() << "\n";
    size_t k = 0;
    for (size_t j = 0; j < rec.points.size(); ++j) {
        size_t end = k;
        while (end < rec.measurement_point.size() && rec.measurement_point[end] == static_cast<int>(j)) ++end;
        out << rec.points[j][0] << " " << rec.points[j][1] << " " << rec.points[j][2] << " 128 128 128 "
            << end - k;
        for (; k < end; ++k)
            out << " " << rec.measurement_camera[k] << " " << k << " " << rec.measurement_pos[k][0] << " "
                << rec.measurement_pos[k][1];
        out << "\n";
    }
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: kelvane_fuzz_seeds SYNTH_DIR CORPUS_DIR\n";
        return 2;
    }
    const fs::path synth(argv[1]), corpus(argv[2]);
    std::cout.setstate(std::ios::failbit);  // the readers' progress lines
    bool ok = true;

    const std::string scene = Read(synth / "scene.txt");
    ok &= Write(corpus / "scene" / "scene_all.sfm", Scene_Seed(scene, 1000));
    ok &= Write(corpus / "scene" / "scene_two.sfm", Scene_Seed(scene, 2));

    TriMesh truth;
    if (!Load_PLY(truth, (synth / "truth.ply").string())) return 1;
    const TriMesh piece = Piece(truth, 24);
    const fs::path ascii = corpus / "ply_ascii" / "piece.ply";
    fs::create_directories(ascii.parent_path());
    ok &= Save_PLY(piece, ascii.string()).ok;
    ok &= Write(corpus / "ply_ascii" / "variants.ply",
                "ply\nformat ascii 1.0\ncomment quad and alpha\nelement vertex 4\nproperty float x\n"
                "property float y\nproperty float z\nproperty uchar alpha\nelement face 2\n"
                "property list uchar int vertex_indices\nelement edge 1\nproperty int vertex1\n"
                "property int vertex2\nend_header\n0 0 0 255\n1 0 0 255\n1 1 0 255\n0 1 1e-3 255\n"
                "4 0 1 2 3\n3 3 2 1\n0 1\n");
    ok &= Write(corpus / "ply_binary" / "piece_le.ply", Binary_PLY(piece, false));
    ok &= Write(corpus / "ply_binary" / "piece_be.ply", Binary_PLY(piece, true));

    const std::string nvm = Read(synth / "sparse.nvm");
    ok &= Write(corpus / "nvm" / "sparse.nvm", nvm);
    SparseReconstruction rec;
    std::istringstream nvm_in(nvm);
    if (!Read_NVM(nvm_in, rec)) return 1;
    ok &= Write(corpus / "nvm" / "sparse_r9t.nvm", R9T_Seed(rec));

    ok &= Write(corpus / "bundler" / "bundle",
                Read(synth / "bundle-list.txt") + '\0' + Read(synth / "bundle.out"));
    ok &= Write(corpus / "colmap" / "model", Read(synth / "sparse" / "cameras.txt") + '\0' +
                                                 Read(synth / "sparse" / "images.txt") + '\0' +
                                                 Read(synth / "sparse" / "points3D.txt"));
    ok &= Write(corpus / "colmap_bin" / "model",
                kelvane_fuzz::Join_COLMAP_Binary(Read(synth / "sparse" / "0" / "cameras.bin"),
                                                 Read(synth / "sparse" / "0" / "images.bin"),
                                                 Read(synth / "sparse" / "0" / "points3D.bin")));
    ok &= Write(corpus / "plain" / "model.txt", Plain_Seed(rec));
    return ok ? 0 : 1;
}
