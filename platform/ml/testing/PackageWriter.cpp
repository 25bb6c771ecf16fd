/*
 * Parses the program text and metadata JSON of a ModelBuilder, re-encodes the parsed structures as
 * protobuf, and writes them with a manifest and the weight bytes into a package folder. Encoding
 * runs bottom-up: a helper returns a finished ProtoWriter and its parent copies those bytes in
 * behind a length prefix, so a child has to be complete before it is added. Types, literals and
 * blocks can nest, so their encoders recurse. Field numbers are written as bare integers and have
 * to match the schema the model loader reads.
 */
#include "platform/ml/testing/PackageWriter.hpp"

#include "platform/ml/MilParser.hpp"
#include "platform/ml/ModelMetadata.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace platform::ml::testing {
namespace {

// With no default label, a compiler that checks enum switches can report a DType added without a
// code here.
std::uint64_t dtypeCode(DType t) {
    switch (t) {
    case DType::boolean:
        return 1;
    case DType::string:
        return 2;
    case DType::fp16:
        return 10;
    case DType::fp32:
        return 11;
    case DType::fp64:
        return 12;
    case DType::bf16:
        return 13;
    case DType::int8:
        return 21;
    case DType::int16:
        return 22;
    case DType::int32:
        return 23;
    case DType::int64:
        return 24;
    case DType::int4:
        return 25;
    case DType::uint8:
        return 31;
    case DType::uint16:
        return 32;
    case DType::uint32:
        return 33;
    case DType::uint64:
        return 34;
    case DType::uint4:
        return 35;
    case DType::uint2:
        return 36;
    case DType::uint1:
        return 37;
    case DType::uint6:
        return 38;
    case DType::uint3:
        return 39;
    }
    // Reached only for a value outside the enumerators above; 0 is none of their codes.
    return 0;
}

// The field number carries the kind: tensor 1, list 2, tuple 3, dict 4, state 5. Element types of
// containers come from recursive calls.
ProtoWriter valueType(const ValueType& vt) {
    ProtoWriter w;
    switch (vt.kind) {
    case ValueType::Kind::tensor:
    case ValueType::Kind::state: {
        ProtoWriter tensor;
        tensor.varint(1, dtypeCode(vt.dtype));
        // A scalar has rank 0 and no dimension messages. Unknown rank is -1, which int64
        // sign-extends to a ten-byte varint.
        tensor.int64(2, vt.unknownRank ? -1 : static_cast<std::int64_t>(vt.dims.size()));
        for (const auto d : vt.dims) {
            ProtoWriter dim;
            // A negative size means unknown and uses member 2 with an explicit false; a known size
            // uses member 1. So [2, -1] gives rank 2, then a dimension {1: {1: 2}} and a dimension
            // {2: {1: 0}}.
            if (d < 0)
                dim.message(2, ProtoWriter().varint(1, 0));
            else
                dim.message(1, ProtoWriter().varint(1, static_cast<std::uint64_t>(d)));
            tensor.message(3, dim);
        }
        // A state holds a complete value type, so its tensor sits one level deeper than a plain
        // one: field 5, then 1, then the tensor's own field 1.
        if (vt.kind == ValueType::Kind::tensor) return w.message(1, tensor);
        return w.message(5, ProtoWriter().message(1, ProtoWriter().message(1, tensor)));
    }
    case ValueType::Kind::list: {
        ProtoWriter list;
        if (!vt.children.empty()) list.message(1, valueType(vt.children[0]));
        // The length is given as an unknown dimension, the same member 2 as above. The empty inner
        // message still emits its tag and a zero length, so the member counts as present.
        list.message(2, ProtoWriter().message(2, ProtoWriter()));
        return w.message(2, list);
    }
    case ValueType::Kind::tuple: {
        ProtoWriter tuple;
        for (const auto& c : vt.children) tuple.message(1, valueType(c));
        return w.message(3, tuple);
    }
    case ValueType::Kind::dict: {
        ProtoWriter dict;
        // Key and value types are written only as a pair; otherwise field 4 is still emitted,
        // empty, and marks the kind.
        if (vt.children.size() == 2)
            dict.message(1, valueType(vt.children[0])).message(2, valueType(vt.children[1]));
        return w.message(4, dict);
    }
    }
    return w;
}

// The TensorValue member the model tools write for each element type.
ProtoWriter tensorValue(const Tensor& t) {
    const DType d = t.dtype();
    const auto n = static_cast<std::size_t>(t.count());
    // The elements go into this inner message under field 1, and `member` selects the outer field
    // that holds it, which tells a reader how the elements are stored.
    ProtoWriter list;
    std::uint32_t member = 0;
    if (d == DType::string) {
        member = 4;
        for (const auto& s : t.stringValues()) list.string(1, s);
    } else if (d == DType::fp32) {
        member = 1;
        // The tensor's memory is copied as it lies, which equals protobuf's packed float layout on
        // a little-endian host.
        list.bytes(1, std::span(t.bytes(), n * 4));
    } else if (d == DType::fp64) {
        member = 6;
        list.bytes(1, std::span(t.bytes(), n * 8));
    } else if (d == DType::boolean || d == DType::int16 || d == DType::int32 || d == DType::uint16 ||
               d == DType::int64 || d == DType::uint64) {
        member = d == DType::boolean ? 3 : (d == DType::int64 || d == DType::uint64) ? 5 : 2;
        std::vector<std::int64_t> values;
        for (std::size_t i = 0; i < n; ++i) {
            std::int64_t v = 0;
            // 64-bit elements are moved as bit patterns, so a uint64 above the int64 range
            // survives: 2^64-1 is held as -1 here and cast back to the same bits when written.
            if (d == DType::int64 || d == DType::uint64)
                std::memcpy(&v, t.bytes() + i * 8, 8);
            else
                v = t.integer(static_cast<std::int64_t>(i));
            values.push_back(v);
        }
        list.packedVarints(1, values);
    } else if (const int bits = subByteBits(d); bits > 0) {
        member = 7;
        // Rounds up to whole bytes: five 3-bit elements need 15 bits, so (15 + 7) / 8 = 2 bytes.
        // They start at zero because the loop only sets bits.
        std::vector<std::byte> packed((n * static_cast<std::size_t>(bits) + 7) / 8, std::byte{0});
        const auto* p = t.as<std::uint8_t>();
        for (std::size_t i = 0; i < n; ++i)
            for (int b = 0; b < bits; ++b)
                if (p[i] & (1u << b)) {
                    // Elements follow each other without gaps, lowest bit first, and may cross a
                    // byte. With 3 bits, element 2 starts at bit 6, so the value 5 sets bit 6 of
                    // byte 0 and bit 0 of byte 1. Source bits above the width are ignored, which
                    // drops the sign extension of a negative int4.
                    const std::size_t bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                    packed[bit / 8] |= static_cast<std::byte>(1u << (bit % 8));
                }
        list.bytes(1, packed);
    } else {
        member = 7; // fp16, bf16, int8, uint8, uint32: raw little-endian
        list.bytes(1, std::span(t.bytes(), static_cast<std::size_t>(t.byteSize())));
    }
    return ProtoWriter().message(member, list);
}

// A literal is its type followed by one of two forms: a reference into a weight file in field 5,
// or an immediate value in field 3. Dict and tuple members are whole literals themselves, each
// with its own type.
ProtoWriter value(const Literal& lit) {
    ProtoWriter w;
    w.message(2, valueType(lit.type));
    if (lit.blob) {
        ProtoWriter blob;
        blob.string(1, lit.blob->path).varint(2, lit.blob->offset);
        return w.message(5, blob);
    }
    ProtoWriter immediate;
    if (lit.type.kind == ValueType::Kind::dict) {
        ProtoWriter dict;
        // Keys and values are parallel arrays, so dictValues must be at least as long as dictKeys.
        for (std::size_t i = 0; i < lit.dictKeys.size(); ++i)
            dict.message(
                1, ProtoWriter().message(1, value(lit.dictKeys[i])).message(2, value(lit.dictValues[i])));
        immediate.message(4, dict);
    } else if (lit.type.kind == ValueType::Kind::tuple) {
        ProtoWriter tuple;
        for (const auto& m : lit.tuple) tuple.message(1, value(m));
        immediate.message(2, tuple);
    } else if (lit.tensor) {
        immediate.message(1, tensorValue(*lit.tensor));
    }
    // A literal without a tensor that is neither dict nor tuple still gets field 3, with an empty
    // body.
    return w.message(3, immediate);
}

ProtoWriter namedType(const NamedType& t) {
    return ProtoWriter().string(1, t.name).message(2, valueType(t.type));
}

// Declared ahead because operations contain blocks and blocks contain operations.
ProtoWriter block(const Block& b);

ProtoWriter operation(const Operation& op) {
    ProtoWriter w;
    w.string(1, op.type);
    for (const auto& [name, arg] : op.args) {
        ProtoWriter argument;
        // Bindings keep their order, so an argument given as (a, b) becomes two binding messages
        // inside one argument.
        for (const auto& b : arg.bindings) {
            ProtoWriter binding;
            if (b.literal)
                binding.message(2, value(*b.literal));
            else
                binding.string(1, b.name);
            argument.message(1, binding);
        }
        // Protobuf encodes a map as repeated entries with the key in field 1 and the value in
        // field 2. Attributes, functions and user metadata below use the same form.
        w.message(2, ProtoWriter().string(1, name).message(2, argument));
    }
    for (const auto& out : op.outputs) w.message(3, namedType(out));
    for (const auto& b : op.blocks) w.message(4, block(b));
    for (const auto& [name, lit] : op.attrs)
        w.message(5, ProtoWriter().string(1, name).message(2, value(lit)));
    return w;
}

ProtoWriter block(const Block& b) {
    ProtoWriter w;
    for (const auto& in : b.inputs) w.message(1, namedType(in));
    for (const auto& out : b.outputs) w.string(2, out);
    for (const auto& op : b.ops) w.message(3, operation(op));
    return w;
}

// The text is the opset number minus ten for 15 to 18, so 17 gives CoreML7; any other number gives
// CoreML9.
std::string opsetText(int opset) {
    switch (opset) {
    case 15:
        return "CoreML5";
    case 16:
        return "CoreML6";
    case 17:
        return "CoreML7";
    case 18:
        return "CoreML8";
    default:
        return "CoreML9";
    }
}

ProtoWriter arrayType(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type,
                      const MLMultiArrayShapeConstraint& constraint) {
    ProtoWriter w;
    w.packedVarints(1, shape).varint(2, static_cast<std::uint64_t>(type));
    // The default shape above is written in each case; enumerated shapes or per-dimension ranges
    // are added to it, and other constraint types add nothing.
    if (constraint.type == MLMultiArrayShapeConstraint::Type::enumerated) {
        ProtoWriter shapes;
        for (const auto& s : constraint.enumeratedShapes)
            shapes.message(1, ProtoWriter().packedVarints(1, s));
        w.message(21, shapes);
    } else if (constraint.type == MLMultiArrayShapeConstraint::Type::range) {
        ProtoWriter ranges;
        for (const auto& r : constraint.sizeRangeForDimension)
            ranges.message(1, ProtoWriter().varint(1, static_cast<std::uint64_t>(r.lower)).int64(2, r.upper));
        w.message(31, ranges);
    }
    return w;
}

ProtoWriter feature(const MLFeatureDescription& d) {
    ProtoWriter type;
    if (d.multiArrayConstraint) {
        const auto& c = *d.multiArrayConstraint;
        type.message(5, arrayType(c.shape, c.dataType, c.shapeConstraint));
    } else if (d.stateConstraint) {
        type.message(8, ProtoWriter().message(
                            1, arrayType(d.stateConstraint->bufferShape, d.stateConstraint->dataType, {})));
    }
    // Left out when false, since an absent field reads as false. Field 1000 needs a two-byte tag:
    // 1000 << 3 is 8000, so the bytes are C0 3E 01.
    if (d.isOptional) type.varint(1000, 1);
    ProtoWriter w;
    w.string(1, d.name);
    if (!d.shortDescription.empty()) w.string(2, d.shortDescription);
    return w.message(3, type);
}

void writeFile(const std::filesystem::path& path, std::span<const std::byte> data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open also makes the write fail, so this one check covers both.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

} // namespace

// Emits seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes
// AC 02. The loop tests at its end so that 0 still produces one byte.
ProtoWriter& ProtoWriter::rawVarint(std::uint64_t value) {
    do {
        const auto low = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        data_.push_back(static_cast<std::byte>(value ? (low | 0x80) : low));
    } while (value);
    return *this;
}

ProtoWriter& ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
    // Wire type 0 leaves the low three tag bits clear. The field number is widened before the
    // shift so no high bits are lost.
    return rawVarint(static_cast<std::uint64_t>(field) << 3).rawVarint(value);
}

