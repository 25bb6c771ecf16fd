#include "platform/ml/ModelCompiler.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/ModelPackage.hpp"
#include "platform/system/Files.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void unsupported(const std::string& what) {
    throw MLModelError(MLModelError::Kind::unsupported, "cannot compile: " + what);
}

// ---- program text, in the form MilParser reads

bool isIdentifier(const std::string& name) {
    if (name.empty()) return false;
    const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!start(name[0])) return false;
    for (const char c : name)
        if (!start(c) && !(c >= '0' && c <= '9') && c != '@') return false;
    return name != "inf" && name != "nan";
}

const std::string& identifier(const std::string& name) {
    if (!isIdentifier(name))
        unsupported("the value name '" + name + "' is no identifier of the program text");
    return name;
}

std::string dimsText(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return text + "]";
}

std::string valueTypeText(const ValueType& type) {
    if (type.unknownRank) unsupported("a type of unknown rank");
    switch (type.kind) {
    case ValueType::Kind::tensor:
        return "tensor<" + std::string(dtypeName(type.dtype)) + ", " + dimsText(type.dims) + ">";
    case ValueType::Kind::state:
        return "state<tensor<" + std::string(dtypeName(type.dtype)) + ", " + dimsText(type.dims) + ">>";
    case ValueType::Kind::list:
        if (type.children.size() != 1) unsupported("a list type without its element type");
        return "list<" + valueTypeText(type.children[0]) + ", ?>";
    case ValueType::Kind::tuple: {
        std::string text = "tuple<";
        for (std::size_t i = 0; i < type.children.size(); ++i)
            text += (i ? ", " : "") + valueTypeText(type.children[i]);
        return text + ">";
    }
    case ValueType::Kind::dict:
        if (type.children.size() != 2) unsupported("a dictionary type without its key and value types");
        return "dict<" + valueTypeText(type.children[0]) + ", " + valueTypeText(type.children[1]) + ">";
    }
    unsupported("a type of unknown kind");
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out + "\"";
}

// Floating-point values in hexadecimal, so that every value reads back to the same bits.
std::string floatText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex).ptr;
    return (std::signbit(value) ? "-0x" : "0x") + std::string(buffer, end);
}

std::string elementText(const Tensor& t, std::int64_t i) {
    switch (t.dtype()) {
    case DType::string:
        return quoted(t.stringValues()[static_cast<std::size_t>(i)]);
    case DType::boolean:
        return t.number(i) != 0 ? "true" : "false";
    case DType::fp16:
    case DType::fp32:
    case DType::fp64:
    case DType::bf16:
        return floatText(t.number(i));
    case DType::uint64: {
        std::uint64_t v = 0;
        std::memcpy(&v, t.bytes() + i * 8, 8);
        return std::to_string(v);
    }
    default:
        return std::to_string(t.integer(i));
    }
}

std::string literalText(const Literal& lit);

std::string tensorText(const Tensor& t) {
    std::string text = "tensor<" + std::string(dtypeName(t.dtype())) + ", " + dimsText(t.shape()) + ">(";
    if (t.shape().empty()) return text + elementText(t, 0) + ")";
    text += "[";
    for (std::int64_t i = 0; i < t.count(); ++i) text += (i ? ", " : "") + elementText(t, i);
    return text + "])";
}

std::string literalText(const Literal& lit) {
    if (lit.blob)
        return valueTypeText(lit.type) + "(BLOBFILE(path = string(" + quoted(lit.blob->path) +
               "), offset = uint64(" + std::to_string(lit.blob->offset) + ")))";
    if (lit.tensor) return tensorText(*lit.tensor);
    if (lit.type.kind == ValueType::Kind::tuple) {
        std::string text = "(";
        for (std::size_t i = 0; i < lit.tuple.size(); ++i)
            text += (i ? ", " : "") + literalText(lit.tuple[i]);
        return text + ")";
    }
    if (lit.type.kind == ValueType::Kind::dict) {
        std::string text = valueTypeText(lit.type) + "({";
        for (std::size_t i = 0; i < lit.dictKeys.size(); ++i)
            text += std::string(i ? ", " : "") + "{" + literalText(lit.dictKeys[i]) + ", " +
                    literalText(lit.dictValues[i]) + "}";
        return text + "})";
    }
    unsupported("a literal of type " + valueTypeText(lit.type));
}

