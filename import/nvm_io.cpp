// NVM reader. Layout of the first model of the file:
//   [NVM_V3[_R9T] ...]                    optional header line; "R9T" selects rotation matrices
//   n                                      camera count
//   n x: name f q_w q_x q_y q_z c_x c_y c_z d0 d1      (R9T: name f r00 .. r22 t_x t_y t_z d0 d1)
//   m                                      point count
//   m x: x y z r g b k, then k x: camera feature u v
// The quaternion rotates world to camera; c is the camera centre, so t = -R c. Axes are this system's.
// d0 is the radial coefficient for pixel coordinates, stored as d0 / f^2.
#include <algorithm>
#include <iostream>
#include <string>

#include "import/point_records.h"
#include "import/sparse_reconstruction.h"
#include "import/text_cursor.h"

namespace {

Status Parse_NVM(TextCursor& cur, SparseReconstruction& rec) {
    rec.format = SparseFormat::kNvm;
    cur.Skip_White_Space();
    bool r9t = false;
    if (cur.Peek() == 'N') r9t = cur.Rest_Of_Line().find("R9T") != std::string_view::npos;

    int ncams = 0;
    if (!cur.Int(ncams)) return cur.Fail("the camera count");
    if (ncams <= 1)
        return cur.Error("the camera count is " + std::to_string(ncams) + "; at least 2 cameras are needed");
    const int nrot = r9t ? 9 : 4;
    if (!cur.Can_Hold(ncams, 1 + 1 + nrot + 3 + 2))
        return cur.Error("the camera count " + std::to_string(ncams) + " is larger than the file could hold");
    rec.cameras.reserve(ncams);
    rec.image_names.reserve(ncams);

    for (int i = 0; i < ncams; ++i) {
        const std::string cam_name = "camera " + std::to_string(i);
        std::string name;
        double f = 0.0, rot[9] = {}, c[3] = {}, d[2] = {};
        if (!cur.Token(name)) return cur.Fail("the image name of " + cam_name);
        if (!cur.Double(f)) return cur.Fail("the focal length of " + cam_name);
        for (int k = 0; k < nrot; ++k)
            if (!cur.Double(rot[k])) return cur.Fail("the rotation of " + cam_name);
        for (double& v : c)
            if (!cur.Double(v)) return cur.Fail((r9t ? "the translation of " : "the centre of ") + cam_name);
        for (double& v : d)
            if (!cur.Double(v)) return cur.Fail("the distortion of " + cam_name);

        SparseCamera cam;
        cam.f = f;
        if (r9t) {
            std::copy(rot, rot + 9, cam.R);
            std::copy(c, c + 3, cam.t);
        } else {
            const std::array<double, 9> R = Quaternion_To_Rotation(rot[0], rot[1], rot[2], rot[3]);
            std::copy(R.begin(), R.end(), cam.R);
            for (int r = 0; r < 3; ++r) cam.t[r] = -(R[3 * r] * c[0] + R[3 * r + 1] * c[1] + R[3 * r + 2] * c[2]);
        }
        // A zero focal length is refused by the import; keep the coefficient finite meanwhile.
        cam.radial = f != 0.0 ? d[0] / f / f : 0.0;
        cam.distortion_type = -1;
        if (!Pose_In_Float_Range(cam))
            return cur.Error(cam_name + " holds a value beyond the range of a float (focal length, " +
                             (r9t ? "rotation, translation" : "translation from the centre") +
                             " or distortion)");
        rec.cameras.push_back(cam);
        rec.image_names.push_back(name);
    }

    int npoints = 0;
    if (!cur.Int(npoints)) return cur.Fail("the point count");
    if (npoints <= 0)
        return cur.Error("the point count is " + std::to_string(npoints) + "; no 3D point to use");
    if (!cur.Can_Hold(npoints, 7))
        return cur.Error("the point count " + std::to_string(npoints) +
                         " is larger than the file could hold");
    if (const Status st = Read_Point_Records(cur, npoints, ncams, 1.0, rec); !st) return st;

    std::cout << ncams << " cameras; " << npoints << " 3D points; " << rec.measurement_camera.size()
              << " projections\n";
    return Status::Ok();
}

}  // namespace

Status Read_NVM(std::istream& in, SparseReconstruction& rec, const std::string& source) {
    std::string text;
    if (!TextCursor::Slurp(in, text)) return Status::Error("Error: " + source + ": cannot read the input");
    TextCursor cur(std::move(text), source);
    return Parse_NVM(cur, rec);
}

Status Read_NVM(const std::string& path, SparseReconstruction& rec) {
    std::string text;
    const Status st = TextCursor::Load_File(path, text);
    if (!st) return st;
    TextCursor cur(std::move(text), path);
    return Parse_NVM(cur, rec);
}
