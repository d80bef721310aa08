// The tetrahedralisation of the dense point cloud: a 3D Delaunay triangulation whose vertices carry the
// camera observations of the points they stand for and whose cells carry the graph-cut fields.
//
// This header does not include CGAL, so that the program driver stays light: the triangulation itself is
// held behind `geometry` and defined in init/dtg_cgal.h, which the stages that walk the cells include.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/camera.h"
#include "common/point_rays.h"
#include "common/status.h"

struct DTVertexInfo {
    int index = -1;        // output vertex number, assigned by the surface extraction
    int search_mark = -1;  // visit mark of the insertion's nearest-vertex search (init/dtg.cpp)
    PointRays point;       // the map point that created the vertex; proj2d grows by merging
};

struct DTCellInfo {
    int id = -1;            // position in the cell order, set by Number_Cells (init/dtg_cgal.h)
    int search_mark = -1;   // visit mark of the insertion's nearest-vertex search (init/dtg.cpp)
    int node_id = -1;       // node of the cell in the max-flow graph
    int component_id = -1;  // connected component of inside cells, -1 for outside cells
    int source_weight = 0;  // capacity from the source (outside) terminal
    int sink_weight = 0;    // capacity to the sink (inside) terminal
    int facet_weight[4] = {0, 0, 0,
                           0};  // weight of rays leaving the cell through facet i towards their camera
    bool inside = true;         // label: inside the reconstructed object
};

struct DTGGeometry;  // the CGAL triangulation (init/dtg_cgal.h)

struct DTG {
    DTG();
    ~DTG();
    DTG(DTG&&) noexcept;
    DTG& operator=(DTG&&) noexcept;
    DTG(const DTG&) = delete;
    DTG& operator=(const DTG&) = delete;

    std::unique_ptr<DTGGeometry> geometry;  // never null
    std::vector<Camera> cameraList;         // cameras that the proj2d camera_idx values refer to
};

// Whether the nearest-vertex query and the insertion start their walk at the last inserted or merged
// vertex. Both settings give the same triangulation (same cells, in the same storage order) and the same
// merge decisions; the hint only makes the walks short when consecutive points lie close together.
enum class LocationHint { kLastVertex, kNone };

// Inserts the points in list order, merging a point into its nearest vertex when the two are closer than
// `threshold` pixels in every camera that saw the vertex (the point's observations are then appended to the
// vertex's). Of several equally near vertices, the one with the lexicographically smallest (x, y, z) is
// taken, whatever the walk found first. A point that coincides with a vertex is always merged into it,
// never inserted twice. Points with a non-finite coordinate are skipped with a warning. Fails only when
// memory runs out; T must then not be used further.
Status Add_PointCameraRaysMap_To_DTG(DTG& T, const std::vector<PointRays>& points, float threshold,
                                     LocationHint hint = LocationHint::kLastVertex);

// Counts for the driver's report. Cells are counted with the infinite ones; both cell counts are 0 while
// the dimension is below 3. Vertices are the finite ones.
int DTG_Dimension(const DTG& T);
std::size_t DTG_Number_Of_Cells(const DTG& T);
std::size_t DTG_Number_Of_Finite_Cells(const DTG& T);
std::size_t DTG_Number_Of_Vertices(const DTG& T);

// True when T has vertices but no tetrahedron (dimension 0, 1 or 2: fewer than four points, or all points
// on one plane). Such a T must not be labelled or meshed.
bool DTG_Is_Degenerate(const DTG& T);
