// Writers of the generated scene's files. Each builds the whole file in memory; Write_File puts it in place
// through a temporary name in the same folder, so that a failed run leaves no half-written file.
//
// Formats (w x h images, n views, pixel (u, v) = (column, row) with integer values at pixel centres unless
// a format says otherwise):
//  scene.txt         the system's scene file: n, n lines "path R(9) t(3) fx fy cx cy", the box as
//                    "xmin xmax ymin ymax zmin zmax", n lines "i m j_1 .. j_m"; doubles at full precision
//  truth.ply         ASCII PLY, header "ply / format ascii 1.0 / element vertex N / property float x|y|z /
//                    element face M / property list uchar int vertex_indices / end_header", then "x y z" and
//                    "3 a b c" lines; outward-oriented closed mesh
//  depth/NAME.depth  "KVDEPTH <w> <h>\n", then w*h little-endian float32, row-major; the Euclidean distance
//                    from the camera centre along the ray through (col, row); 0 where the ray misses
//  cameras_true.txt  "KVCAMERAS <n> <w> <h>\n", then n lines "name R(9 row-major) t(3) fx fy cx cy"
//  sparse.nvm        NVM_V3: "name f qw qx qy qz Cx Cy Cz 0 0" per camera (R as a unit quaternion, C the
//                    centre, one focal length), then per point "x y z r g b n (cam feature mx my)*n" with
//                    measurements relative to the principal point, x right, y down
//  bundle.out        Bundle v0.3: "f 0 0", B (3 rows), b per camera with B = diag(1,-1,-1) R and
//                    b = diag(1,-1,-1) t (camera looking down -z, y up); per point "x y z", "r g b",
//                    "n (cam feature x y)*n" with x = u - cx, y = cy - v
//  list.txt, bundle-list.txt  the Bundler image list: one "images/NAME" per camera
//  sparse/           text model: cameras.txt (PINHOLE, one camera per image), images.txt (world-to-camera
//                    quaternion and translation; observations), points3D.txt; its pixel convention puts the
//                    centre of the top-left pixel at (0.5, 0.5), so its cx, cy and observations are this
//                    system's plus 0.5
//  sparse/0/         the same model in the binary form (cameras.bin with model id 1 = PINHOLE, images.bin,
//                    points3D.bin; little-endian, uint64 counts, '\0'-terminated names), at full double
//                    precision; names relative to ../../images
#pragma once

#include <string>
#include <vector>

#include "tools/synth/objects.h"
#include "tools/synth/render.h"
#include "tools/synth/rig.h"

namespace synth {

bool Write_File(const std::string& path, const std::string& content, std::string& error);

std::string Ply_Text(const Mesh& mesh);
std::string Depth_Bytes(const View& view);
std::string Scene_Text(const std::vector<std::string>& paths, const std::vector<Cam>& cams, const Aabb& box,
                       const std::vector<std::vector<int>>& neighbours);
std::string Cameras_True_Text(const std::vector<std::string>& names, const std::vector<Cam>& cams, int w,
                              int h);
std::string Nvm_Text(const std::vector<std::string>& paths, const std::vector<Cam>& cams,
                     const std::vector<SparsePoint>& points);
std::string Bundler_Text(const std::vector<Cam>& cams, const std::vector<SparsePoint>& points);
std::string Bundler_List_Text(const std::vector<std::string>& names);
std::string Colmap_Cameras_Text(const std::vector<Cam>& cams, int w, int h);
std::string Colmap_Images_Text(const std::vector<std::string>& names, const std::vector<Cam>& cams,
                               const std::vector<SparsePoint>& points);
std::string Colmap_Points_Text(const std::vector<SparsePoint>& points);
std::string Colmap_Cameras_Binary(const std::vector<Cam>& cams, int w, int h);
std::string Colmap_Images_Binary(const std::vector<std::string>& names, const std::vector<Cam>& cams,
                                 const std::vector<SparsePoint>& points);
std::string Colmap_Points_Binary(const std::vector<SparsePoint>& points);

}  // namespace synth
