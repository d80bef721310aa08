// Mesh rasterisation and the photometric refinement of a mesh against its images.
#pragma once

#include "common/status.h"
#include "src/ProgramCUDA/device.h"

// Rasterises the mesh for one camera into a window of w x h pixels whose top-left pixel is (ox, oy).
// All arrays are host arrays; the four maps (w * h elements each, row-major) are input and output: the
// caller fills them with FLT_MAX, -1, -1.0 and -1.0 (or keeps an earlier rasterisation to draw over).
// Where a facet of the mesh is the nearest surface, distance receives its distance from the camera centre,
// facet its index and w1, w2 the barycentric weights of its corners 1 and 2; a facet seen from its back
// stores -1 and -1.0 but still hides what lies behind it. Facets within 10 pixels of the window border or
// with a corner behind the camera are not drawn. On a failure (sizes, memory) the maps are left unchanged and
// the "Error: " line that is printed is the status message.
Status TriMesh_Image_ZBuffering_CUDA(int num_v, const float* vertices, int num_f, const int* facets,
                                     const mycamera_cuda& camera, int ox, int oy, int w, int h,
                                     float* distance, int* facet, float* w1, float* w2);

// Moves the vertices of a mesh by gradient descent on the negated 5 x 5 window NCC between every flagged
// image pair (reference i, target j warped into view i through the mesh), plus a smoothing step, for the
// given number of iterations.
//  - vertices: 3 * num_v floats, overwritten with the refined positions on success (unchanged on failure).
//  - facets: 3 * num_f vertex indices.
//  - valences (valence_len entries), num_valences and offsets (num_v each): the neighbours of every vertex
//    as one flattened list, the length of each vertex's run and where it starts.
//  - cameras: one record per image; images: num_images grey images of w x h bytes, image after image.
//  - pair_flags: num_images * num_images bytes; byte i * num_images + j = 1 makes (i, j) a pair. The
//    diagonal is ignored.
//  - first_order_smoothing: umbrella step 0.1 toward the neighbours' centroid; otherwise the normalised
//    second-order umbrella step 0.5.
//  - shape_keeping: the smoothing vector keeps its component along the vertex normal only in proportion to
//    the vertex's photometric support (Kernel_Shape_Keeping_Smoothness); off, the plain vector.
//  - scene_box: null, or the scene box (min x, max x, min y, max y, min z, max z), which tells the
//    shape-keeping smoothing the open borders that the box cut (Near_Open_Border).
// Prints the three device-memory lines and the in-place iteration counter. Fails, leaving the vertices as
// they were, when the arguments are inconsistent or the memory it needs is not available; the "Error: " line
// that is printed is the status message.
Status Integrated_TriMesh_Photometric_Refinement_CUDA(
    int num_v, float* vertices, int num_f, const int* facets, int valence_len, const int* valences,
    const int* num_valences, const int* offsets, int num_images, int w, int h, const mycamera_cuda* cameras,
    const unsigned char* images, int iterations, const unsigned char* pair_flags, bool first_order_smoothing,
    bool shape_keeping = false, const float* scene_box = nullptr);
