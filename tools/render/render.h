// Pictures of a mesh: shaded renderings from a scene's cameras or from views around the mesh, and their
// composition with the photographs.
//
// The mesh is drawn with the kernel library's rasteriser (nearest facet per pixel, pixel (u, v) = (column,
// row) with integer values at pixel centres). A facet is shaded by the cosine between its normal and the
// viewing ray: front faces (corners counter-clockwise in the image, the side a closed outward-oriented mesh
// shows) in light grey, back faces in red, so that inside-out parts and the inside of open surfaces stand
// out. The rasteriser leaves out facets within 10 pixels of its window border, so the window is the image
// padded on every side; facets reaching further out than the padding are not drawn.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "common/camera.h"
#include "common/status.h"
#include "common/trimesh.h"

// What a pixel of a rendering shows.
enum : unsigned char { kRenderEmpty = 0, kRenderFront = 1, kRenderBack = 2 };

struct Rendering {
    cv::Mat image;     // CV_8UC3 (BGR), the background dark grey
    cv::Mat coverage;  // CV_8UC1: kRenderEmpty, kRenderFront or kRenderBack per pixel
    long long front_pixels = 0, back_pixels = 0;
};

// Pixels of padding on each side of the rasteriser's window; facets reaching more than this beyond the
// image border are not drawn.
int Render_Padding(int w, int h);

// Renders mesh through cam (K and P up to date) into a w x h picture.
Status Render_Mesh(const TriMesh& mesh, const Camera& cam, int w, int h, Rendering& out);

// count cameras of w x h pixels on a circle around the mesh, at elevation_deg above the plane normal to up,
// looking at the centre of its bounding box from 2.5 times the radius of its bounding sphere; the mesh
// fills about 90 % of the shorter image side. The first camera lies on the side of the point start (when
// given and not straight above or below the centre), else in the direction of -y (or -x when up is near y).
// Fails for an empty mesh.
Status Orbit_Cameras(const TriMesh& mesh, int count, int w, int h, double elevation_deg, const Vec3d& up,
                     const Vec3d* start, std::vector<Camera>& cameras);

// The world direction that the cameras see as up (the mean of their image -y axes), or (0, 0, 0) when they
// cancel out.
Vec3d Mean_Up(const std::vector<Camera>& cameras);

// Photo and rendering side by side (the photo on the left); both w x h, the photo grey or BGR.
cv::Mat Side_By_Side(const cv::Mat& photo, const Rendering& r);
// The photo with the rendering blended in 50/50 where the mesh covers it.
cv::Mat Overlay(const cv::Mat& photo, const Rendering& r);

// Writes image as PNG through a temporary file in the same folder.
Status Write_Png(const cv::Mat& image, const std::string& path);
