/*
 * Validates counts, pointers and index values, and returns the first violation as an error text
 * that opens with the caller's label. The functions share no state, and the two array checks test
 * signs and pointers before they read elements. Check_Neighbourhoods does not test the sign of
 * num_v, so Check_Mesh_Arrays has to come first.
 */
#include <cstdint>
#include <limits>

#include "src/ProgramCUDA/refinement_checks.h"

Status Check_Mesh_Arrays(const std::string& what, int num_v, const float* vertices, int num_f,
                         const int* facets) {
    if (num_v < 0 || num_f < 0)
        return Status::Error(what + ": negative vertex or facet count (" + std::to_string(num_v) + ", " +
                             std::to_string(num_f) + ")");
    // A null array is accepted when its count is zero, so an empty mesh passes.
    if ((num_v > 0 && !vertices) || (num_f > 0 && !facets)) return Status::Error(what + ": no mesh arrays");
    // The count is widened before the multiplication because 3 * num_f can exceed int. Entry i
    // belongs to facet i / 3, so a bad entry 7 is reported as facet 2.
    for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(num_f); ++i)
        if (facets[i] < 0 || facets[i] >= num_v)
            return Status::Error(what + ": facet " + std::to_string(i / 3) + " has corner " +
                                 std::to_string(facets[i]) + ", outside 0 .. " + std::to_string(num_v - 1));
    return Status::Ok();
}

Status Check_Image_Size(const std::string& what, int w, int h, std::size_t* pixels) {
    if (w <= 0 || h <= 0)
        return Status::Error(what + ": image size " + std::to_string(w) + " x " + std::to_string(h));
    // The product is formed in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and slip past the
    // limit below. *pixels is written only on success.
    const std::uint64_t p = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
    // Pixel kernels index with int threads.
    if (p > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return Status::Error(what + ": image of " + std::to_string(w) + " x " + std::to_string(h) +
                             " pixels is too large");
    *pixels = static_cast<std::size_t>(p);
    return Status::Ok();
}

Status Check_Neighbourhoods(const std::string& what, int num_v, int valence_len, const int* valences,
                            const int* num_valences, const int* offsets) {
    if (valence_len < 0) return Status::Error(what + ": negative neighbour list length");
    if (num_v > 0 && (!num_valences || !offsets)) return Status::Error(what + ": no neighbour counts");
    if (valence_len > 0 && !valences) return Status::Error(what + ": no neighbour list");
    for (int i = 0; i < num_v; ++i) {
        // The sum is 64-bit so that a large offset plus count cannot wrap past the test. With
        // valence_len 10, offset 8 and count 2 end at 10 and pass, while count 3 is rejected.
        const std::int64_t begin = offsets[i], end = begin + num_valences[i];
        if (num_valences[i] < 0 || begin < 0 || end > valence_len)
            return Status::Error(what + ": neighbours of vertex " + std::to_string(i) +
                                 " lie outside the list");
        for (std::int64_t k = begin; k < end; ++k)
            if (valences[k] < 0 || valences[k] >= num_v)
                return Status::Error(what + ": vertex " + std::to_string(i) + " has neighbour " +
                                     std::to_string(valences[k]) + ", outside 0 .. " +
                                     std::to_string(num_v - 1));
    }
    return Status::Ok();
}
