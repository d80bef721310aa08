// Test helper for the level passes: a square of side `size` at distance 5 in front of cameras at the
// origin looking down +z, as two facets facing them.
#pragma once

#include "common/trimesh.h"

namespace kelvane_test {

inline TriMesh Square_Facing_Cameras(float size = 2.0f) {
    TriMesh m;
    const float h = size / 2;
    m.vertices = {-h, -h, 5, h, -h, 5, h, h, 5, -h, h, 5};
    m.facets = {0, 2, 1, 0, 3, 2};
    m.num_v = 4;
    m.num_f = 2;
    m.vertex_colors.assign(12, 0);
    m.vertex_infos.resize(4);
    return m;
}

}  // namespace kelvane_test
