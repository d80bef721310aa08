// The device set-up that a program runs once at start-up, and the lines it prints.
#pragma once

#include "common/status.h"

// "Setting up CUDA device", "Device memory total: <total>MB", "Device memory aviable: <free>MB", the note
// line when there is one (what the figures measure on a build without a GPU), then an empty line; amounts in
// megabytes, default stream notation.
void Print_Device_Setup(double total_mb, double free_mb, const char* note = nullptr);

// Selects and resets the device, then prints the lines above with its memory figures. A device that cannot
// be selected (none, or no such index) prints "Error: <why>" and fails.
Status Set_Up_Device(int device_index);
