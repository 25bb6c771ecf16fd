#include "platform/ml/Interpreter.hpp"

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/OpRegistry.hpp"
#include "platform/ml/WeightFile.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <new>
#include <tuple>

namespace platform::ml {
namespace {

struct CompiledBinding {
    int slot = -1;
    const Tensor* literal = nullptr;
};

struct CompiledArgument {
    std::string name;
    std::vector<CompiledBinding> bindings;
    bool isTuple = false;
};

struct CompiledOp {
    const Operation* op = nullptr;
    const OpDef* def = nullptr;
    std::vector<CompiledArgument> args;
    std::vector<int> outputSlots;
    std::vector<int> releaseAfter;
};

bool maskAllows(unsigned mask, DType t) {
    if (mask == kAnyType) return true;
    if ((mask & kFloat) && (t == DType::fp16 || t == DType::fp32)) return true;
    if ((mask & kInt32) && t == DType::int32) return true;
    if ((mask & kBool) && t == DType::boolean) return true;
    if ((mask & kSmallInt) &&
        (t == DType::int8 || t == DType::uint8 || t == DType::int16 || t == DType::uint16))
        return true;
    return false;
}

} // namespace

bool fitsType(const Tensor& value, const ValueType& type) {
    if (value.dtype() != type.dtype) return false;
    if (type.unknownRank) return true;
    if (static_cast<std::size_t>(value.rank()) != type.dims.size()) return false;
    for (std::size_t i = 0; i < type.dims.size(); ++i)
        if (type.dims[i] >= 0 && type.dims[i] != value.shape()[i]) return false;
    return true;
}

struct CompiledFunction::Impl {
    std::shared_ptr<const Program> program;
    const Function* function = nullptr;
    std::filesystem::path folder;
    std::string fileName;

    std::map<std::string, int, std::less<>> slotOf;
    std::vector<ValueType> slotType;
    std::vector<bool> isConst;
    std::vector<Tensor> constants; // by slot (empty for non-constants)
    std::vector<int> inputSlots;
    std::vector<int> outputSlots;
    std::vector<ValueType> outputTypes;
    std::vector<CompiledOp> ops;

    std::deque<Tensor> literalTensors; // resolved weight literals (stable addresses)
    std::map<std::string, std::shared_ptr<system::MappedFile>> weightFiles;
    std::map<std::tuple<std::string, std::uint64_t, DType, Shape>, const Tensor*> blobCache;
    std::map<const Tensor*, const Tensor*> widened; // fp16 constant -> its fp32 copy

    [[noreturn]] void failAt(MLModelError::Kind kind, const Operation& op, const std::string& what) const {
        std::string s = fileName + " line " + std::to_string(op.line) + ": operation '" + op.type + "'";
        if (!op.outputs.empty()) s += " (value '" + op.outputs[0].name + "')";
        throw MLModelError(kind, s + ": " + what);
    }

    int defineSlot(const std::string& name, const ValueType& type, int line) {
        if (slotOf.count(name))
            throw MLModelError(MLModelError::Kind::corrupt, fileName + " line " + std::to_string(line) +
                                                                ": value '" + name + "' is defined twice");
        const int slot = static_cast<int>(slotType.size());
        slotOf.emplace(name, slot);
        slotType.push_back(type);
        isConst.push_back(false);
        constants.emplace_back();
        return slot;
    }

    std::filesystem::path weightPath(const std::string& path, const std::string& where) const {
        constexpr std::string_view prefix = "@model_path/";
        if (path.rfind(prefix, 0) != 0)
            throw MLModelError(MLModelError::Kind::corrupt,
                               where + ": weight path '" + path + "' is not inside the model");
        const std::filesystem::path relative =
            std::filesystem::path(path.substr(prefix.size())).lexically_normal();
        if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." ||
            relative.filename().empty())
            throw MLModelError(MLModelError::Kind::corrupt,
                               where + ": weight path '" + path + "' leaves the model folder");
        std::error_code ec;
        const auto base = std::filesystem::weakly_canonical(folder, ec);
        const auto full = std::filesystem::weakly_canonical(folder / relative, ec);
        const auto rel = full.lexically_relative(base);
        if (ec || rel.empty() || *rel.begin() == "..")
            throw MLModelError(MLModelError::Kind::corrupt,
                               where + ": weight path '" + path + "' leaves the model folder");
        return full;
    }

