/*
 * Builds the sphere around a scene and colours the points where rays meet it. The constructor
 * makes the mesh first, since the ray caster is built from it; Colour then shades one hit on that
 * mesh.
 */
#include "tools/synth/backdrop.h"

#include <algorithm>
#include <utility>

#include "tools/synth/render.h"

namespace synth {

namespace {

Mesh Inward_Sphere(const V3& centre, double radius) {
    Mesh m = Make_Icosphere(radius, 4);
    for (int i = 0; i < m.num_v(); ++i)
        for (int a = 0; a < 3; ++a)
            m.vertices[3 * i + a] = float(radius * comp(m.normals[i], a) + comp(centre, a));
    // Vertex order and normals are both reversed, so the two agree on the inner side as the front.
    for (int f = 0; f < m.num_f(); ++f) std::swap(m.facets[3 * f + 1], m.facets[3 * f + 2]);
    for (V3& n : m.normals) n = -n;
    return m;
}

}  // namespace

Backdrop::Backdrop(const V3& centre, double radius, double view_distance, uint64_t seed)
    : centre_(centre),
      // A camera looking at the centre sees the backdrop at about radius + view_distance, and the object
      // at about view_distance.
      scale_(view_distance / (radius + view_distance)),
      mesh_(Inward_Sphere(centre, radius)),
      caster_(mesh_),
      texture_(hash3(seed, 0xBAC0, 0)) {}

void Backdrop::Colour(const Cam& cam, const V3& origin, const V3& dir, const Hit& hit, bool colour,
                      double rgb[3]) const {
    const int f = hit.facet;
    const double b0 = 1.0 - hit.b1 - hit.b2;
    V3 n =
        normalized(b0 * mesh_.normals[mesh_.facets[3 * f]] + hit.b1 * mesh_.normals[mesh_.facets[3 * f + 1]] +
                   hit.b2 * mesh_.normals[mesh_.facets[3 * f + 2]]);
    if (dot(n, dir) > 0.0) n = -n;
    // Width of a pixel at the hit, stretched by the slant of the surface; the floor of 0.25 limits
    // the stretch to four times.
    const double footprint = hit.t / cam.fx / std::max(0.25, -dot(n, dir));
    Surface_Colour(texture_, scale_ * (origin + hit.t * dir - centre_), n, scale_ * footprint, colour, rgb);
}

}  // namespace synth
