// One iteration of the photometric refinement: the per-thread form against the fast CPU form.
//
//   bench_refinement [--views N] [--size WxH] [--object blob|sphere|box|temple] [--offset F] [--repeat N]
//                    [--skip-reference] [--cpu-time]
//
// Kelvane_synth generates the scene (default: the blob, 12 views of 640 x 480) into a temporary folder; the
// true mesh is perturbed along its vertex normals by a smooth field of amplitude F (default 0.01) times the
// radius, and refined against the images. Each form runs with no iteration (set-up and mean-distance pass),
// one and two iterations, each the least over N runs (--repeat, default 3): the first iteration's time is the
// one-iteration run less the run with none, a further iteration's the two-iteration run less the one-iteration
// run (the first iteration reuses the mean-distance pass's z-buffers, so a further one costs a little more).
// Prints the times, reference-pixel pairs per second per thread, the largest difference of the two forms'
// vertices after one iteration and the peak memory of each run. --cpu-time measures the process's CPU time
// instead of the wall-clock time: on a machine that other work keeps busy, a run on one thread then counts
// only the time it ran (with more threads, the threads' times add up, waiting included).
#include <omp.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ply.h"
#include "common/scene.h"
#include "common/trimesh.h"
#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace fs = std::filesystem;

namespace {

// Peak resident memory of the process since the last reset, in MiB.
void Reset_Peak_Memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double Peak_Memory_MiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

struct Input {
    Scene scene;
    TriMesh mesh;
    std::vector<float> vertices;  // perturbed
    std::vector<int> valences, num_valences, offsets;
    std::vector<mycamera_cuda> cameras;
    std::vector<unsigned char> images, flags;
    RefinementProblem Problem(int iterations) const {
        RefinementProblem P;
        P.num_v = mesh.num_v;
        P.num_f = mesh.num_f;
        P.facets = mesh.facets.data();
        P.valence_len = static_cast<int>(valences.size());
        P.valences = valences.data();
        P.num_valences = num_valences.data();
        P.offsets = offsets.data();
        P.num_images = static_cast<int>(cameras.size());
        P.w = scene.imgList[0].cols;
        P.h = scene.imgList[0].rows;
        P.cameras = cameras.data();
        P.images = images.data();
        P.iterations = iterations;
        P.pair_flags = flags.data();
        P.first_order = false;
        return P;
    }
};

bool Prepare(const fs::path& dir, double offset, Input& in) {
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    const bool ok = Load_Scene(in.scene, (dir / "scene.txt").string()).ok &&
                    Load_PLY(in.mesh, (dir / "truth.ply").string()).ok;
    std::cout.rdbuf(old);
    if (!ok || in.scene.imgList.empty()) return false;
    Compute_Valences(in.mesh);
    // Vertex normals, then a smooth perturbation along them.
    const int V = in.mesh.num_v;
    std::vector<double> normal(3 * V, 0.0);
    for (int f = 0; f < in.mesh.num_f; ++f) {
        const int* c = &in.mesh.facets[3 * f];
        const float* a = &in.mesh.vertices[3 * c[0]];
        const float* b = &in.mesh.vertices[3 * c[1]];
        const float* d = &in.mesh.vertices[3 * c[2]];
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                     v[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) normal[3 * c[k] + j] += n[j];
    }
    in.vertices = in.mesh.vertices;
    for (int i = 0; i < V; ++i) {
        const double* n = &normal[3 * i];
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len == 0) continue;
        const float* p = &in.mesh.vertices[3 * i];
        const double s =
            offset * (std::sin(3.0 * p[0] + 1.0) * std::cos(2.0 * p[1]) + 0.5 * std::sin(4.0 * p[2]));
        for (int k = 0; k < 3; ++k) in.vertices[3 * i + k] += static_cast<float>(s * n[k] / len);
    }
    for (int i = 0; i < V; ++i) {
        in.offsets.push_back(static_cast<int>(in.valences.size()));
        in.num_valences.push_back(in.mesh.num_valences[i]);
        in.valences.insert(in.valences.end(), in.mesh.valences[i].begin(), in.mesh.valences[i].end());
    }
    const int n = static_cast<int>(in.scene.imgList.size());
    for (int i = 0; i < n; ++i) {
        Camera c = in.scene.cameraList[i];
        Update_Intrinsics(c);
        Update_Projection(c);
        in.cameras.push_back(To_Device_Camera(c));
        const cv::Mat& img = in.scene.imgList[i];
        for (int y = 0; y < img.rows; ++y)
            in.images.insert(in.images.end(), img.ptr(y), img.ptr(y) + img.cols);
    }
    in.flags.assign(static_cast<std::size_t>(n) * n, 0);
    for (int i = 0; i < n; ++i)
        for (std::size_t k = 0; k < in.scene.image_neighbors[i].size() && k < 6; ++k)
            in.flags[static_cast<std::size_t>(i) * n + in.scene.image_neighbors[i][k]] = 1;
    return true;
}

using Form = Status (*)(const RefinementProblem&, float*, RefinementProbe*);

struct Timing {
    double setup_s = 0, iteration_s = 0, further_s = 0, peak_mib = 0;
    std::vector<float> vertices, vertices2;  // after one and after two iterations
};

bool g_cpu_time = false;