ProtoWriter& ProtoWriter::fixed32(std::uint32_t field, std::uint32_t bits) {
    rawVarint((static_cast<std::uint64_t>(field) << 3) | 5);
    // Shifting out single bytes gives little-endian order whatever the host's order is.
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
    return *this;
}

ProtoWriter& ProtoWriter::fixed64(std::uint32_t field, std::uint64_t bits) {
    rawVarint((static_cast<std::uint64_t>(field) << 3) | 1);
    for (int i = 0; i < 8; ++i) data_.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
    return *this;
}

// Strings, messages and packed lists all end up here. `data` must not point into this writer's own
// buffer, because appending the tag may reallocate it.
ProtoWriter& ProtoWriter::bytes(std::uint32_t field, std::span<const std::byte> data) {
    rawVarint((static_cast<std::uint64_t>(field) << 3) | 2).rawVarint(data.size());
    return raw(data);
}

ProtoWriter& ProtoWriter::string(std::uint32_t field, std::string_view text) {
    return bytes(field, std::as_bytes(std::span(text.data(), text.size())));
}

ProtoWriter& ProtoWriter::packedVarints(std::uint32_t field, std::span<const std::int64_t> values) {
    // The elements are encoded separately first because their total byte length precedes them. An
    // empty list still writes the tag and length 0, and a negative value takes ten bytes.
    ProtoWriter body;
    for (const auto v : values) body.rawVarint(static_cast<std::uint64_t>(v));
    return bytes(field, body.data());
}