    const Tensor* resolveBlob(const Literal& lit, const Operation& op) {
        const std::string where =
            fileName + " line " + std::to_string(lit.line) + ": operation '" + op.type + "'";
        const auto path = weightPath(lit.blob->path, where);
        const std::string key = path.string();
        auto fileIt = weightFiles.find(key);
        if (fileIt == weightFiles.end()) {
            std::shared_ptr<system::MappedFile> mapped;
            try {
                mapped = std::make_shared<system::MappedFile>(system::MappedFile::open(path));
            } catch (const system::FileError& e) {
                throw MLModelError(MLModelError::Kind::io,
                                   where + ": cannot read weight file " + key + ": " + e.what());
            }
            checkWeightFileHeader(mapped->bytes(), key);
            fileIt = weightFiles.emplace(key, std::move(mapped)).first;
        }
        const Shape shape(lit.type.dims.begin(), lit.type.dims.end());
        const auto cacheKey = std::make_tuple(key, lit.blob->offset, lit.type.dtype, shape);
        if (const auto it = blobCache.find(cacheKey); it != blobCache.end()) return it->second;
        const auto& file = fileIt->second;
        const BlobRecord record = readBlobRecord(file->bytes(), lit.blob->offset, key);
        std::shared_ptr<const void> owner(file, file->bytes().data());
        literalTensors.push_back(
            decodeBlob(record, lit.type.dtype, shape, owner,
                       where + ", " + key + " offset " + std::to_string(lit.blob->offset)));
        const Tensor* t = &literalTensors.back();
        blobCache.emplace(cacheKey, t);
        return t;
    }

    CompiledBinding bindLiteral(const Literal& lit, const Operation& op, const std::string& param) {
        CompiledBinding cb;
        if (lit.blob) {
            cb.literal = resolveBlob(lit, op);
        } else if (lit.tensor) {
            cb.literal = &*lit.tensor;
        } else {
            failAt(MLModelError::Kind::unsupported, op,
                   "parameter '" + param + "' has a literal of type " + typeText(lit.type) +
                       " that is not supported");
        }
        return cb;
    }

    CompiledBinding bind(const Binding& b, const Operation& op, const std::string& param) {
        if (b.literal) return bindLiteral(*b.literal, op, param);
        const auto it = slotOf.find(b.name);
        if (it == slotOf.end())
            failAt(MLModelError::Kind::corrupt, op, "value '" + b.name + "' is used before its definition");
        CompiledBinding cb;
        cb.slot = it->second;
        return cb;
    }

    const Tensor* constantOf(const CompiledBinding& b) const {
        if (b.literal) return b.literal;
        return isConst[static_cast<std::size_t>(b.slot)] ? &constants[static_cast<std::size_t>(b.slot)]
                                                         : nullptr;
    }

    DType declaredType(const CompiledBinding& b) const {
        if (b.literal) return b.literal->dtype();
        return slotType[static_cast<std::size_t>(b.slot)].dtype;
    }

