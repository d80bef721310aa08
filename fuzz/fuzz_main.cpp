// libFuzzer harness of one reader, chosen when it is built (KELVANE_FUZZ_READER: "scene", "ply_ascii", ...).
// Every input goes through Check_Input; a broken property stops the run like a crash, with the property and
// the reader's message on standard error, so that libFuzzer keeps the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_checks.h"

namespace {

kelvane_fuzz::Reader g_reader;
std::string g_work_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!kelvane_fuzz::Parse_Reader(KELVANE_FUZZ_READER, g_reader)) {
        std::fprintf(stderr, "unknown reader %s\n", KELVANE_FUZZ_READER);
        std::abort();
    }
    // By default a folder of this process in the system's temporary folder (TMPDIR, or /tmp without it).
    const char* dir = std::getenv("KELVANE_FUZZ_WORK_DIR");
    if (dir) {
        g_work_dir = dir;
    } else {
        std::error_code error;
        const std::filesystem::path tmp = std::filesystem::temp_directory_path(error);
        if (error) {
            std::fprintf(stderr, "no temporary folder: %s\n", error.message().c_str());
            std::abort();
        }
        g_work_dir =
            (tmp / ("kelvane_fuzz_" + std::string(KELVANE_FUZZ_READER) + "_" + std::to_string(getpid())))
                .string();
    }
    // Scene inputs name their images relative to the working directory.
    if (!kelvane_fuzz::Prepare_Work_Dir(g_work_dir) || chdir(g_work_dir.c_str()) != 0) {
        std::fprintf(stderr, "cannot prepare %s\n", g_work_dir.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kelvane_fuzz::Outcome o = kelvane_fuzz::Check_Input(
        g_reader, std::string(reinterpret_cast<const char*>(data), size), g_work_dir);
    if (!o.violation.empty()) {
        std::fprintf(stderr, "\n%s reader: %s (accepted: %s; message: %s)\n", KELVANE_FUZZ_READER,
                     o.violation.c_str(), o.ok ? "yes" : "no", o.message.c_str());
        std::abort();
    }
    return 0;
}
