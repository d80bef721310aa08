/*
 * Every random choice, from the permutation table to the octaves, spots and palette, is drawn once
 * in the constructor from a single seeded generator, so equal seeds give equal surfaces and an
 * added draw changes whatever is drawn after it. Afterwards evaluation only reads that state, and
 * Set_Band is the one call that alters it. A query tests the band first, then sums rotated noise
 * octaves into a grey value, and the colour path tints that same grey. Shading depends on the
 * normal alone.
 */
#include "tools/synth/texture.h"

#include <cmath>

namespace synth {

namespace {

// Quintic with zero slope and curvature at t = 0 and 1, so neighbouring lattice cells join without
// visible creases; t = 0.5 gives 0.125 * 4 = 0.5.
double Fade(double t) {
    return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
}
double Lerp(double a, double b, double t) {
    return a + t * (b - a);
}

// Dot product of the offset with one of the 12 edge directions of a cube (16 entries, four repeated, so that
// the hash picks one with four bits).
constexpr double kGrad[16][3] = {{1, 1, 0},  {-1, 1, 0},  {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
                                 {1, 0, -1}, {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1}, {0, -1, -1},
                                 {1, 1, 0},  {0, -1, 1},  {-1, 1, 0}, {0, -1, -1}};
inline double Grad(int hash, double x, double y, double z) {
    const double* g = kGrad[hash & 15];
    return g[0] * x + g[1] * y + g[2] * z;
}

// A uniform z with a uniform phi spreads the axis evenly over the sphere, because slices of equal
// height have equal area.
M3 Random_Rotation(Rng& rng) {
    const double z = rng.uniform(-1.0, 1.0), phi = rng.uniform(0.0, 2.0 * M_PI);
    const double s = std::sqrt(1.0 - z * z);
    return axis_angle({s * std::cos(phi), s * std::sin(phi), z}, rng.uniform(0.0, 2.0 * M_PI));
}

}  // namespace

Texture::Texture(uint64_t seed) {
    Rng rng(hash3(seed, 0x7E47, 0));
    for (int i = 0; i < 256; ++i) perm_[i] = i;
    for (int i = 255; i > 0; --i) {  // Fisher-Yates
        const int j = rng.below(i + 1);
        const int tmp = perm_[i];
        perm_[i] = perm_[j];
        perm_[j] = tmp;
    }
    // The second copy saves wrapping in Noise: a table value plus a coordinate is at most 510, and
    // the +1 neighbour is 511.
    for (int i = 0; i < 256; ++i) perm_[256 + i] = perm_[i];
    auto octaves = [&](double base, int count, double gain) {
        std::vector<Octave> o;
        double amp = 1.0, sum = 0.0;
        for (int k = 0; k < count; ++k) {
            // Lacunarity slightly off 2 so that octaves never line up.
            o.push_back({Random_Rotation(rng),
                         {rng.uniform(0, 97), rng.uniform(0, 97), rng.uniform(0, 97)},
                         base * std::pow(2.07, k),
                         amp});
            sum += amp;
            amp *= gain;
        }
        // Amplitudes end up summing to 1, so the octave count does not change the range: gain 0.8
        // over three octaves gives about 0.41, 0.33 and 0.26.
        for (Octave& x : o) x.amp /= sum;
        return o;
    };
    low_ = octaves(2.5, 6, 0.72);
    fine_ = octaves(20.0, 3, 0.8);
    hue_a_ = octaves(1.1, 1, 0.5);
    hue_b_ = octaves(1.7, 1, 0.5);
    spots_ = {Random_Rotation(rng), {rng.uniform(0, 97), rng.uniform(0, 97), rng.uniform(0, 97)}, 8.0, 1.0};
    // Three saturated hues, a third of the circle apart with a random start.
    const double h0 = rng.uniform();
    for (int c = 0; c < 3; ++c)
        for (int ch = 0; ch < 3; ++ch)
            palette_[c][ch] = 0.5 + 0.45 * std::cos(2.0 * M_PI * (h0 + c / 3.0 + ch / 3.0));
}

double Texture::Noise(const V3& p) const {
    const double fx = std::floor(p.x), fy = std::floor(p.y), fz = std::floor(p.z);
    // Flooring before the mask keeps negative coordinates continuous: -0.3 falls in cell 255 with
    // fraction 0.7. The pattern repeats every 256 cells.
    const int X = int(fx) & 255, Y = int(fy) & 255, Z = int(fz) & 255;
    const double x = p.x - fx, y = p.y - fy, z = p.z - fz;
    const double u = Fade(x), v = Fade(y), w = Fade(z);
    const int A = perm_[X] + Y, AA = perm_[A] + Z, AB = perm_[A + 1] + Z;
    const int B = perm_[X + 1] + Y, BA = perm_[B] + Z, BB = perm_[B + 1] + Z;
    return Lerp(
        Lerp(Lerp(Grad(perm_[AA], x, y, z), Grad(perm_[BA], x - 1, y, z), u),
             Lerp(Grad(perm_[AB], x, y - 1, z), Grad(perm_[BB], x - 1, y - 1, z), u), v),
        Lerp(Lerp(Grad(perm_[AA + 1], x, y, z - 1), Grad(perm_[BA + 1], x - 1, y, z - 1), u),
             Lerp(Grad(perm_[AB + 1], x, y - 1, z - 1), Grad(perm_[BB + 1], x - 1, y - 1, z - 1), u), v),
        w);
}

double Texture::Fbm(const std::vector<Octave>& octaves, const V3& p, double footprint) const {
    double sum = 0.0;
    for (const Octave& o : octaves) {
        // An octave of wavelength lambda is kept whole above 5 footprints and faded out below 2.5.
        const double weight = footprint > 0.0 ? smoothstep(2.5, 5.0, 1.0 / (o.freq * footprint)) : 1.0;
        if (weight <= 0.0) break;  // octaves only get finer
        // Amplitudes are not rescaled when octaves fade, so lost detail lowers contrast instead of
        // boosting the coarse octaves.
        sum += weight * o.amp * Noise(o.freq * mul(o.rot, p) + o.offset);
    }
    return sum;
}

void Texture::Set_Band(double z_lo, double z_hi) {
    banded_ = true;
    band_lo_ = z_lo;
    band_hi_ = z_hi;
}

// Albedo of the plain part of a banded texture, grey and colour alike.
constexpr double kPlainAlbedo = 0.6;

double Texture::Luminance(const V3& p, double footprint) const {
    if (!Textured(p)) return kPlainAlbedo;
    const double low = Fbm(low_, p, footprint);
    const double fine = Fbm(fine_, p, footprint);
    // tanh pushes the coarse field towards light or dark but keeps it within 0.14 to 0.86; low =
    // 0.1 gives about 0.69 before the fine layer.
    double lum = 0.5 + 0.36 * std::tanh(6.0 * low) + 0.8 * fine;
    const double spot_weight = footprint > 0.0 ? smoothstep(2.5, 5.0, 1.0 / (spots_.freq * footprint)) : 1.0;
    const double s = Noise(spots_.freq * mul(spots_.rot, p) + spots_.offset);
    lum *= 1.0 - 0.5 * spot_weight * smoothstep(0.25, 0.4, s);
    return lum < 0.04 ? 0.04 : (lum > 0.97 ? 0.97 : lum);
}

void Texture::Albedo_RGB(const V3& p, double footprint, double rgb[3]) const {
    if (!Textured(p)) {
        rgb[0] = rgb[1] = rgb[2] = kPlainAlbedo;
        return;
    }
    const double lum = Luminance(p, footprint);
    // Footprint 0 keeps both hue fields unfaded, so the blend of palette colours does not shift
    // with viewing distance.
    const double a = smoothstep(-0.25, 0.25, Fbm(hue_a_, p, 0.0));
    const double b = smoothstep(0.05, 0.35, Fbm(hue_b_, p, 0.0));
    double tint[3];
    for (int ch = 0; ch < 3; ++ch)
        tint[ch] = Lerp(Lerp(palette_[0][ch], palette_[1][ch], a), palette_[2][ch], b);
    // Dividing by the tint's own luma makes the result's luma equal lum, unless a channel exceeds
    // 1 and is clamped.
    const double tl = 0.299 * tint[0] + 0.587 * tint[1] + 0.114 * tint[2];
    for (int ch = 0; ch < 3; ++ch) rgb[ch] = clamp01(lum * tint[ch] / (tl > 1e-3 ? tl : 1e-3));
}

double Shading(const V3& n) {
    static const V3 key = normalized({0.45, -0.3, 0.85});
    static const V3 fill = normalized({-0.5, 0.6, -0.4});
    // The dot products are cosines only for a unit n; a light behind the surface adds nothing.
    const double k = dot(n, key), f = dot(n, fill);
    return 0.35 + 0.5 * (k > 0.0 ? k : 0.0) + 0.15 * (f > 0.0 ? f : 0.0);
}

}  // namespace synth
