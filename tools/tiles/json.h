// A small JSON reader and the pieces of a writer, for the tile manifest.
//
// The reader takes the whole grammar (objects, arrays, strings with every escape, numbers, true, false,
// null) and refuses anything else, nesting deeper than 64 levels included. Object members keep their order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"

struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<JsonValue> items;                            // array elements
    std::vector<std::pair<std::string, JsonValue>> members;  // object members, in file order

    // The member named key of an object, or nullptr (also for a value that is not an object).
    const JsonValue* Find(const std::string& key) const;
};

// Parses text into value; a failure names source and the line and column where the text went wrong.
Status Parse_Json(const std::string& text, const std::string& source, JsonValue& value);

// s as a JSON string literal, quotes included.
std::string Json_Quote(const std::string& s);

// x as a JSON number that reads back as the same float (9 significant digits).
std::string Json_Float(float x);
