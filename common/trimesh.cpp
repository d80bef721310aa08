#include "common/trimesh.h"

#include <algorithm>
#include <cstddef>
#include <iostream>

void Clear(TriMesh& mesh) {
    // Swapping with empty vectors releases the memory, not only the contents.
    std::vector<float>().swap(mesh.vertices);
    std::vector<int>().swap(mesh.vertex_colors);
    std::vector<int>().swap(mesh.facets);
    std::vector<int>().swap(mesh.num_valences);
    std::vector<std::vector<int>>().swap(mesh.valences);
}

namespace {

// Records q as a neighbour of p and p as a neighbour of q, unless they are already neighbours. Entries are
// always added in pairs, so looking in the list of p alone is enough. A vertex is never its own neighbour.
void Add_Side(TriMesh& mesh, int p, int q) {
    if (p == q) return;
    std::vector<int>& list = mesh.valences[p];
    if (std::find(list.begin(), list.end(), q) != list.end()) return;
    list.push_back(q);
    ++mesh.num_valences[p];
    mesh.valences[q].push_back(p);
    ++mesh.num_valences[q];
}

}  // namespace

void Compute_Valences(TriMesh& mesh) {
    const int num_v = std::max(mesh.num_v, 0);
    mesh.valences.assign(num_v, std::vector<int>());
    mesh.num_valences.assign(num_v, 0);
    mesh.vertex_facets.assign(num_v, std::vector<int>());

    std::size_t num_f = static_cast<std::size_t>(std::max(mesh.num_f, 0));
    if (num_f > mesh.facets.size() / 3) {
        std::cout << "Warning: facets holds fewer than 3 * num_f indices" << std::endl;
        num_f = mesh.facets.size() / 3;
    }

    // A facet with a corner outside 0 .. num_v - 1 would index past the lists; it is left out entirely.
    std::vector<char> usable(num_f, 1);
    for (std::size_t j = 0; j < num_f; ++j) {
        const int* c = &mesh.facets[3 * j];
        for (int k = 0; k < 3; ++k) {
            if (c[k] < 0 || c[k] >= num_v) {
                usable[j] = 0;
                std::cout << "Warning: facet " << j << " has a vertex index out of range, skipped"
                          << std::endl;
                break;
            }
        }
    }

    for (std::size_t j = 0; j < num_f; ++j) {
        if (!usable[j]) continue;
        const int* c = &mesh.facets[3 * j];
        for (int k = 0; k < 3; ++k) mesh.vertex_facets[c[k]].push_back(static_cast<int>(j));
    }

    // Sides in the order (a, b), (a, c), (c, b): this fixes the order in which neighbours are listed.
    for (std::size_t j = 0; j < num_f; ++j) {
        if (!usable[j]) continue;
        const int a = mesh.facets[3 * j], b = mesh.facets[3 * j + 1], c = mesh.facets[3 * j + 2];
        Add_Side(mesh, a, b);
        Add_Side(mesh, a, c);
        Add_Side(mesh, c, b);
    }

    for (int i = 0; i < num_v; ++i)
        if (static_cast<int>(mesh.valences[i].size()) != mesh.num_valences[i])
            std::cout << "Warning: valences[i].size() != num_valences[i]" << std::endl;
}
