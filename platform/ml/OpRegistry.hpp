#pragma once

// The operations the interpreter knows: one definition per operation type, registered by the
// Ops*.cpp family files. A kernel reads its arguments through an OpContext and sets its
// outputs; it computes output shapes from the actual inputs. Internal.
//
// Adding a family: write OpsFamily.cpp with a registerFamilyOps(OpRegistry&) that adds one
// OpDef per operation (parameters with their required/constant flags, the opset that
// introduced it, the kernel), declare it below and call it from OpRegistry::instance().
// Kernels take float32 views of their inputs (FloatInput) and write float32 results that are
// stored in the declared type once (FloatOutput); see KernelSupport.hpp.

#include "platform/ml/Program.hpp"
#include "platform/ml/Tensor.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

// A list value (list operations): tensors of one element type. Lists are values like tensors: a
// write makes a new list whose unchanged elements share storage with the old one.
struct TensorList {
    DType dtype = DType::fp32;
    std::vector<std::int64_t> elementShape; // -1 = unknown size
    bool unknownElementRank = true;
    bool dynamicLength = true;
    std::vector<Tensor> items; // an element never written is an empty tensor
};

// What a program value holds at run time: a tensor, or a list when `list` is set.
struct RuntimeValue {
    Tensor tensor;
    std::shared_ptr<const TensorList> list;
};

// Runs the nested blocks of a control-flow operation; the interpreter gives one to its kernel.
class BlockRunner {
public:
    virtual ~BlockRunner() = default;
    // Binds `inputs` to the inputs of block `index`, runs it and returns its outputs.
    virtual std::vector<RuntimeValue> run(std::size_t index, std::vector<RuntimeValue> inputs) = 0;
};

// Argument values of one operation, resolved from slots the interpreter fixed at load: per
// binding a tensor, or a list (then `values` holds nullptr). The spans point into storage the
// caller keeps for the operation's run.
struct ResolvedArgument {
    std::string_view name;
    std::span<const Tensor* const> values;
    std::span<const std::shared_ptr<const TensorList>> lists; // empty when no binding is a list
    bool isTuple = false;
};

class OpContext {
public:
    // `atLoad`: the operation runs while the model loads (constants), so a failure means the
    // model is malformed; at prediction it may come from the caller's inputs.
    // `outputs` (one per output of the statement, empty) receives what the kernel sets; the
    // caller keeps it, so running an operation allocates nothing for its results.
    OpContext(const Operation& op, std::string_view fileName, int opset,
              std::span<const ResolvedArgument> args, bool atLoad, std::span<RuntimeValue> outputs)
        : op_(op), fileName_(fileName), opset_(opset), args_(args), outputs_(outputs), atLoad_(atLoad) {}

    [[nodiscard]] const Operation& op() const noexcept { return op_; }
    [[nodiscard]] int opset() const noexcept { return opset_; }

    [[nodiscard]] bool has(std::string_view name) const { return find(name) != nullptr; }
    // A single-valued argument; fails when absent.
    [[nodiscard]] const Tensor& in(std::string_view name) const;
    // Nothing when absent.
    [[nodiscard]] const Tensor* optional(std::string_view name) const;
    [[nodiscard]] std::vector<const Tensor*> tuple(std::string_view name) const;
    // A list argument; fails when absent or a tensor.
    [[nodiscard]] const TensorList& list(std::string_view name) const;
    // Every binding of an argument, tensors and lists alike.
    [[nodiscard]] std::vector<RuntimeValue> values(std::string_view name) const;

    // Scalar parameters with defaults (the first element of the value).
    [[nodiscard]] std::int64_t intValue(std::string_view name, std::int64_t fallback) const;
    [[nodiscard]] double floatValue(std::string_view name, double fallback) const;
    [[nodiscard]] bool boolValue(std::string_view name, bool fallback) const;
    [[nodiscard]] std::string stringValue(std::string_view name, std::string fallback) const;
    // All elements as integers; `fallback` when absent.
    [[nodiscard]] std::vector<std::int64_t> ints(std::string_view name,
                                                 std::vector<std::int64_t> fallback = {}) const;

    [[nodiscard]] std::size_t outputCount() const noexcept { return op_.outputs.size(); }
    // The declared type of output i (fp32 when the statement declares none).
    [[nodiscard]] DType outputType(std::size_t i = 0) const;
    void setOutput(std::size_t i, Tensor value);
    void setOutput(std::size_t i, RuntimeValue value);

