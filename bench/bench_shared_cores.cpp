// How the refinement and the plane sweep hold up when other programs share their cores.
//
//   bench_shared_cores [--cores LIST] [--memory-cores LIST] [--object NAME] [--views N] [--size WxH]
//                      [--lod 0|1|2] [--work refine|sweep|both] [--loads LIST] [--repeat N] [--keep DIR]
//                      [--bin DIR] [--env VAR=VALUE]
//
// Kelvane_synth, Kelvane_import and Kelvane_init make a scene (default: the temple, 12 views of 640 x 480) in a
// temporary folder (or in DIR with --keep). Then each work runs pinned by taskset to the cores of LIST (default
// 11-14), with as many threads as it has cores (the programs' own default):
//  - refine: Kelvane_refine on the scene and its initial mesh down to level of details L (default 0);
//  - sweep: the dense stereo of Kelvane_init (every image's plane sweep and the depth-map filter), run by this
//    program in a process of its own.
// It runs quiet and beside each background load:
//  - OpenMP neighbour: an OpenMP program with one thread per core on the same cores, running short parallel
//    loops one after another, with the OpenMP runtime's default waiting;
//  - busy threads: one busy loop per core on the same cores (twice as many runnable threads as cores);
//  - memory streams: one thread streaming through 64 MiB arrays on each core of --memory-cores (default
//    8-10, cores the work does not use);
//  - two at once: two copies of the work, at the same time on the same cores (both times are printed).
// A fair share of the cores makes a work twice as slow beside the first two loads and beside its own copy, and
// leaves it as fast beside the memory streams. Printed per run: the wall time, its ratio to the quiet time, the
// work's CPU-seconds per wall-second, and how busy the work's cores were with other programs' threads (from
// /proc/stat less the work's and the loads' own CPU time; a quiet machine shows about 0 %). The least time of
// N runs is used (--repeat, default 1). Outputs of the refinement are compared byte for byte with the quiet
// run's. --loads picks loads by their first letters (default qobmt: quiet, OpenMP, busy, memory, two); --bin
// takes the programs (and the sweep's runner, this program) from DIR instead of this build, to compare builds;
// --env sets an environment variable for the works (not the loads), to compare runtime settings.
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scene.h"
#include "init/dense_stereo.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds_Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string g_bin_dir = KELVANE_BIN_DIR;  // where the works' programs are
std::vector<std::pair<std::string, std::string>> g_work_env;  // set for the works only

std::string Bin(const std::string& program) {
    return g_bin_dir + "/" + program;
}

std::string Read_File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The cores of a list such as "11-14" or "0,2,4-5"; empty when it does not parse.
std::vector<int> Parse_Cores(const std::string& list) {
    std::vector<int> cores;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        int a = 0, b = 0;
        char dash = 0;
        std::istringstream p(part);
        if (!(p >> a)) return {};
        b = a;
        if (p >> dash) {
            if (dash != '-' || !(p >> b)) return {};
        }
        if (a < 0 || b < a) return {};
        for (int c = a; c <= b; ++c) cores.push_back(c);
    }
    return cores;
}

// ---------------------------------------------------------------------------------------------------------
// Background loads, run as modes of this program.

std::atomic<double> g_sink{0.0};

// An OpenMP program of the common kind: short parallel loops of arithmetic, one after another, forever.
[[noreturn]] void Load_OpenMP() {
    std::vector<double> data(1 << 16, 1.0);
    for (;;) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < static_cast<int>(data.size()); ++i) {
            double x = data[i];
            for (int k = 0; k < 40; ++k) x = x * 0.9999999 + 1e-9;
            data[i] = x;
        }
        g_sink = data[0];
    }
}

[[noreturn]] void Load_Busy() {
    double x = 1.0;
    for (;;) {
        for (int k = 0; k < 1000000; ++k) x = x * 0.9999999 + 1e-9;
        g_sink = x;
    }
}

// Streams through two arrays of 64 MiB, far beyond any cache: a = b + s c.
[[noreturn]] void Load_Stream() {
    const std::size_t n = (64u << 20) / sizeof(double);
    std::vector<double> a(n, 0.0), b(n, 1.0), c(n, 2.0);
    for (;;) {
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i] + 0.5 * c[i];
        std::swap(a, b);
        g_sink = a[n / 2];
    }
}