    void compile(std::string_view functionName) {
        const OpRegistry& registry = OpRegistry::instance();
        for (const auto& f : program->functions)
            if (f.name == functionName) function = &f;
        if (!function)
            throw MLModelError(MLModelError::Kind::corrupt, fileName + ": the program has no function '" +
                                                                std::string(functionName) + "'");
        for (const auto& in : function->inputs)
            inputSlots.push_back(defineSlot(in.name, in.type, function->line));

        for (const auto& op : function->body.ops) {
            const OpDef* def = registry.find(op.type);
            if (!def) failAt(MLModelError::Kind::unsupported, op, "unsupported operation");
            if (def->since > function->opset)
                failAt(MLModelError::Kind::corrupt, op,
                       "operation needs opset ios" + std::to_string(def->since) + " but function '" +
                           function->name + "' is " + function->opsetTag);
            if (!op.blocks.empty())
                failAt(MLModelError::Kind::unsupported, op, "nested blocks are not supported");
            CompiledOp c;
            c.op = &op;
            c.def = def;
            for (const auto& [name, arg] : op.args) {
                CompiledArgument ca{name, {}, arg.isTuple};
                for (const auto& b : arg.bindings) ca.bindings.push_back(bind(b, op, name));
                c.args.push_back(std::move(ca));
            }
            // Older programs give the parameters of constant operations as attributes.
            for (const auto& [name, lit] : op.attrs) {
                if (name == "name" || op.args.count(name)) continue;
                c.args.push_back(CompiledArgument{name, {bindLiteral(lit, op, name)}, false});
            }
            checkParameters(c);
            checkOutputRule(c);
            bool allConst = true;
            for (const auto& a : c.args)
                for (const auto& b : a.bindings)
                    if (!constantOf(b)) allConst = false;
            for (const auto& out : op.outputs)
                c.outputSlots.push_back(defineSlot(out.name, out.type, op.line));
            const bool stateful = op.type == "read_state" || op.type == "write_state";
            if (allConst && !stateful && !op.outputs.empty()) {
                std::vector<Tensor> outputs =
                    execute(c, true, [this](const CompiledBinding& b) { return constantOf(b); });
                for (std::size_t i = 0; i < outputs.size(); ++i) {
                    const auto slot = static_cast<std::size_t>(c.outputSlots[i]);
                    constants[slot] = std::move(outputs[i]);
                    isConst[slot] = true;
                }
            } else {
                widenProductWeights(c);
                ops.push_back(std::move(c));
            }
        }
        for (const auto& name : function->body.outputs) {
            const auto it = slotOf.find(name);
            if (it == slotOf.end())
                throw MLModelError(MLModelError::Kind::corrupt, fileName + ": function '" + function->name +
                                                                    "' returns undefined value '" + name +
                                                                    "'");
            outputSlots.push_back(it->second);
            outputTypes.push_back(slotType[static_cast<std::size_t>(it->second)]);
        }
        planReleases();
    }

    // fp16 constants that feed matrix products are widened to fp32 once here instead of on
    // every run: the kernels compute in fp32 anyway, so results are unchanged, and the decoder's
    // one-row products would otherwise spend as long converting as multiplying.
    void widenProductWeights(CompiledOp& c) {
        const std::string& type = c.op->type;
        const bool isMatmul = type == "matmul";
        if (!isMatmul && type != "linear" && type != "conv" && type != "conv_transpose") return;
        const auto declared = [&](std::string_view name) -> std::optional<DType> {
            const CompiledBinding* b = single(c, name);
            if (!b) return std::nullopt;
            return declaredType(*b);
        };
        for (auto& a : c.args) {
            if (a.bindings.size() != 1) continue;
            if (isMatmul) {
                // matmul takes its output type from its operands when they agree: widen only
                // beside an fp16 operand, which keeps the declared output type in force.
                const std::string_view other = a.name == "x" ? "y" : a.name == "y" ? "x" : "";
                if (other.empty() || declared(other) != DType::fp16) continue;
            } else if (a.name != "weight" && a.name != "bias") {
                continue;
            }
            const Tensor* source = constantOf(a.bindings[0]);
            if (!source || source->dtype() != DType::fp16) continue;
            auto it = widened.find(source);
            if (it == widened.end()) {
                Tensor wide(DType::fp32, source->shape());
                const FloatInput values(*source);
                std::copy_n(values.data(), source->count(), wide.mut<float>());
                literalTensors.push_back(std::move(wide));
                it = widened.emplace(source, &literalTensors.back()).first;
            }
            a.bindings[0] = CompiledBinding{-1, it->second};
        }
    }

    void checkParameters(const CompiledOp& c) const {
        const Operation& op = *c.op;
        for (const auto& p : c.def->params) {
            const CompiledArgument* arg = nullptr;
            for (const auto& a : c.args)
                if (a.name == p.name) arg = &a;
            if (!arg) {
                if (p.flags & kRequired)
                    failAt(MLModelError::Kind::corrupt, op,
                           "missing parameter '" + std::string(p.name) + "'");
                continue;
            }
            if (p.flags & kConst)
                for (const auto& b : arg->bindings)
                    if (!constantOf(b))
                        failAt(MLModelError::Kind::corrupt, op,
                               "parameter '" + std::string(p.name) + "' must be a constant");
        }
        std::optional<DType> shared;
        for (const auto& name : c.def->sameType) {
            for (const auto& a : c.args) {
                if (a.name != name) continue;
                for (const auto& b : a.bindings) {
                    const DType t = declaredType(b);
                    if (!maskAllows(c.def->sameTypeMask, t))
                        failAt(MLModelError::Kind::corrupt, op,
                               "parameter '" + a.name + "' cannot have type " + std::string(dtypeName(t)));
                    if (shared && *shared != t)
                        failAt(MLModelError::Kind::corrupt, op,
                               "parameter '" + a.name + "' has type " + std::string(dtypeName(t)) + " but " +
                                   std::string(dtypeName(*shared)) + " is required");
                    shared = t;
                }
            }
        }
    }

