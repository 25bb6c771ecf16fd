/*
 * Builds small model folders for tests: a program text, a metadata JSON, a weight file and a short
 * binary header. Calls on the builder gather inputs, states, outputs, statements and weights in
 * memory, and the files are made only when the folder is written. A weight is appended to the
 * writer's body at once, and the offset that comes back is put into the program text, which ties
 * the two files together. Offsets stay valid because the body only grows.
 */
#include "platform/ml/testing/ModelBuilder.hpp"

#include "platform/ml/Float16.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace platform::ml::testing {
namespace {

// Takes bytes out by shifting, so the result is little-endian on any host: 0xDEADBEEF becomes EF
// BE AD DE. `bytes` may be at most 8, the width of `value`.
void appendLe(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

void writeFile(const std::filesystem::path& path, std::span<const std::byte> data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // One test after the write also covers a failed open, since a stream that did not open refuses
    // the write.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, std::as_bytes(std::span(text.data(), text.size())));
}

std::string programDtype(MLMultiArrayDataType t) {
    switch (t) {
    case MLMultiArrayDataType::float16:
        return "fp16";
    case MLMultiArrayDataType::int32:
        return "int32";
    case MLMultiArrayDataType::int8:
        return "int8";
    // Types without a case of their own, float64 among them, are declared as fp32 in the program.
    // The metadata names float64 separately, as "Double".
    default:
        return "fp32";
    }
}

std::string metadataDtype(MLMultiArrayDataType t) {
    return t == MLMultiArrayDataType::float64 ? "Double" : std::string(toString(t));
}

// Program dims: a size that may vary is written as "?".
std::vector<std::string> programDims(const FeatureSpec& f) {
    std::vector<std::string> dims;
    for (std::size_t i = 0; i < f.shape.size(); ++i) {
        bool varies = false;
        // A dimension without a range counts as fixed here. With shape {1, 128} and ranges 1 to 1
        // and 1 to 256 the result is "1", "?".
        if (i < f.ranges.size()) varies = f.ranges[i].lower != f.ranges[i].upper;
        // An enumerated shape that differs from the default in this position also makes it vary;
        // shapes with fewer dimensions are passed over.
        for (const auto& s : f.enumeratedShapes) varies = varies || (i < s.size() && s[i] != f.shape[i]);
        dims.push_back(varies ? "?" : std::to_string(f.shape[i]));
    }
    return dims;
}

std::string join(const std::vector<std::string>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
    return s;
}

std::string times(const std::vector<std::int64_t>& shape) {
    std::string s;
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? " \xC3\x97 " : "") + std::to_string(shape[i]);
    return s;
}

nlohmann::json featureJson(const FeatureSpec& f, const char* kind) {
    nlohmann::json j;
    j["name"] = f.name;
    j["type"] = kind;
    j["dataType"] = metadataDtype(f.dataType);
    j["shape"] = dimsText(f.shape);
    j["formattedType"] = std::string(kind) + " (" + metadataDtype(f.dataType) + " " + times(f.shape) + ")";
    j["isOptional"] = f.isOptional ? "1" : "0";
    j["shortDescription"] = "";
    // Flags are stored as the strings "1" and "0", not as JSON booleans.
    const bool flexible = !f.ranges.empty() || !f.enumeratedShapes.empty();
    j["hasShapeFlexibility"] = flexible ? "1" : "0";
    if (!f.ranges.empty()) {
        nlohmann::json ranges = nlohmann::json::array();
        for (const auto& r : f.ranges) ranges.push_back({r.lower, r.upper});
        // The ranges are stored as JSON text inside a string, not as a nested array: ranges 1 to 1
        // and 1 to 256 become "[[1,1],[1,256]]". The enumerated shapes below are handled the same
        // way.
        j["shapeRange"] = ranges.dump();
    }
    if (!f.enumeratedShapes.empty()) j["enumeratedShapes"] = nlohmann::json(f.enumeratedShapes).dump();
    return j;
}

} // namespace

// Writes a double exactly, with no decimal rounding: 1.5 becomes "0x1.8p+0".
std::string hexFloat(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const double magnitude = std::fabs(value);
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::hex);
    // to_chars writes neither a "0x" prefix nor a terminating zero, so the prefix is added here
    // and `r.ptr` marks the end. The sign comes from signbit, which keeps it for -0.0 as well.
    return std::string(std::signbit(value) ? "-0x" : "0x") + std::string(buffer, r.ptr);
}

