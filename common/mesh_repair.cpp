#include "common/mesh_repair.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iostream>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/mesh_check.h"

namespace {

Status Fail(const char* pass, const std::string& what) {
    const std::string msg = std::string("Error: ") + pass + ": " + what;
    std::cout << msg << std::endl;
    return Status::Error(msg);
}

int Find_Root(std::vector<int>& parent, int s) {
    while (parent[s] != s) {
        parent[s] = parent[parent[s]];
        s = parent[s];
    }
    return s;
}

constexpr char kSeparatePass[] = "Separate_Degenerate_Vertices";
constexpr char kRemovePass[] = "Remove_Unreferenced_Vertices";

Status Separate(TriMesh& mesh) {
    const char* kPass = kSeparatePass;
    if (Status st = Check_TriMesh(mesh, kPass); !st) return st;
    // Every split adds at most one vertex per facet corner.
    if (static_cast<long long>(mesh.num_v) + 3LL * mesh.num_f > INT_MAX) return Fail(kPass, "mesh too large");

    // Changes go to a working copy; facets and the adjacency stay as they were for the whole pass.
    std::vector<int> work = mesh.facets;
    Compute_Valences(mesh);

    const int num_old = mesh.num_v;
    // slot_of[u] is the position of u in the neighbour list of the vertex being visited, -1 otherwise; it is
    // set and reset per vertex, which keeps the pass linear in the mesh size.
    std::vector<int> slot_of(num_old, -1);
    std::vector<int> parent, label, number_of_root;
    int count = 0;

    for (int v = 0; v < num_old; ++v) {
        const std::vector<int>& nb = mesh.valences[v];
        const int n = static_cast<int>(nb.size());
        if (n == 0) continue;
        for (int k = 0; k < n; ++k) slot_of[nb[k]] = k;

        // Link the two other corners of every facet around v; the groups of linked neighbours are the fans.
        parent.resize(n);
        std::iota(parent.begin(), parent.end(), 0);
        for (int f : mesh.vertex_facets[v]) {
            const int* c = &mesh.facets[3 * static_cast<std::size_t>(f)];
            const int at = c[0] == v ? 0 : (c[1] == v ? 1 : 2);
            const int x = c[(at + 1) % 3], y = c[(at + 2) % 3];
            if (x == v || y == v) continue;  // a degenerate facet links nothing
            const int rp = Find_Root(parent, slot_of[x]), rq = Find_Root(parent, slot_of[y]);
            if (rp != rq) parent[std::max(rp, rq)] = std::min(rp, rq);
        }
        // Number the fans in the order of their smallest slot: fan 0 holds slot 0.
        label.assign(n, -1);
        number_of_root.assign(n, -1);
        int fans = 0;
        for (int s = 0; s < n; ++s) {
            const int r = Find_Root(parent, s);
            if (number_of_root[r] < 0) number_of_root[r] = fans++;
            label[s] = number_of_root[r];
        }

        if (fans >= 2) {
            ++count;
            const int first_new = mesh.num_v;
            const float xyz[3] = {mesh.vertices[3 * v], mesh.vertices[3 * v + 1], mesh.vertices[3 * v + 2]};
            const int rgb[3] = {mesh.vertex_colors[3 * v], mesh.vertex_colors[3 * v + 1],
                                mesh.vertex_colors[3 * v + 2]};
            const VertexInfo info = mesh.vertex_infos[v];
            for (int m = 1; m < fans; ++m) {
                mesh.vertices.insert(mesh.vertices.end(), xyz, xyz + 3);
                mesh.vertex_colors.insert(mesh.vertex_colors.end(), rgb, rgb + 3);
                mesh.vertex_infos.push_back(info);
                ++mesh.num_v;
            }
            // Each facet around v follows the fan of its other corners.
            for (int f : mesh.vertex_facets[v]) {
                const std::size_t base = 3 * static_cast<std::size_t>(f);
                int fan = -1;
                for (int k = 0; k < 3 && fan < 0; ++k)
                    if (mesh.facets[base + k] != v) fan = label[slot_of[mesh.facets[base + k]]];
                if (fan <= 0) continue;
                for (int k = 0; k < 3; ++k)
                    if (mesh.facets[base + k] == v) work[base + k] = first_new + fan - 1;
            }
        }
        for (int k = 0; k < n; ++k) slot_of[nb[k]] = -1;
    }

    mesh.facets = std::move(work);
    Compute_Valences(mesh);
    std::cout << count << " degenerate vertices are seperated" << std::endl;
    return Status::Ok();
}

Status Remove_Unreferenced(TriMesh& mesh) {
    if (Status st = Check_TriMesh(mesh, kRemovePass); !st) return st;

    std::vector<int> new_index(mesh.num_v, -1);
    for (int c : mesh.facets) new_index[c] = 0;
    std::size_t used = 0;
    for (int x : new_index) used += x == 0 ? 1 : 0;

    std::vector<float> vertices;
    std::vector<int> colors;
    std::vector<VertexInfo> infos;
    vertices.reserve(3 * used);
    colors.reserve(3 * used);
    infos.reserve(used);
    int kept = 0;
    for (int i = 0; i < mesh.num_v; ++i) {
        if (new_index[i] < 0) continue;
        new_index[i] = kept++;
        vertices.insert(vertices.end(), &mesh.vertices[3 * i], &mesh.vertices[3 * i] + 3);
        colors.insert(colors.end(), &mesh.vertex_colors[3 * i], &mesh.vertex_colors[3 * i] + 3);
        infos.push_back(std::move(mesh.vertex_infos[i]));
    }
    mesh.num_v = kept;
    mesh.vertices = std::move(vertices);
    mesh.vertex_colors = std::move(colors);
    mesh.vertex_infos = std::move(infos);
    for (int& c : mesh.facets) c = new_index[c];
    // The adjacency would otherwise describe the old numbering.
    Compute_Valences(mesh);
    return Status::Ok();
}

}  // namespace

// An allocation failure ends either pass with its Error line (the mesh is then left part way). The line is
// made before the work: printing and returning it needs no memory of its own.
Status Separate_Degenerate_Vertices(TriMesh& mesh) {
    std::string line = std::string("Error: ") + kSeparatePass + ": not enough memory";
    try {
        return Separate(mesh);
    } catch (const std::bad_alloc&) {
        std::cout << line << std::endl;
        return Status::Error(std::move(line));
    }
}

Status Remove_Unreferenced_Vertices(TriMesh& mesh) {
    std::string line = std::string("Error: ") + kRemovePass + ": not enough memory";
    try {
        return Remove_Unreferenced(mesh);
    } catch (const std::bad_alloc&) {
        std::cout << line << std::endl;
        return Status::Error(std::move(line));
    }
}
