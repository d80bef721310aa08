/*
 * Converts a Manifest to JSON text and back, refusing text that breaks the manifest's rules.
 * Manifest_Text lays the text out by hand, with the JSON helpers for strings and floats. The other
 * way, Read_Manifest loads a file's bytes for Parse_Manifest, which parses them into a JsonValue
 * tree and pulls the fields out through Reader, stopping at the first error with a Status that
 * names the source and, inside a tile, its index. Fields the reader does not ask for are ignored,
 * so a new field has to be added to both directions.
 */
#include "tools/tiles/manifest.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "tools/tiles/json.h"

namespace {

// Components are narrowed to float before printing, because nine digits bring back every float
// exactly but not every double.
std::string Corner_Json(const Vec3d& c) {
    return "[" + Json_Float(static_cast<float>(c.x)) + ", " + Json_Float(static_cast<float>(c.y)) + ", " +
           Json_Float(static_cast<float>(c.z)) + "]";
}

std::string Box_Json(const Box& b) {
    return "{\"min\": " + Corner_Json(b.min) + ", \"max\": " + Corner_Json(b.max) + "}";
}

// Field readers: each fails with the name of the field (and of the tile) it could not read.
struct Reader {
    // A reference: the source string must outlive the Reader.
    const std::string& source;
    std::string where;  // "" or "tile <n>: "

    Status Fail(const std::string& what) const { return Status::Error("Error: " + source + ": " + where + what); }

    // On success out points into obj, so it is valid only as long as the parsed tree. After a
    // failure it may be null or point to a member of the wrong kind, and must not be used.
    Status Member(const JsonValue& obj, const char* key, JsonValue::Kind kind, const JsonValue*& out) const {
        out = obj.Find(key);
        // Indexed by the value of Kind, so the order must follow that enum: kNumber is 2 and gives
        // "a number".
        static const char* kinds[] = {"null", "true or false", "a number", "a string", "an array", "an object"};
        if (!out) return Fail(std::string("\"") + key + "\" is missing");
        if (out->kind != kind)
            return Fail(std::string("\"") + key + "\" must be " + kinds[static_cast<int>(kind)]);
        return Status::Ok();
    }

    Status Text(const JsonValue& obj, const char* key, std::string& out, bool allow_empty = false) const {
        const JsonValue* v = nullptr;
        if (Status st = Member(obj, key, JsonValue::Kind::kString, v); !st) return st;
        if (!allow_empty && v->text.empty()) return Fail(std::string("\"") + key + "\" is empty");
        out = v->text;
        return Status::Ok();
    }

    Status Number_Of(const JsonValue& obj, const char* key, double& out) const {
        const JsonValue* v = nullptr;
        if (Status st = Member(obj, key, JsonValue::Kind::kNumber, v); !st) return st;
        out = v->number;
        return Status::Ok();
    }

    Status Triple(const JsonValue& obj, const char* key, Vec3d& out) const {
        const JsonValue* v = nullptr;
        if (Status st = Member(obj, key, JsonValue::Kind::kArray, v); !st) return st;
        if (v->items.size() != 3) return Fail(std::string("\"") + key + "\" must hold 3 numbers");
        for (int k = 0; k < 3; ++k) {
            const JsonValue& x = v->items[k];
            // The test is made on the narrowed value: 1e300 is a finite double but too large for a
            // float.
            if (x.kind != JsonValue::Kind::kNumber || !std::isfinite(static_cast<float>(x.number)))
                return Fail(std::string("\"") + key + "\" must hold 3 numbers");
            out[k] = static_cast<float>(x.number);
        }
        return Status::Ok();
    }

    Status Box_Of(const JsonValue& obj, const char* key, Box& b) const {
        const JsonValue* v = nullptr;
        if (Status st = Member(obj, key, JsonValue::Kind::kObject, v); !st) return st;
        // The nested reader adds the box's name to the prefix, so a missing corner reads, for
        // example, tile 0: core_box: "min" is missing.
        Reader inner{source, where + key + ": "};
        if (Status st = inner.Triple(*v, "min", b.min); !st) return st;
        if (Status st = inner.Triple(*v, "max", b.max); !st) return st;
        // Equal bounds pass, so a box may be flat along an axis.
        for (int a = 0; a < 3; ++a)
            if (!(b.min[a] <= b.max[a]))
                return Fail(std::string("\"") + key + "\" has a minimum above its maximum");
        return Status::Ok();
    }
};

}  // namespace

std::string Box_Text(const Box& b) {
    std::ostringstream out;
    // The stream's default of six significant digits suits messages but not reading back:
    // -4.4550004 appears as -4.455.
    out << "x " << b.min.x << " .. " << b.max.x << ", y " << b.min.y << " .. " << b.max.y << ", z " << b.min.z
        << " .. " << b.max.z;
    return out.str();
}

