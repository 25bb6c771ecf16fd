/*
 * Turns a parsed model package into a folder on disk in two phases, preparing everything in memory
 * first and writing afterwards. The preparation renders the program through mutually recursive
 * text functions (program, block, operation, literal, type), renders the description as JSON, and
 * walks the model folder into a list of placements. Each of these steps throws on input it cannot
 * represent, so a refusal there needs no cleanup. The writing phase makes the destination, places
 * the listed entries and adds the generated files. A failure once the destination is made removes
 * it together with the parent folders created for it.
 */
#include "platform/ml/ModelCompiler.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/ModelPackage.hpp"
#include "platform/system/Files.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

// Being noreturn, this can stand as the last statement of a function that returns a value, as the
// functions that switch over a kind use it.
[[noreturn]] void unsupported(const std::string& what) {
    throw MLModelError(MLModelError::Kind::unsupported, "cannot compile: " + what);
}

// ---- program text, in the form MilParser reads

bool isIdentifier(const std::string& name) {
    if (name.empty()) return false;
    const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!start(name[0])) return false;
    // Digits and '@' may follow the first character but not start the name: "a@1" passes, while
    // "1a" and "@a" do not.
    for (const char c : name)
        if (!start(c) && !(c >= '0' && c <= '9') && c != '@') return false;
    // floatText writes these two words as values, so a value with such a name could not be told
    // from a number.
    return name != "inf" && name != "nan";
}

// Hands back its own argument so that the check can sit inside a concatenation. The reference
// lasts no longer than the string passed in.
const std::string& identifier(const std::string& name) {
    if (!isIdentifier(name))
        unsupported("the value name '" + name + "' is no identifier of the program text");
    return name;
}

// A negative size stands for an unknown one: {1, -1, 4} gives "[1, ?, 4]". No dimensions give
// "[]", the form of a scalar.
std::string dimsText(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
    return text + "]";
}

// Recursion puts element, key and value types through the same checks, so an unknown rank is
// refused at any depth. That test comes first because dimsText would otherwise print whatever dims
// holds as if it were the shape.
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

// A quote or backslash gets a backslash here and is then appended itself by the last branch, so
// a"b becomes "a\"b". Newline and tab become two-character escapes; other characters pass through
// unchanged.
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
    // The longest hexadecimal form of a double, such as 1.fffffffffffffp+1023, takes 21
    // characters, so the conversion cannot run out of room and its error code is not looked at.
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::hex).ptr;
    // to_chars writes no "0x", and the sign has to come before that prefix, so the magnitude is
    // converted alone and both are added here: -0.5 gives "-0x1p-1". Using signbit rather than a
    // comparison with zero keeps the sign of -0.0.
    return (std::signbit(value) ? "-0x" : "0x") + std::string(buffer, end);
}

// The index is flat, counting elements across all dimensions, and must be below the element count.
// Small float types widen to double without loss before they are printed.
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
    // Values from 2^63 up do not fit a signed 64-bit integer, so the eight bytes are taken as they
    // lie. memcpy does this without asking for alignment.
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
    // A scalar is written without the inner brackets and still has one element to read, at index
    // 0.
    if (t.shape().empty()) return text + elementText(t, 0) + ")";
    text += "[";
    // Elements are listed flat whatever the rank, leaving the structure to the shape in the type:
    // a 2 by 2 tensor is written as one list of four values.
    for (std::int64_t i = 0; i < t.count(); ++i) text += (i ? ", " : "") + elementText(t, i);
    return text + "])";
}

std::string literalText(const Literal& lit) {
    // Tested first, so a literal kept in a blob file stays a reference of path and offset and its
    // data is not expanded into the text. The path is written unchanged, which works because
    // placements keeps files at the same relative place.
    if (lit.blob)
        return valueTypeText(lit.type) + "(BLOBFILE(path = string(" + quoted(lit.blob->path) +
               "), offset = uint64(" + std::to_string(lit.blob->offset) + ")))";
    if (lit.tensor) return tensorText(*lit.tensor);
    // Tuples carry no type prefix of their own; each member writes its own type through the
    // recursion.
    if (lit.type.kind == ValueType::Kind::tuple) {
        std::string text = "(";
        for (std::size_t i = 0; i < lit.tuple.size(); ++i)
            text += (i ? ", " : "") + literalText(lit.tuple[i]);
        return text + ")";
    }
    if (lit.type.kind == ValueType::Kind::dict) {
        std::string text = valueTypeText(lit.type) + "({";
        // Keys and values are parallel lists: dictValues must hold at least as many entries as
        // dictKeys, since only the latter sets the bound.
        for (std::size_t i = 0; i < lit.dictKeys.size(); ++i)
            text += std::string(i ? ", " : "") + "{" + literalText(lit.dictKeys[i]) + ", " +
                    literalText(lit.dictValues[i]) + "}";
        return text + "})";
    }
    // List literals end here, as does a tensor-typed literal that has neither a blob nor a tensor.
    unsupported("a literal of type " + valueTypeText(lit.type));
}