// The dense stereo of a scene file, as Kelvane_init runs it.
int Run_Sweep(const std::string& sfm) {
    Scene scene;
    if (!Load_Scene(scene, sfm)) return 1;
    PointCameraRaysMap map;
    const Status st = Add_PointCameraRaysMap_From_Images_Using_PlaneSweep_InvDepth(
        scene.cameraList, scene.imgList, scene.image_neighbors, map, scene.BoundingBox, 0.5f);
    std::cout << "points: " << map.points.size() << std::endl;
    return st ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// Child processes

struct Child {
    pid_t pid = -1;
    Clock::time_point start;
};

std::string Join(const std::vector<int>& cores) {
    std::string s;
    for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// Starts args pinned to cores (through taskset) with its standard output into log; threads > 0 sets
// OMP_NUM_THREADS. The OpenMP runtime's own settings are cleared, so that every child runs with its
// defaults.
Child Start(const std::vector<int>& cores, const std::vector<std::string>& args, const std::string& log,
            int threads, bool work = false) {
    std::cout.flush();
    std::fflush(stdout);
    Child child;
    child.start = Clock::now();
    child.pid = fork();
    if (child.pid == 0) {
        for (const char* var : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_PROC_BIND", "OMP_PLACES",
                                "OMP_DYNAMIC", "GOMP_CPU_AFFINITY"})
            unsetenv(var);
        if (threads > 0)
            setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
        if (work)
            for (const auto& [var, value] : g_work_env) setenv(var.c_str(), value.c_str(), 1);
        if (!std::freopen(log.c_str(), "w", stdout)) _exit(127);
        std::vector<std::string> full = {"/usr/bin/taskset", "-c", Join(cores)};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& a : full) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

struct Finished {
    bool ok = false;
    double seconds = 0.0, cpu_seconds = 0.0;
};

Finished Wait(const Child& child) {
    Finished f;
    int status = 0;
    struct rusage usage {};
    if (child.pid < 0 || wait4(child.pid, &status, 0, &usage) < 0) return f;
    f.seconds = Seconds_Since(child.start);
    f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

double Stop(const Child& child) {
    if (child.pid > 0) kill(child.pid, SIGKILL);
    return Wait(child).cpu_seconds;
}

// Busy and idle jiffies of the given cores so far.
struct CoreTimes {
    double busy = 0.0, total = 0.0;
};

CoreTimes Read_Core_Times(const std::vector<int>& cores) {
    CoreTimes t;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream in(line.substr(3));
        int core = -1;
        in >> core;
        if (std::find(cores.begin(), cores.end(), core) == cores.end()) continue;
        double v[8] = {};
        for (double& x : v) in >> x;
        const double idle = v[3] + v[4];
        const double all = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
        t.busy += all - idle;
        t.total += all;
    }
    return t;
}

// ---------------------------------------------------------------------------------------------------------
// Measurements

struct Setup {
    std::vector<int> cores, memory_cores;
    fs::path dir;
    std::string sfm, init_ply;
    int lod = 0;
    int repeat = 1;
    std::string loads = "qobmt";
};

struct Work {
    std::string name;
    std::vector<std::string> args;  // with "@OUT@" for the output file
};

std::vector<std::string> Args_For(const Work& work, const std::string& out) {
    std::vector<std::string> args = work.args;
    for (std::string& a : args)
        if (a == "@OUT@") a = out;
    return args;
}

struct Run {
    bool ok = false;
    double seconds[2] = {0.0, 0.0};
    double cpu = 0.0;         // of the (first) work
    double others = 0.0;      // share of the work's cores busy with other programs
    bool same_output = true;  // the refined meshes equal the quiet run's
};

enum class Load { kQuiet, kOpenMP, kBusy, kStream, kTwice };

const char* Load_Name(Load load) {
    switch (load) {
        case Load::kQuiet:
            return "quiet";
        case Load::kOpenMP:
            return "OpenMP neighbour";
        case Load::kBusy:
            return "busy threads";
        case Load::kStream:
            return "memory streams";
        default:
            return "two at once";
    }
}

double Fair_Share(Load load) {
    return load == Load::kQuiet || load == Load::kStream ? 1.0 : 2.0;
}

std::string g_self;  // this program's path

Run Measure(const Setup& s, const Work& work, Load load, const std::string& quiet_output) {
    const int T = static_cast<int>(s.cores.size());
    std::vector<Child> loads;
    const std::string null_log = "/dev/null";
    if (load == Load::kOpenMP) loads.push_back(Start(s.cores, {g_self, "--load-omp"}, null_log, T));
    if (load == Load::kBusy)
        for (int k = 0; k < T; ++k) loads.push_back(Start(s.cores, {g_self, "--load-busy"}, null_log, 1));
    if (load == Load::kStream)
        for (int c : s.memory_cores) loads.push_back(Start({c}, {g_self, "--load-stream"}, null_log, 1));
    if (!loads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));

    Run run;
    const int copies = load == Load::kTwice ? 2 : 1;
    std::string outputs[2];
    const CoreTimes before = Read_Core_Times(s.cores);
    const auto t0 = Clock::now();
    Child works[2];
    for (int k = 0; k < copies; ++k) {
        outputs[k] = (s.dir / (work.name + "_out_" + std::to_string(k) + ".ply")).string();
        works[k] = Start(s.cores, Args_For(work, outputs[k]),
                         (s.dir / (work.name + "_" + std::to_string(k) + ".log")).string(), T, true);
    }
    run.ok = true;
    double own_cpu = 0.0;
    for (int k = 0; k < copies; ++k) {
        const Finished f = Wait(works[k]);
        run.ok = run.ok && f.ok;
        run.seconds[k] = f.seconds;
        if (k == 0) run.cpu = f.cpu_seconds;
        own_cpu += f.cpu_seconds;
    }
    const double wall = Seconds_Since(t0);
    const CoreTimes after = Read_Core_Times(s.cores);
    // Loads run on the work's cores except the memory streams; their CPU time up to now counts as ours.
    double load_cpu = 0.0;
    for (const Child& c : loads) load_cpu += Stop(c);
    if (load == Load::kStream) load_cpu = 0.0;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double busy = (after.busy - before.busy) / hz, total = (after.total - before.total) / hz;
    (void)wall;
    if (total > 0) run.others = std::max(0.0, (busy - own_cpu - load_cpu) / total);
    if (!quiet_output.empty())
        for (int k = 0; k < copies; ++k) run.same_output = run.same_output && Read_File(outputs[k]) == quiet_output;
    return run;
}

bool Shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) == 0) return true;
    std::cout << "Error: " << cmd << " failed" << std::endl;
    return false;
}

