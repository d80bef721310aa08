#include "init/init_driver.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "common/point_rays.h"
#include "common/scene.h"
#include "common/trimesh.h"

ParseOutcome Parse_Init_Command_Line(int argc, const char* const* argv, InitOptions& options) {
    if (argc < 3) return ParseOutcome::kUsage;
    options.scene_path = argv[1];
    options.ply_path = argv[2];
    options.device_index = argc > 3 ? std::atoi(argv[3]) : 0;
    return ParseOutcome::kRun;
}

namespace {

void Set_Up_Device(int device_index) {
    std::cout << "Setting up CUDA device" << std::endl;
    std::cout << std::endl;
}

}  // namespace

Status Run_Kelvane_Init(const InitOptions& options) {
    const auto start = std::chrono::steady_clock::now();

    std::cout << "PathSFM: " << options.scene_path << std::endl;
    std::cout << "PathPLY: " << options.ply_path << std::endl;
    std::cout << "CUDA_DEIVCE_INDEX " << options.device_index << std::endl << std::endl;
    Set_Up_Device(options.device_index);

    Scene scene;
    const Status loaded = Load_Scene(scene, options.scene_path);
    if (!loaded) return loaded;

    TriMesh mesh;
    std::cout << std::endl;

    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << "Kelvane_init running time: " << elapsed_ms / 1000 << "s" << std::endl;
    return Status::Ok();
}
