/*
 * Prints the memory figures to standard output, flushing each line; a null note is skipped without
 * leaving a gap.
 */
#include "common/device_setup.h"

#include <iostream>

void Print_Device_Setup(double total_mb, double free_mb, const char* note) {
    std::cout << "Setting up CUDA device" << std::endl;
    std::cout << "Device memory total: " << total_mb << "MB" << std::endl;
    std::cout << "Device memory aviable: " << free_mb << "MB" << std::endl;
    if (note) std::cout << note << std::endl;
    std::cout << std::endl;
}
