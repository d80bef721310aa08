// kelvane_kernel_resources <table-file> <object>...
//
// Reads the ptxas report kept beside every CUDA object (<object>.resources, written by
// cmake/nvcc_resource_usage.sh), checks that every kernel entry can be launched with its block on every
// architecture compiled, prints the table of registers, stack and spills, and writes it to <table-file>.
// Objects that nvcc did not compile (not *.cu.o) are skipped. Exit status 1 when a kernel cannot be launched
// or a report is missing; the table file is then not written, so the check runs again on the next build.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/escaped_exception.h"
#include "tools/kernel_resources/kernel_resources.h"

namespace {

bool Ends_With(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 3) {
        std::cout << "Usage: kelvane_kernel_resources <table-file> <object>..." << std::endl;
        return 2;
    }
    std::vector<KernelResources> kernels;
    bool failed = false;
    for (int i = 2; i < argc; ++i) {
        const std::string object = argv[i];
        if (!Ends_With(object, ".cu.o")) continue;
        std::ifstream report(object + ".resources");
        if (!report) {
            std::cout << "Error: " << object << ".resources: no resource report (the object was not compiled "
                      << "through cmake/nvcc_resource_usage.sh)" << std::endl;
            failed = true;
            continue;
        }
        const std::vector<KernelResources> found = Parse_Resource_Usage(report);
        kernels.insert(kernels.end(), found.begin(), found.end());
    }
    if (kernels.empty()) {
        std::cout << "Error: no kernel entry in the resource reports" << std::endl;
        failed = true;
    }
    for (const KernelResources& k : kernels) {
        for (const std::string& problem : Launch_Problems(k)) {
            std::cout << "Error: kernel " << problem << std::endl;
            failed = true;
        }
        if (k.spill_store_bytes > 0)
            std::cout << "Warning: kernel " << Entry_Shape(k.entry).functor << " for " << k.arch << " spills "
                      << k.spill_store_bytes << " bytes to local memory" << std::endl;
    }
    const std::string table = Format_Resource_Table(kernels);
    std::cout << "Kernel resources (registers per thread / stack bytes per thread / spill store bytes):\n"
              << table << std::flush;
    if (failed) return 1;
    std::ofstream out(argv[1]);
    out << table;
    if (!out.flush()) {
        std::cout << "Error: cannot write " << argv[1] << std::endl;
        return 1;
    }
    return 0;
} catch (...) {
    return Report_Escaped_Exception();
}
