// The model that runs a compiled model folder's program.

#include "platform/ml/Float16.hpp"
#include "platform/ml/Interpreter.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/ModelMetadata.hpp"
#include "platform/ml/ModelPackage.hpp"
#include "platform/ml/ProductKernels.hpp"
#include "platform/ml/Tensor.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace platform::ml {
namespace {

// The result is empty for a value outside the listed enumerators. Comparing an empty optional with
// a DType yields false, so callers then treat the array as a type mismatch.
std::optional<DType> dtypeOf(MLMultiArrayDataType t) {
    switch (t) {
    case MLMultiArrayDataType::float64:
        return DType::fp64;
    case MLMultiArrayDataType::float32:
        return DType::fp32;
    case MLMultiArrayDataType::float16:
        return DType::fp16;
    case MLMultiArrayDataType::int32:
        return DType::int32;
    case MLMultiArrayDataType::int8:
        return DType::int8;
    }
    return std::nullopt;
}

// Not a strict inverse of dtypeOf. The 16-bit integers, booleans and uint8 widen to int32, which
// holds each of their values, and whatever has no case of its own, strings included, is reported
// as float32.
MLMultiArrayDataType arrayTypeOf(DType t) {
    switch (t) {
    case DType::fp64:
        return MLMultiArrayDataType::float64;
    case DType::fp16:
        return MLMultiArrayDataType::float16;
    case DType::int32:
    case DType::int16:
    case DType::uint16:
    case DType::boolean:
    case DType::uint8:
        return MLMultiArrayDataType::int32;
    case DType::int8:
        return MLMultiArrayDataType::int8;
    default:
        return MLMultiArrayDataType::float32;
    }
}

// Calls f(logicalIndex, storageOffset) over an array in row-major order.
template <class F>
void forEachElement(const MLMultiArray& a, F&& f) {
    const auto& shape = a.shape();
    const auto& strides = a.strides();
    const std::int64_t n = a.count();
    std::vector<std::int64_t> idx(shape.size(), 0);
    std::int64_t off = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        f(i, off);
        // Works like an odometer: the last index advances first, and a full index takes its whole
        // span back off the offset before carrying to the left. With shape [2, 3] and strides [16,
        // 1] the offsets are 0, 1, 2, 16, 17, 18: after the third element the offset reaches 3,
        // drops to 0, then gains 16.
        for (std::size_t d = shape.size(); d > 0; --d) {
            const std::size_t k = d - 1;
            ++idx[k];
            off += strides[k];
            if (idx[k] < shape[k]) break;
            off -= strides[k] * shape[k];
            idx[k] = 0;
        }
    }
}

// Makes an independent copy in the target type. A contiguous array of the same type is copied as
// one block; otherwise elements are visited by logical index, so padding between rows is left out
// and the tensor comes out dense.
Tensor tensorFromArray(const MLMultiArray& a, DType target) {
    Tensor t(target, a.shape());
    const auto source = dtypeOf(a.dataType());
    const auto* base = static_cast<const std::byte*>(a.dataPointer());
    if (a.isContiguous() && source == target) {
        // An empty array may have a null data pointer, and memcpy must not be given one even for
        // zero bytes.
        if (t.byteSize() > 0) std::memcpy(t.mutableBytes(), base, static_cast<std::size_t>(t.byteSize()));
        return t;
    }
    if (target == DType::fp32) {
        float* o = t.mut<float>();
        forEachElement(
            a, [&](std::int64_t i, std::int64_t off) { o[i] = static_cast<float>(a.readStorage(off)); });
    } else if (target == DType::fp16) {
        // Half values are kept as their 16-bit patterns, so each number is narrowed to float and
        // then encoded instead of being assigned directly.
        auto* o = t.mut<std::uint16_t>();
        forEachElement(a, [&](std::int64_t i, std::int64_t off) {
            o[i] = floatToHalfBits(static_cast<float>(a.readStorage(off)));
        });
    } else {
        forEachElement(a, [&](std::int64_t i, std::int64_t off) { storeNumber(t, i, a.readStorage(off)); });
    }
    return t;
}

