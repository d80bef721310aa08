// The lines a program prints once it has selected and reset its GPU.
#pragma once

// "Setting up CUDA device", "Device memory total: <total>MB", "Device memory aviable: <free>MB", the note
// line when there is one (what the figures measure on a build without a GPU), then an empty line; amounts in
// megabytes, default stream notation.
void Print_Device_Setup(double total_mb, double free_mb, const char* note = nullptr);

// Programs link the kernel library; the set-up itself is inline so that this library does not.
#include <cstddef>
#include <iostream>
#include <string>

#include "common/status.h"
#include "src/ProgramCUDA/runtime.h"

// Selects and resets the device, then prints the lines above with its memory figures. A device that cannot
// be selected (none, or no such index) prints "Error: <why>" and fails.
inline Status Set_Up_Device(int device_index) {
    if (Status st = Select_And_Reset_Device(device_index); !st) {
        const std::string message = "Error: " + st.message;
        std::cout << message << std::endl;
        return Status::Error(message);
    }
    std::size_t free_bytes = 0, total_bytes = 0;
    Query_Device_Memory(&free_bytes, &total_bytes);
    Print_Device_Setup(Bytes_To_MB(total_bytes), Bytes_To_MB(free_bytes), Host_Memory_Note());
    return Status::Ok();
}
