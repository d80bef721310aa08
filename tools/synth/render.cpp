#include "tools/synth/render.h"

#include <algorithm>
#include <cmath>

#include "tools/synth/backdrop.h"

namespace synth {

namespace {

V3 Facet_Normal(const Mesh& m, int f) {
    const V3 a = m.vertex(m.facets[3 * f]), b = m.vertex(m.facets[3 * f + 1]),
             c = m.vertex(m.facets[3 * f + 2]);
    return normalized(cross(b - a, c - a));
}

V3 Shading_Normal(const Mesh& m, const Hit& hit) {
    if (m.flat) return Facet_Normal(m, hit.facet);
    const int f = hit.facet;
    const double b0 = 1.0 - hit.b1 - hit.b2;
    return normalized(b0 * m.normals[m.facets[3 * f]] + hit.b1 * m.normals[m.facets[3 * f + 1]] +
                      hit.b2 * m.normals[m.facets[3 * f + 2]]);
}

struct Sample {
    double rgb[3];
    float depth;
    int facet;  // of the object; -1 on the backdrop or the background
};

// The backdrop lies behind everything the object shows, so a ray meets it (at backdrop_hit) only when it
// misses the object.
Sample Shade_Hit(const Mesh& mesh, const Texture& texture, const Cam& cam, const V3& origin, const V3& d,
                 const Hit& hit, bool colour, const Backdrop* backdrop, const Hit& backdrop_hit) {
    Sample s;
    s.facet = hit.facet;
    if (hit.facet < 0) {
        if (backdrop && backdrop_hit.facet >= 0) {
            s.depth = float(backdrop_hit.t);
            backdrop->Colour(cam, origin, d, backdrop_hit, colour, s.rgb);
        } else {
            s.depth = 0.0f;
            s.rgb[0] = s.rgb[1] = s.rgb[2] = kBackground;
        }
        return s;
    }
    s.depth = float(hit.t);
    V3 n = Shading_Normal(mesh, hit);
    if (dot(n, d) > 0.0) n = -n;
    const double footprint = hit.t / cam.fx / std::max(0.25, -dot(n, d));
    Surface_Colour(texture, origin + hit.t * d, n, footprint, colour, s.rgb);
    return s;
}

// Nearest hit of the ray through every pixel centre. Facets are projected and z-buffered (each thread owns a
// band of rows, so the result does not depend on the schedule); the hit stored for a pixel is the exact
// ray-triangle intersection of its ray with a covering facet, so it is what the ray caster would find. A
// pixel where a covering facet fails the exact test (a ray through an edge) is cast instead, and a view with
// a vertex near or behind the camera plane is cast entirely. A mesh that encloses the camera is met by every
// ray: its facets with a vertex near or behind the camera plane are left out of the projection, and the
// pixels that no other facet covers are cast.
std::vector<Hit> Primary_Hits(const Mesh& mesh, const RayCaster& caster, const Cam& cam, int w, int h,
                              bool encloses_camera) {
    const size_t np = size_t(w) * h;
    std::vector<Hit> hits(np);
    std::vector<V3> dirs(np);
    const V3 origin = cam.Centre();
#pragma omp parallel for schedule(static)
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) dirs[size_t(row) * w + col] = cam.Ray(col, row);
    const int nv = mesh.num_v(), nf = mesh.num_f();
    std::vector<double> pu(nv), pv(nv);
    std::vector<char> in_front(nv, 1);
    bool all_in_front = true;
    for (int i = 0; i < nv; ++i) {
        const V3 c = mul(cam.R, mesh.vertex(i)) + cam.t;
        if (c.z < 1e-3) {
            all_in_front = false;
            in_front[i] = 0;
            if (encloses_camera) continue;
            break;
        }
        pu[i] = cam.fx * c.x / c.z + cam.cx;
        pv[i] = cam.fy * c.y / c.z + cam.cy;
    }
    const bool project = all_in_front || encloses_camera;
    std::vector<char> cast(np, project ? 0 : 1);
    if (project) {
        // Facets by band of rows (a facet goes to every band its rows reach), in facet order.
        constexpr int kBand = 8;
        const int bands = (h + kBand - 1) / kBand;
        std::vector<std::vector<int>> band_facets(bands);
        for (int f = 0; f < nf; ++f) {
            const int a = mesh.facets[3 * f], b = mesh.facets[3 * f + 1], c = mesh.facets[3 * f + 2];
            if (!in_front[a] || !in_front[b] || !in_front[c]) continue;
            const double vmin = std::min({pv[a], pv[b], pv[c]}), vmax = std::max({pv[a], pv[b], pv[c]});
            const int row_lo = std::max(0, int(std::ceil(vmin - 1e-6)));
            const int row_hi = std::min(h - 1, int(std::floor(vmax + 1e-6)));
            for (int band = row_lo / kBand; row_lo <= row_hi && band <= row_hi / kBand; ++band)
                band_facets[band].push_back(f);
        }
#pragma omp parallel for schedule(dynamic, 1)
        for (int band = 0; band < bands; ++band) {
            const int r0 = band * kBand, r1 = std::min(h, r0 + kBand);  // rows [r0, r1)
            for (const int f : band_facets[band]) {
                const int a = mesh.facets[3 * f], b = mesh.facets[3 * f + 1], c = mesh.facets[3 * f + 2];
                const double vmin = std::min({pv[a], pv[b], pv[c]}), vmax = std::max({pv[a], pv[b], pv[c]});
                const int row_lo = std::max(r0, int(std::ceil(vmin - 1e-6)));
                const int row_hi = std::min(r1 - 1, int(std::floor(vmax + 1e-6)));
                if (row_lo > row_hi) continue;
                const double umin = std::min({pu[a], pu[b], pu[c]}), umax = std::max({pu[a], pu[b], pu[c]});
                const int col_lo = std::max(0, int(std::ceil(umin - 1e-6)));
                const int col_hi = std::min(w - 1, int(std::floor(umax + 1e-6)));
                if (col_lo > col_hi) continue;
                const double area = (pu[b] - pu[a]) * (pv[c] - pv[a]) - (pv[b] - pv[a]) * (pu[c] - pu[a]);
                if (area == 0.0) continue;  // seen edge-on
                const double tol = -1e-6 * std::fabs(area);
                const double sgn = area > 0.0 ? 1.0 : -1.0;
                for (int row = row_lo; row <= row_hi; ++row)
                    for (int col = col_lo; col <= col_hi; ++col) {
                        const double w0 =
                            sgn * ((pu[c] - pu[b]) * (row - pv[b]) - (pv[c] - pv[b]) * (col - pu[b]));
                        const double w1 =
                            sgn * ((pu[a] - pu[c]) * (row - pv[c]) - (pv[a] - pv[c]) * (col - pu[c]));
                        const double w2 =
                            sgn * ((pu[b] - pu[a]) * (row - pv[a]) - (pv[b] - pv[a]) * (col - pu[a]));
                        if (w0 < tol || w1 < tol || w2 < tol) continue;
                        const size_t p = size_t(row) * w + col;
                        Hit hit;
                        if (!Intersect_Facet(mesh, f, origin, dirs[p], hit)) {
                            cast[p] = 1;
                            continue;
                        }
                        Hit& best = hits[p];
                        if (best.facet < 0 || hit.t < best.t || (hit.t == best.t && f < best.facet))
                            best = hit;
                    }
            }
        }
    }
#pragma omp parallel for schedule(dynamic, 4)
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const size_t p = size_t(row) * w + col;
            if (cast[p] || (encloses_camera && hits[p].facet < 0)) hits[p] = caster.Cast(origin, dirs[p]);
        }
    return hits;
}

}  // namespace