int Bench(const Setup& s, const std::vector<Work>& works) {
    double load1 = 0, load5 = 0, load15 = 0;
    {
        std::ifstream in("/proc/loadavg");
        in >> load1 >> load5 >> load15;
    }
    std::printf("cores %s (%zu threads per work), memory streams on %s; %d cores online, load average %.1f\n",
                Join(s.cores).c_str(), s.cores.size(), Join(s.memory_cores).c_str(), omp_get_num_procs(),
                load1);
    for (const Work& work : works) {
        std::printf("%s:\n", work.name.c_str());
        std::printf("  %-18s %9s %7s %6s %9s %14s\n", "load", "time_s", "ratio", "fair", "cpu/wall",
                    "others_busy");
        double quiet = 0.0;
        std::string quiet_output;
        for (Load load : {Load::kQuiet, Load::kOpenMP, Load::kBusy, Load::kStream, Load::kTwice}) {
            if (load != Load::kQuiet && s.loads.find(static_cast<char>(std::tolower(Load_Name(load)[0]))) == std::string::npos) continue;
            Run best;
            for (int r = 0; r < s.repeat; ++r) {
                const Run run = Measure(s, work, load, quiet_output);
                if (!run.ok) {
                    std::printf("  %-18s failed (see %s)\n", Load_Name(load), s.dir.string().c_str());
                    return 1;
                }
                const double t = std::max(run.seconds[0], run.seconds[1]);
                if (r == 0 || t < std::max(best.seconds[0], best.seconds[1])) best = run;
            }
            if (load == Load::kQuiet) {
                quiet = best.seconds[0];
                if (work.name == "refine") quiet_output = Read_File((s.dir / "refine_out_0.ply").string());
            }
            char times[64];
            if (load == Load::kTwice)
                std::snprintf(times, sizeof times, "%.2f %.2f", best.seconds[0], best.seconds[1]);
            else
                std::snprintf(times, sizeof times, "%.2f", best.seconds[0]);
            char ratio[64];
            if (load == Load::kTwice)
                std::snprintf(ratio, sizeof ratio, "%.2fx %.2fx", best.seconds[0] / quiet, best.seconds[1] / quiet);
            else
                std::snprintf(ratio, sizeof ratio, "%.2fx", best.seconds[0] / quiet);
            std::printf("  %-18s %9s %7s %5.1fx %9.2f %13.0f%%%s\n", Load_Name(load), times, ratio,
                        Fair_Share(load), best.cpu / best.seconds[0], 100.0 * best.others,
                        best.same_output ? "" : "  OUTPUT DIFFERS from the quiet run");
        }
    }
    {
        std::ifstream in("/proc/loadavg");
        in >> load1;
    }
    std::printf("load average at the end %.1f\n", load1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_self = fs::canonical("/proc/self/exe").string();
    if (argc == 2 && std::strcmp(argv[1], "--load-omp") == 0) Load_OpenMP();
    if (argc == 2 && std::strcmp(argv[1], "--load-busy") == 0) Load_Busy();
    if (argc == 2 && std::strcmp(argv[1], "--load-stream") == 0) Load_Stream();
    if (argc == 3 && std::strcmp(argv[1], "--run-sweep") == 0) return Run_Sweep(argv[2]);

    Setup s;
    std::string object = "temple", views = "12", size = "640x480", which = "both", keep;
    std::string cores = "11-14", memory_cores = "8-10";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--cores")
            cores = value;
        else if (key == "--memory-cores")
            memory_cores = value;
        else if (key == "--object")
            object = value;
        else if (key == "--views")
            views = value;
        else if (key == "--size")
            size = value;
        else if (key == "--lod")
            s.lod = std::atoi(value.c_str());
        else if (key == "--work")
            which = value;
        else if (key == "--repeat")
            s.repeat = std::max(1, std::atoi(value.c_str()));
        else if (key == "--keep")
            keep = value;
        else if (key == "--loads")
            s.loads = value;
        else if (key == "--bin")
            g_bin_dir = value;
        else if (key == "--env" && value.find('=') != std::string::npos)
            g_work_env.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
        else
            which = "";
    }
    s.cores = Parse_Cores(cores);
    s.memory_cores = Parse_Cores(memory_cores);
    if (argc % 2 == 0 || s.cores.empty() || s.memory_cores.empty() ||
        (which != "refine" && which != "sweep" && which != "both")) {
        std::cout << "usage: bench_shared_cores [--cores LIST] [--memory-cores LIST] [--object NAME] [--views N] "
                     "[--size WxH] [--lod 0|1|2] [--work refine|sweep|both] [--loads LIST] [--repeat N] [--keep DIR] "
                     "[--bin DIR] [--env VAR=VALUE]"
                  << std::endl;
        return 2;
    }
    s.dir = keep.empty() ? fs::temp_directory_path() / ("bench_shared_cores_" + std::to_string(getpid()))
                         : fs::path(keep);
    fs::create_directories(s.dir);
    s.sfm = (s.dir / "scene.sfm").string();
    s.init_ply = (s.dir / "init.ply").string();
    const std::string scene_dir = (s.dir / "scene").string();
    const std::string pin = "/usr/bin/taskset -c " + Join(s.cores) + " ";
    if (!fs::exists(s.init_ply) &&
        (!Shell(Bin("Kelvane_synth") + " --preset default --object " + object + " --views " + views +
                " --size " + size + " --out " + scene_dir + " > " + (s.dir / "synth.log").string() + " 2>&1") ||
         !Shell(Bin("Kelvane_import") + " " + scene_dir + "/sparse.nvm " + s.sfm + " > " +
                (s.dir / "import.log").string() + " 2>&1") ||
         !Shell(pin + Bin("Kelvane_init") + " " + s.sfm + " " + s.init_ply + " > " +
                (s.dir / "init.log").string() + " 2>&1")))
        return 1;
    std::printf("scene: %s, %s views of %s, level of details %d\n", object.c_str(), views.c_str(), size.c_str(),
                s.lod);
    std::vector<Work> works;
    if (which != "sweep")
        works.push_back({"refine", {Bin("Kelvane_refine"), s.sfm, s.init_ply, "@OUT@", "0", std::to_string(s.lod)}});
    if (which != "refine") works.push_back({"sweep", {Bin("bench_shared_cores"), "--run-sweep", s.sfm}});
    const int status = Bench(s, works);
    if (keep.empty()) fs::remove_all(s.dir);
    return status;
}