// The map iterates in name order, so equal attributes give equal text.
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

// Declared ahead because operations contain blocks and blocks contain operations.
std::string blockText(const Block& block, const std::string& indent);

std::string operationText(const Operation& op, const std::string& indent) {
    std::string text = indent;
    // An operation without outputs starts directly with its type, with no " = " before it.
    if (!op.outputs.empty()) text += namedTypes(op.outputs) + " = ";
    text += identifier(op.type) + "(";
    bool first = true;
    for (const auto& [name, arg] : op.args) {
        text += (first ? "" : ", ") + identifier(name) + " = ";
        first = false;
        if (!arg.isTuple) {
            // Catches an empty argument as well as one with several values, so the access to the
            // first binding below is within bounds.
            if (arg.bindings.size() != 1) unsupported("an argument of " + op.type + " with several values");
            text += bindingText(arg.bindings[0]);
            continue;
        }
        // The tuple flag decides on the parentheses, not the number of bindings: a tuple of one is
        // written "(a)" and an empty one "()".
        text += "(";
        for (std::size_t i = 0; i < arg.bindings.size(); ++i)
            text += (i ? ", " : "") + bindingText(arg.bindings[i]);
        text += ")";
    }
    text += ")";
    if (!op.attrs.empty()) text += attributesText(op.attrs);
    for (const auto& block : op.blocks) {
        if (!block.inputs.empty()) text += " (" + namedTypes(block.inputs) + ")";
        // The block gets the operation's own indent, which lines its closing brace up with the
        // operation; blockText adds four spaces for the statements inside.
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

// The version goes in as it stands, without quoting or checking, whereas function names and opset
// tags must pass as identifiers.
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
    // With no default case, a value outside the list falls through to the refusal below.
    // featureTypeName differs here: it writes "Invalid" and carries on.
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

// Gives JSON text to be stored as a string, not a JSON array: {1, 4} becomes the string "[1,4]".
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
    // Comes after the state constraint and writes the same two keys, so if both were present the
    // array constraint's data type and shape would stand.
    if (d.multiArrayConstraint) {
        const auto& c = *d.multiArrayConstraint;
        entry["dataType"] = dataTypeName(c.dataType);
        entry["shape"] = shapeString(c.shape);
        using Type = MLMultiArrayShapeConstraint::Type;
        entry["hasShapeFlexibility"] = c.shapeConstraint.type == Type::unspecified ? "0" : "1";
        if (c.shapeConstraint.type == Type::range) {
            // Starting from an explicit array makes an empty list of ranges print as "[]" instead
            // of "null". Ranges 1 to 8 and 4 to 4 give the string "[[1,8],[4,4]]".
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
        // An explicit array again, so that a model without states, for instance, gets an empty
        // schema and not a null.
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& feature : *list) entries.push_back(featureJson(feature));
        root[key] = std::move(entries);
    }
    // The reader's form is a list holding one description object, hence the wrapping array.
    return nlohmann::json::array({root}).dump(2);
}

// ---- files

[[noreturn]] void ioFailure(const std::string& what, const fs::path& path, const std::error_code& error) {
    throw MLModelError(MLModelError::Kind::io,
                       "cannot compile: " + what + " " + path.string() + ": " + error.message());
}

// One entry of the compiled folder: a folder (no source) or a file whose bytes come from `source`.
struct Placement {
    fs::path relative; // below the destination; names read from the package's folders, never ".."
    fs::path source;
};

// What the folder holding the model file places in the compiled folder, found before anything is
// written. Links are never followed into place: a package comes from the hub or from the user, and
// a link could name any folder of the machine. A link to a file inside the package is placed as a
// copy of that file; a link that leaves the package, dangles or names a folder, and anything that
// is neither a file nor a folder (a FIFO would block the copy), refuses the package.
std::vector<Placement> placements(const fs::path& from, const fs::path& package, const std::string& name,
                                  const fs::path& skipped) {
    std::error_code error;
    // Resolving the package once gives the reference path for every containment check below,
    // including those on link targets, which are resolved the same way.
    const fs::path root = fs::canonical(package, error);
    if (error) ioFailure("reading", package, error);
    const auto refuse = [&](const fs::path& entry, const std::string& what) {
        throw MLModelError(MLModelError::Kind::corrupt, "cannot compile: " + name + "/" +
                                                            entry.lexically_relative(root).generic_string() +
                                                            " is " + what);
    };
    // This compares path text only, so the folder must already be spelled in canonical form. With
    // a root of /a/M, /a/M/Data gives "Data" and passes, while /a/N gives "../N" and is refused. A
    // relative spelling yields an empty path and is refused too.
    const fs::path folder = from.lexically_relative(root);
    if (folder.empty() || *folder.begin() == "..")
        throw MLModelError(MLModelError::Kind::corrupt,
                           "cannot compile: " + name +
                               ": the folder holding the model file lies outside the package");
    // The walk reports a folder before its contents, and this order is kept: place relies on it to
    // have each parent made before the entries inside.
    std::vector<Placement> out;
    // The iterator does not descend into linked folders by default. A failing increment also ends
    // the loop, so the error must be examined after it, or a partial listing would pass for a
    // complete one.
    for (fs::recursive_directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
        const fs::path& entry = it->path();
        // This is the model file itself, whose content goes into the generated program and
        // metadata instead.
        if (entry == skipped) continue;
        // symlink_status describes the entry itself; plain status would report a link as whatever
        // it points to and the link checks below would be skipped.
        const auto status = it->symlink_status(error);
        if (error) ioFailure("reading", entry, error);
        Placement placement{entry.lexically_relative(from), {}};
        if (fs::is_directory(status)) {
            out.push_back(std::move(placement));
            continue;
        }
        placement.source = entry;
        if (fs::is_symlink(status)) {
            std::error_code resolving;
            // Resolves the whole chain of links, so the containment check applies to the final
            // file and not to the text of the first link. A loop fails here just as a missing
            // target does.
            placement.source = fs::canonical(entry, resolving);
            if (resolving) refuse(entry, "a symbolic link to nothing");
            const fs::path inside = placement.source.lexically_relative(root);
            if (inside.empty() || *inside.begin() == "..")
                refuse(entry, "a symbolic link leading out of the package");
            // The resolved path has no links left in it. Should this query fail, the returned
            // status is not that of a regular file, so the entry is refused.
            const auto named = fs::symlink_status(placement.source, resolving);
            if (fs::is_directory(named)) refuse(entry, "a symbolic link to a folder");
            if (!fs::is_regular_file(named)) refuse(entry, "a symbolic link to something other than a file");
        } else if (!fs::is_regular_file(status)) {
            refuse(entry, "neither a file nor a folder");
        }
        out.push_back(std::move(placement));
    }
    if (error) ioFailure("reading", from, error);
    return out;
}

// `destination / relative`, checked by its text alone to stay below the destination.
fs::path below(const fs::path& destination, const fs::path& relative) {
    bool inside = !relative.empty() && !relative.has_root_path();
    // An empty part appears for a trailing slash, so "a/" is refused along with "a/../b" and
    // "./a", while "weights/w.bin" passes.
    for (const auto& part : relative) inside = inside && part != ".." && part != "." && !part.empty();
    if (!inside)
        throw MLModelError(MLModelError::Kind::corrupt, "cannot compile: the entry '" +
                                                            relative.generic_string() +
                                                            "' leaves the destination");
    return destination / relative;
}

// A copy that never writes through a link: the target is created new (O_EXCL refuses a link left
// in its place), and the source is not followed either.
void copyFile(const fs::path& source, const fs::path& target) {
    const auto failed = [](const fs::path& path, int code) {
        ioFailure("copying", path, std::error_code(code, std::generic_category()));
    };
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) failed(source, errno);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        // close may overwrite errno, so the code from the failed open is saved first.
        const int code = errno;
        ::close(in);
        failed(target, code);
    }
    std::vector<char> buffer(1 << 20);
    int failure = 0;
    // Zero bytes read means end of file. The starting value of 1 only gets the loop going, and the
    // same value after a failed read either retries an interrupted call or lets the recorded
    // failure end the loop.
    for (ssize_t got = 1; got != 0 && failure == 0;) {
        got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno != EINTR) failure = errno;
            got = 1;
            continue;
        }
        // A write may accept fewer bytes than offered: with 1000 read and 600 taken, the next
        // round offers the 400 left, starting at offset 600.
        for (ssize_t written = 0; written < got && failure == 0;) {
            const ssize_t n = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (n >= 0)
                written += n;
            else if (errno != EINTR)
                failure = errno;
        }
    }
    ::close(in);
    // Some file systems report a failed write only on close, so its result counts, but it does not
    // replace an earlier error. The unfinished target stays on disk for compileModelPackage to
    // remove.
    if (::close(out) != 0 && failure == 0) failure = errno;
    if (failure != 0) failed(target, failure);
}

