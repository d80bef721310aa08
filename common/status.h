// A failure travels as a value: ok, or a one-line message naming the file and what is wrong.
#pragma once

#include <string>
#include <utility>

struct Status {
    bool ok = true;
    std::string message;

    static Status Ok() { return {}; }
    static Status Error(std::string msg) { return {false, std::move(msg)}; }
    explicit operator bool() const { return ok; }
};