ProtoWriter& ProtoWriter::raw(std::span<const std::byte> data) {
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
}

std::vector<std::byte> encodeModelSpec(const Program& program, const MLModelDescription& description,
                                       std::int64_t specificationVersion) {
    ProtoWriter desc;
    for (const auto& d : description.inputs) desc.message(1, feature(d));
    for (const auto& d : description.outputs) desc.message(10, feature(d));
    for (const auto& d : description.states) desc.message(13, feature(d));
    ProtoWriter metadata;
    // Empty texts are omitted because an absent string reads as empty; the metadata message itself
    // is written regardless.
    if (!description.shortDescription.empty()) metadata.string(1, description.shortDescription);
    if (!description.versionString.empty()) metadata.string(2, description.versionString);
    if (!description.author.empty()) metadata.string(3, description.author);
    if (!description.license.empty()) metadata.string(4, description.license);
    for (const auto& [key, text] : description.userDefinedMetadata)
        metadata.message(100, ProtoWriter().string(1, key).string(2, text));
    desc.message(100, metadata);

    ProtoWriter prog;
    prog.int64(1, 1);
    for (const auto& f : program.functions) {
        ProtoWriter fn;
        for (const auto& in : f.inputs) fn.message(1, namedType(in));
        // The same text selects the active opset in field 2 and keys the body in field 3. If the
        // two differed, the selected opset would have no body.
        const std::string opset = opsetText(f.opset);
        fn.string(2, opset);
        fn.message(3, ProtoWriter().string(1, opset).message(2, block(f.body)));
        prog.message(2, ProtoWriter().string(1, f.name).message(2, fn));
    }
    for (const auto& [name, lit] : program.attributes)
        prog.message(4, ProtoWriter().string(1, name).message(2, value(lit)));

    ProtoWriter model;
    model.int64(1, specificationVersion).message(2, desc).message(502, prog);
    return model.data();
}

