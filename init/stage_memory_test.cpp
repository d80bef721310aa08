// The init stages after the dense stereo, each run out of memory (under an address-space limit, or with an
// allocator that refuses the worker threads): the stage returns a failed status whose message is the one
// "Error: " line it printed, and nothing escapes it. The dense stereo and the graph cut have their own tests
// beside them (dense_stereo_test, maxflow_test).
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/mesh_repair.h"
#include "common/test_address_space.h"
#include "common/test_support.h"
#include "common/trimesh.h"
#include "init/dtg.h"
#include "init/dtg_test_scenes.h"
#include "init/surface.h"
#include "init/visibility.h"

// While g_refuse_other_threads is set, every request for memory from a thread other than g_calling_thread
// fails (std::bad_alloc); all other requests go to malloc.
std::atomic<bool> g_refuse_other_threads{false};
std::thread::id g_calling_thread;

void* operator new(std::size_t size) {
    if (g_refuse_other_threads && std::this_thread::get_id() != g_calling_thread) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The replaced new takes its memory from malloc, so free is the matching release (gcc cannot tell).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// Runs `stage` with no memory left (no address space beyond what the process holds, and none of that free)
// and returns its status and its output. With own_thread, on a thread of its own, created before the limit:
// an insertion into the triangulation that runs out of memory leaves the library's per-thread scratch map
// of the insertion dirty, and a later insertion on that thread would fail (Kelvane_init stops after the
// failure; the other tests of this program insert again).
Status Run_Without_Memory(const std::function<Status()>& stage, std::string& out, bool own_thread) {
    kelvane_test::CallWithoutMemory<Status> call;
    const auto run = [&] {
        testing::internal::CaptureStdout();
        call = kelvane_test::Call_Without_Memory<Status>(stage);
        out = testing::internal::GetCapturedStdout();
    };
    if (own_thread)
        std::thread(run).join();
    else
        run();
    EXPECT_TRUE(call.limited);
    EXPECT_FALSE(call.escaped) << "an exception escaped the stage";
    return call.result;
}

TEST(InitStagesOutOfMemory, EachStageFailsWithItsErrorLine) {
    const PointCameraRaysMap map = kelvane_test::Ball_In_Shell_Scene(20000, 4000, 1);
    // One unlimited run of every stage first: it starts the worker threads, which could not start under the
    // limit, and gives the state each stage starts from.
    DTG T;
    T.cameraList = map.cameras;
    TriMesh mesh;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Add_PointCameraRaysMap_To_DTG(T, map.points, 4.0f).ok);
    ASSERT_TRUE(Compute_Visibility_And_Label(T, 1.0f, 1.0f).ok);
    ASSERT_TRUE(Label_Components(T).ok);
    ASSERT_TRUE(Extract_Surface(T, mesh).ok);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(mesh.num_f, 1000);
    DTG U;  // for the tetrahedralisation under the limit
    U.cameraList = map.cameras;
    TriMesh repaired[2] = {mesh, mesh};  // for the two repair passes under the limit

    const struct {
        const char* name;
        std::function<Status()> stage;
        std::string line;
        bool own_thread = false;
    } cases[] = {
        {"tetrahedralisation", [&] { return Add_PointCameraRaysMap_To_DTG(U, map.points, 4.0f); },
         "Error: not enough memory for the tetrahedralisation", true},
        {"components", [&] { return Label_Components(T); },
         "Error: not enough memory for the tetrahedron components"},
        {"surface",
         [&] {
             TriMesh m;
             return Extract_Surface(T, m);
         },
         "Error: not enough memory for the surface"},
        {"degenerate vertices", [&] { return Separate_Degenerate_Vertices(repaired[0]); },
         "Error: Separate_Degenerate_Vertices: not enough memory"},
        {"unreferenced vertices", [&] { return Remove_Unreferenced_Vertices(repaired[1]); },
         "Error: Remove_Unreferenced_Vertices: not enough memory"},
        // Last: the failed run leaves the labels of the cells undefined.
        {"visibility", [&] { return Compute_Visibility_And_Label(T, 1.0f, 1.0f); },
         "Error: not enough memory for the visibility weights"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const Status st = Run_Without_Memory(c.stage, out, c.own_thread);
        kelvane_test::Expect_Failed_With_Line(st, out, c.line);
    }
}

// The ray tracing runs on worker threads: there the memory runs out while the calling thread still has
// some (an allocator that refuses the requests of every other thread, as an address-space limit cannot do
// thread by thread). The failure leaves the parallel loop (an exception that escapes the loop would end the
// program) and the stage fails with its line.
TEST(InitStagesOutOfMemory, VisibilityFailsWithItsLineWhenAWorkerThreadRunsOut) {
    const PointCameraRaysMap map = kelvane_test::Ball_In_Shell_Scene(3000, 600, 2);
    DTG T;
    T.cameraList = map.cameras;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(Add_PointCameraRaysMap_To_DTG(T, map.points, 4.0f).ok);
    ASSERT_TRUE(Compute_Visibility_And_Label(T, 1.0f, 1.0f).ok);  // starts the worker threads
    testing::internal::GetCapturedStdout();
    Status st;
    bool escaped = false;
    testing::internal::CaptureStdout();
    g_calling_thread = std::this_thread::get_id();
    g_refuse_other_threads = true;
    try {
        st = Compute_Visibility_And_Label(T, 1.0f, 1.0f);
    } catch (...) {
        escaped = true;
    }
    g_refuse_other_threads = false;
    const std::string out = testing::internal::GetCapturedStdout();
    omp_set_num_threads(saved);
    EXPECT_FALSE(escaped) << "an exception escaped the stage";
    kelvane_test::Expect_Failed_With_Line(st, out, "Error: not enough memory for the visibility weights");
}

}  // namespace
