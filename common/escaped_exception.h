// The last resort of every program's main: an exception that no stage turned into a status ends the run
// with one "Error: " line and exit status 1.
#pragma once

#include <exception>
#include <iostream>

// Call only from inside a catch handler: prints the line for the exception being handled and returns 1.
inline int Report_Escaped_Exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Error: unknown exception" << std::endl;
    }
    return 1;
}
