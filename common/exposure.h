// Contrast for underexposed photographs. The matching and refinement tests treat windows whose grey values
// vary by less than a fixed amount as plain; in a photograph whose brightest pixels stay far below white,
// most of a dark object's texture falls under that amount and the object is not matched there. A linear
// gain restores the texture's range; the normalised correlations themselves do not change under it.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

// The brightness that decides: the smallest grey value at or below which 999 per mille of the pixels lie.
constexpr int kExposureQuantilePerMille = 999;
// Images whose quantile lies below this are underexposed ...
constexpr int kUnderexposedBelow = 128;
// ... and are brought to this quantile, by a gain of at most kMaxExposureGain.
constexpr double kExposureTarget = 192.0;
constexpr double kMaxExposureGain = 4.0;

// The gain for one 8-bit grey image: 1.0 unless its quantile lies below kUnderexposedBelow, then
// kExposureTarget over the quantile (a quantile of 0 counts as 1), at most kMaxExposureGain. 1.0 for an
// empty image or one of another type.
double Exposure_Gain(const cv::Mat& grey);

struct ExposureStretch {
    int stretched = 0;       // images whose gain is over 1
    double min_gain = 1.0;   // the smallest and largest gain over those images (1.0 when none)
    double max_gain = 1.0;
};

// Multiplies every underexposed image by its gain (rounded, saturated at 255).
ExposureStretch Stretch_Underexposed_Images(std::vector<cv::Mat>& images);

// "stretching the contrast of N of M underexposed images (gain A to B)", or "" when none was stretched.
std::string Exposure_Stretch_Line(const ExposureStretch& stretch, std::size_t images);

// Stretches the underexposed images and prints that line when there were any.
void Stretch_And_Report_Underexposed_Images(std::vector<cv::Mat>& images);