void Surface_Colour(const Texture& texture, const V3& p, const V3& n, double footprint, bool colour,
                    double rgb[3]) {
    const double shade = 255.0 * Shading(n);
    if (colour) {
        texture.Albedo_RGB(p, footprint, rgb);
        for (int c = 0; c < 3; ++c) rgb[c] *= shade;
    } else {
        rgb[0] = rgb[1] = rgb[2] = shade * texture.Luminance(p, footprint);
    }
}

View Render_View(const Mesh& mesh, const RayCaster& caster, const Texture& texture, const Cam& cam, int w,
                 int h, bool colour, const Backdrop* backdrop, double exposure) {
    View view;
    view.w = w;
    view.h = h;
    view.channels = colour ? 3 : 1;
    const size_t np = size_t(w) * h;
    std::vector<Sample> samples(np);
    const V3 origin = cam.Centre();
    const std::vector<Hit> hits = Primary_Hits(mesh, caster, cam, w, h, false);
    const std::vector<Hit> backdrop_hits =
        backdrop ? Primary_Hits(backdrop->mesh(), backdrop->caster(), cam, w, h, true) : std::vector<Hit>();
    const Hit no_hit;
#pragma omp parallel for schedule(dynamic, 4)
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const size_t p = size_t(row) * w + col;
            samples[p] = Shade_Hit(mesh, texture, cam, origin, cam.Ray(col, row), hits[p], colour, backdrop,
                                   backdrop ? backdrop_hits[p] : no_hit);
        }

    // A pixel needs more samples where its neighbourhood changes discontinuously: object against backdrop or
    // background, a jump in depth (occlusion), or a change of facet normal (a crease of a flat-shaded
    // object). The backdrop is smooth and continuous.
    std::vector<V3> facet_normals;
    if (mesh.flat) {
        facet_normals.resize(mesh.num_f());
        for (int f = 0; f < mesh.num_f(); ++f) facet_normals[f] = Facet_Normal(mesh, f);
    }
    auto differs = [&](const Sample& a, const Sample& b) {
        if ((a.facet < 0) != (b.facet < 0)) return true;
        if (a.facet < 0) return false;
        if (std::fabs(a.depth - b.depth) > 0.02f * a.depth) return true;
        return mesh.flat && a.facet != b.facet && dot(facet_normals[a.facet], facet_normals[b.facet]) < 0.99;
    };
    view.depth.resize(np);
    view.pixels.resize(np * view.channels);
