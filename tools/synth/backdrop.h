// The textured backdrop: a large sphere centred on the object and seen from inside, which encloses the
// object and every camera, so that each ray that misses the object meets it. It has its own solid texture,
// scaled so that its detail is about as large in the images as the object's, and the object's shading.
#pragma once

#include <cstdint>

#include "tools/synth/objects.h"
#include "tools/synth/raycast.h"
#include "tools/synth/rig.h"
#include "tools/synth/texture.h"

namespace synth {

class Backdrop {
  public:
    // A sphere of `radius` around `centre`; `view_distance` is the cameras' distance from the centre, which
    // sets the texture scale. The texture depends on the seed but differs from the object's.
    Backdrop(const V3& centre, double radius, double view_distance, uint64_t seed);
    // Shaded colour (0..255 per channel) of the backdrop at `hit`, a hit of the ray from the camera centre
    // `origin` along the unit direction `dir` on mesh().
    void Colour(const Cam& cam, const V3& origin, const V3& dir, const Hit& hit, bool colour,
                double rgb[3]) const;
    const Mesh& mesh() const { return mesh_; }
    const RayCaster& caster() const { return caster_; }

  private:
    V3 centre_;
    double scale_;  // texture coordinates are (p - centre) * scale_
    Mesh mesh_;     // facets turned inwards
    RayCaster caster_;
    Texture texture_;
};

}  // namespace synth