std::string dimsText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// Appends one record with its data and returns the record's offset in the finished file, which is
// the value readBlobRecord expects.
std::uint64_t WeightFileWriter::add(std::uint32_t typeCode, std::span<const std::byte> data,
                                    std::uint64_t paddingBits) {
    // `body_` leaves out the 64-byte file header, so it is added here. The first record is at 64
    // with its data at 128; after 16 bytes of data the next record starts at 192.
    const std::uint64_t recordOffset = 64 + body_.size();
    const std::uint64_t dataOffset = recordOffset + 64;
    appendLe(body_, 0xDEADBEEFu, 4);
    appendLe(body_, typeCode, 4);
    appendLe(body_, data.size(), 8);
    appendLe(body_, dataOffset, 8);
    appendLe(body_, paddingBits, 8);
    // The five fields take 4 + 4 + 8 + 8 + 8 = 32 bytes; another 32 zeros fill the 64-byte record.
    body_.resize(body_.size() + 32, std::byte{0});
    body_.insert(body_.end(), data.begin(), data.end());
    // Pads to a multiple of 64, as the reader refuses a record at any other offset.
    body_.resize((body_.size() + 63) / 64 * 64, std::byte{0});
    ++count_;
    return recordOffset;
}

std::uint64_t WeightFileWriter::addFloat32(std::span<const float> values) {
    return add(2, std::as_bytes(values));
}

std::uint64_t WeightFileWriter::addFloat16(std::span<const float> values) {
    std::vector<std::uint16_t> halves(values.size());
    convertFloatToHalf(values, halves);
    return add(1, std::as_bytes(std::span(halves)));
}

std::uint64_t WeightFileWriter::addInt8(std::span<const std::int8_t> values) {
    return add(4, std::as_bytes(values));
}
std::uint64_t WeightFileWriter::addUInt8(std::span<const std::uint8_t> values) {
    return add(3, std::as_bytes(values));
}
std::uint64_t WeightFileWriter::addInt32(std::span<const std::int32_t> values) {
    return add(14, std::as_bytes(values));
}

// The inverse of unpackBits: element i starts at bit `i * bits`, lowest bit first, and may cross
// into the next byte.
std::uint64_t WeightFileWriter::addPacked(std::uint32_t typeCode, int bits,
                                          std::span<const std::uint8_t> values) {
    const std::uint64_t totalBits = values.size() * static_cast<std::uint64_t>(bits);
    std::vector<std::byte> packed((totalBits + 7) / 8, std::byte{0});
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Drops bits above the element width, which would otherwise be lost without notice or
        // mistaken for part of the value.
        const std::uint32_t v = values[i] & ((1u << bits) - 1u);
        for (int b = 0; b < bits; ++b) {
            const std::uint64_t bit = i * static_cast<std::uint64_t>(bits) + static_cast<std::uint64_t>(b);
            if (v & (1u << b)) packed[bit / 8] |= static_cast<std::byte>(1u << (bit % 8));
        }
    }
    // The unused bits of the last byte are declared as padding, which lets the reader recover the
    // exact count. Nine 1-bit values take 2 bytes and leave 7 padding bits.
    return add(typeCode, packed, packed.size() * 8 - totalBits);
}

