#pragma once

// Test support: writes safetensors files. A tensor may be sparse: only the rows given are written
// and the rest of its bytes are a hole of the file, so a table of the real size (hundreds of
// megabytes) costs a few blocks of disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace corvandeli::testing {

class SafetensorsWriter {
public:
    SafetensorsWriter& add(std::string name, std::string dtype, std::vector<int64_t> shape,
                           std::vector<std::byte> bytes);
    SafetensorsWriter& addFloat32(std::string name, std::vector<int64_t> shape,
                                  std::span<const float> values);
    SafetensorsWriter& addInt32(std::string name, std::vector<int64_t> shape,
                                std::span<const int32_t> values);
    // Rows of `rowBytes` bytes each at their row index; every other byte reads as zero.
    SafetensorsWriter& addSparse(std::string name, std::string dtype, std::vector<int64_t> shape,
                                 int64_t rowBytes, std::map<int64_t, std::vector<std::byte>> rows);
    void write(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name;
        std::string dtype;
        std::vector<int64_t> shape;
        int64_t size = 0;
        std::vector<std::byte> bytes;                   // dense
        int64_t rowBytes = 0;                           // sparse
        std::map<int64_t, std::vector<std::byte>> rows; // sparse
    };
    std::vector<Entry> entries_;
};

[[nodiscard]] std::vector<std::byte> float32Bytes(std::span<const float> values);
[[nodiscard]] std::vector<std::byte> float16Bytes(std::span<const float> values);

} // namespace corvandeli::testing