std::string attributesText(const std::map<std::string, Literal, std::less<>>& attrs) {
    std::string text = "[";
    bool first = true;
    for (const auto& [name, value] : attrs) {
        text += (first ? "" : ", ") + identifier(name) + " = " + literalText(value);
        first = false;
    }
    return text + "]";
}

std::string bindingText(const Binding& b) {
    return b.literal ? literalText(*b.literal) : identifier(b.name);
}

std::string namedTypes(const std::vector<NamedType>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + valueTypeText(values[i].type) + " " + identifier(values[i].name);
    return text;
}

std::string blockText(const Block& block, const std::string& indent);

std::string operationText(const Operation& op, const std::string& indent) {
    std::string text = indent;
    if (!op.outputs.empty()) text += namedTypes(op.outputs) + " = ";
    text += identifier(op.type) + "(";
    bool first = true;
    for (const auto& [name, arg] : op.args) {
        text += (first ? "" : ", ") + identifier(name) + " = ";
        first = false;
        if (!arg.isTuple) {
            if (arg.bindings.size() != 1) unsupported("an argument of " + op.type + " with several values");
            text += bindingText(arg.bindings[0]);
            continue;
        }
        text += "(";
        for (std::size_t i = 0; i < arg.bindings.size(); ++i)
            text += (i ? ", " : "") + bindingText(arg.bindings[i]);
        text += ")";
    }
    text += ")";
    if (!op.attrs.empty()) text += attributesText(op.attrs);
    for (const auto& block : op.blocks) {
        if (!block.inputs.empty()) text += " (" + namedTypes(block.inputs) + ")";
        text += " " + blockText(block, indent);
    }
    return text + ";\n";
}

// `{ statements } -> (outputs)`
std::string blockText(const Block& block, const std::string& indent) {
    std::string text = "{\n";
    for (const auto& op : block.ops) text += operationText(op, indent + "    ");
    text += indent + "} -> (";
    for (std::size_t i = 0; i < block.outputs.size(); ++i)
        text += (i ? ", " : "") + identifier(block.outputs[i]);
    return text + ")";
}

std::string programText(const Program& program) {
    std::string text = "program(" + program.version + ")\n";
    if (!program.attributes.empty()) text += attributesText(program.attributes) + "\n";
    text += "{\n";
    for (const auto& f : program.functions) {
        text += "    func " + identifier(f.name) + "<" + identifier(f.opsetTag) + ">(" +
                namedTypes(f.inputs) + ") " + blockText(f.body, "    ") + ";\n";
    }
    return text + "}\n";
}

// ---- metadata.json, in the form ModelMetadata reads

std::string dataTypeName(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float64:
        return "Double";
    case MLMultiArrayDataType::float32:
        return "Float32";
    case MLMultiArrayDataType::float16:
        return "Float16";
    case MLMultiArrayDataType::int32:
        return "Int32";
    case MLMultiArrayDataType::int8:
        return "Int8";
    }
    unsupported("an array of unknown element type");
}

std::string featureTypeName(MLFeatureType type) {
    switch (type) {
    case MLFeatureType::multiArray:
        return "MultiArray";
    case MLFeatureType::state:
        return "State";
    case MLFeatureType::int64:
        return "Int64";
    case MLFeatureType::doubleValue:
        return "Double";
    case MLFeatureType::string:
        return "String";
    case MLFeatureType::image:
        return "Image";
    case MLFeatureType::dictionary:
        return "Dictionary";
    case MLFeatureType::sequence:
        return "Sequence";
    default:
        return "Invalid";
    }
}

std::string shapeString(const std::vector<std::int64_t>& shape) {
    return nlohmann::json(shape).dump();
}

