/*
 * Checks the closed containment test, the size, diagonal and centre, and corners written through
 * the per-axis index. The figures of the first two tests are picked to be exact in binary or well
 * clear of a face, while the last test depends on rounding to float.
 */
#include "common/box3.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Box3, ContainsItsFacesAndNothingBeyondAnyOfThem) {
    const Box3 box{{-1, 0, 2}, {1, 0.5, 4}};
    const struct {
        Vec3d p;
        bool inside;
    } cases[] = {
        {{0, 0.25, 3}, true},       {{-1, 0, 2}, true},        {{1, 0.5, 4}, true},
        {{-1.001, 0.25, 3}, false}, {{1.001, 0.25, 3}, false}, {{0, -1e-9, 3}, false},
        {{0, 0.25, 4.5}, false},    {{0, NAN, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << " " << c.p.y << " " << c.p.z);
        EXPECT_EQ(box.Contains(c.p), c.inside);
    }
    EXPECT_FALSE((Box3{{1, 0, 0}, {0, 1, 1}}).Contains({0.5, 0.5, 0.5}));  // min above max on x: empty
}

TEST(Box3, SizeDiagonalAndCentre) {
    const Box3 box{{-1, 0, 2}, {1, 3, 8}};
    EXPECT_EQ(box.Size().x, 2.0);
    EXPECT_EQ(box.Size().y, 3.0);
    EXPECT_EQ(box.Size().z, 6.0);
    // 2² + 3² + 6² = 49, so the root is exactly 7 and needs no tolerance.
    EXPECT_EQ(box.Diagonal(), 7.0);
    EXPECT_EQ(box.Centre().x, 0.0);
    EXPECT_EQ(box.Centre().y, 1.5);
    EXPECT_EQ(box.Centre().z, 5.0);
    EXPECT_EQ((Box3{{1, 1, 1}, {1, 1, 1}}).Diagonal(), 0.0);
}

// The importer's loop: single-precision corners stored per axis. Each stored value must be the float it was
// rounded to, not the double it came from.
__attribute__((noinline)) void Store_Rounded(Box3& box, const float* lo, const float* hi) {
    for (int a = 0; a < 3; ++a) {
        const float extent = hi[a] - lo[a];
        box.min[a] = static_cast<float>(lo[a] - 0.1 * extent);
        box.max[a] = static_cast<float>(hi[a] + 0.1 * extent);
    }
}

TEST(Box3, StoresByAxisKeepTheirSinglePrecisionRounding) {
    const float lo[3] = {0, 0, 0}, hi[3] = {10, 1, 2};
    Box3 box;
    Store_Rounded(box, lo, hi);
    // Box equality has no tolerance. On y the extent is 1, so min must be the float nearest to
    // -0.1; the double -0.1 kept unrounded would compare unequal.
    EXPECT_EQ(box, (Box3{{-1, -0.1f, -0.2f}, {11, 1.1f, 2.2f}}));
}

}  // namespace