std::string manifestJson(const std::string& specPath) {
    nlohmann::json m;
    m["fileFormatVersion"] = "1.0.0";
    m["rootModelIdentifier"] = "4C3A5F0E-9B1D-4E2A-8F6C-0D7B2E9A1C35";
    // The JSON library turns a list of pairs that start with a string into an object, so this
    // becomes entries keyed by identifier. The first key must equal rootModelIdentifier, or the
    // root cannot be found.
    m["itemInfoEntries"] = {
        {"4C3A5F0E-9B1D-4E2A-8F6C-0D7B2E9A1C35", {{"name", "model.mlmodel"}, {"path", specPath}}},
        {"A0F1B2C3-D4E5-4F60-8172-93A4B5C6D7E8", {{"name", "weights"}, {"path", "com.apple.CoreML/weights"}}},
    };
    return m.dump(2);
}

std::filesystem::path writePackage(ModelBuilder& builder, const std::filesystem::path& package) {
    // Both texts are parsed before anything is created, so an exception from parsing leaves no
    // partial package.
    const Program program = parseProgram(builder.programText(), "model.mil");
    const std::string metadata = builder.metadataJson();
    const MLModelDescription description = parseModelMetadata(metadata, "metadata.json");
    // The top level of the metadata is an array whose first element describes the model; a missing
    // version makes get throw.
    const auto version = nlohmann::json::parse(metadata)[0]["specificationVersion"].get<std::int64_t>();
    const auto root = package / "Data" / "com.apple.CoreML";
    // Creates the package folder and each level below it. This has to come before the writes,
    // since opening a file does not create its folder.
    std::filesystem::create_directories(root / "weights");
    const std::string manifest = manifestJson();
    writeFile(package / "Manifest.json", std::as_bytes(std::span(manifest.data(), manifest.size())));
    writeFile(root / "model.mlmodel", encodeModelSpec(program, description, version));
    writeFile(root / "weights" / "weight.bin", builder.weights().bytes());
    return package;
}

} // namespace platform::ml::testing
