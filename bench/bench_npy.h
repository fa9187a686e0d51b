// Writing .npy files of fixed-size records for the peers of the benchmarks,
// which read them with numpy outside their clocks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// build-bench/data beside the build directory of the running benchmark
// (<tree>/<build>/bench/<program>), or $KRV_BENCH_DATA; created if missing.
inline std::filesystem::path benchDataDir() {
    const char* env = std::getenv("KRV_BENCH_DATA");
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path dir = env && *env ? std::filesystem::path(env)
                                                  : program.parent_path().parent_path().parent_path() / "build-bench" / "data";
    std::filesystem::create_directories(dir, error);
    return dir;
}

// A .npy file of `rows` records of the numpy dtype `descr`, each `rowBytes`
// long, written by `row(i, buffer)`; written to a temporary name first, so a
// reader never sees half a file.
template <class F>
bool writeNpy(const std::string& path, const std::string& descr, size_t rows, size_t rowBytes, F row) {
    std::string header = "{'descr': " + descr + ", 'fortran_order': False, 'shape': (" + std::to_string(rows) +
                         ",), }";
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header.push_back('\n');
    std::ofstream out(path + ".tmp", std::ios::binary);
    const unsigned short length = static_cast<unsigned short>(header.size());
    out.write("\x93NUMPY\x01\x00", 8);
    out.write(reinterpret_cast<const char*>(&length), 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<char> buffer(rowBytes);
    for (size_t i = 0; i < rows; ++i) {
        row(i, buffer.data());
        out.write(buffer.data(), static_cast<std::streamsize>(rowBytes));
    }
    out.close();
    if (!out) return false;
    std::error_code error;
    std::filesystem::rename(path + ".tmp", path, error);
    return !error;
}