    // The nested blocks of a control-flow operation; fails for any other operation.
    void setBlockRunner(BlockRunner* runner) noexcept { blocks_ = runner; }
    [[nodiscard]] BlockRunner& blocks() const;

    // Throws MLModelError naming the file, line, operation and first output: corrupt at load,
    // generic at prediction.
    [[noreturn]] void fail(const std::string& what) const;
    [[nodiscard]] std::string location() const;

    // Normalises an axis into [0, rank); fails outside [-rank, rank).
    [[nodiscard]] std::int64_t axis(std::int64_t a, std::int64_t rank) const;

private:
    // An operation has a handful of parameters: a scan beats any map.
    [[nodiscard]] const ResolvedArgument* find(std::string_view name) const noexcept {
        for (const auto& a : args_)
            if (a.name == name) return &a;
        return nullptr;
    }

    const Operation& op_;
    std::string_view fileName_;
    int opset_;
    std::span<const ResolvedArgument> args_;
    std::span<RuntimeValue> outputs_;
    bool atLoad_;
    BlockRunner* blocks_ = nullptr;
};

using Kernel = void (*)(OpContext&);

enum ParamFlag : unsigned {
    kRequired = 1u,
    kConst = 2u,
    kList = 4u,     // a list value
    kAnyValue = 8u, // a tensor or a list
    kState = 16u,   // a state input of the function, nothing else
};

struct ParamSpec {
    std::string_view name;
    unsigned flags = 0;
};

// Element-type domains used by the load-time check.
enum TypeMask : unsigned {
    kAnyType = 0,
    kFloat = 1u, // fp16, fp32
    kInt32 = 2u,
    kBool = 4u,
    kSmallInt = 8u, // int8, uint8, int16, uint16
    kFloatInt = kFloat | kInt32,
    kTensorTypes = kFloat | kInt32 | kBool | kSmallInt,
};

// What the load-time check can infer about the single output from the declared input types.
enum class OutputRule {
    none,
    likeX,           // x's element type and shape
    shapeOfX,        // x's shape, any element type
    broadcastXY,     // x's element type, the broadcast of x's and y's shapes
    broadcastXYBool, // bool, the broadcast of x's and y's shapes
};

struct OpDef {
    std::string_view name;
    int since = 15; // first opset that has it
    std::vector<ParamSpec> params;
    Kernel run = nullptr;
    std::vector<std::string_view> sameType; // parameters that must share one element type
    unsigned sameTypeMask = kAnyType;       // the domain of that type
    OutputRule outputRule = OutputRule::none;
    std::size_t blocks = 0; // nested blocks the operation needs (control flow)
    bool foldable = true;   // false: never evaluated at load even when every input is constant
};

class OpRegistry {
public:
    [[nodiscard]] static const OpRegistry& instance();
    [[nodiscard]] const OpDef* find(std::string_view name) const;
    void add(OpDef def);
    void setOutputRule(std::string_view name, OutputRule rule);
    void addParamFlags(std::string_view name, std::string_view param, unsigned flags);

private:
    std::map<std::string, OpDef, std::less<>> defs_;
};

// Family registration (one per Ops*.cpp file).
void registerConstantOps(OpRegistry& registry);
void registerElementwiseOps(OpRegistry& registry);
void registerActivationOps(OpRegistry& registry);
void registerLinearOps(OpRegistry& registry);
void registerNormOps(OpRegistry& registry);
void registerConvOps(OpRegistry& registry);
void registerShapeOps(OpRegistry& registry);
void registerGatherOps(OpRegistry& registry);
void registerReduceOps(OpRegistry& registry);
void registerCreationOps(OpRegistry& registry);
void registerQuantOps(OpRegistry& registry);
void registerStateOps(OpRegistry& registry);
void registerRecurrentOps(OpRegistry& registry);
void registerAttentionOps(OpRegistry& registry);
void registerResizeOps(OpRegistry& registry);
void registerControlOps(OpRegistry& registry);
void registerListOps(OpRegistry& registry);
void registerRandomOps(OpRegistry& registry);
void registerImageOps(OpRegistry& registry);

} // namespace platform::ml
