// The manifest: what is written reads back exactly, and malformed manifests are refused with the reason.
#include "tools/tiles/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/tiles/json.h"

namespace {

// The valid manifest that both Manifest tests start from. The refusal cases search its written
// text for exact pieces, so a change to these values or to the writer's layout can require new
// search strings there.
Manifest Sample() {
    Manifest m;
    m.scene = "dir with \"quotes\"\\and\ttabs/scene.sfm";
    m.working_folder = "/data/\xc3\xa9t\xc3\xa9";
    m.box = {{-4.4550004f, -0.101499997f, -0.6675f}, {4.4550004f, 0.3715f, 0.8175f}};
    m.overlap = 0.15;
    // The two core boxes meet at one x value: tile 0 ends where tile 1 begins.
    for (int k = 0; k < 2; ++k) {
        TileRecord t;
        t.name = "tile_00" + std::to_string(k);
        t.core_box = m.box;
        t.box = m.box;
        (k == 0 ? t.core_box.max.x : t.core_box.min.x) = 0.1f / 3.0f;  // a value with no short decimal form
        t.cameras = {k, k + 3, 7};
        t.scene = t.name + "/scene.sfm";
        t.init_mesh = t.name + "/init.ply";
        t.mesh = t.name + "/mesh.ply";
        m.tiles.push_back(t);
    }
    return m;
}

TEST(Manifest, WrittenTextReadsBackExactly) {
    const Manifest m = Sample();
    Manifest back;
    // The text goes through the real writer and parser without touching a file.
    const Status st = Parse_Manifest(Manifest_Text(m), "m.json", back);
    ASSERT_TRUE(st.ok) << st.message;
    EXPECT_EQ(back.scene, m.scene);
    EXPECT_EQ(back.working_folder, m.working_folder);
    EXPECT_EQ(back.box, m.box);
    EXPECT_EQ(back.overlap, m.overlap);
    // Fatal on a mismatch, because the loop below indexes both tiles.
    ASSERT_EQ(back.tiles.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(back.tiles[k].name, m.tiles[k].name);
        EXPECT_EQ(back.tiles[k].core_box, m.tiles[k].core_box);  // the very floats: seams meet exactly
        EXPECT_EQ(back.tiles[k].box, m.tiles[k].box);
        EXPECT_EQ(back.tiles[k].cameras, m.tiles[k].cameras);
        EXPECT_EQ(back.tiles[k].mesh, m.tiles[k].mesh);
    }
}

TEST(Manifest, MalformedManifestsAreRefusedWithTheReason) {
    const std::string good = Manifest_Text(Sample());
    // Only the first match is replaced, so a piece found in both tiles changes tile 0, and the
    // "min" case changes the scene's box, which is written first. The check on at makes an
    // outdated search string fail instead of testing the unchanged text.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    // message is only a part of the expected error. The last case empties "tiles" by moving the
    // old array under "x", a name the reader ignores, so the text stays valid JSON.
    const struct {
        std::string text, message;
    } cases[] = {
        {"", "line 1, column 1: the document ends where a value should be"},
        {"[1, 2", "',' or ']' was expected"},
        {"{\"a\": tru}", "unknown word"},
        {"{\"a\": \"\\x\"}", "an unknown escape in a string"},
        {"{\"a\": \"\\ud800\"}", "a lone surrogate"},
        {"{\"a\": 01}", "',' or '}' was expected"},
        {"{\"a\": 1e999}", "a number out of range"},
        {std::string(100, '[') + std::string(100, ']'), "nested deeper than 64 levels"},
        {good + "x", "text after the end of the document"},
        {"[]", "the manifest must be a JSON object"},
        {replaced("kelvane-tiles 1", "kelvane-tiles 2"), "\"format\" is \"kelvane-tiles 2\""},
        {replaced("\"working_folder\"", "\"folder\""), "\"working_folder\" is missing"},
        {replaced("\"overlap\": 0.15", "\"overlap\": \"0.15\""), "\"overlap\" must be a number"},
        {replaced("\"name\": \"tile_001\"", "\"name\": \"tile_000\""), "tile 1: the name tile_000 is used twice"},
        {replaced("\"mesh\": \"tile_000/mesh.ply\"", "\"mesh\": \"\""), "tile 0: \"mesh\" is empty"},
        {replaced("\"cameras\": [0, 3, 7]", "\"cameras\": [0, -3, 7]"), "tile 0: \"cameras\" must hold camera indices"},
        {replaced("\"cameras\": [0, 3, 7]", "\"cameras\": [0, 3.5, 7]"), "tile 0: \"cameras\" must hold camera indices"},
        {replaced("\"min\": [-4.4550004, -0.101499997", "\"min\": [-4.4550004, 0.5"),
         "m.json: \"box\" has a minimum above its maximum"},
        {replaced("\"max\": [0.0333333351", "\"max\": [5"), "tile 0: \"core_box\" reaches beyond \"box\""},
        {replaced("\"tiles\": [", "\"tiles\": [], \"x\": ["), "\"tiles\" is empty"},
    };
    for (const auto& c : cases) {
        Manifest m;
        const Status st = Parse_Manifest(c.text, "m.json", m);
        EXPECT_FALSE(st.ok) << c.message;
        // rfind with position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(st.message.rfind("Error: m.json: ", 0), 0u) << st.message;
        EXPECT_NE(st.message.find(c.message), std::string::npos) << st.message << "\nexpected: " << c.message;
    }
}

TEST(Json, StringsRoundTripEveryCharacter) {
    std::string all;
    // The counter is an int because a char could not reach 256. Zero is left out; the range covers
    // the control characters, the quote, the backslash and the bytes from 0x80 up.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    JsonValue v;
    ASSERT_TRUE(Parse_Json(Json_Quote(all), "s", v).ok);
    EXPECT_EQ(v.text, all);
    ASSERT_TRUE(Parse_Json("\"\\u00e9\\ud83d\\ude00\\/\"", "s", v).ok);
    EXPECT_EQ(v.text, "\xc3\xa9\xf0\x9f\x98\x80/");
}

}  // namespace
