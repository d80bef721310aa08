// Plain camera/point/projection reader. Layout:
//   ncams npoints nobs
//   nobs x: camera point u v          (a point index equal to npoints ends the observations)
//   ncams x: r_x r_y r_z b_x b_y b_z f k1 k2      (r: rotation vector, Bundler axes)
//   npoints x: x y z
// Rows 2 and 3 of the rotation and t are negated to turn the Bundler axes into this system's, and
// observation y is negated. The format carries no image names.
#include <climits>
#include <cmath>
#include <iostream>
#include <string>

#include "import/sparse_reconstruction.h"
#include "import/text_cursor.h"

namespace {

Status Parse_Plain(TextCursor& cur, SparseReconstruction& rec) {
    rec.format = SparseFormat::kPlain;
    std::uint64_t ncams = 0, npoints = 0, nobs = 0;
    if (!cur.U64(ncams) || !cur.U64(npoints) || !cur.U64(nobs))
        return cur.Fail("the header (camera, point and observation counts)");
    std::cout << ncams << " cameras; " << npoints << " 3D points; " << nobs << " projections\n";
    // Each count alone first, so that the sum below cannot overflow.
    if (ncams > INT_MAX || npoints > INT_MAX || nobs > INT_MAX || !cur.Can_Hold(nobs, 4) ||
        !cur.Can_Hold(ncams, 9) || !cur.Can_Hold(npoints, 3) ||
        !cur.Can_Hold(4 * nobs + 9 * ncams + 3 * npoints, 1))
        return cur.Error("the counts " + std::to_string(ncams) + " cameras, " + std::to_string(npoints) +
                         " points and " + std::to_string(nobs) +
                         " observations are larger than the file could hold");

    rec.measurement_camera.reserve(nobs);
    rec.measurement_point.reserve(nobs);
    rec.measurement_pos.reserve(nobs);
    const int point_count = static_cast<int>(npoints);
    const int camera_count = static_cast<int>(ncams);
    bool truncated = false;
    for (std::uint64_t i = 0; i < nobs; ++i) {
        int cam = 0, point = 0;
        double u = 0, v = 0;
        if (!cur.Int(cam) || !cur.Int(point) || !cur.Double_In_Float_Range(u) ||
            !cur.Double_In_Float_Range(v))
            return cur.Fail("observation " + std::to_string(i));
        if (truncated) continue;
        // A point index equal to the point count marks the end of the usable observations.
        if (point == point_count) {
            std::cout << "Truncate measurements to " << i << "\n";
            truncated = true;
            continue;
        }
        if (point < 0 || point > point_count)
            return cur.Error("observation " + std::to_string(i) + " names point " + std::to_string(point) +
                             ", but the file holds " + std::to_string(npoints) + " points");
        if (cam < 0 || cam >= camera_count)
            return cur.Error("observation " + std::to_string(i) + " names camera " + std::to_string(cam) +
                             ", but the file holds " + std::to_string(ncams) + " cameras");
        rec.measurement_camera.push_back(cam);
        rec.measurement_point.push_back(point);
        rec.measurement_pos.push_back({u, -v});
    }

    rec.cameras.reserve(ncams);
    for (std::uint64_t i = 0; i < ncams; ++i) {
        double v[9];
        for (double& x : v)
            if (!cur.Double(x)) return cur.Fail("the parameters of camera " + std::to_string(i));
        const std::array<double, 9> R = Rodrigues_To_Rotation(v[0], v[1], v[2]);
        SparseCamera cam;
        for (int k = 0; k < 9; ++k) cam.R[k] = k < 3 ? R[k] : -R[k];
        cam.t[0] = v[3];
        cam.t[1] = -v[4];
        cam.t[2] = -v[5];
        cam.f = v[6];
        cam.radial = v[7];
        cam.distortion_type = 1;
        // A rotation vector too long for the angle to be computed (|r| beyond about 1e154) gives NaN.
        if (!Pose_In_Float_Range(cam))
            return cur.Error("camera " + std::to_string(i) +
                             " holds a value beyond the range of a float (rotation vector, translation, focal "
                             "length or k1)");
        rec.cameras.push_back(cam);
    }

    rec.points.reserve(npoints);
    for (std::uint64_t j = 0; j < npoints; ++j) {
        double x = 0, y = 0, z = 0;
        if (!cur.Double_In_Float_Range(x) || !cur.Double_In_Float_Range(y) || !cur.Double_In_Float_Range(z))
            return cur.Fail("the position of point " + std::to_string(j));
        rec.points.push_back({x, y, z, 0.0});
    }
    return Status::Ok();
}

}  // namespace

Status Read_Plain_Sparse(std::istream& in, SparseReconstruction& rec, const std::string& source) {
    std::string text;
    if (!TextCursor::Slurp(in, text)) return Status::Error("Error: " + source + ": cannot read the input");
    TextCursor cur(std::move(text), source);
    return Parse_Plain(cur, rec);
}

Status Read_Plain_Sparse(const std::string& path, SparseReconstruction& rec) {
    std::string text;
    const Status st = TextCursor::Load_File(path, text);
    if (!st) return st;
    TextCursor cur(std::move(text), path);
    return Parse_Plain(cur, rec);
}
