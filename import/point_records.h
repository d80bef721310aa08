// Point records shared by the NVM and Bundler layouts.
#pragma once

#include "common/status.h"
#include "import/sparse_reconstruction.h"
#include "import/text_cursor.h"

// Reads npoints records "x y z r g b k", each followed by k observations "camera feature u v", into rec
// (points, colours and measurements, point after point). Image y is multiplied by y_sign (-1 for a format
// whose image y points up). Camera indices must lie in 0 .. ncams - 1.
Status Read_Point_Records(TextCursor& cur, int npoints, int ncams, double y_sign, SparseReconstruction& rec);
