/*
 * Measures how bright an image's brightest pixels are, derives a gain and applies it to the dark
 * images of a set. The count and gain range gathered on the way become the printed line.
 */
#include "common/exposure.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>

namespace {

// The smallest grey value v such that at least `per_mille` per mille of the pixels are at most v.
int Grey_Quantile(const cv::Mat& grey, int per_mille) {
    std::uint64_t histogram[256] = {};
    for (int r = 0; r < grey.rows; ++r) {
        const unsigned char* row = grey.ptr<unsigned char>(r);
        for (int c = 0; c < grey.cols; ++c) ++histogram[row[c]];
    }
    // Both sides are kept times 1000 to stay in integers: for 10000 pixels, 9990 must be at or
    // below v.
    const std::uint64_t needed = static_cast<std::uint64_t>(per_mille) * grey.total();
    std::uint64_t below = 0;
    for (int v = 0; v < 256; ++v) {
        below += histogram[v];
        if (1000 * below >= needed) return v;
    }
    return 255;
}

}  // namespace

double Exposure_Gain(const cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) return 1.0;
    const int q = Grey_Quantile(grey, kExposureQuantilePerMille);
    if (q >= kUnderexposedBelow) return 1.0;
    // A quantile of 64 gives 3; 20 would give 9.6 and is capped at 4. The lower limit of 1 avoids
    // dividing by zero on a black image.
    return std::min(kMaxExposureGain, kExposureTarget / std::max(1, q));
}

ExposureStretch Stretch_Underexposed_Images(std::vector<cv::Mat>& images) {
    ExposureStretch stretch;
    for (cv::Mat& img : images) {
        const double gain = Exposure_Gain(img);
        if (gain <= 1.0) continue;
        // Copies of a cv::Mat share pixels, so the result goes to a new one and the caller's other
        // handles keep the old values.
        cv::Mat brighter;
        img.convertTo(brighter, -1, gain, 0.0);
        img = brighter;
        // The first stretched image sets both ends; otherwise the initial 1.0 would remain the
        // minimum. The count must therefore rise afterwards.
        stretch.min_gain = stretch.stretched == 0 ? gain : std::min(stretch.min_gain, gain);
        stretch.max_gain = stretch.stretched == 0 ? gain : std::max(stretch.max_gain, gain);
        ++stretch.stretched;
    }
    return stretch;
}

std::string Exposure_Stretch_Line(const ExposureStretch& stretch, std::size_t images) {
    if (stretch.stretched == 0) return "";
    std::ostringstream line;
    line.precision(3);
    line << "stretching the contrast of " << stretch.stretched << " of " << images
         << " underexposed images (gain " << stretch.min_gain << " to " << stretch.max_gain << ")";
    return line.str();
}

void Stretch_And_Report_Underexposed_Images(std::vector<cv::Mat>& images) {
    const std::string line = Exposure_Stretch_Line(Stretch_Underexposed_Images(images), images.size());
    if (!line.empty()) std::cout << line << std::endl;
}
