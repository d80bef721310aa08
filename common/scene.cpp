#include "common/scene.h"

#include "common/scene_io.h"

namespace {

// Reads the scene file through read (a Read_Scene_File overload), decoding each image once its camera line
// has been read, so that a missing image stops the load before the lines after it are read.
template <class ReadFile>
Status Load(Scene& scene, const ReadFile& read) {
    const Status st = read([&scene](std::size_t i) {
        scene.imgList.resize(i + 1);
        return Load_Scene_Image(scene.paths[i], scene.imgList[i]);
    });
    // The lists end at the camera that failed; its image is empty.
    if (!st && scene.imgList.size() < scene.paths.size()) scene.imgList.resize(scene.paths.size());
    return st;
}

}  // namespace

Status Load_Scene(Scene& scene, const std::string& path) {
    return Load(scene, [&](const SceneCameraHook& hook) { return Read_Scene_File(scene, path, hook); });
}

Status Load_Scene(Scene& scene, std::istream& in, const std::string& name) {
    return Load(scene, [&](const SceneCameraHook& hook) { return Read_Scene_File(scene, in, name, hook); });
}

void Print_Bounding_Box(std::ostream& out, const Box3& box, const Origin3d& origin) {
    out << "Bounding Box:";
    for (int a = 0; a < 3; ++a)
        for (double v : {box.min[a], box.max[a]}) out << " " << (Is_Zero(origin) ? v : v + origin[a]);
    out << std::endl;
}
