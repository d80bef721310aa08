/*
 * Draws a mesh into a shaded colour picture, places cameras on a circle around it, and combines
 * and saves the results. Render_Mesh asks the rasteriser which facet each pixel shows, then
 * colours those pixels itself into a Rendering; Side_By_Side and Overlay read that Rendering next
 * to a photo of the same size. Orbit_Cameras returns cameras that can go straight to Render_Mesh,
 * and takes its up direction in the form Mean_Up returns. No state is kept between calls.
 */
#include "tools/render/render.h"

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// BGR colours: front faces light grey, back faces red, background dark grey.
const cv::Vec3f kFrontColour(215, 215, 205);
const cv::Vec3f kBackColour(40, 50, 225);
const cv::Vec3b kBackground(28, 28, 28);
constexpr float kAmbient = 0.2f;

// Output of one draw, row by row over the padded window of pw x ph pixels. Render_Mesh reads only
// facet, where -1 means that nothing was drawn.
struct Raster {
    std::vector<float> distance, w1, w2;
    std::vector<int> facet;
};

// facets is passed apart from mesh so that Render_Mesh can draw the same vertices with reversed
// facets. It must hold 3 * num_f indices.
Status Rasterise(const TriMesh& mesh, const std::vector<int>& facets, const mycamera_cuda& cam, int pad,
                 int pw, int ph, Raster& r) {
    const size_t n = static_cast<size_t>(pw) * static_cast<size_t>(ph);
    r.distance.assign(n, FLT_MAX);
    r.facet.assign(n, -1);
    r.w1.assign(n, -1.0f);
    r.w2.assign(n, -1.0f);
    // The window starts at image pixel (-pad, -pad), so picture pixel (0, 0) lands in column pad
    // and row pad of the arrays.
    return TriMesh_Image_ZBuffering_CUDA(mesh.num_v, mesh.vertices.data(), mesh.num_f, facets.data(), cam,
                                         -pad, -pad, pw, ph, r.distance.data(), r.facet.data(), r.w1.data(),
                                         r.w2.data());
}

Vec3d Vertex(const TriMesh& mesh, int i) {
    return {mesh.vertices[3 * i], mesh.vertices[3 * i + 1], mesh.vertices[3 * i + 2]};
}

// A zero vector stays zero instead of being divided by zero; Orbit_Cameras tests for that to find
// a missing up direction.
Vec3d Normalised(const Vec3d& v) {
    const double n = Norm(v);
    return n > 0.0 ? (1.0 / n) * v : Vec3d{};
}

}  // namespace

// The 11 is one more than the 10 pixel border in which the rasteriser drops facets; the eighth of
// the longer side leaves room for facets that cross the image edge. 640 x 480 gives 11 + 80 = 91.
int Render_Padding(int w, int h) {
    return 11 + std::max(w, h) / 8;
}