#pragma omp parallel for schedule(dynamic, 4)
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const Sample& s = samples[size_t(row) * w + col];
            bool edge = false;
            for (int dr = -1; dr <= 1 && !edge; ++dr)
                for (int dc = -1; dc <= 1 && !edge; ++dc) {
                    const int r = row + dr, c = col + dc;
                    if (r < 0 || c < 0 || r >= h || c >= w) continue;
                    edge = differs(s, samples[size_t(r) * w + c]);
                }
            double rgb[3] = {s.rgb[0], s.rgb[1], s.rgb[2]};
            if (edge) {
                // Sub-samples take the nearest of the facets hit at the pixel and its eight neighbours; one
                // that meets none of them is backdrop or background next to such a neighbour, and is cast
                // otherwise. This only shades the pixel: its depth is the exact central ray's.
                int near_facets[9], num_near = 0;
                bool background_near = false;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int r = std::clamp(row + dr, 0, h - 1), c = std::clamp(col + dc, 0, w - 1);
                        const int f = hits[size_t(r) * w + c].facet;
                        if (f < 0) background_near = true;
                        if (f >= 0 &&
                            std::find(near_facets, near_facets + num_near, f) == near_facets + num_near)
                            near_facets[num_near++] = f;
                    }
                constexpr int kSub = 3;
                rgb[0] = rgb[1] = rgb[2] = 0.0;
                for (int i = 0; i < kSub; ++i)
                    for (int j = 0; j < kSub; ++j) {
                        const V3 d = cam.Ray(col + (j + 0.5) / kSub - 0.5, row + (i + 0.5) / kSub - 0.5);
                        Hit hit;
                        for (int k = 0; k < num_near; ++k) {
                            Hit hk;
                            if (Intersect_Facet(mesh, near_facets[k], origin, d, hk) &&
                                (hit.facet < 0 || hk.t < hit.t))
                                hit = hk;
                        }
                        if (hit.facet < 0 && !background_near) hit = caster.Cast(origin, d);
                        const Hit behind =
                            backdrop && hit.facet < 0 ? backdrop->caster().Cast(origin, d) : no_hit;
                        const Sample sub =
                            Shade_Hit(mesh, texture, cam, origin, d, hit, colour, backdrop, behind);
                        for (int c = 0; c < 3; ++c) rgb[c] += sub.rgb[c] / (kSub * kSub);
                    }
            }
            const size_t p = size_t(row) * w + col;
            view.depth[p] = s.depth;
            for (int c = 0; c < view.channels; ++c)
                view.pixels[p * view.channels + c] =
                    uint8_t(std::lround(std::min(255.0, std::max(0.0, exposure * rgb[c]))));
        }
    return view;
}

