/*
 * Checks the counts, then the array lengths, then each facet index, and stops at the first
 * problem, which is both printed and returned. The order matters, as each check relies on the ones
 * before it.
 */
#include "common/mesh_check.h"

#include <cstddef>
#include <iostream>
#include <string>

namespace {

Status Fail(const char* pass, const std::string& what) {
    const std::string msg = std::string("Error: ") + pass + ": " + what;
    std::cout << msg << std::endl;
    return Status::Error(msg);
}

}  // namespace

Status Check_TriMesh(const TriMesh& mesh, const char* pass) {
    if (mesh.num_v < 0 || mesh.num_f < 0) return Fail(pass, "negative vertex or facet count");
    // Converted after the sign check, as a negative count would wrap to a huge size.
    const std::size_t nv = static_cast<std::size_t>(mesh.num_v);
    if (mesh.vertices.size() != 3 * nv || mesh.vertex_colors.size() != 3 * nv ||
        mesh.vertex_infos.size() != nv)
        return Fail(pass,
                    "the per-vertex arrays do not hold num_v = " + std::to_string(mesh.num_v) + " vertices");
    if (mesh.facets.size() != 3 * static_cast<std::size_t>(mesh.num_f))
        return Fail(pass, "facets does not hold num_f = " + std::to_string(mesh.num_f) + " facets");
    // i counts corners, so i / 3 is the facet named in the message. With num_v = 0 any index at
    // all is out of range.
    for (std::size_t i = 0; i < mesh.facets.size(); ++i)
        if (mesh.facets[i] < 0 || mesh.facets[i] >= mesh.num_v)
            return Fail(pass, "facet " + std::to_string(i / 3) + " has vertex index " +
                                  std::to_string(mesh.facets[i]) + " outside 0 .. " +
                                  std::to_string(mesh.num_v - 1));
    return Status::Ok();
}