// Every placement at its place below `to`, which this compile made: a folder is made new (never
// one already there, which could be a link), a file is a hard link where the file system allows
// and a copy otherwise.
void place(const std::vector<Placement>& placements, const fs::path& to) {
    for (const auto& placement : placements) {
        const fs::path target = below(to, placement.relative);
        std::error_code error;
        if (placement.source.empty()) {
            // create_directory returns false without setting an error when the folder is already
            // there; the substituted code turns that case into a failure as well.
            if (!fs::create_directory(target, error))
                ioFailure("creating", target, error ? error : std::make_error_code(std::errc::file_exists));
            continue;
        }
        // A hard link shares its data with the package's file, so a change made in place through
        // one name shows through the other.
        fs::create_hard_link(placement.source, target, error);
        if (!error) continue;
        // An occupied name is a real conflict. Other errors, such as a destination on another file
        // system, only mean that linking is impossible, and the copy is tried.
        if (error == std::errc::file_exists) ioFailure("placing", target, error);
        copyFile(placement.source, target);
    }
}

// The topmost folder of `path` that does not exist yet: what making `path` creates.
fs::path firstMissing(const fs::path& path) {
    // Expects `path` itself to be missing. For /m/a/b/c where only /m exists, it climbs to b, then
    // a, and returns /m/a. The loop also stops at the root, whose parent is itself, and at the
    // empty parent of a relative path. A dangling link counts as existing.
    fs::path made = path;
    std::error_code error;
    for (fs::path parent = made.parent_path();
         !parent.empty() && parent != made && !fs::exists(fs::symlink_status(parent, error));
         parent = made.parent_path())
        made = parent;
    return made;
}

} // namespace

