// Resampling of grey images together with the camera of their pixel grid.
#pragma once

#include <opencv2/core.hpp>

#include "common/camera.h"
#include "common/status.h"

// Resamples img to w x h pixels (bilinear) and adapts cam to the new pixel grid: bilinear resizing places
// destination pixel x at source position (x + 0.5) * src_w / w - 0.5, so a source pixel u moves to
// (u + 0.5) * w / src_w - 0.5; the principal point follows that map and the focal length its slope. K,
// K_inv and P are recomputed.
void Resample_To_Size(const cv::Mat& img, Camera& cam, int w, int h, cv::Mat& out);

// The image of one level of an image pyramid at scale s, round(cols * s) x round(rows * s) pixels, for the
// camera Scale_Camera(cam, s).
//  - aligned false: bilinear resizing; level pixel u then shows source position (u + 0.5) / s - 0.5, which
//    lies (1 / s - 1) / 2 source pixels away from the u / s that the scaled camera assigns to it.
//  - aligned true: level pixel u shows source position u / s, the pixel grid of the scaled camera, as the
//    mean of the source over a box of 1 / s pixels centred there (edges replicated). At s = 1 the image is
//    copied unchanged either way.
// Fails on an image that is not 8-bit one-channel, a scale that is not positive, an aligned scale above 1
// or a result without pixels.
Status Resample_Level_Image(const cv::Mat& img, double s, bool aligned, cv::Mat& out);
