/*
 * Start-up runs in a fixed order: the device is selected and reset first, and its memory is
 * queried and printed only when that succeeded. A failed selection therefore prints a single error
 * line and none of the memory lines.
 */
#include "src/ProgramCUDA/device_setup.h"

#include <cstddef>
#include <iostream>
#include <string>

#include "src/ProgramCUDA/runtime.h"

void Print_Device_Setup(double total_mb, double free_mb, const char* note) {
    std::cout << "Setting up CUDA device" << std::endl;
    std::cout << "Device memory total: " << total_mb << "MB" << std::endl;
    std::cout << "Device memory aviable: " << free_mb << "MB" << std::endl;
    if (note) std::cout << note << std::endl;
    std::cout << std::endl;
}

Status Set_Up_Device(int device_index) {
    if (Status st = Select_And_Reset_Device(device_index); !st) {
        // The printed line and the returned status share this text, prefix included.
        const std::string message = "Error: " + st.message;
        std::cout << message << std::endl;
        return Status::Error(message);
    }
    std::size_t free_bytes = 0, total_bytes = 0;
    Query_Device_Memory(&free_bytes, &total_bytes);
    Print_Device_Setup(Bytes_To_MB(total_bytes), Bytes_To_MB(free_bytes), Host_Memory_Note());
    return Status::Ok();
}