fs::path compileModelPackage(const fs::path& package, const fs::path& destination) {
    const ModelPackage source = readModelPackage(package);
    // Written in full before anything touches the disk: a program the text cannot hold, or a
    // package holding a link that may not be placed, leaves nothing behind.
    const std::string program = programText(source.spec.program);
    const std::string metadata = metadataText(source.spec.description);
    // Used in error messages: the first component of the name, or all of it when there is no
    // slash, since substr accepts npos as a length.
    const std::string name = source.specFileName.substr(0, source.specFileName.find('/'));
    const auto files = placements(source.modelFolder, package, name,
                                  source.modelFolder / fs::path(source.specFileName).filename());

    std::error_code error;
    // symlink_status makes a dangling link count as occupied too. This runs before firstMissing,
    // which expects a destination that does not exist.
    if (fs::exists(fs::symlink_status(destination, error)))
        ioFailure("creating", destination, std::make_error_code(std::errc::file_exists));
    // Folders above the destination made for it are removed with it when the compile fails.
    const fs::path made = firstMissing(destination);
    if (!fs::create_directories(destination, error)) {
        std::error_code ignored;
        // Cleans up parents made before the error. When the call returns false without an error,
        // the destination appeared since the check above and belongs to someone else, so it is
        // left alone.
        if (error && made != destination) fs::remove_all(made, ignored);
        ioFailure("creating", destination, error ? error : std::make_error_code(std::errc::file_exists));
    }
    try {
        place(files, destination);
        platform::system::writeFileAtomically(destination / "model.mil", program);
        platform::system::writeFileAtomically(destination / "metadata.json", metadata);
        platform::system::writeFileAtomically(destination / "coremldata.bin", std::string_view());
    } catch (const platform::system::FileError& failure) {
        fs::remove_all(made, error);
        throw MLModelError(MLModelError::Kind::io, std::string("cannot compile: ") + failure.what());
    } catch (...) {
        fs::remove_all(made, error);
        throw;
    }
    return destination;
}

} // namespace platform::ml
