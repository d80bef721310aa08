// Ray caster of the scene generator: a bounding-volume hierarchy over the mesh triangles (binned
// surface-area heuristic) and a double-precision ray-triangle test.
#pragma once

#include <cmath>
#include <vector>

#include "tools/synth/objects.h"

namespace synth {

struct Hit {
    double t = 0.0;             // distance along the unit ray
    int facet = -1;             // -1: no hit
    double b1 = 0.0, b2 = 0.0;  // barycentric weights of the facet's second and third vertex
};

// Ray-triangle intersection (Moller-Trumbore) in double, for the triangle v0, v0 + e1, v0 + e2. A tiny
// tolerance on the barycentric bounds keeps rays through an edge from slipping between two facets. On a hit
// with t > t_min, sets t, b1, b2 and returns true.
inline bool Ray_Triangle(const double v0[3], const double e1[3], const double e2[3], const V3& o, const V3& d,
                         double t_min, double& t, double& b1, double& b2) {
    const double px = d.y * e2[2] - d.z * e2[1];
    const double py = d.z * e2[0] - d.x * e2[2];
    const double pz = d.x * e2[1] - d.y * e2[0];
    const double det = e1[0] * px + e1[1] * py + e1[2] * pz;
    if (std::fabs(det) < 1e-300) return false;
    const double inv = 1.0 / det;
    const double sx = o.x - v0[0], sy = o.y - v0[1], sz = o.z - v0[2];
    constexpr double eps = 1e-9;
    b1 = (sx * px + sy * py + sz * pz) * inv;
    if (b1 < -eps || b1 > 1.0 + eps) return false;
    const double qx = sy * e1[2] - sz * e1[1];
    const double qy = sz * e1[0] - sx * e1[2];
    const double qz = sx * e1[1] - sy * e1[0];
    b2 = (d.x * qx + d.y * qy + d.z * qz) * inv;
    if (b2 < -eps || b1 + b2 > 1.0 + eps) return false;
    t = (e2[0] * qx + e2[1] * qy + e2[2] * qz) * inv;
    return t > t_min;
}

// The same test for facet f of the mesh.
bool Intersect_Facet(const Mesh& mesh, int f, const V3& o, const V3& d, Hit& hit);

class RayCaster {
  public:
    explicit RayCaster(const Mesh& mesh);
    // Nearest hit with t_min < t < t_max along origin + t dir (dir of unit length); facet -1 when nothing
    // is hit. A known hit gives t_max and lets the search skip everything behind it.
    Hit Cast(const V3& origin, const V3& dir, double t_min = 1e-9, double t_max = 1e300) const;

  private:
    struct Node {
        float lo[3], hi[3];
        int first;  // leaf: first triangle in order_; inner: index of the left child (right = first + 1)
        int count;  // leaf: number of triangles; inner: 0
    };
    struct Tri {
        double v0[3], e1[3], e2[3];
    };
    void Build(int id, int begin, int end, const std::vector<float>& centroids);
    std::vector<Node> nodes_;
    std::vector<Tri> tris_;   // in leaf order
    std::vector<int> order_;  // leaf position -> facet index
};

}  // namespace synth
