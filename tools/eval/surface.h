// Geometry of the evaluator: area-uniform surface samples, nearest-point distances to a triangle mesh and
// segment occlusion tests, through a bounding-volume hierarchy over the mesh's triangles.
#pragma once

#include <cstdint>
#include <vector>

#include "common/vec3.h"

namespace eval {

// A triangle soup in double precision, built from the mesh's float vertices.
struct Triangles {
    std::vector<Vec3d> a, b, c;
    size_t size() const { return a.size(); }
    double Area(size_t i) const { return 0.5 * Norm(Cross(b[i] - a[i], c[i] - a[i])); }
};

Triangles From_Mesh(const std::vector<float>& vertices, const std::vector<int>& facets);

struct Sample {
    Vec3d p;
    Vec3d n;      // unit normal of the triangle it lies on (zero for a degenerate one)
    double area;  // share of the surface area it stands for
};

// `count` samples spread by area: triangle i gets the samples whose index falls into its share of the
// cumulative area, each at a uniform random point of the triangle (seeded by the sample index), so the
// result is deterministic and every part of the surface is covered in proportion to its area.
std::vector<Sample> Sample_Surface(const Triangles& tris, size_t count, uint64_t seed);

// Closest point of triangle (a, b, c) to p.
Vec3d Closest_Point_On_Triangle(const Vec3d& p, const Vec3d& a, const Vec3d& b, const Vec3d& c);

class Triangle_Tree {
  public:
    explicit Triangle_Tree(const Triangles& tris);
    // Exact distance from p to the nearest triangle; infinity for an empty mesh.
    double Distance(const Vec3d& p) const;
    // The point of the mesh nearest to p and the triangle it lies on (-1 for an empty mesh).
    Vec3d Closest(const Vec3d& p, int& triangle) const;
    // True when some triangle meets the segment from `from` to from + t * dir (unit dir) for a t in
    // (0, t_max).
    bool Blocked(const Vec3d& from, const Vec3d& dir, double t_max) const;

  private:
    struct Node {
        double lo[3], hi[3];
        int first,
            count;  // leaf: triangles [first, first + count) of order_; inner: children first, first + 1
    };
    void Build(int node, int begin, int end);
    const Triangles& tris_;
    std::vector<int> order_;
    std::vector<Node> nodes_;
};

}  // namespace eval
