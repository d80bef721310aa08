// Tiles against one run: a generated street (40 views by default) reconstructed whole (Kelvane_init and
// Kelvane_refine), then split into tiles that the job engine runs with 1, 2 and 4 workers and Kelvane_merge
// joins. Prints the peak memory and time of the single run and of the largest tile (the one seen by the
// most cameras), and the wall time of each engine run.
//
//   bench_tiles [--views N] [--size WxH] [--tiles N] [--lod L] [--workers 1,2,4] [--keep DIR]
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tiles/manifest.h"

namespace fs = std::filesystem;

namespace {

struct Run {
    int status = -1;
    double seconds = 0.0;
    double peak_mb = 0.0;  // largest resident set of the command's processes
    std::string output;
};

// Runs a shell command line, collecting its output, wall time and peak memory.
Run Shell(const std::string& command) {
    Run r;
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fd[1], 1);
        dup2(pipe_fd[1], 2);
        close(pipe_fd[0]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fd[1]);
    char buf[4096];
    ssize_t got;
    while ((got = read(pipe_fd[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(got));
    close(pipe_fd[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peak_mb = usage.ru_maxrss / 1024.0;
    return r;
}

bool Check(const Run& r, const std::string& what) {
    if (r.status == 0) return true;
    std::printf("%s failed (status %d):\n%s\n", what.c_str(), r.status, r.output.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string views = "40", size = "512x384", tiles = "4", lod = "0", workers_list = "1,2,4", keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--views") views = v;
        else if (a == "--size") size = v;
        else if (a == "--tiles") tiles = v;
        else if (a == "--lod") lod = v;
        else if (a == "--workers") workers_list = v;
        else if (a == "--keep") keep = v;
        else {
            std::printf("unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const std::string bin = KELVANE_BIN_DIR, source = KELVANE_SOURCE_DIR;
    const std::string python = source + "/.engine/bin/python";
    if (!fs::exists(python)) {
        std::printf("the job engine is not installed (%s): run scripts/setup.sh\n", python.c_str());
        return 1;
    }
    const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("kelvane_bench_tiles_" + std::to_string(getpid()))
                                      : fs::path(keep);
    fs::create_directories(dir);
    // The cores this process may run on (fewer than the machine's under taskset or a batch allocation).
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cores =
        sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : std::max(1u, std::thread::hardware_concurrency());
    const std::string scene = (dir / "street" / "scene.txt").string();
    if (!Check(Shell("'" + bin + "/Kelvane_synth' --object street --rig street --views " + views + " --size " + size +
                     " --out '" + (dir / "street").string() + "'"),
               "Kelvane_synth"))
        return 1;
    std::printf("scene: street, %s views of %s, %u cores, refine level of details %s\n", views.c_str(), size.c_str(),
                cores, lod.c_str());

    const std::string threads = "OMP_NUM_THREADS=" + std::to_string(cores) + " ";
    const Run init = Shell(threads + "'" + bin + "/Kelvane_init' '" + scene + "' '" + (dir / "single_init.ply").string() + "'");
    if (!Check(init, "Kelvane_init")) return 1;
    const Run refine = Shell(threads + "'" + bin + "/Kelvane_refine' '" + scene + "' '" + (dir / "single_init.ply").string() +
                             "' '" + (dir / "single.ply").string() + "' 0 " + lod);
    if (!Check(refine, "Kelvane_refine")) return 1;
    std::printf("single run (%u threads): %.1f s (init %.1f s, refine %.1f s), peak memory %.1f MB\n", cores,
                init.seconds + refine.seconds, init.seconds, refine.seconds, std::max(init.peak_mb, refine.peak_mb));

    std::stringstream list(workers_list);
    std::string w;
    while (std::getline(list, w, ',')) {
        const int n = std::atoi(w.c_str());
        if (n < 1) continue;
        const std::string out = (dir / ("tiles_" + w)).string();
        const Run run = Shell("cd '" + dir.string() + "' && '" + python + "' '" + source +
                              "/tools/tiles/workflow/run_tiles.py' '" + scene + "' '" + out + "' --tiles " + tiles +
                              " --workers " + w + " --threads " + std::to_string(std::max(1u, cores / n)) +
                              " --level-of-details " + lod + " --bin '" + bin + "'");
        if (!Check(run, "the tile workflow with " + w + " workers")) return 1;
        Manifest m;
        if (!Read_Manifest(out + "/manifest.json", m).ok) return 1;
        size_t largest = 0;
        for (size_t k = 1; k < m.tiles.size(); ++k)
            if (m.tiles[k].cameras.size() > m.tiles[largest].cameras.size()) largest = k;
        // The workflow's line for that tile: "<name> done on worker W after A attempt(s): S s, peak memory M MB".
        const std::string key = m.tiles[largest].name + " done on worker ";
        const size_t at = run.output.find(key);
        double tile_s = 0, tile_mb = 0;
        if (at != std::string::npos) {
            const size_t colon = run.output.find("): ", at);
            std::sscanf(run.output.c_str() + colon + 3, "%lf s, peak memory %lf MB", &tile_s, &tile_mb);
        }
        double tiles_wall = 0;
        const size_t wall = run.output.find("tiles done in ");
        if (wall != std::string::npos) std::sscanf(run.output.c_str() + wall, "tiles done in %lf", &tiles_wall);
        std::printf("%s workers (%u threads per job): wall time %.1f s (tile jobs %.1f s); largest tile %s (%zu of %zu "
                    "cameras): %.1f s, peak memory %.1f MB\n",
                    w.c_str(), std::max(1u, cores / n), run.seconds, tiles_wall, m.tiles[largest].name.c_str(),
                    m.tiles[largest].cameras.size(), size_t(std::atoi(views.c_str())), tile_s, tile_mb);
    }
    if (keep.empty()) fs::remove_all(dir);
    return 0;
}
