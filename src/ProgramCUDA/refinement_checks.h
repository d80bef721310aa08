// Argument checks shared by the rasteriser and the refinement drivers of both backends.
#pragma once

#include <cstddef>
#include <string>

#include "common/status.h"

// Counts non-negative, arrays present where counts are positive, every facet corner in 0 .. num_v - 1.
Status Check_Mesh_Arrays(const std::string& what, int num_v, const float* vertices, int num_f,
                         const int* facets);

// w, h positive and w * h * count bytes representable; *pixels receives w * h.
Status Check_Image_Size(const std::string& what, int w, int h, std::size_t* pixels);

// Every run offsets[i] .. offsets[i] + num_valences[i] lies in 0 .. valence_len and every neighbour index in
// 0 .. num_v - 1.
Status Check_Neighbourhoods(const std::string& what, int num_v, int valence_len, const int* valences,
                            const int* num_valences, const int* offsets);
