// The check that a program's output can be created, made before its long stages run.
#pragma once

#include <string>

#include "common/status.h"

// Ok when a file can be written at path: the folder exists and is writable, the name is valid and not that
// of a folder. Tried by creating and removing the temporary file the writer would use. Otherwise prints and
// returns "Error: cannot write <path>: <why>" with what to do where that helps. what names the output in
// the message ("the mesh", "the scene file").
Status Check_Output_Path(const std::string& path, const std::string& what);

// The system's reason why the file at path cannot be opened for reading ("No such file or directory",
// "Permission denied", ...), or "it is a folder".
std::string Read_Failure_Reason(const std::string& path);

// Why an image at path could not be decoded: the system's reason when it cannot be opened, else "it is not
// an image that can be read".
std::string Image_Failure_Reason(const std::string& path);

// The working folder, for messages about relative paths.
std::string Working_Folder();