Status Render_Mesh(const TriMesh& mesh, const Camera& cam, int w, int h, Rendering& out) {
    if (w <= 0 || h <= 0) return Status::Error("Error: render: the picture size is not positive");
    if (mesh.num_v < 0 || mesh.num_f < 0 || mesh.vertices.size() < 3 * static_cast<size_t>(mesh.num_v) ||
        mesh.facets.size() < 3 * static_cast<size_t>(mesh.num_f))
        return Status::Error("Error: render: the mesh arrays are shorter than its counts");
    const int pad = Render_Padding(w, h);
    const int pw = w + 2 * pad, ph = h + 2 * pad;
    const mycamera_cuda dcam = To_Device_Camera(cam);

    // The rasteriser gives the facet index of front faces only; drawing the mesh a second time with every
    // facet reversed gives the index of the back faces.
    std::vector<int> facets(mesh.facets.begin(), mesh.facets.begin() + 3 * static_cast<size_t>(mesh.num_f));
    Raster front, back;
    if (Status st = Rasterise(mesh, facets, dcam, pad, pw, ph, front); !st) return st;
    // Swapping two corners reverses the winding but keeps the facet's number, so indices from
    // either draw can look up the same normals.
    for (size_t f = 0; f < static_cast<size_t>(mesh.num_f); ++f)
        std::swap(facets[3 * f + 1], facets[3 * f + 2]);
    if (Status st = Rasterise(mesh, facets, dcam, pad, pw, ph, back); !st) return st;

    // Unit normal of every facet as the file orients it; degenerate facets get a zero normal.
    std::vector<Vec3d> normals(mesh.num_f);
    for (int f = 0; f < mesh.num_f; ++f) {
        const int* v = &mesh.facets[3 * static_cast<size_t>(f)];
        const Vec3d a = Vertex(mesh, v[0]), b = Vertex(mesh, v[1]), c = Vertex(mesh, v[2]);
        normals[f] = Normalised(Cross(b - a, c - a));
    }

    // out is first touched here, after both draws succeeded, so a failed call leaves it as it was.
    out.image.create(h, w, CV_8UC3);
    out.image.setTo(cv::Scalar(kBackground[0], kBackground[1], kBackground[2]));
    out.coverage = cv::Mat::zeros(h, w, CV_8UC1);
    out.front_pixels = out.back_pixels = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Index of picture pixel (x, y) in the padded arrays. For 640 x 480, pad is 91 and pw
            // 822, so pixel (0, 0) is entry 91 * 822 + 91 = 74893.
            const size_t p = static_cast<size_t>(y + pad) * pw + static_cast<size_t>(x + pad);
            int f = front.facet[p];
            bool is_front = true;
            // The back draw is consulted only where the front draw left no facet, so a drawn pixel
            // counts once, as front or as back.
            if (f < 0) {
                f = back.facet[p];
                is_front = false;
            }
            if (f < 0 || f >= mesh.num_f) continue;
            // The absolute value lights both sides alike; only the colour tells them apart. A
            // cosine of 0.5 gives a shade of 0.2 + 0.8 * 0.5 = 0.6, and a zero normal the ambient
            // 0.2.
            const double c = std::fabs(Dot(normals[f], Pixel_Ray(cam, x, y)));
            const float shade = kAmbient + (1.0f - kAmbient) * static_cast<float>(c);
            const cv::Vec3f colour = (is_front ? kFrontColour : kBackColour) * shade;
            out.image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(colour[0]), cv::saturate_cast<uchar>(colour[1]),
                          cv::saturate_cast<uchar>(colour[2]));
            out.coverage.at<uchar>(y, x) = is_front ? kRenderFront : kRenderBack;
            ++(is_front ? out.front_pixels : out.back_pixels);
        }
    return Status::Ok();
}

// The second row of R is the image y axis in world coordinates and points down, hence the
// subtraction. An empty list gives the zero vector, which Orbit_Cameras replaces by +z.
Vec3d Mean_Up(const std::vector<Camera>& cameras) {
    Vec3d sum;
    for (const Camera& c : cameras) sum = sum - Vec3d{c.R[3], c.R[4], c.R[5]};
    return Norm(sum) > 1e-9 * std::max<size_t>(cameras.size(), 1) ? Normalised(sum) : Vec3d{};
}

