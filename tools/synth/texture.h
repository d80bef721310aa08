// Surface appearance of the synthetic objects: a solid (3D) procedural albedo and Lambertian shading.
//
// The albedo is a function of the world point only, so that every view sees the same surface colour. It
// mixes a contrast-stretched low-frequency gradient-noise field, a fine multi-octave layer and dark smooth
// spots: rich, high-contrast, multi-scale and without repetition over the object. Octaves finer than the
// pixel footprint on the surface are faded out (a procedural form of mip-mapping) so that the images do not
// alias. Shading is view-independent: ambient plus two directional lights, no cast shadows.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/synth/synth_math.h"

namespace synth {

class Texture {
  public:
    explicit Texture(uint64_t seed);
    // Keeps the texture on the band z_lo <= z <= z_hi only; above and below it the surface is plain: a
    // uniform albedo, on which a feature matcher finds nothing.
    void Set_Band(double z_lo, double z_hi);
    // False on the plain part outside the band.
    bool Textured(const V3& p) const { return !banded_ || (p.z >= band_lo_ && p.z <= band_hi_); }
    // Grey albedo in [0.04, 0.97] at world point p; footprint is the pixel size on the surface (0: no
    // fading).
    double Luminance(const V3& p, double footprint) const;
    // Colour albedo, each channel in [0, 1], whose luminance follows Luminance().
    void Albedo_RGB(const V3& p, double footprint, double rgb[3]) const;

  private:
    struct Octave {
        M3 rot;
        V3 offset;
        double freq, amp;
    };
    double Noise(const V3& p) const;  // gradient noise, about [-1, 1]
    double Fbm(const std::vector<Octave>& octaves, const V3& p, double footprint) const;
    int perm_[512];
    std::vector<Octave> low_, fine_, hue_a_, hue_b_;
    Octave spots_;
    double palette_[3][3];
    bool banded_ = false;
    double band_lo_ = 0.0, band_hi_ = 0.0;
};

// Lambertian shading factor of a unit normal: ambient 0.35, a key light of 0.5 from above and a fill light
// of 0.15 from below; at most 1.
double Shading(const V3& n);

}  // namespace synth