std::vector<SparsePoint> Make_Sparse(const Mesh& mesh, const RayCaster& caster, const Texture& texture,
                                     const std::vector<Cam>& cams, int w, int h, int count, double noise_px,
                                     uint64_t seed) {
    // Area-uniform samples: a facet by its share of the area, then a uniform point in it.
    const int nf = mesh.num_f();
    std::vector<double> cumulative(nf);
    double total = 0.0;
    for (int f = 0; f < nf; ++f) {
        const V3 a = mesh.vertex(mesh.facets[3 * f]), b = mesh.vertex(mesh.facets[3 * f + 1]),
                 c = mesh.vertex(mesh.facets[3 * f + 2]);
        total += 0.5 * norm(cross(b - a, c - a));
        cumulative[f] = total;
    }
    std::vector<SparsePoint> candidates(count);
    std::vector<int> facet_of(count);
    Rng rng(hash3(seed, 0x5BA, 0));
    for (int k = 0; k < count; ++k) {
        const double r = rng.uniform() * total;
        const int f = std::min(
            nf - 1, int(std::upper_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin()));
        const double s = std::sqrt(rng.uniform()), r2 = rng.uniform();
        const double b1 = s * (1.0 - r2), b2 = s * r2;
        const V3 a = mesh.vertex(mesh.facets[3 * f]), b = mesh.vertex(mesh.facets[3 * f + 1]),
                 c = mesh.vertex(mesh.facets[3 * f + 2]);
        candidates[k].X = a + b1 * (b - a) + b2 * (c - a);
        facet_of[k] = f;
        if (!texture.Textured(candidates[k].X)) facet_of[k] = -1;  // no feature on a plain surface
        Hit hit;
        hit.facet = f;
        hit.b1 = b1;
        hit.b2 = b2;
        const V3 n = Shading_Normal(mesh, hit);
        const double footprint = 3.5 / (cams.empty() ? 1.0 : cams[0].fx);
        double rgb[3];
        Surface_Colour(texture, candidates[k].X, n, footprint, true, rgb);
        for (int ch = 0; ch < 3; ++ch) candidates[k].rgb[ch] = int(std::lround(std::min(255.0, rgb[ch])));
    }
#pragma omp parallel for schedule(dynamic, 64)
    for (int k = 0; k < count; ++k) {
        SparsePoint& p = candidates[k];
        if (facet_of[k] < 0) continue;
        const V3 n = Facet_Normal(mesh, facet_of[k]);
        for (int ci = 0; ci < int(cams.size()); ++ci) {
            const Cam& cam = cams[ci];
            double u, v;
            if (!cam.Project(p.X, u, v)) continue;
            if (u < 2.0 || v < 2.0 || u > w - 3.0 || v > h - 3.0) continue;
            const V3 to_cam = cam.Centre() - p.X;
            const double dist = norm(to_cam);
            if (dot(n, to_cam) < 0.2 * dist) continue;
            const Hit hit = caster.Cast(cam.Centre(), (-1.0 / dist) * to_cam);
            if (hit.facet < 0 || hit.t < dist * (1.0 - 1e-6)) continue;
            Observation o;
            o.camera = ci;
            const uint64_t hsh = hash3(seed, uint64_t(k), uint64_t(ci));
            o.du = noise_px * gaussian_from(unit_from_bits(mix64(hsh ^ 1)), unit_from_bits(mix64(hsh ^ 2)));
            o.dv = noise_px * gaussian_from(unit_from_bits(mix64(hsh ^ 3)), unit_from_bits(mix64(hsh ^ 4)));
            o.u = u + o.du;
            o.v = v + o.dv;
            p.observations.push_back(o);
        }
    }
    std::vector<SparsePoint> points;
    std::vector<int> features(cams.size(), 0);
    for (SparsePoint& p : candidates) {
        if (p.observations.size() < 2) continue;
        for (Observation& o : p.observations) o.feature = features[o.camera]++;
        points.push_back(std::move(p));
    }
    return points;
}

}  // namespace synth
