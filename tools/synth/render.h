// Rendering of the views (image and true depth map) and the sparse reconstruction seen by them.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/synth/objects.h"
#include "tools/synth/raycast.h"
#include "tools/synth/rig.h"
#include "tools/synth/texture.h"

namespace synth {

// Grey value (0..255) of every background pixel, in each channel: a plain dark background.
constexpr int kBackground = 12;

class Backdrop;

struct View {
    int w = 0, h = 0, channels = 1;
    std::vector<uint8_t> pixels;  // row-major, channels interleaved (R, G, B for colour)
    std::vector<float> depth;     // row-major; Euclidean distance along the ray through (col, row) to the
                                  // object or the backdrop, 0 on the plain background
};

// Renders one view. The depth and the colour sample of pixel (col, row) come from the ray through exactly
// (col, row). Pixels at a silhouette, an occlusion edge or a crease are anti-aliased with 3 x 3 samples
// spread over the pixel; the depth map keeps the central ray. Rays that miss the object meet the backdrop
// when there is one (which must enclose the object and the camera) and the plain background otherwise.
// Every grey value is multiplied by `exposure` before it is rounded (an underexposed photograph).
View Render_View(const Mesh& mesh, const RayCaster& caster, const Texture& texture, const Cam& cam, int w,
                 int h, bool colour, const Backdrop* backdrop = nullptr, double exposure = 1.0);

// Shaded colour (0..255 per channel) of a surface point with unit shading normal n, seen with the given
// pixel footprint on the surface.
void Surface_Colour(const Texture& texture, const V3& p, const V3& n, double footprint, bool colour,
                    double rgb[3]);

struct Observation {
    int camera = 0;
    int feature = 0;            // index of this observation among those of its camera (point order)
    double u = 0.0, v = 0.0;    // noisy pixel position, (column, row), integer values at pixel centres
    double du = 0.0, dv = 0.0;  // the noise that was added to the true projection
};

struct SparsePoint {
    V3 X;
    int rgb[3] = {0, 0, 0};
    std::vector<Observation> observations;  // by increasing camera index
};

// Samples `count` points uniformly by area on the mesh and keeps those on a textured part of the surface
// (all of it unless the texture has a band) that are seen by at least two cameras. A
// camera sees a point when it projects at least 2 pixels inside the image, the surface faces the camera
// (at most about 78 degrees from the normal) and the ray caster finds nothing in front of it. The observed
// pixel is the projection plus Gaussian noise of `noise_px` per axis; all draws are seeded by (seed, point,
// camera), so the result does not depend on the thread count.
std::vector<SparsePoint> Make_Sparse(const Mesh& mesh, const RayCaster& caster, const Texture& texture,
                                     const std::vector<Cam>& cams, int w, int h, int count, double noise_px,
                                     uint64_t seed);

}  // namespace synth