// A contiguous array of the program's own type is read where it lies, unless an output backing
// shares its elements: the outputs are written back one after another, and a later one may be
// a view of this input. A decoder step's key-value caches are megabytes, copied every step
// otherwise.
bool readsInPlace(const MLMultiArray& a, DType target, const MLPredictionOptions& options) {
    // A tensor made over the array is given a shape but no strides, so padded rows or another
    // element type force a copy.
    if (!a.isContiguous() || dtypeOf(a.dataType()) != target) return false;
    const auto bytesOf = [](const MLMultiArray& m) {
        const auto* first = static_cast<const std::byte*>(m.dataPointer());
        // Counted in elements from the first one. Shape [2, 3] with strides [16, 1] gives 1*16 +
        // 2*1 = 18, so the span covers 19 elements, or 76 bytes of float32. Dimensions of size
        // zero are skipped, as they would otherwise subtract a stride.
        std::int64_t last = 0; // furthest element
        for (std::size_t d = 0; d < m.shape().size(); ++d)
            if (m.shape()[d] > 0) last += (m.shape()[d] - 1) * std::abs(m.strides()[d]);
        return std::make_pair(first, first + (last + 1) * elementSize(m.dataType()));
    };
    const auto [begin, end] = bytesOf(a);
    for (const auto& [name, backing] : options.outputBackings) {
        const auto [b, e] = bytesOf(backing);
        // Two half-open ranges overlap when each begins before the other ends, so a backing that
        // starts exactly where the input stops does not count. std::less is used because the
        // built-in < gives no dependable order for pointers into unrelated allocations. Padding
        // inside a span counts as shared, which costs at most a copy.
        if (std::less<>()(b, end) && std::less<>()(begin, e)) return false;
    }
    return true;
}

// Wraps the array's memory without copying it. The shared pointer is an aliasing one: it points at
// the elements but owns the array handle. Call it only when readsInPlace has agreed, because the
// strides are not passed on.
Tensor tensorOver(const MLMultiArray& a, DType target) {
    auto handle = std::make_shared<const MLMultiArray>(a); // keeps the elements alive
    const auto* data = static_cast<const std::byte*>(a.dataPointer());
    return Tensor(target, a.shape(), std::shared_ptr<const void>(std::move(handle), data), data);
}

// Writes through a const array: the handle is const, its elements are not. The array must already
// have the tensor's shape, since elements are paired by logical index alone; run() checks a
// backing's shape before calling this.
void writeArray(const Tensor& t, const MLMultiArray& a) {
    auto* base = static_cast<std::byte*>(a.dataPointer());
    if (a.isContiguous() && dtypeOf(a.dataType()) == t.dtype()) {
        // memmove, unlike memcpy, allows the tensor's bytes and the array's to overlap.
        if (t.byteSize() > 0) std::memmove(base, t.bytes(), static_cast<std::size_t>(t.byteSize()));
        return;
    }
    forEachElement(a, [&](std::int64_t i, std::int64_t off) { a.writeStorage(off, t.number(i)); });
}

// Builds a description from a program type, for values the metadata leaves out. A state gets a
// plain shape, while an array with an unknown size becomes a range constraint.
MLFeatureDescription describe(const NamedType& value) {
    MLFeatureDescription d;
    d.name = value.name;
    const Shape shape(value.type.dims.begin(), value.type.dims.end());
    if (value.type.kind == ValueType::Kind::state) {
        d.type = MLFeatureType::state;
        d.stateConstraint = MLStateConstraint{shape, arrayTypeOf(value.type.dtype)};
    } else {
        d.type = MLFeatureType::multiArray;
        d.multiArrayConstraint = MLMultiArrayConstraint{shape, arrayTypeOf(value.type.dtype), {}};
        for (const auto dim : shape)
            if (dim < 0)
                d.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
        if (d.multiArrayConstraint->shapeConstraint.type == MLMultiArrayShapeConstraint::Type::range) {
            for (auto& dim : d.multiArrayConstraint->shape) {
                // The range has to be recorded before the unknown size is overwritten. Dims [-1,
                // 4] give the ranges {1, -1} and {4, 4}, and the shape itself becomes [1, 4].
                d.multiArrayConstraint->shapeConstraint.sizeRangeForDimension.push_back(
                    dim < 0 ? MLSizeRange{1, -1} : MLSizeRange{dim, dim});
                if (dim < 0) dim = 1;
            }
        }
    }
    return d;
}

