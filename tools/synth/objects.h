// The synthetic objects: closed, outward-oriented triangle meshes in world units, z up.
//
//  sphere  radius 1 centred at the origin (subdivided icosahedron, 81920 triangles)
//  blob    a sphere of radius about 0.85 with smooth random bumps (radial displacement, seed-dependent)
//  box     1.4 x 1.0 x 0.8 centred at the origin, turned 30 degrees about z
//  temple  two steps, eight columns, a cella block, an architrave and a roof block (a union of boxes),
//          about 1.8 x 1.2 x 1.1, turned 20 degrees about z
//  facade  a wall 2.0 x 0.3 x 1.2 with a plinth, a cornice and four pilasters (a union of boxes), its
//          front facing -y, about 2.1 x 0.43 x 1.2: an object for the one-sided "arc" rig
//  street  four house fronts in a row (heights 1.0 to 1.35, each with cornice and pilasters) on one plinth,
//          fronts facing -y, about 8.1 x 0.43 x 1.35: an object for the "street" rig
//
// The renderer, the depth maps, the sparse points and the written truth all use the same float vertices,
// so they agree exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/synth/synth_math.h"

namespace synth {

struct Mesh {
    std::vector<float> vertices;  // 3 per vertex
    std::vector<int> facets;      // 3 vertex indices per triangle, counter-clockwise seen from outside
    std::vector<V3> normals;      // per-vertex shading normals (used when flat is false)
    bool flat = false;            // shade with the facet normal (boxes) instead of interpolated normals
    int num_v() const { return int(vertices.size() / 3); }
    int num_f() const { return int(facets.size() / 3); }
    V3 vertex(int i) const { return {vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]}; }
};

struct Aabb {
    V3 lo, hi;
};

// One of "sphere", "blob", "box", "temple", "facade", "street"; false for another name.
bool Make_Object(const std::string& name, uint64_t seed, Mesh& mesh);

// Subdivided icosahedron projected onto the sphere (level 0: 20 triangles; each level multiplies by 4).
Mesh Make_Icosphere(double radius, int level);

// Surface of a union of axis-aligned boxes on a global grid (box faces plus extra lines at most `spacing`
// apart), so that the result is watertight without T-junctions. Boxes may overlap or share faces; they
// must not touch along an edge only.
Mesh Make_Box_Union(const std::vector<Aabb>& boxes, double spacing);

// Area-weighted vertex normals from the facets.
void Compute_Vertex_Normals(Mesh& mesh);

Aabb Mesh_Bounds(const Mesh& mesh);

}  // namespace synth
