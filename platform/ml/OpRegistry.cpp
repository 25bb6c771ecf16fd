/*
 * Builds the table of operations that is looked up by name, and gives kernels the accessors
 * through which they read arguments and store results. The table is made on first use: the
 * families add their definitions, then two passes attach output rules and state flags to entries
 * by name, so those passes come last. During a run, the argument accessors go through the same
 * scan by name and end in a value, a fallback or fail(), which throws an error that locates the
 * statement. Results are moved into slots the caller owns, chosen by output position.
 */
#include "platform/ml/OpRegistry.hpp"

#include "platform/ml/MLModelError.hpp"

namespace platform::ml {

namespace {

// An operation left out of these lists keeps the rule its definition was added with,
// OutputRule::none by default. A rule belongs here only if it holds for whatever arguments the
// operation accepts, because it is attached to the name alone.
void assignOutputRules(OpRegistry& r) {
    const auto set = [&r](std::initializer_list<std::string_view> names, OutputRule rule) {
        for (const auto name : names) r.setOutputRule(name, rule);
    };
    set({"abs",
         "sign",
         "square",
         "exp2",
         "sqrt",
         "exp",
         "erf",
         "sin",
         "cos",
         "tan",
         "asin",
         "acos",
         "atan",
         "sinh",
         "cosh",
         "tanh",
         "atanh",
         "ceil",
         "floor",
         "round",
         "rsqrt",
         "inverse",
         "log",
         "logical_not",
         "identity",
         "relu",
         "relu6",
         "sigmoid",
         "silu",
         "softplus",
         "softsign",
         "leaky_relu",
         "elu",
         "thresholded_relu",
         "clamped_relu",
         "linear_activation",
         "scaled_tanh",
         "sigmoid_hard",
         "clip",
         "threshold",
         "prelu",
         "softplus_parametric",
         "gelu",
         "softmax",
         "layer_norm",
         "batch_norm",
         "instance_norm",
         "l2_norm",
         "local_response_norm",
         "cumsum",
         "band_part"},
        OutputRule::likeX);
    set({"cast"}, OutputRule::shapeOfX);
    set({"add", "sub", "mul", "real_div", "floor_div", "mod", "pow", "maximum", "minimum"},
        OutputRule::broadcastXY);
    set({"equal", "not_equal", "less", "less_equal", "greater", "greater_equal", "logical_and", "logical_or",
         "logical_xor"},
        OutputRule::broadcastXYBool);
}

// The state operations touch the caller's buffer in place, so their state parameter must be a
// state input of the function: a constant or an ordinary tensor there would be written through.
void markStateParameters(OpRegistry& r) {
    r.addParamFlags("read_state", "input", kState);
    r.addParamFlags("write_state", "input", kState);
    r.addParamFlags("coreml_update_state", "state", kState);
}

} // namespace

// ORs the flags in, so kRequired or kConst set by the family survive. An unknown operation or
// parameter name is ignored without an error.
void OpRegistry::addParamFlags(std::string_view name, std::string_view param, unsigned flags) {
    const auto it = defs_.find(name);
    if (it == defs_.end()) return;
    for (auto& p : it->second.params)
        if (p.name == param) p.flags |= flags;
}

// Replaces the rule instead of merging it; an unknown name is ignored.
void OpRegistry::setOutputRule(std::string_view name, OutputRule rule) {
    const auto it = defs_.find(name);
    if (it != defs_.end()) it->second.outputRule = rule;
}

const OpRegistry& OpRegistry::instance() {
    // A function-local static is initialised once even if several threads arrive together, and the
    // const table can then be read without a lock.
    static const OpRegistry registry = [] {
        OpRegistry r;
        registerConstantOps(r);
        registerElementwiseOps(r);
        registerActivationOps(r);
        registerLinearOps(r);
        registerNormOps(r);
        registerConvOps(r);
        registerShapeOps(r);
        registerGatherOps(r);
        registerReduceOps(r);
        registerCreationOps(r);
        registerQuantOps(r);
        registerStateOps(r);
        registerRecurrentOps(r);
        registerAttentionOps(r);
        registerResizeOps(r);
        registerControlOps(r);
        registerListOps(r);
        registerRandomOps(r);
        registerImageOps(r);
        // Both passes edit definitions that already exist. Run before the families they would find
        // nothing, and a later add() of the same name would discard their changes.
        assignOutputRules(r);
        markStateParameters(r);
        return r;
    }();
    return registry;
}

// The pointer refers to the map's own node, which stays put when other entries are added. An
// unknown name gives nullptr.
const OpDef* OpRegistry::find(std::string_view name) const {
    const auto it = defs_.find(name);
    return it == defs_.end() ? nullptr : &it->second;
}

void OpRegistry::add(OpDef def) {
    // The map owns its key text, but OpDef keeps only views of its names, so the characters behind
    // them must outlive the registry, as string literals do. Adding a name again replaces the
    // earlier definition.
    std::string key(def.name);
    defs_.insert_or_assign(std::move(key), std::move(def));
}

std::string OpContext::location() const {
    std::string s =
        std::string(fileName_) + " line " + std::to_string(op_.line) + ": operation '" + op_.type + "'";
    if (!op_.outputs.empty()) s += " (value '" + op_.outputs[0].name + "')";
    return s;
}

// Does not return, which is why the accessors can dereference a pointer right after the check that
// calls this.
void OpContext::fail(const std::string& what) const {
    throw MLModelError(atLoad_ ? MLModelError::Kind::corrupt : MLModelError::Kind::generic,
                       location() + ": " + what);
}

const Tensor& OpContext::in(std::string_view name) const {
    const ResolvedArgument* a = find(name);
    // A list binding also leaves nullptr in values, so this test has to precede the next one,
    // which would report the list as missing.
    if (a && a->values.size() == 1 && a->values[0] == nullptr && !a->lists.empty())
        fail("parameter '" + std::string(name) + "' is a list, not a tensor");
    if (!a || a->values.size() != 1 || a->values[0] == nullptr)
        fail("missing parameter '" + std::string(name) + "'");
    return *a->values[0];
}

const TensorList& OpContext::list(std::string_view name) const {
    const ResolvedArgument* a = find(name);
    // Exactly one binding is accepted, so a tuple of lists fails here too; values() is the
    // accessor for those.
    if (!a || a->lists.size() != 1 || !a->lists[0])
        fail("parameter '" + std::string(name) + "' is not a list");
    return *a->lists[0];
}

std::vector<RuntimeValue> OpContext::values(std::string_view name) const {
    const ResolvedArgument* found = find(name);
    if (!found) fail("missing parameter '" + std::string(name) + "'");
    const ResolvedArgument& a = *found;
    std::vector<RuntimeValue> v(a.values.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The size test is needed because lists is empty when no binding is a list. A binding with
        // neither a list nor a tensor yields an empty RuntimeValue.
        if (i < a.lists.size() && a.lists[i])
            v[i].list = a.lists[i];
        else if (a.values[i])
            v[i].tensor = *a.values[i];
    }
    return v;
}

BlockRunner& OpContext::blocks() const {
    if (!blocks_) fail("has no nested blocks to run");
    return *blocks_;
}

const Tensor* OpContext::optional(std::string_view name) const {
    const ResolvedArgument* a = find(name);
    // A tuple of any length but one counts as absent, and a single list binding gives nullptr as
    // well, so the scalar readers below use their fallback in those cases.
    if (!a || a->values.size() != 1) return nullptr;
    return a->values[0];
}

std::vector<const Tensor*> OpContext::tuple(std::string_view name) const {
    const ResolvedArgument* a = find(name);
    if (!a) fail("missing parameter '" + std::string(name) + "'");
    // Keeps the order of the bindings; one that holds a list appears as nullptr.
    return {a->values.begin(), a->values.end()};
}

std::int64_t OpContext::intValue(std::string_view name, std::int64_t fallback) const {
    const Tensor* t = optional(name);
    if (!t) return fallback;
    // The fallback covers absence only: a value that is present but empty or a string is an error.
    if (t->count() < 1 || t->dtype() == DType::string)
        fail("parameter '" + std::string(name) + "' is not a number");
    return t->integer(0);
}

double OpContext::floatValue(std::string_view name, double fallback) const {
    const Tensor* t = optional(name);
    if (!t) return fallback;
    if (t->count() < 1 || t->dtype() == DType::string)
        fail("parameter '" + std::string(name) + "' is not a number");
    return t->number(0);
}

bool OpContext::boolValue(std::string_view name, bool fallback) const {
    const Tensor* t = optional(name);
    if (!t) return fallback;
    if (t->count() < 1 || t->dtype() == DType::string)
        fail("parameter '" + std::string(name) + "' is not a bool");
    return t->number(0) != 0.0;
}

std::string OpContext::stringValue(std::string_view name, std::string fallback) const {
    const Tensor* t = optional(name);
    if (!t) return fallback;
    if (t->dtype() != DType::string || t->count() != 1)
        fail("parameter '" + std::string(name) + "' is not a string");
    return t->stringValues()[0];
}

std::vector<std::int64_t> OpContext::ints(std::string_view name, std::vector<std::int64_t> fallback) const {
    const Tensor* t = optional(name);
    if (!t) return fallback;
    // Unlike intValue(), this rejects float tensors. An empty integer tensor gives an empty
    // vector, not the fallback.
    if (t->dtype() == DType::string || isFloat(t->dtype()))
        fail("parameter '" + std::string(name) + "' is not integer");
    std::vector<std::int64_t> v(static_cast<std::size_t>(t->count()));
    for (std::int64_t i = 0; i < t->count(); ++i) v[static_cast<std::size_t>(i)] = t->integer(i);
    return v;
}

DType OpContext::outputType(std::size_t i) const {
    if (i >= op_.outputs.size()) return DType::fp32;
    return op_.outputs[i].type.dtype;
}

void OpContext::setOutput(std::size_t i, Tensor value) {
    if (i >= outputs_.size()) fail("produces more outputs than the statement declares");
    outputs_[i].tensor = std::move(value);
}

void OpContext::setOutput(std::size_t i, RuntimeValue value) {
    if (i >= outputs_.size()) fail("produces more outputs than the statement declares");
    // The list wins if both are set. Only one member is written, which relies on the slot arriving
    // empty.
    if (value.list)
        outputs_[i].list = std::move(value.list);
    else
        outputs_[i].tensor = std::move(value.tensor);
}

std::int64_t OpContext::axis(std::int64_t a, std::int64_t rank) const {
    // For rank 4, -1 becomes 3, while 4 and -5 fail. Rank 0 has no valid axis.
    if (a < -rank || a >= rank || rank == 0)
        fail("axis " + std::to_string(a) + " is out of range for rank " + std::to_string(rank));
    return a < 0 ? a + rank : a;
}

} // namespace platform::ml