Status Orbit_Cameras(const TriMesh& mesh, int count, int w, int h, double elevation_deg, const Vec3d& up_in,
                     const Vec3d* start, std::vector<Camera>& cameras) {
    // Cleared before the checks, so a failed call leaves no cameras behind.
    cameras.clear();
    if (mesh.num_v <= 0) return Status::Error("Error: render: the mesh has no vertices");
    if (count <= 0 || w <= 0 || h <= 0) return Status::Error("Error: render: no orbit views to render");
    Vec3d lo{DBL_MAX, DBL_MAX, DBL_MAX}, hi{-DBL_MAX, -DBL_MAX, -DBL_MAX};
    for (int i = 0; i < mesh.num_v; ++i) {
        const Vec3d v = Vertex(mesh, i);
        lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
        hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
    }
    const Vec3d centre = 0.5 * (lo + hi);
    double radius = 0.0;
    for (int i = 0; i < mesh.num_v; ++i) radius = std::max(radius, Norm(Vertex(mesh, i) - centre));
    // A single point, or vertices that all coincide, have radius 0, which would put the cameras on
    // the centre itself.
    if (!(radius > 0.0) || !std::isfinite(radius))
        return Status::Error("Error: render: the mesh has no extent to look at");

    Vec3d up = Normalised(up_in);
    if (Norm(up) == 0.0) up = {0, 0, 1};
    // The plane of the circle: e1 toward start where it is usable, else toward -y (or -x).
    Vec3d e1;
    if (start) {
        const Vec3d s = *start - centre;
        // Removing the part along up leaves the direction within the plane of the circle. If start
        // is nearly above or below the centre, what remains is mostly rounding error and is
        // dropped.
        e1 = s - Dot(s, up) * up;
        if (Norm(e1) < 1e-6 * Norm(s)) e1 = {};
    }
    if (Norm(e1) == 0.0) {
        // With |up.y| below 0.9, -y is at least 25 degrees away from up; otherwise -x is well away
        // from it. Either way the projection cannot vanish.
        const Vec3d axis = std::fabs(up.y) < 0.9 ? Vec3d{0, -1, 0} : Vec3d{-1, 0, 0};
        e1 = axis - Dot(axis, up) * up;
    }
    e1 = Normalised(e1);
    const Vec3d e2 = Cross(up, e1);

    const double distance = 2.5 * radius;
    // The bounding sphere seen from distance subtends asin(radius / distance) on each side of the axis.
    const double half_angle = std::asin(radius / distance);
    // The sphere's edge lands 0.45 times the shorter side from the image centre, whatever the
    // radius: for 200 x 150 that is 67.5 pixels, so 135 of 150 are filled.
    const double f = 0.45 * std::min(w, h) / std::tan(half_angle);
    const double el = elevation_deg * M_PI / 180.0;
    for (int k = 0; k < count; ++k) {
        // Dividing by count, not count - 1, keeps the last view from repeating the first: 6 views
        // are 60 degrees apart.
        const double az = 2.0 * M_PI * k / count;
        const Vec3d dir = std::cos(el) * (std::cos(az) * e1 + std::sin(az) * e2) + std::sin(el) * up;
        const Vec3d pos = centre + distance * dir;
        // Camera axes in world coordinates: z looks at the centre, x points right and y down, the
        // convention Mean_Up relies on.
        const Vec3d z = Normalised(centre - pos);
        Vec3d x = Cross(z, up);
        if (Norm(x) < 1e-9) x = Cross(z, e1);  // looking straight along up
        x = Normalised(x);
        const Vec3d y = Cross(z, x);
        Camera cam;
        const double R[9] = {x.x, x.y, x.z, y.x, y.y, y.z, z.x, z.y, z.z};
        // t = -R * pos, so that the camera's position maps to the origin of its own frame.
        const double t[3] = {-Dot(x, pos), -Dot(y, pos), -Dot(z, pos)};
        Set_Pose(cam, R, t);
        cam.fx = cam.fy = f;
        cam.cx = w / 2;
        cam.cy = h / 2;
        Update_Intrinsics(cam);
        Update_Projection(cam);
        cameras.push_back(cam);
    }
    return Status::Ok();
}

namespace {

cv::Mat As_Bgr(const cv::Mat& photo) {
    cv::Mat bgr;
    if (photo.channels() == 1)
        cv::cvtColor(photo, bgr, cv::COLOR_GRAY2BGR);
    else if (photo.channels() == 4)
        cv::cvtColor(photo, bgr, cv::COLOR_BGRA2BGR);
    else
        bgr = photo;
    // A three-channel photo is returned sharing its pixels with the caller's; Overlay therefore
    // clones before it writes.
    return bgr;
}

}  // namespace

cv::Mat Side_By_Side(const cv::Mat& photo, const Rendering& r) {
    cv::Mat out;
    cv::hconcat(As_Bgr(photo), r.image, out);
    return out;
}

cv::Mat Overlay(const cv::Mat& photo, const Rendering& r) {
    cv::Mat out = As_Bgr(photo).clone();
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            if (r.coverage.at<uchar>(y, x) != kRenderEmpty) {
                const cv::Vec3b a = out.at<cv::Vec3b>(y, x), b = r.image.at<cv::Vec3b>(y, x);
                // The sum is an int and cannot wrap; the + 1 rounds halves up, so 40 and 215 give
                // 128.
                for (int c = 0; c < 3; ++c)
                    out.at<cv::Vec3b>(y, x)[c] = static_cast<uchar>((a[c] + b[c] + 1) / 2);
            }
    return out;
}

// The target name appears only by the final rename, so a failed write leaves an earlier picture at
// path intact.
Status Write_Png(const cv::Mat& image, const std::string& path) {
    std::vector<uchar> png;
    try {
        if (!cv::imencode(".png", image, png)) return Status::Error("Error: cannot encode " + path);
    } catch (const cv::Exception& e) {
        return Status::Error("Error: cannot encode " + path + ": " + e.what());
    }
    // The process id keeps two programs writing the same path apart, and staying in the same
    // folder lets rename work, which cannot cross file systems.
    const std::string tmp = path + ".part" + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        // Closed before the test because buffered bytes may fail only when flushed; a failed open
        // shows up in the same test.
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            return Status::Error("Error: cannot write " + path);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return Status::Error("Error: cannot write " + path);
    }
    return Status::Ok();
}
