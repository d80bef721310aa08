// PLY mesh files.
//
// Written by default: ASCII, one layout:
//   ply / format ascii 1.0 / element vertex N / property float x|y|z /
//   element face M / property list uchar int vertex_indices / end_header,
// then one "x y z" line per vertex (default stream notation: %g with 6 significant digits) and one
// "3 i j k" line per facet (0-based vertex indices). Colours and vertex records are not written.
// On request the same layout in binary_little_endian (float32 coordinates, uchar count, int32 indices), and
// for a mesh held in a local frame (common/local_frame.h) double coordinates moved back to the scene's frame
// (ASCII: 17 significant digits).
//
// Read: ascii, binary_little_endian and binary_big_endian. Elements are read in header order; the vertex
// element must have scalar properties x, y and z (any scalar type, in any position among other properties),
// the face element a list property vertex_indices (or vertex_index) of integer type. Every other property
// and element is skipped by its declared type. A face of k > 3 corners becomes the fan of k - 2 triangles
// (c0, c[i], c[i+1]); fewer than 3 corners, an index outside 0 .. num_v - 1, a non-finite coordinate, a
// malformed number, a short file or a count the file cannot hold fails the read. Comment and obj_info lines
// may stand anywhere in the header; the format line may be missing (ascii is then assumed).
#pragma once

#include <istream>
#include <string>

#include <vector>

#include "common/local_frame.h"
#include "common/point_rays.h"
#include "common/status.h"
#include "common/trimesh.h"

// Prints "saving <path>" and writes the mesh through Write_File_Atomically (common/atomic_file.h): a
// temporary file in the folder of path, synced and renamed into place once it is complete, so that the
// output name never holds a partial file. On any failure (mesh arrays smaller than its counts, open, write,
// flush, sync, rename) prints "Warning: cannot save <path>" and "Error: cannot save <path>: <why>", removes
// the temporary file and returns that error; an existing file at path is then left as it was.
struct PlyWriteOptions {
    bool binary = false;  // binary_little_endian instead of ASCII
    // The frame the mesh is held in: vertices are written as double x, y, z + origin when it is not 0.
    Origin3d origin{};
};
Status Save_PLY(const TriMesh& mesh, const std::string& path, const PlyWriteOptions& options = {});

// A point cloud as PLY, written as Save_PLY writes meshes: per point x, y, z, red, green, blue (uchar) and
// views (int: the number of observations of the point), no face element.
Status Save_Point_Cloud_PLY(const std::vector<PointRays>& points, const std::string& path,
                            const PlyWriteOptions& options = {});

// Prints "reading <path>" and reads the file into mesh. A missing file prints "<path> not found". On
// success fills num_v, num_f, vertices and facets, sizes vertex_colors (zeros) and vertex_infos (defaults)
// and empties the adjacency lists; the edge table is not touched. On failure prints
// "Error: <path>: <what, and where>" and leaves the mesh empty (counts 0, per-vertex and facet arrays
// empty). Coordinates are taken relative to origin (subtracted in double precision before they become
// floats): a mesh of a scene held in a local frame is read into that frame.
Status Load_PLY(TriMesh& mesh, const std::string& path, const Origin3d& origin = {});

// Reads PLY data from in (opened in binary mode for binary files); name stands for the source in messages.
// Prints nothing but the error line; otherwise as the path overload.
Status Load_PLY(TriMesh& mesh, std::istream& in, const std::string& name, const Origin3d& origin = {});