nlohmann::json featureJson(const MLFeatureDescription& d) {
    nlohmann::json entry{{"name", d.name},
                         {"type", featureTypeName(d.type)},
                         {"isOptional", d.isOptional ? "1" : "0"},
                         {"shortDescription", d.shortDescription}};
    if (d.stateConstraint) {
        entry["dataType"] = dataTypeName(d.stateConstraint->dataType);
        entry["shape"] = shapeString(d.stateConstraint->bufferShape);
    }
    if (d.multiArrayConstraint) {
        const auto& c = *d.multiArrayConstraint;
        entry["dataType"] = dataTypeName(c.dataType);
        entry["shape"] = shapeString(c.shape);
        using Type = MLMultiArrayShapeConstraint::Type;
        entry["hasShapeFlexibility"] = c.shapeConstraint.type == Type::unspecified ? "0" : "1";
        if (c.shapeConstraint.type == Type::range) {
            nlohmann::json ranges = nlohmann::json::array();
            for (const auto& r : c.shapeConstraint.sizeRangeForDimension)
                ranges.push_back({r.lower, r.upper});
            entry["shapeRange"] = ranges.dump();
        } else if (c.shapeConstraint.type == Type::enumerated) {
            entry["enumeratedShapes"] = nlohmann::json(c.shapeConstraint.enumeratedShapes).dump();
        }
    }
    return entry;
}

std::string metadataText(const MLModelDescription& d) {
    nlohmann::json root{{"metadataOutputVersion", "3.0"},
                        {"modelType", {{"name", "MLModelType_mlProgram"}}},
                        {"author", d.author},
                        {"license", d.license},
                        {"shortDescription", d.shortDescription},
                        {"version", d.versionString},
                        {"userDefinedMetadata", d.userDefinedMetadata}};
    for (const auto& [key, list] :
         {std::pair{"inputSchema", &d.inputs}, std::pair{"outputSchema", &d.outputs},
          std::pair{"stateSchema", &d.states}}) {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& feature : *list) entries.push_back(featureJson(feature));
        root[key] = std::move(entries);
    }
    return nlohmann::json::array({root}).dump(2);
}

// ---- files

[[noreturn]] void ioFailure(const std::string& what, const fs::path& path, const std::error_code& error) {
    throw MLModelError(MLModelError::Kind::io,
                       "cannot compile: " + what + " " + path.string() + ": " + error.message());
}

// Every file below `from` but `skipped`, at the same place below `to`: a hard link, or a copy.
void placeFiles(const fs::path& from, const fs::path& to, const fs::path& skipped) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (it->is_directory()) {
            fs::create_directories(target, error);
            if (error) ioFailure("creating", target, error);
            continue;
        }
        if (it->path() == skipped) continue;
        fs::create_hard_link(it->path(), target, error);
        if (!error) continue;
        error.clear();
        fs::copy_file(it->path(), target, error);
        if (error) ioFailure("copying", it->path(), error);
    }
    if (error) ioFailure("reading", from, error);
}

} // namespace

fs::path compileModelPackage(const fs::path& package, const fs::path& destination) {
    const ModelPackage source = readModelPackage(package);
    // Written in full before anything touches the disk: a program the text cannot hold leaves
    // nothing behind.
    const std::string program = programText(source.spec.program);
    const std::string metadata = metadataText(source.spec.description);

    std::error_code error;
    if (fs::exists(destination, error) || !fs::create_directories(destination, error))
        ioFailure("creating", destination, error ? error : std::make_error_code(std::errc::file_exists));
    try {
        placeFiles(source.modelFolder, destination,
                   source.modelFolder / fs::path(source.specFileName).filename());
        platform::system::writeFileAtomically(destination / "model.mil", program);
        platform::system::writeFileAtomically(destination / "metadata.json", metadata);
        platform::system::writeFileAtomically(destination / "coremldata.bin", std::string_view());
    } catch (const platform::system::FileError& failure) {
        fs::remove_all(destination, error);
        throw MLModelError(MLModelError::Kind::io, std::string("cannot compile: ") + failure.what());
    } catch (...) {
        fs::remove_all(destination, error);
        throw;
    }
    return destination;
}

} // namespace platform::ml