std::string Manifest_Text(const Manifest& m) {
    std::string s = "{\n";
    // Parse_Manifest compares against this very string, so the two must change together.
    s += "  \"format\": \"kelvane-tiles 1\",\n";
    s += "  \"scene\": " + Json_Quote(m.scene) + ",\n";
    s += "  \"working_folder\": " + Json_Quote(m.working_folder) + ",\n";
    s += "  \"box\": " + Box_Json(m.box) + ",\n";
    char overlap[32];
    // overlap stays a double: a value of up to nine significant digits, such as 0.15, reads back
    // equal, and a longer one is rounded.
    std::snprintf(overlap, sizeof overlap, "%.9g", m.overlap);
    s += std::string("  \"overlap\": ") + overlap + ",\n";
    s += "  \"tiles\": [";
    for (size_t i = 0; i < m.tiles.size(); ++i) {
        const TileRecord& t = m.tiles[i];
        // The separator goes before each tile, which leaves no comma after the last one; the
        // parser would refuse it.
        s += i == 0 ? "\n" : ",\n";
        s += "    {\n";
        s += "      \"name\": " + Json_Quote(t.name) + ",\n";
        s += "      \"core_box\": " + Box_Json(t.core_box) + ",\n";
        s += "      \"box\": " + Box_Json(t.box) + ",\n";
        s += "      \"cameras\": [";
        for (size_t k = 0; k < t.cameras.size(); ++k) s += (k ? ", " : "") + std::to_string(t.cameras[k]);
        s += "],\n";
        s += "      \"scene\": " + Json_Quote(t.scene) + ",\n";
        s += "      \"init_mesh\": " + Json_Quote(t.init_mesh) + ",\n";
        s += "      \"mesh\": " + Json_Quote(t.mesh) + "\n";
        s += "    }";
    }
    s += m.tiles.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return s;
}

Status Parse_Manifest(const std::string& text, const std::string& source, Manifest& m) {
    // Tiles are appended below, so those of an earlier call must go first. On failure m keeps the
    // fields read before the error, so callers should use it only after an ok status.
    m = Manifest();
    // Owns the tree that tiles, t and cams point into, so it has to stay unchanged until the end.
    JsonValue doc;
    if (Status st = Parse_Json(text, source, doc); !st) return st;
    Reader r{source, ""};
    if (doc.kind != JsonValue::Kind::kObject) return r.Fail("the manifest must be a JSON object");
    std::string format;
    if (Status st = r.Text(doc, "format", format); !st) return st;
    // Checked before the other fields, so that another format is reported as such and not as a
    // missing field.
    if (format != "kelvane-tiles 1") return r.Fail("\"format\" is \"" + format + "\", not \"kelvane-tiles 1\"");
    if (Status st = r.Text(doc, "scene", m.scene); !st) return st;
    if (Status st = r.Text(doc, "working_folder", m.working_folder); !st) return st;
    if (Status st = r.Box_Of(doc, "box", m.box); !st) return st;
    if (Status st = r.Number_Of(doc, "overlap", m.overlap); !st) return st;
    const JsonValue* tiles = nullptr;
    if (Status st = r.Member(doc, "tiles", JsonValue::Kind::kArray, tiles); !st) return st;
    if (tiles->items.empty()) return r.Fail("\"tiles\" is empty");
    std::set<std::string> names;
    for (size_t i = 0; i < tiles->items.size(); ++i) {
        const JsonValue& t = tiles->items[i];
        // The index in messages is the tile's position in the array, counted from 0. It is used
        // instead of the name, which may be the very field that is missing.
        Reader tr{source, "tile " + std::to_string(i) + ": "};
        if (t.kind != JsonValue::Kind::kObject) return tr.Fail("must be an object");
        TileRecord rec;
        if (Status st = tr.Text(t, "name", rec.name); !st) return st;
        // insert reports false in second when the name is already in the set.
        if (!names.insert(rec.name).second) return tr.Fail("the name " + rec.name + " is used twice");
        if (Status st = tr.Box_Of(t, "core_box", rec.core_box); !st) return st;
        if (Status st = tr.Box_Of(t, "box", rec.box); !st) return st;
        // Shared faces are allowed, as on the outer faces of the scene, where no margin is added.
        for (int a = 0; a < 3; ++a)
            if (rec.core_box.min[a] < rec.box.min[a] || rec.core_box.max[a] > rec.box.max[a])
                return tr.Fail("\"core_box\" reaches beyond \"box\"");
        const JsonValue* cams = nullptr;
        if (Status st = tr.Member(t, "cameras", JsonValue::Kind::kArray, cams); !st) return st;
        for (const JsonValue& c : cams->items) {
            // The range is tested before the cast, since converting a double that does not fit an
            // int is undefined. The comparison with floor refuses fractions such as 3.5. Whether
            // the scene has a camera of that index is not checked here.
            if (c.kind != JsonValue::Kind::kNumber || c.number < 0 || c.number > 2147483647.0 ||
                c.number != std::floor(c.number))
                return tr.Fail("\"cameras\" must hold camera indices");
            rec.cameras.push_back(static_cast<int>(c.number));
        }
        if (Status st = tr.Text(t, "scene", rec.scene); !st) return st;
        if (Status st = tr.Text(t, "init_mesh", rec.init_mesh); !st) return st;
        if (Status st = tr.Text(t, "mesh", rec.mesh); !st) return st;
        m.tiles.push_back(std::move(rec));
    }
    return Status::Ok();
}

Status Read_Manifest(const std::string& path, Manifest& m) {
    // Binary mode keeps line endings untranslated, so the text parsed is the file's own bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::Error("Error: " + path + ": cannot be read");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return Status::Error("Error: " + path + ": cannot be read");
    return Parse_Manifest(text, path, m);
}
