// The size of an image from its file header, without decoding the pixels.
#pragma once

#include <opencv2/core.hpp>
#include <string>

// Reads the width and height of the image at path from its header when the file is a PNG or a binary
// 8-bit PGM or PPM whose structure is complete (PNG: a valid IHDR, then chunks up to IEND with image data
// among them, all within the file; PGM/PPM: the pixel data the header announces is all there) and whose
// size the image library accepts with its default limits. Returns false for anything else, including
// files that are valid but of another format or variant, and when the image library's size limits are
// configured by its environment variables: the caller then decodes the file to learn its size. The
// compressed pixel data is not checked.
bool Read_Image_Header_Size(const std::string& path, cv::Size& size);