// Builds the header afresh on each call, with the record count first and version 2 at byte 4,
// where checkWeightFileHeader looks for it. Further records may be added afterwards, but they show
// up only in a later call.
std::vector<std::byte> WeightFileWriter::bytes() const {
    std::vector<std::byte> out;
    appendLe(out, count_, 4);
    appendLe(out, 2, 4);
    out.resize(64, std::byte{0});
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

ModelBuilder::ModelBuilder(std::string opset, ScalarSpelling spelling)
    : opset_(std::move(opset)), spelling_(spelling) {}

ModelBuilder& ModelBuilder::input(FeatureSpec spec, std::string programType) {
    // A type passed by the caller is used as it is. Otherwise it is derived from the spec, giving
    // for example "tensor<fp32, [1, ?]>", and this must happen before the spec is moved from
    // below.
    if (programType.empty())
        programType = "tensor<" + programDtype(spec.dataType) + ", [" + join(programDims(spec)) + "]>";
    inputs_.push_back({std::move(spec), std::move(programType), false});
    return *this;
}

ModelBuilder& ModelBuilder::state(std::string name, std::vector<std::int64_t> shape) {
    FeatureSpec spec{
        .name = std::move(name), .dataType = MLMultiArrayDataType::float16, .shape = std::move(shape)};
    // Reads the shape from `spec`, because the parameter has already been moved from.
    std::string type = "state<tensor<fp16, " + dimsText(spec.shape) + ">>";
    inputs_.push_back({std::move(spec), std::move(type), true});
    return *this;
}

ModelBuilder& ModelBuilder::output(FeatureSpec spec) {
    outputs_.push_back(std::move(spec));
    return *this;
}

ModelBuilder& ModelBuilder::metadata(std::string key, std::string value) {
    metadata_[std::move(key)] = std::move(value);
    return *this;
}

ModelBuilder& ModelBuilder::functionName(std::string name) {
    functionName_ = std::move(name);
    return *this;
}

ModelBuilder& ModelBuilder::statement(std::string text) {
    statements_.push_back(std::move(text));
    return *this;
}

ModelBuilder& ModelBuilder::returns(std::vector<std::string> names) {
    returns_ = std::move(names);
    return *this;
}

std::string ModelBuilder::str(const std::string& value) const {
    std::string escaped;
    for (const char c : value) {
        // Without the backslash, a quote inside the value would end the literal early.
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return scalar("string", "\"" + escaped + "\"");
}

// The two spellings of one scalar are "int32(3)" and "tensor<int32, []>(3)".
std::string ModelBuilder::scalar(const std::string& dtype, const std::string& value) const {
    return spelling_ == ScalarSpelling::short_ ? dtype + "(" + value + ")"
                                               : "tensor<" + dtype + ", []>(" + value + ")";
}

// The path always names weights/weight.bin, the file that write() creates. `offset` is that of the
// record, not of its data.
std::string ModelBuilder::blobText(const std::string& dtype, const std::vector<std::int64_t>& shape,
                                   std::uint64_t offset) const {
    return "tensor<" + dtype + ", " + dimsText(shape) +
           ">(BLOBFILE(path = " + str("@model_path/weights/weight.bin") +
           ", offset = " + scalar("uint64", std::to_string(offset)) + "))";
}

// Stores the values at once and returns only the text that refers to them, so the caller has to
// place that text in a statement. The number of values is not compared with `shape`.
std::string ModelBuilder::weight(const std::string& dtype, const std::vector<std::int64_t>& shape,
                                 const std::vector<double>& values) {
    std::uint64_t offset = 0;
    if (dtype == "fp32") {
        const std::vector<float> f(values.begin(), values.end());
        offset = weights_.addFloat32(f);
    } else if (dtype == "fp16") {
        const std::vector<float> f(values.begin(), values.end());
        offset = weights_.addFloat16(f);
    } else if (dtype == "int8") {
        std::vector<std::int8_t> v;
        for (const double d : values) v.push_back(static_cast<std::int8_t>(d));
        offset = weights_.addInt8(v);
    } else if (dtype == "uint8") {
        std::vector<std::uint8_t> v;
        for (const double d : values) v.push_back(static_cast<std::uint8_t>(d));
        offset = weights_.addUInt8(v);
    } else if (dtype == "int32") {
        std::vector<std::int32_t> v;
        for (const double d : values) v.push_back(static_cast<std::int32_t>(d));
        offset = weights_.addInt32(v);
    } else {
        // Reached before anything is added, so a refused type leaves the weight file unchanged.
        throw std::invalid_argument("weight type " + dtype + " is not supported by the builder");
    }
    return blobText(dtype, shape, offset);
}

ModelBuilder& ModelBuilder::constant(const std::string& name, const std::string& dtype,
                                     std::vector<std::int64_t> shape, std::vector<double> values) {
    std::string type = shape.empty() && spelling_ == ScalarSpelling::short_
                           ? dtype
                           : "tensor<" + dtype + ", " + dimsText(shape) + ">";
    std::string value;
    // fp16 and fp32 constants go to the weight file from ten values on; nine stay inline. Other
    // types are written inline at any length.
    if ((dtype == "fp16" || dtype == "fp32") && values.size() >= 10) {
        value = weight(dtype, shape, values);
    } else {
        std::vector<std::string> items;
        const bool isFloat = dtype == "fp16" || dtype == "fp32" || dtype == "fp64";
        for (const double v : values) {
            if (dtype == "bool")
                items.push_back(v != 0 ? "true" : "false");
            else if (isFloat)
                items.push_back(hexFloat(v));
            else
                items.push_back(std::to_string(static_cast<long long>(v)));
        }
        // Only a single value with an empty shape is written bare. Everything else becomes one
        // flat list whatever its rank, so shape [2, 2] gives four items without inner brackets.
        const std::string payload = shape.empty() && items.size() == 1 ? items[0] : "[" + join(items) + "]";
        value = shape.empty() ? scalar(dtype, payload)
                              : "tensor<" + dtype + ", " + dimsText(shape) + ">(" + payload + ")";
    }
    return statement(type + " " + name + " = const()[name = " + str(name) + ", val = " + value + "];");
}

std::string ModelBuilder::programText() const {
    std::string s =
        "program(1.0)\n[buildInfo = dict<" +
        (spelling_ == ScalarSpelling::short_ ? std::string("string, string")
                                             : std::string("tensor<string, []>, tensor<string, []>")) +
        ">({{\"compiler-version\", \"3402.4.1\"}})]\n{\n";
    std::vector<std::string> params;
    for (const auto& in : inputs_) params.push_back(in.programType + " " + in.spec.name);
    s += "    func " + functionName_ + "<" + opset_ + ">(" + join(params) + ") {\n";
    // Statements appear in the order they were added, constants included.
    for (const auto& st : statements_) s += "            " + st + "\n";
    std::vector<std::string> outs = returns_;
    // When returns() set no names, the declared outputs are returned in the order they were added.
    if (outs.empty())
        for (const auto& o : outputs_) outs.push_back(o.name);
    s += "        } -> (" + join(outs) + ");\n}\n";
    return s;
}

std::string ModelBuilder::metadataJson() const {
    nlohmann::json m;
    m["metadataOutputVersion"] = "3.0";
    // Any opset not listed, a misspelt one included, gets 10.
    const int spec = opset_ == "ios15"   ? 6
                     : opset_ == "ios16" ? 7
                     : opset_ == "ios17" ? 8
                     : opset_ == "ios18" ? 9
                                         : 10;
    m["specificationVersion"] = spec;
    m["modelType"] = {{"name", "MLModelType_mlProgram"}};
    m["isUpdatable"] = "0";
    m["modelParameters"] = nlohmann::json::array();
    nlohmann::json inputs = nlohmann::json::array(), states = nlohmann::json::array(),
                   outputs = nlohmann::json::array();
    for (const auto& in : inputs_)
        (in.isState ? states : inputs).push_back(featureJson(in.spec, in.isState ? "State" : "MultiArray"));
    for (const auto& out : outputs_) outputs.push_back(featureJson(out, "MultiArray"));
    m["inputSchema"] = inputs;
    m["outputSchema"] = outputs;
    m["stateSchema"] = states;
    m["userDefinedMetadata"] = metadata_;
    m["generatedClassName"] = "model";
    m["method"] = "predict";
    return nlohmann::json::array({m}).dump(2);
}

// Writes the whole folder from the current state and replaces files already there. Being const, it
// can be called again for another folder. The weight file is written even when no weight was
// added, and then holds just its 64-byte header.
std::filesystem::path ModelBuilder::write(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder / "weights");
    writeText(folder / "model.mil", programText());
    writeText(folder / "metadata.json", metadataJson());
    const auto weightBytes = weights_.bytes();
    writeFile(folder / "weights" / "weight.bin", weightBytes);
    // This file has no content beyond two little-endian numbers, followed by zeros up to 64 bytes.
    std::vector<std::byte> header;
    appendLe(header, 502, 4);
    appendLe(header, 5, 4);
    header.resize(64, std::byte{0});
    writeFile(folder / "coremldata.bin", header);
    return folder;
}

} // namespace platform::ml::testing
