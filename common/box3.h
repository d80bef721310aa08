// An axis-aligned box: the scene's bounding box and the boxes derived from it. Faces belong to the box.
#pragma once

#include "common/vec3.h"

struct Box3 {
    Vec3d min, max;  // minimum and maximum corner

    bool Contains(const Vec3d& p) const {
        return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y && min.z <= p.z && p.z <= max.z;
    }
    // Edge lengths per axis (negative on an axis where max < min).
    Vec3d Size() const { return max - min; }
    double Diagonal() const { return Norm(Size()); }
    Vec3d Centre() const { return {0.5 * (min.x + max.x), 0.5 * (min.y + max.y), 0.5 * (min.z + max.z)}; }
};

inline bool operator==(const Box3& a, const Box3& b) {
    return a.min.x == b.min.x && a.min.y == b.min.y && a.min.z == b.min.z && a.max.x == b.max.x &&
           a.max.y == b.max.y && a.max.z == b.max.z;
}
inline bool operator!=(const Box3& a, const Box3& b) {
    return !(a == b);
}
