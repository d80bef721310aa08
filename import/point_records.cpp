/*
 * Parses the point section in one forward walk over the cursor's tokens, appending to the arrays
 * of rec as it goes. The three measurement arrays grow together, so one index describes one
 * observation. A bad token ends the walk at once and leaves in rec what was already appended.
 */
#include "import/point_records.h"

#include <string>

Status Read_Point_Records(TextCursor& cur, int npoints, int ncams, double y_sign, SparseReconstruction& rec) {
    // A negative npoints would turn into a huge size_t here, so the caller must have refused it.
    rec.points.reserve(npoints);
    rec.point_colors.reserve(3 * static_cast<size_t>(npoints));

    for (int j = 0; j < npoints; ++j) {
        double x = 0, y = 0, z = 0;
        int rgb[3] = {}, nobs = 0;
        if (!cur.Double_In_Float_Range(x) || !cur.Double_In_Float_Range(y) || !cur.Double_In_Float_Range(z))
            return cur.Fail("the position of point " + std::to_string(j));
        for (int& c : rgb)
            if (!cur.Int(c)) return cur.Fail("the colour of point " + std::to_string(j));
        if (!cur.Int(nobs)) return cur.Fail("the observation count of point " + std::to_string(j));
        // Checked before the loop, at 4 values per observation: a count of 9 followed by a single
        // observation is refused here.
        if (nobs < 0 || !cur.Can_Hold(nobs, 4))
            return cur.Error("point " + std::to_string(j) + " has the observation count " +
                             std::to_string(nobs) + (nobs < 0 ? "" : ", more than the file could hold"));
        for (int k = 0; k < nobs; ++k) {
            int cam = 0, feature = 0;
            double u = 0, v = 0;
            // A lambda, so that the text is built just when an observation fails.
            const auto what = [&] {
                return "observation " + std::to_string(k) + " of point " + std::to_string(j);
            };
            if (!cur.Int(cam) || !cur.Int(feature) || !cur.Double_In_Float_Range(u) ||
                !cur.Double_In_Float_Range(v))
                return cur.Fail(what());
            if (cam < 0 || cam >= ncams)
                return cur.Error(what() + " names camera " + std::to_string(cam) + ", but the file holds " +
                                 std::to_string(ncams) + " cameras");
            rec.measurement_camera.push_back(cam);
            rec.measurement_point.push_back(j);
            rec.measurement_pos.push_back({u, y_sign * v});
        }
        // j is also the index in rec.points, provided that rec.points was empty on entry.
        rec.points.push_back({x, y, z, 0.0});
        rec.point_colors.insert(rec.point_colors.end(), rgb, rgb + 3);
    }

    return Status::Ok();
}