// Turns a file error into the model's own io error, so a failed read reaches the caller of load in
// the same form as a missing file.
std::string readText(const std::filesystem::path& path, const std::string& modelName) {
    try {
        return system::readFile(path);
    } catch (const system::FileError& e) {
        throw MLModelError(MLModelError::Kind::io,
                           modelName + ": cannot read " + path.filename().string() + ": " + e.what());
    }
}

// A loaded model, ready to predict. Both constructors set the name and description and finish in
// compile(), which picks a function, compiles it and completes the description. The prediction
// methods are const and keep their working data in run()'s locals, so stateless calls share only
// members that are no longer changed; calls on one state take turns through its lock.
class ProgramModel final : public MLModel {
public:
    ProgramModel(const std::filesystem::path& folder, MLModelConfiguration configuration)
        : configuration_(std::move(configuration)) {
        name_ = folder.filename().string();
        // A path with a trailing slash has an empty filename, so the name is then taken from its
        // parent path.
        if (name_.empty()) name_ = folder.parent_path().filename().string();
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec))
            throw MLModelError(MLModelError::Kind::io, "Model folder not found at " + folder.string());
        // coremldata.bin only has to exist; its contents are not read here.
        for (const char* required : {"coremldata.bin", "model.mil", "metadata.json"})
            if (!std::filesystem::exists(folder / required, ec))
                throw MLModelError(MLModelError::Kind::io, name_ + ": " + required + " is missing");
        const std::string milName = name_ + "/model.mil";
        auto program =
            std::make_shared<Program>(parseProgram(readText(folder / "model.mil", name_), milName));
        // Must be filled before compile(), which compares the description with the program's
        // inputs and outputs.
        description_ =
            parseModelMetadata(readText(folder / "metadata.json", name_), name_ + "/metadata.json");
        descriptionFile_ = name_ + "/metadata.json";
        // A folder names no default function, so the choice is left to the configuration or to the
        // program itself.
        compile(std::move(program), {}, folder, milName);
    }

    // A model package: the program and the description both come from its model file.
    ProgramModel(ModelPackage package, MLModelConfiguration configuration)
        : configuration_(std::move(configuration)) {
        // Keeps the part before the first slash. Without a slash, find() returns npos and the
        // whole name is kept.
        name_ = package.specFileName.substr(0, package.specFileName.find('/'));
        description_ = std::move(package.spec.description);
        descriptionFile_ = package.specFileName;
        // Only the program member is moved from, so the other package fields can still be read in
        // whatever order the arguments are evaluated.
        compile(std::make_shared<Program>(std::move(package.spec.program)), package.spec.defaultFunctionName,
                package.modelFolder, package.specFileName);
    }

    const MLModelDescription& modelDescription() const noexcept override { return description_; }
    const MLModelConfiguration& configuration() const noexcept override { return configuration_; }

    MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input, const MLPredictionOptions& options,
                                           std::stop_token stop) const override {
        // Tests the completed description, which also holds states that only the program declared.
        if (!description_.states.empty())
            throw MLModelError(MLModelError::Kind::featureType,
                               "Model '" + name_ + "' needs a state for prediction");
        return run(input, nullptr, options, stop);
    }

    MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input, MLState& state,
                                           const MLPredictionOptions& options,
                                           std::stop_token stop) const override {
        // Held until run() returns. run() uses bufferLocked() and hands out pointers into the
        // state's memory, so both depend on this lock.
        const auto lock = state.lockForPrediction();
        return run(input, &state, options, stop);
    }