double Now_Seconds() {
    if (g_cpu_time) {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Timing Time_Form(const Input& in, Form form, int threads, int repeat) {
    omp_set_num_threads(threads);
    Timing t;
    double least[3] = {1e30, 1e30, 1e30};  // runs with 0, 1 and 2 iterations
    std::ostringstream quiet;
    std::streambuf* old = std::cout.rdbuf(quiet.rdbuf());
    for (int r = 0; r < repeat; ++r) {
        for (int iterations : {0, 1, 2}) {
            std::vector<float> v = in.vertices;
            Reset_Peak_Memory();
            const double start = Now_Seconds();
            form(in.Problem(iterations), v.data(), nullptr);
            least[iterations] = std::min(least[iterations], Now_Seconds() - start);
            if (iterations > 0) t.peak_mib = std::max(t.peak_mib, Peak_Memory_MiB());
            if (iterations == 1) t.vertices = v;
            if (iterations == 2) t.vertices2 = v;
        }
    }
    std::cout.rdbuf(old);
    t.setup_s = least[0];
    t.iteration_s = least[1] - least[0];
    t.further_s = least[2] - least[1];
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::string views = "12", size = "640x480", object = "blob";
    double offset = 0.01;
    int repeat = 3;
    bool reference = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--skip-reference") {
            reference = false;
        } else if (a == "--cpu-time") {
            g_cpu_time = true;
        } else if (i + 1 < argc && a == "--views") {
            views = argv[++i];
        } else if (i + 1 < argc && a == "--size") {
            size = argv[++i];
        } else if (i + 1 < argc && a == "--object") {
            object = argv[++i];
        } else if (i + 1 < argc && a == "--offset") {
            offset = std::atof(argv[++i]);
        } else if (i + 1 < argc && a == "--repeat") {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: bench_refinement [--views N] [--size WxH] [--object NAME] [--offset F] "
                         "[--repeat N] "
                         "[--skip-reference] [--cpu-time]\n";
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_refinement_" + std::to_string(getpid()));
    const std::string cmd = std::string(KELVANE_BIN_DIR) + "/Kelvane_synth --out " + dir.string() +
                            " --preset default --object " + object + " --views " + views + " --size " + size +
                            " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::cerr << "Kelvane_synth failed: " << cmd << "\n";
        return 1;
    }
    Input in;
    const bool prepared = Prepare(dir, offset, in);
    fs::remove_all(dir);
    if (!prepared) {
        std::cerr << "cannot load the generated scene\n";
        return 1;
    }
    const RefinementProblem P = in.Problem(1);
    std::vector<double> mean(P.num_images, 1.0);
    const std::size_t pairs = Refinement_Pairs(P, mean).size();
    const double pixel_pairs = static_cast<double>(pairs) * P.w * P.h;
    const int all = omp_get_num_procs();
    std::printf(
        "scene: %s, %d views of %d x %d, %d vertices, %d facets, %zu image pairs (%.3g reference-pixel "
        "pairs)\n",
        object.c_str(), P.num_images, P.w, P.h, P.num_v, P.num_f, pairs, pixel_pairs);

    auto report = [&](const char* name, int threads, const Timing& t) {
        std::printf(
            "%-10s %2d thread%s: set-up + mean distances %.3f s, one iteration %.3f s, %.3g pixel "
            "pairs/s/thread, a further iteration %.3f s, %.3g pixel pairs/s/thread, peak memory %.0f MiB\n",
            name, threads, threads == 1 ? " " : "s", t.setup_s, t.iteration_s,
            pixel_pairs / t.iteration_s / threads, t.further_s, pixel_pairs / t.further_s / threads,
            t.peak_mib);
    };
    Timing ref1;
    if (reference) {
        ref1 = Time_Form(in, &Photometric_Refinement_Reference, 1, repeat);
        report("per-thread", 1, ref1);
    }
    const Timing fast1 = Time_Form(in, &Photometric_Refinement_Fast, 1, repeat);
    report("fast", 1, fast1);
    const Timing fastn = Time_Form(in, &Photometric_Refinement_Fast, all, repeat);
    report("fast", all, fastn);
    const double image_pixels = static_cast<double>(P.num_images) * P.w * P.h;
    for (auto [name, bytes] :
         {std::pair<const char*, std::size_t>{"per-thread", Reference_Refinement_Bytes(P)},
          {"fast", Fast_Refinement_Bytes(P)}})
        std::printf("%-10s form holds %.1f MiB for this scene: %.1f bytes per image pixel\n", name,
                    bytes / 1048576.0, bytes / image_pixels);
    if (reference) {
        double diff = 0, moved = 0;
        for (std::size_t k = 0; k < fast1.vertices.size(); ++k) {
            diff = std::max(diff, static_cast<double>(std::fabs(fast1.vertices[k] - ref1.vertices[k])));
            moved = std::max(moved, static_cast<double>(std::fabs(fast1.vertices[k] - in.vertices[k])));
        }
        std::printf(
            "speed-up of the fast form on 1 thread: %.1fx; largest vertex difference after one iteration "
            "%.3g "
            "(largest move %.3g)\n",
            ref1.iteration_s / fast1.iteration_s, diff, moved);
    }
    std::printf("fast form 1 thread vs %d threads: %s vertices\n", all,
                fast1.vertices == fastn.vertices && fast1.vertices2 == fastn.vertices2 ? "identical" : "DIFFERENT");
    return 0;
}
