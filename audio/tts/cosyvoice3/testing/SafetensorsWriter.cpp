/*
 * Collects tensors in memory and writes them as one safetensors file: an eight-byte header length,
 * a JSON header, then the data. The add methods just append entries and can be chained; write()
 * assigns the offsets, in the order of adding, and changes no entry, so it can be called again.
 */
#include "audio/tts/cosyvoice3/testing/SafetensorsWriter.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/ml/Float16.hpp"

namespace corvandeli::testing {

std::vector<std::byte> float32Bytes(std::span<const float> values) {
    std::vector<std::byte> bytes(values.size() * 4);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<std::byte> float16Bytes(std::span<const float> values) {
    std::vector<std::byte> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t bits = platform::ml::floatToHalfBits(values[i]);
        std::memcpy(bytes.data() + 2 * i, &bits, 2);
    }
    return bytes;
}

SafetensorsWriter& SafetensorsWriter::add(std::string name, std::string dtype, std::vector<int64_t> shape,
                                          std::vector<std::byte> bytes) {
    // The size is taken before the bytes are moved away. It is not compared with the shape and
    // dtype, so the caller must keep them in step. The row size of 0 in the entry marks it as
    // dense.
    const auto size = static_cast<int64_t>(bytes.size());
    entries_.push_back({std::move(name), std::move(dtype), std::move(shape), size, std::move(bytes), 0, {}});
    return *this;
}

SafetensorsWriter& SafetensorsWriter::addFloat32(std::string name, std::vector<int64_t> shape,
                                                 std::span<const float> values) {
    return add(std::move(name), "F32", std::move(shape), float32Bytes(values));
}

SafetensorsWriter& SafetensorsWriter::addInt32(std::string name, std::vector<int64_t> shape,
                                               std::span<const int32_t> values) {
    std::vector<std::byte> bytes(values.size() * 4);
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return add(std::move(name), "I32", std::move(shape), std::move(bytes));
}

SafetensorsWriter& SafetensorsWriter::addSparse(std::string name, std::string dtype,
                                                std::vector<int64_t> shape, int64_t rowBytes,
                                                std::map<int64_t, std::vector<std::byte>> rows) {
    // The size covers all rows, given or not, and is computed before the shape is moved. rowBytes
    // must not be 0, which write() takes as the mark of a dense entry.
    const int64_t size = shape.empty() ? 0 : shape[0] * rowBytes;
    entries_.push_back(
        {std::move(name), std::move(dtype), std::move(shape), size, {}, rowBytes, std::move(rows)});
    return *this;
}

void SafetensorsWriter::write(const std::filesystem::path& path) const {
    nlohmann::json header = nlohmann::json::object();
    int64_t offset = 0;
    std::vector<int64_t> starts;
    for (const auto& e : entries_) {
        // Offsets count from the start of the data area and the end is exclusive: tensors of 8 and
        // 12 bytes get [0, 8] and [8, 20]. Names must differ, as the header has one entry per
        // name.
        header[e.name] = {
            {"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {offset, offset + e.size}}};
        // Kept apart by entry index, because the JSON object orders its keys by name.
        starts.push_back(offset);
        offset += e.size;
    }
    const std::string text = header.dump();
    const std::uint64_t length = text.size();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    const int64_t payload = 8 + static_cast<int64_t>(text.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        if (e.rowBytes == 0) {
            out.seekp(payload + starts[i]);
            out.write(reinterpret_cast<const char*>(e.bytes.data()),
                      static_cast<std::streamsize>(e.bytes.size()));
            continue;
        }
        for (const auto& [row, bytes] : e.rows) {
            // Seeking past the end leaves a gap that reads as zero. Row 3 of 3584-byte rows starts
            // 10,752 bytes into its tensor.
            out.seekp(payload + starts[i] + row * e.rowBytes);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Closing flushes the buffer, so the check below also catches late write errors and the file
    // is whole before it is resized.
    out.close();
    if (!out) throw std::runtime_error("could not write " + path.string());
    // The holes left by sparse tensors, up to the end of the data area.
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(payload + offset));
}

} // namespace corvandeli::testing