    // Declared dims of a binding (-1 = unknown); nothing for a non-tensor.
    std::optional<std::pair<DType, std::vector<std::int64_t>>>
    declaredTensor(const CompiledBinding& b) const {
        if (b.literal) return std::make_pair(b.literal->dtype(), b.literal->shape());
        const ValueType& t = slotType[static_cast<std::size_t>(b.slot)];
        if (t.kind != ValueType::Kind::tensor || t.unknownRank) return std::nullopt;
        return std::make_pair(t.dtype, t.dims);
    }

    const CompiledBinding* single(const CompiledOp& c, std::string_view name) const {
        for (const auto& a : c.args)
            if (a.name == name && a.bindings.size() == 1) return &a.bindings[0];
        return nullptr;
    }

    // Checks a statement's declared output type against what its declared inputs imply.
    void checkOutputRule(const CompiledOp& c) const {
        const OutputRule rule = c.def->outputRule;
        if (rule == OutputRule::none) return;
        const Operation& op = *c.op;
        if (op.outputs.size() != 1)
            failAt(MLModelError::Kind::corrupt, op,
                   "declares " + std::to_string(op.outputs.size()) + " outputs instead of 1");
        const ValueType& out = op.outputs[0].type;
        const CompiledBinding* xb = single(c, "x");
        if (out.kind != ValueType::Kind::tensor || out.unknownRank || !xb) return;
        const auto x = declaredTensor(*xb);
        if (!x) return;
        std::vector<std::int64_t> dims = x->second;
        DType type = x->first;
        if (rule == OutputRule::broadcastXY || rule == OutputRule::broadcastXYBool) {
            const CompiledBinding* yb = single(c, "y");
            const auto y = yb ? declaredTensor(*yb) : std::nullopt;
            if (!y) return;
            const std::size_t r = std::max(dims.size(), y->second.size());
            std::vector<std::int64_t> joined(r);
            for (std::size_t i = 0; i < r; ++i) {
                const std::int64_t a = i < r - dims.size() ? 1 : dims[i - (r - dims.size())];
                const std::int64_t b = i < r - y->second.size() ? 1 : y->second[i - (r - y->second.size())];
                if (a >= 0 && b >= 0 && a != b && a != 1 && b != 1)
                    failAt(MLModelError::Kind::corrupt, op,
                           "shapes " + shapeText(dims) + " and " + shapeText(y->second) +
                               " do not broadcast");
                joined[i] = a == 1 ? b : b == 1 ? a : (a < 0 ? b : a);
            }
            dims = std::move(joined);
            if (rule == OutputRule::broadcastXYBool) type = DType::boolean;
        }
        bool fits = dims.size() == out.dims.size() && (rule == OutputRule::shapeOfX || type == out.dtype);
        for (std::size_t i = 0; fits && i < dims.size(); ++i)
            fits = dims[i] < 0 || out.dims[i] < 0 || dims[i] == out.dims[i];
        if (!fits) {
            ValueType implied;
            implied.dtype = rule == OutputRule::shapeOfX ? out.dtype : type;
            implied.dims = dims;
            failAt(MLModelError::Kind::corrupt, op,
                   "declared type " + typeText(out) + " does not match the inputs, which give " +
                       typeText(implied));
        }
    }

