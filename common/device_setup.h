// The lines a program prints once it has selected and reset its GPU.
#pragma once

// "Setting up CUDA device", "Device memory total: <total>MB", "Device memory aviable: <free>MB", the note
// line when there is one (what the figures measure on a build without a GPU), then an empty line; amounts in
// megabytes, default stream notation.
void Print_Device_Setup(double total_mb, double free_mb, const char* note = nullptr);
