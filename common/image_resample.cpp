/*
 * Scales images in two ways: by cv::resize, or by a box filter that runs over rows and then
 * columns with weights worked out once per axis. Resample_To_Size changes the camera along with
 * the image, whereas Resample_Level_Image touches no camera and relies on the caller to scale it
 * to match.
 */
#include "common/image_resample.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

void Resample_To_Size(const cv::Mat& img, Camera& cam, int w, int h, cv::Mat& out) {
    const double sx = static_cast<double>(w) / img.cols;
    const double sy = static_cast<double>(h) / img.rows;
    cv::resize(img, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    cam.fx *= sx;
    cam.fy *= sy;
    // The half pixel converts between pixel centres and pixel edges, where scaling is a plain
    // product. Going from 64 to 32 columns, cx = 31.5 becomes 32 * 0.5 - 0.5 = 15.5.
    cam.cx = (cam.cx + 0.5) * sx - 0.5;
    cam.cy = (cam.cy + 0.5) * sy - 0.5;
    // The intrinsics go first, since the projection is built from them.
    Update_Intrinsics(cam);
    Update_Projection(cam);
}

namespace {

// The taps of one output sample: source indices (clamped to the image) and their weights.
struct Taps {
    // Holds one entry more than there are samples: the taps of sample u are first[u] up to, but
    // not including, first[u + 1].
    std::vector<int> first;  // per output sample, start in index / weight
    std::vector<int> index;
    std::vector<float> weight;
};

// Box of 1 / s source pixels centred at u / s; source pixel i covers [i - 0.5, i + 0.5].
Taps Box_Taps(int n_src, int n_out, double s) {
    Taps taps;
    const double half = 0.5 / s;
    for (int u = 0; u < n_out; ++u) {
        taps.first.push_back(static_cast<int>(taps.index.size()));
        const double lo = u / s - half, hi = u / s + half;
        // With s = 0.5 and u = 3 the box is [5, 7], so i runs from 5 to 7 with overlaps 0.5, 1,
        // 0.5 and weights 1/4, 1/2, 1/4.
        for (int i = static_cast<int>(std::floor(lo + 0.5)); i <= static_cast<int>(std::ceil(hi - 0.5)); ++i) {
            const double overlap = std::min(i + 0.5, hi) - std::max(i - 0.5, lo);
            if (overlap <= 0.0) continue;
            // Pixels beyond the border count as the edge pixel, so an index may repeat while the
            // weights still sum to 1. For u = 0 at s = 0.5, pixel 0 gets 1/4 + 1/2 and pixel 1
            // gets 1/4.
            taps.index.push_back(std::clamp(i, 0, n_src - 1));
            taps.weight.push_back(static_cast<float>(overlap / (hi - lo)));
        }
    }
    taps.first.push_back(static_cast<int>(taps.index.size()));
    return taps;
}

}  // namespace

Status Resample_Level_Image(const cv::Mat& img, double s, bool aligned, cv::Mat& out) {
    if (img.empty() || img.type() != CV_8UC1) return Status::Error("the image is not an 8-bit grey image");
    // Written as a negated test so that a NaN scale fails too.
    if (!(s > 0.0 && std::isfinite(s))) return Status::Error("image scale is not positive");
    if (s == 1.0) {
        out = img.clone();
        return Status::Ok();
    }
    if (!aligned) {
        cv::resize(img, out, cv::Size(), s, s, cv::INTER_LINEAR);
        if (out.empty()) return Status::Error("the scaled image has no pixel");
        return Status::Ok();
    }
    if (s > 1.0) return Status::Error("aligned resampling enlarges no image");
    // Halves round up: 30 rows at 0.25 give 7.5, hence 8.
    const int w = static_cast<int>(std::lround(img.cols * s)), h = static_cast<int>(std::lround(img.rows * s));
    if (w <= 0 || h <= 0) return Status::Error("the scaled image has no pixel");
    const Taps tx = Box_Taps(img.cols, w, s), ty = Box_Taps(img.rows, h, s);
    // Rows first, into floats; then columns, rounded to the nearest grey value.
    cv::Mat rows(img.rows, w, CV_32FC1);
#pragma omp parallel for schedule(static)
    for (int y = 0; y < img.rows; ++y) {
        const unsigned char* src = img.ptr<unsigned char>(y);
        float* dst = rows.ptr<float>(y);
        for (int u = 0; u < w; ++u) {
            float sum = 0.0f;
            for (int k = tx.first[u]; k < tx.first[u + 1]; ++k) sum += tx.weight[k] * src[tx.index[k]];
            dst[u] = sum;
        }
    }
    // img is not read from here on. The column pass needs several finished rows per output pixel,
    // which the end of the first parallel loop guarantees.
    out.create(h, w, CV_8UC1);
#pragma omp parallel for schedule(static)
    for (int v = 0; v < h; ++v) {
        unsigned char* dst = out.ptr<unsigned char>(v);
        for (int u = 0; u < w; ++u) {
            float sum = 0.0f;
            for (int k = ty.first[v]; k < ty.first[v + 1]; ++k) sum += ty.weight[k] * rows.ptr<float>(ty.index[k])[u];
            // Rounds, and clamps a sum that float error carries just past 255.
            dst[u] = cv::saturate_cast<unsigned char>(sum);
        }
    }
    return Status::Ok();
}