    // Each intermediate is dropped right after its last reader runs, or right after it is made
    // when nothing reads it; inputs too, so their memory can go before the run ends.
    void planReleases() {
        std::vector<int> lastUse(slotType.size(), -1);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            for (const auto s : ops[i].outputSlots)
                lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i);
            for (const auto& a : ops[i].args)
                for (const auto& b : a.bindings)
                    if (b.slot >= 0) lastUse[static_cast<std::size_t>(b.slot)] = static_cast<int>(i);
        }
        for (const auto s : outputSlots) lastUse[static_cast<std::size_t>(s)] = -1;
        for (std::size_t s = 0; s < lastUse.size(); ++s)
            if (lastUse[s] >= 0 && !isConst[s])
                ops[static_cast<std::size_t>(lastUse[s])].releaseAfter.push_back(static_cast<int>(s));
    }

    template <class Lookup>
    std::vector<Tensor> execute(const CompiledOp& c, bool atLoad, Lookup&& lookup) const {
        std::map<std::string, ResolvedArgument, std::less<>> args;
        for (const auto& a : c.args) {
            ResolvedArgument ra;
            ra.isTuple = a.isTuple;
            for (const auto& b : a.bindings) {
                const Tensor* t = lookup(b);
                if (!t || (t->empty() && t->dtype() != DType::string))
                    failAt(MLModelError::Kind::generic, *c.op, "parameter '" + a.name + "' has no value");
                ra.values.push_back(t);
            }
            args.emplace(a.name, std::move(ra));
        }
        OpContext ctx(*c.op, fileName, function->opset, args, atLoad);
        try {
            c.def->run(ctx);
        } catch (const std::bad_alloc&) {
            ctx.fail("not enough memory for the result");
        } catch (const MLModelError& e) {
            // Tensor allocation refuses impossible sizes without knowing the operation.
            if (e.kind() != MLModelError::Kind::parameters) throw;
            ctx.fail(e.description());
        }
        auto& outputs = ctx.outputs();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const auto& declared = c.op->outputs[i].type;
            if (declared.kind != ValueType::Kind::tensor) continue;
            if (outputs[i].empty() && outputs[i].dtype() != DType::string)
                ctx.fail("produced no value for output " + std::to_string(i));
            if (!fitsType(outputs[i], declared))
                ctx.fail("produced " + std::string(dtypeName(outputs[i].dtype())) + " " +
                         shapeText(outputs[i].shape()) + " but the program declares " + typeText(declared));
        }
        return std::move(outputs);
    }
};

CompiledFunction::CompiledFunction(std::shared_ptr<const Program> program, std::string_view functionName,
                                   const std::filesystem::path& modelFolder, std::string fileName)
    : impl_(std::make_unique<Impl>()) {
    impl_->program = std::move(program);
    impl_->folder = modelFolder;
    impl_->fileName = std::move(fileName);
    impl_->compile(functionName);
}

CompiledFunction::~CompiledFunction() = default;

const Function& CompiledFunction::function() const noexcept {
    return *impl_->function;
}
const std::vector<std::string>& CompiledFunction::outputNames() const noexcept {
    return impl_->function->body.outputs;
}
const ValueType& CompiledFunction::outputType(std::size_t i) const {
    return impl_->outputTypes.at(i);
}

std::vector<Tensor> CompiledFunction::run(std::vector<Tensor> inputs, std::stop_token stop) const {
    const Impl& m = *impl_;
    if (inputs.size() != m.inputSlots.size())
        throw MLModelError(MLModelError::Kind::featureType, m.fileName + ": wrong number of inputs");
    std::vector<Tensor> values(m.slotType.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& declared = m.function->inputs[i];
        if (!fitsType(inputs[i], declared.type))
            throw MLModelError(MLModelError::Kind::featureType,
                               m.fileName + ": input '" + declared.name + "' is " +
                                   std::string(dtypeName(inputs[i].dtype())) + " " +
                                   shapeText(inputs[i].shape()) + " but the program expects " +
                                   typeText(declared.type));
        values[static_cast<std::size_t>(m.inputSlots[i])] = std::move(inputs[i]);
    }
    const auto lookup = [&](const CompiledBinding& b) -> const Tensor* {
        if (b.literal) return b.literal;
        const auto s = static_cast<std::size_t>(b.slot);
        return m.isConst[s] ? &m.constants[s] : &values[s];
    };
    for (const auto& c : m.ops) {
        system::throwIfCancelled(stop);
        std::vector<Tensor> outputs = m.execute(c, false, lookup);
        for (std::size_t i = 0; i < outputs.size(); ++i)
            values[static_cast<std::size_t>(c.outputSlots[i])] = std::move(outputs[i]);
        for (const auto s : c.releaseAfter) values[static_cast<std::size_t>(s)] = Tensor();
    }
    std::vector<Tensor> results;
    for (const auto s : m.outputSlots) {
        const auto i = static_cast<std::size_t>(s);
        results.push_back(m.isConst[i] ? m.constants[i] : values[i]);
    }
    return results;
}

} // namespace platform::ml