private:
    // The configured function name wins, then the package's default, then a function called
    // "main", then the first one in the file.
    void compile(std::shared_ptr<Program> program, const std::string& defaultFunction,
                 const std::filesystem::path& folder, const std::string& fileName) {
        std::string functionName = configuration_.functionName;
        if (functionName.empty()) functionName = defaultFunction;
        if (functionName.empty()) {
            // front() relies on the program having at least one function.
            functionName = program->functions.front().name;
            for (const auto& f : program->functions)
                if (f.name == "main") functionName = "main";
        }
        // Set before the function is compiled from it; reconcileDescription() in turn needs
        // function_ to exist.
        program_ = program;
        function_ = std::make_unique<CompiledFunction>(program_, functionName, folder, fileName);
        reconcileDescription();
    }

    // Being noreturn, it lets callers use a pointer straight after the null check that led here.
    [[noreturn]] void featureError(const std::string& feature, const std::string& what) const {
        throw MLModelError(MLModelError::Kind::featureType,
                           "Model '" + name_ + "' feature '" + feature + "': " + what);
    }

    // The description callers see comes from metadata.json; the program's own types fill in
    // whatever it leaves out.
    void reconcileDescription() {
        const Function& f = function_->function();
        // Taken before the loop starts adding inputs. Computed inside it, the first input filled
        // in from the program would make the second look undescribed and fail the load.
        const bool described = !description_.inputs.empty() || !description_.outputs.empty();
        for (const auto& in : f.inputs) {
            const bool isState = in.type.kind == ValueType::Kind::state;
            const auto* d = isState ? description_.state(in.name) : description_.input(in.name);
            if (d) continue;
            // Metadata that describes any input or output must describe each program input. States
            // are exempt and are filled in from the program.
            if (described && !isState)
                throw MLModelError(MLModelError::Kind::corrupt,
                                   descriptionFile_ + ": program input '" + in.name + "' is not described");
            (isState ? description_.states : description_.inputs).push_back(describe(in));
        }
        for (std::size_t i = 0; i < f.body.outputs.size(); ++i) {
            const auto& name = f.body.outputs[i];
            // The function body lists its outputs by name only, so the type is asked of the
            // compiled function by index.
            if (!description_.output(name))
                description_.outputs.push_back(describe({name, function_->outputType(i)}));
        }
        // The opposite check: a described input that the program lacks is accepted only if it is
        // optional.
        for (const auto& d : description_.inputs) {
            bool found = false;
            for (const auto& in : f.inputs) found = found || in.name == d.name;
            if (!found && !d.isOptional)
                throw MLModelError(MLModelError::Kind::corrupt,
                                   descriptionFile_ + ": input '" + d.name + "' is not in the program");
        }
    }

    // Checks and converts the inputs in the order of the program's parameters, checks the backing
    // names, runs the function, then writes each output to its backing or to a new array.
    MLDictionaryFeatureProvider run(const MLFeatureProvider& input, MLState* state,
                                    const MLPredictionOptions& options, std::stop_token stop) const {
        system::throwIfCancelled(stop);
        const Function& f = function_->function();
        std::vector<Tensor> inputs;
        std::vector<MLMultiArray> keepAlive;
        // Every input is converted, or read in place only when no output backing shares it, before
        // the program runs, so an input that is also an output backing is never read after being
        // written.
        for (const auto& in : f.inputs) {
            if (in.type.kind == ValueType::Kind::state) {
                if (!state) featureError(in.name, "the model needs a state for prediction");
                const auto buffer = state->bufferLocked(in.name);
                const Shape shape(in.type.dims.begin(), in.type.dims.end());
                // The null test comes first because the others dereference the buffer. A state
                // with an unknown size, held as -1, cannot match a real buffer.
                if (!buffer || dtypeOf(buffer->dataType()) != in.type.dtype || buffer->shape() != shape ||
                    !buffer->isContiguous())
                    featureError(in.name, "the state buffer does not match " + typeText(in.type));
                keepAlive.push_back(*buffer);
                // This pointer owns nothing: it aliases an empty shared_ptr. The memory stays
                // valid through the copy in keepAlive, which lives until run() returns. The tensor
                // refers to the state's own buffer, not to a copy.
                inputs.emplace_back(
                    in.type.dtype, shape,
                    std::shared_ptr<const void>(std::shared_ptr<void>(), buffer->dataPointer()),
                    static_cast<const std::byte*>(buffer->dataPointer()));
                continue;
            }
            const auto value = input.featureValue(in.name);
            if (!value) featureError(in.name, "required input was not provided");
            const auto array = value->multiArrayValue();
            if (!array) featureError(in.name, "input must be a multi-array");
            const auto* d = description_.input(in.name);
            // Tried before the program's type so that the message can show the shape the
            // description promises.
            if (d && d->multiArrayConstraint && !d->multiArrayConstraint->allowsShape(array->shape()))
                featureError(in.name, "shape " + shapeText(array->shape()) + " is not accepted (expected " +
                                          shapeText(d->multiArrayConstraint->shape) + ")");
            // The ranks must agree before the loop below, which indexes the array's shape by the
            // program's dimensions.
            if (array->shape().size() != in.type.dims.size())
                featureError(in.name,
                             "shape " + shapeText(array->shape()) + " does not match " + typeText(in.type));
            // A negative program size accepts whatever the array has: [1, -1] takes [1, 128] but
            // not [2, 128].
            for (std::size_t i = 0; i < in.type.dims.size(); ++i)
                if (in.type.dims[i] >= 0 && in.type.dims[i] != array->shape()[i])
                    featureError(in.name, "shape " + shapeText(array->shape()) + " does not match " +
                                              typeText(in.type));
            inputs.push_back(readsInPlace(*array, in.type.dtype, options)
                                 ? tensorOver(*array, in.type.dtype)
                                 : tensorFromArray(*array, in.type.dtype));
        }
        // Checked before the run, so a misspelt name costs no computation. A backing's shape can
        // only be compared afterwards, when the output's real size is known.
        for (const auto& [name, backing] : options.outputBackings) {
            bool known = false;
            for (const auto& o : f.body.outputs) known = known || o == name;
            if (!known) featureError(name, "an output backing names no output of the model");
        }
        std::vector<Tensor> outputs = function_->run(std::move(inputs), stop);
        MLDictionaryFeatureProvider result;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& name = f.body.outputs[i];
            const Tensor& t = outputs[i];
            if (t.dtype() == DType::string) featureError(name, "string outputs are not supported");
            const auto backing = options.outputBackings.find(name);
            if (backing != options.outputBackings.end()) {
                if (backing->second.shape() != t.shape())
                    featureError(name, "output backing has shape " + shapeText(backing->second.shape()) +
                                           " but the output is " + shapeText(t.shape()));
                writeArray(t, backing->second);
                // The result holds the caller's backing, so the output can be read through either
                // one.
                result.set(name, MLFeatureValue(backing->second));
                continue;
            }
            const auto* d = description_.output(name);
            // The described type wins over the computed one: an fp16 result described as Float32
            // is converted while it is written.
            const MLMultiArrayDataType type =
                d && d->multiArrayConstraint ? d->multiArrayConstraint->dataType : arrayTypeOf(t.dtype());
            MLMultiArray array(t.shape(), type);
            writeArray(t, array);
            result.set(name, MLFeatureValue(std::move(array)));
        }
        return result;
    }

    std::string name_;
    std::string descriptionFile_; // where the description was read, for messages
    MLModelConfiguration configuration_;
    MLModelDescription description_;
    // Declared ahead of function_, so it is destroyed after the function compiled from it.
    std::shared_ptr<const Program> program_;
    std::unique_ptr<CompiledFunction> function_;
};

} // namespace

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& folder,
                                       MLModelConfiguration configuration) {
    (void)productKernel(); // the first model's load logs which kernels its products will run
    // With a trailing slash the last component is empty and has no extension, so a package would
    // otherwise be taken for a compiled folder.
    const auto named = folder.has_filename() ? folder : folder.parent_path();
    if (named.extension() == ".mlpackage")
        return std::make_shared<ProgramModel>(readModelPackage(named, configuration.functionName),
                                              std::move(configuration));
    return std::make_shared<ProgramModel>(folder, std::move(configuration));
}

} // namespace platform::ml
