/*
 * Turns one function of a parsed program into a list of operations that read and write numbered
 * slots, and runs that list on tensors. Compiling resolves names and weight files, checks declared
 * types, runs what depends on constants alone, joins groups of operations into single kernels, and
 * plans when values are dropped and which results are mere views. A run then fills its own table
 * of slots in list order, entering nested blocks through the control-flow kernels. The compiled
 * form stays as it is between runs, except for the view records, which the first run fills in.
 */
#include "platform/ml/Interpreter.hpp"

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/OpRegistry.hpp"
#include "platform/ml/WeightFile.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <tuple>

namespace platform::ml {
namespace {

// Where an argument's value comes from. A non-null literal takes precedence and slot is then -1.
// The pointer leads into the program or into Impl::literalTensors, both of which live as long as
// the compiled function, so bindings can be copied freely between operations when they are joined.
struct CompiledBinding {
    int slot = -1;
    const Tensor* literal = nullptr;
};

// One named parameter and its values. A tuple may hold several bindings, or none; the helper
// single() answers only for exactly one.
struct CompiledArgument {
    std::string name;
    std::vector<CompiledBinding> bindings;
    bool isTuple = false;
};

struct CompiledBlock;

// What a shape operation made of its input "x" on its first run, when that was a view of x's
// elements. Its other parameters are constants, so a later run on an x of the same type and shape
// makes the same view: it is made again without the kernel, its argument table or its checks. A
// decoder step runs well over a hundred such reshapes, transposes and slices.
struct ViewReplay {
    // The state moves one way: unknown, then recording by the one run that won the exchange, then
    // recorded or notView for good. The fields below may be read only once recorded has been seen.
    enum State : int { unknown, recording, recorded, notView };
    std::atomic<int> state{unknown};
    int input = -1;        // x's slot
    bool consumes = false; // x is released right after: its tensor becomes the view
    // Written once, before `state` becomes `recorded`.
    DType dtype = DType::fp32;
    // `from` is the input shape a later run must match. `shape` and `first` describe the view: its
    // shape, and its first element's position counted in elements from the start of x.
    Shape from;
    Shape shape;
    std::int64_t first = 0;
};

// One operation ready to run. `op` supplies the line, the names and the declared results, `def`
// the kernel. op->outputs and outputSlots must have one length and one order: execute() makes a
// result for each declared output and runOps stores result i in outputSlots[i]. Whoever joins
// operations has to keep the two in step.
struct CompiledOp {
    const Operation* op = nullptr;
    const OpDef* def = nullptr;
    std::vector<CompiledArgument> args;
    std::vector<int> outputSlots;
    std::vector<int> releaseAfter;
    std::vector<CompiledBlock> blocks;
    std::shared_ptr<ViewReplay> view; // for the shape operations that may give a view
};

// A list of operations with the slots it is entered and left through. Nested blocks use the same
// slot numbering as the function around them, so an inner operation reads an outer value directly
// from the shared table, with no copying in.
struct CompiledBlock {
    std::vector<int> inputSlots;
    std::vector<CompiledOp> ops;
    std::vector<int> outputSlots;
    std::vector<int> ownSlots; // defined here (inputs and results); cleared after each run
};

// A type that none of the groups lists, such as string, passes only when the mask is exactly
// kAnyType.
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

bool isTensorKind(const ValueType& t) {
    return t.kind == ValueType::Kind::tensor;
}

// Whether a value declared `actual` may stand where `declared` is expected: same kind and element
// type, same rank, equal sizes wherever both are known.
bool compatible(const ValueType& declared, const ValueType& actual) {
    // Sizes below zero are unknown and match whatever stands against them: [1, -1] accepts [1, 5],
    // while [1, 4] does not. Lists are compared by their one element type. Kinds other than list,
    // tensor and state need only be equal.
    if (declared.kind != actual.kind) return false;
    if (declared.kind == ValueType::Kind::list)
        return declared.children.size() == 1 && actual.children.size() == 1 &&
               compatible(declared.children[0], actual.children[0]);
    if (declared.kind != ValueType::Kind::tensor && declared.kind != ValueType::Kind::state) return true;
    if (declared.dtype != actual.dtype) return false;
    if (declared.unknownRank || actual.unknownRank) return true;
    if (declared.dims.size() != actual.dims.size()) return false;
    for (std::size_t i = 0; i < declared.dims.size(); ++i)
        if (declared.dims[i] >= 0 && actual.dims[i] >= 0 && declared.dims[i] != actual.dims[i]) return false;
    return true;
}

// The operations that may be folded even in a nested block. Others there wait until their block
// runs, so the kernels of a branch that is not taken are not run at load.
bool foldsInsideBlocks(std::string_view type) {
    return type == "const" || type.rfind("constexpr_", 0) == 0;
}

} // namespace

// The check of a real tensor against a declaration, at the start of a run, after each kernel and
// on entry to a block. type.kind is not looked at: a caller for whom lists or states matter tests
// that itself.
bool fitsType(const Tensor& value, const ValueType& type) {
    if (value.dtype() != type.dtype) return false;
    if (type.unknownRank) return true;
    if (static_cast<std::size_t>(value.rank()) != type.dims.size()) return false;
    for (std::size_t i = 0; i < type.dims.size(); ++i)
        if (type.dims[i] >= 0 && type.dims[i] != value.shape()[i]) return false;
    return true;
}

// Holds what compile() builds and what the run functions read. The program is kept by shared
// pointer because operations, literals and the function itself are referred to by plain pointers
// into it.
struct CompiledFunction::Impl {
    std::shared_ptr<const Program> program;
    const Function* function = nullptr;
    std::filesystem::path folder;
    std::string fileName;

    // The name table and the five vectors after it grow together in defineSlot, so a slot number
    // is a valid index into each of them. A name stays in the table after its block has ended;
    // inScope tells whether it may still be read.
    std::map<std::string, int, std::less<>> slotOf;
    std::vector<ValueType> slotType;
    std::vector<std::string> slotName;
    std::vector<bool> isConst;
    std::vector<bool> inScope;     // false once the block that defines the value has ended
    std::vector<Tensor> constants; // by slot (empty for non-constants)
    CompiledBlock body;            // inputs = the function's, outputs = what it returns
    std::vector<ValueType> outputTypes;

    std::deque<Tensor> literalTensors;      // resolved weight literals (stable addresses)
    std::deque<Operation> joinedOperations; // statements standing for joined groups
    std::map<std::string, std::shared_ptr<system::MappedFile>> weightFiles;
    // The key holds the type and shape as well as the file and offset, since the same bytes
    // declared differently must give a different tensor.
    std::map<std::tuple<std::string, std::uint64_t, DType, Shape>, const Tensor*> blobCache;

    // Names the first output because value names are unique within the function, so line, type and
    // value together point to one statement.
    [[noreturn]] void failAt(MLModelError::Kind kind, const Operation& op, const std::string& what) const {
        std::string s = fileName + " line " + std::to_string(op.line) + ": operation '" + op.type + "'";
        if (!op.outputs.empty()) s += " (value '" + op.outputs[0].name + "')";
        throw MLModelError(kind, s + ": " + what);
    }

    // A name may be defined once in the whole function, even in blocks that exclude each other, so
    // one slot stands for one value and a join can compare slots instead of names. The vectors may
    // move their contents when they grow: a reference into slotType must not be held across this
    // call.
    int defineSlot(const std::string& name, const ValueType& type, int line) {
        if (slotOf.count(name))
            throw MLModelError(MLModelError::Kind::corrupt, fileName + " line " + std::to_string(line) +
                                                                ": value '" + name + "' is defined twice");
        const int slot = static_cast<int>(slotType.size());
        slotOf.emplace(name, slot);
        slotName.push_back(name);
        slotType.push_back(type);
        isConst.push_back(false);
        inScope.push_back(true);
        constants.emplace_back();
        return slot;
    }

    // Turns a path such as "@model_path/weights/a.bin" into a file below the model folder. The
    // first test works on the text: "@model_path/../a.bin" normalises to "../a.bin" and is
    // refused, as are an absolute rest and a path that ends in a slash. The second one works on
    // the file system.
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
        // The text test cannot see links. Resolving both the folder and the full path follows
        // them, so a link inside the folder that leads elsewhere yields a relative path that
        // begins with ".." and is refused.
        const auto base = std::filesystem::weakly_canonical(folder, ec);
        const auto full = std::filesystem::weakly_canonical(folder / relative, ec);
        const auto rel = full.lexically_relative(base);
        if (ec || rel.empty() || *rel.begin() == "..")
            throw MLModelError(MLModelError::Kind::corrupt,
                               where + ": weight path '" + path + "' leaves the model folder");
        return full;
    }

    // Finds the tensor for a literal kept in a weight file. A file is mapped on its first use and
    // shared by later literals; a tensor is decoded once for each combination in the cache key, so
    // two statements naming the same blob with the same type and shape get the same pointer.
    const Tensor* resolveBlob(const Literal& lit, const Operation& op) {
        const std::string where =
            fileName + " line " + std::to_string(lit.line) + ": operation '" + op.type + "'";
        const auto path = weightPath(lit.blob->path, where);
        const std::string key = path.string();
        auto fileIt = weightFiles.find(key);
        if (fileIt == weightFiles.end()) {
            std::shared_ptr<system::MappedFile> mapped;
            try {
                // Every step streams through the weights: large pages spare it most translation misses.
                mapped = std::make_shared<system::MappedFile>(
                    system::MappedFile::open(path, system::MappedFile::Pages::large));
            } catch (const system::FileError& e) {
                throw MLModelError(MLModelError::Kind::io,
                                   where + ": cannot read weight file " + key + ": " + e.what());
            }
            // Checked once, before the file enters the table, so a file with a bad header is not
            // found there by a later literal.
            checkWeightFileHeader(mapped->bytes(), key);
            fileIt = weightFiles.emplace(key, std::move(mapped)).first;
        }
        const Shape shape(lit.type.dims.begin(), lit.type.dims.end());
        const auto cacheKey = std::make_tuple(key, lit.blob->offset, lit.type.dtype, shape);
        if (const auto it = blobCache.find(cacheKey); it != blobCache.end()) return it->second;
        const auto& file = fileIt->second;
        const BlobRecord record = readBlobRecord(file->bytes(), lit.blob->offset, key);
        // An owner that points at the file's bytes but shares the count of the MappedFile: as long
        // as a tensor holds it, the mapping stays, whatever becomes of weightFiles.
        std::shared_ptr<const void> owner(file, file->bytes().data());
        literalTensors.push_back(
            decodeBlob(record, lit.type.dtype, shape, owner,
                       where + ", " + key + " offset " + std::to_string(lit.blob->offset)));
        // The address may be handed out because adding to the end of a deque leaves its existing
        // elements where they are; in a vector the earlier pointers would dangle.
        const Tensor* t = &literalTensors.back();
        blobCache.emplace(cacheKey, t);
        return t;
    }

    // A literal written in the program text is used where it stands, and one in a weight file goes
    // through resolveBlob. A literal with neither form, because its type has no tensor, is an
    // error at load and not at the first run.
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

    // Statements are compiled in program order, so a name not yet in the table is one used too
    // early or not defined at all. A name that is there but out of scope belongs to a nested block
    // that has ended.
    CompiledBinding bind(const Binding& b, const Operation& op, const std::string& param) {
        if (b.literal) return bindLiteral(*b.literal, op, param);
        const auto it = slotOf.find(b.name);
        if (it == slotOf.end())
            failAt(MLModelError::Kind::corrupt, op, "value '" + b.name + "' is used before its definition");
        if (!inScope[static_cast<std::size_t>(it->second)])
            failAt(MLModelError::Kind::corrupt, op, "value '" + b.name + "' is used outside its block");
        CompiledBinding cb;
        cb.slot = it->second;
        return cb;
    }

    // The tensor behind a binding if it is known at load, else nullptr. The answer depends on what
    // has been folded so far: isConst is set once a statement's results have been computed, and
    // those come before the statements that read them.
    const Tensor* constantOf(const CompiledBinding& b) const {
        if (b.literal) return b.literal;
        return isConst[static_cast<std::size_t>(b.slot)] ? &constants[static_cast<std::size_t>(b.slot)]
                                                         : nullptr;
    }

    DType declaredType(const CompiledBinding& b) const {
        if (b.literal) return b.literal->dtype();
        return slotType[static_cast<std::size_t>(b.slot)].dtype;
    }

    // Builds the whole compiled form and throws at the first statement that does not hold.
    // Function inputs get the first slots, then the statements are compiled one after another, and
    // the joins and plans run on the finished list, since they need to know each reader of a
    // value.
    void compile(std::string_view functionName) {
        for (const auto& f : program->functions)
            if (f.name == functionName) function = &f;
        if (!function)
            throw MLModelError(MLModelError::Kind::corrupt, fileName + ": the program has no function '" +
                                                                std::string(functionName) + "'");
        for (const auto& in : function->inputs) {
            body.inputSlots.push_back(defineSlot(in.name, in.type, function->line));
            body.ownSlots.push_back(body.inputSlots.back());
        }
        compileOps(function->body, body, false);
        for (const auto& name : function->body.outputs) {
            const auto it = slotOf.find(name);
            if (it == slotOf.end())
                throw MLModelError(MLModelError::Kind::corrupt, fileName + ": function '" + function->name +
                                                                    "' returns undefined value '" + name +
                                                                    "'");
            const ValueType& type = slotType[static_cast<std::size_t>(it->second)];
            // A state or a list has no place in the vector of tensors that run() returns, so it is
            // refused here, before a prediction starts.
            if (!isTensorKind(type))
                throw MLModelError(MLModelError::Kind::unsupported,
                                   fileName + ": function '" + function->name + "' returns '" + name +
                                       "' of type " + typeText(type) + ", which callers cannot receive");
            body.outputSlots.push_back(it->second);
            outputTypes.push_back(type);
        }
        // The order matters. Cache updates join an attention with a sum of products, so both must
        // exist first, and the query scale also looks for the joined attention. Groups of linears
        // are formed before the epilogues, because a linear that has taken in an add no longer
        // counts as plain and would break up its group. Row norms come after both, as they may go
        // into each of these forms.
        joinAttentionChains(body);
        joinProductSums(body);
        joinCacheUpdatesIntoAttention(body);
        joinQueryScales(body);
        joinLinearGroups(body);
        joinLinearEpilogues(body);
        joinRowNorms(body);
        resolveRecurrentWeights(body);
        // Releases are planned once no join can move a read any more; planned earlier, a value
        // could be dropped before the operation that now reads it. planViews looks at releaseAfter
        // and so has to follow.
        planReleases(body);
        planViews(body);
    }

    void compileOps(const Block& block, CompiledBlock& into, bool nested) {
        for (const auto& op : block.ops) compileOp(op, into, nested);
    }

    // Checks one statement and either computes it now or appends it to the block. The arguments
    // are bound and the nested blocks compiled before the statement's own outputs are defined, so
    // neither can refer to a result that does not exist yet.
    void compileOp(const Operation& op, CompiledBlock& into, bool nested) {
        const OpDef* def = OpRegistry::instance().find(op.type);
        if (!def) failAt(MLModelError::Kind::unsupported, op, "unsupported operation");
        if (def->since > function->opset)
            failAt(MLModelError::Kind::corrupt, op,
                   "operation needs opset ios" + std::to_string(def->since) + " but function '" +
                       function->name + "' is " + function->opsetTag);
        if (op.blocks.size() != def->blocks)
            failAt(MLModelError::Kind::corrupt, op,
                   "has " + std::to_string(op.blocks.size()) + " nested blocks but takes " +
                       std::to_string(def->blocks));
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
            // "name" is the statement's label and not a parameter. Where a name is given both as
            // argument and as attribute, the argument counts.
            if (name == "name" || op.args.count(name)) continue;
            c.args.push_back(CompiledArgument{name, {bindLiteral(lit, op, name)}, false});
        }
        // These checks come before folding, which runs the kernel at once: a kernel should not
        // meet a missing parameter or a mixture of types that the definition rules out.
        checkParameters(c);
        checkOutputRule(c);
        for (const auto& b : op.blocks) c.blocks.push_back(compileBlock(b, op));
        // A statement is folded when its definition allows it, it has outputs and no blocks, every
        // binding is constant and every output is a tensor. Folding feeds on itself: a cast of a
        // constant becomes a constant, and a reshape of that cast can then be folded in turn.
        bool foldable = def->foldable && def->blocks == 0 && !op.outputs.empty() &&
                        (!nested || foldsInsideBlocks(op.type));
        for (const auto& a : c.args)
            for (const auto& b : a.bindings)
                if (!constantOf(b)) foldable = false;
        for (const auto& out : op.outputs) {
            if (!isTensorKind(out.type)) foldable = false;
            c.outputSlots.push_back(defineSlot(out.name, out.type, op.line));
            into.ownSlots.push_back(c.outputSlots.back());
        }
        if (def->blocks > 0) checkControlFlow(c);
        // With no slot table, execute() can read constants only, which is all this statement has.
        // Its results go to `constants` and the statement is not added to the block, so a run
        // spends nothing on it.
        if (foldable) {
            std::vector<RuntimeValue> outputs;
            execute(c, true, nullptr, nullptr, outputs);
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const auto slot = static_cast<std::size_t>(c.outputSlots[i]);
                constants[slot] = std::move(outputs[i].tensor);
                isConst[slot] = true;
            }
        } else {
            into.ops.push_back(std::move(c));
        }
    }

    // A nested block: its inputs and results are visible inside it only.
    CompiledBlock compileBlock(const Block& block, const Operation& owner) {
        CompiledBlock b;
        for (const auto& in : block.inputs) {
            b.inputSlots.push_back(defineSlot(in.name, in.type, owner.line));
            b.ownSlots.push_back(b.inputSlots.back());
        }
        // Compiled as nested, so that only constant definitions are folded inside.
        compileOps(block, b, true);
        for (const auto& name : block.outputs) {
            const auto it = slotOf.find(name);
            if (it == slotOf.end() || !inScope[static_cast<std::size_t>(it->second)])
                failAt(MLModelError::Kind::corrupt, owner,
                       "a nested block returns '" + name + "', which is not defined there");
            b.outputSlots.push_back(it->second);
        }
        // Ends the visibility of the block's inputs and results. Their names stay in slotOf, so a
        // later use is reported as being outside the block, and defining the name again is still
        // refused.
        for (const auto s : b.ownSlots) inScope[static_cast<std::size_t>(s)] = false;
        return b;
    }

    // Gives a literal the form of a declared type, so the initial value of a loop variable is
    // compared in the same way whether it is written out or named.
    ValueType declaredValueType(const CompiledBinding& b) const {
        if (!b.literal) return slotType[static_cast<std::size_t>(b.slot)];
        ValueType t;
        t.dtype = b.literal->dtype();
        t.dims = b.literal->shape();
        return t;
    }

    static std::string ordinal(std::size_t i) { return std::to_string(i + 1); }

    // The types flowing into and out of nested blocks agree with what the statement declares.
    void checkControlFlow(const CompiledOp& c) const {
        // The block counts have been checked in compileOp, so the indices below exist. Whatever is
        // not "cond" is treated as a while_loop; a new operation with blocks needs a branch of its
        // own here.
        const Operation& op = *c.op;
        const auto typeOf = [&](int slot) -> const ValueType& {
            return slotType[static_cast<std::size_t>(slot)];
        };
        const auto expectFits = [&](const ValueType& declared, const ValueType& actual,
                                    const std::string& what) {
            if (!compatible(declared, actual))
                failAt(MLModelError::Kind::corrupt, op,
                       what + " is " + typeText(actual) + " but " + typeText(declared) + " is expected");
        };
        if (op.type == "cond") {
            for (std::size_t k = 0; k < c.blocks.size(); ++k) {
                const CompiledBlock& b = c.blocks[k];
                const std::string which = k == 0 ? "the true block" : "the false block";
                // A cond block reads outer values directly through their slots, so it has nothing
                // to receive.
                if (!b.inputSlots.empty()) failAt(MLModelError::Kind::corrupt, op, which + " takes inputs");
                if (b.outputSlots.size() != c.outputSlots.size())
                    failAt(MLModelError::Kind::corrupt, op,
                           which + " returns " + std::to_string(b.outputSlots.size()) + " values but " +
                               std::to_string(c.outputSlots.size()) + " are declared");
                for (std::size_t i = 0; i < b.outputSlots.size(); ++i)
                    expectFits(typeOf(c.outputSlots[i]), typeOf(b.outputSlots[i]),
                               which + "'s output " + ordinal(i));
            }
            return;
        }
        // while_loop: the condition block, then the body.
        const CompiledArgument* vars = argument(c, "loop_vars");
        const std::size_t n = vars ? vars->bindings.size() : 0;
        const CompiledBlock& test = c.blocks[0];
        const CompiledBlock& step = c.blocks[1];
        if (n == 0) failAt(MLModelError::Kind::corrupt, op, "has no loop variables");
        if (c.outputSlots.size() != n || test.inputSlots.size() != n || step.inputSlots.size() != n)
            failAt(MLModelError::Kind::corrupt, op,
                   "has " + std::to_string(n) + " loop variables but declares " +
                       std::to_string(c.outputSlots.size()) + " outputs, and its blocks take " +
                       std::to_string(test.inputSlots.size()) + " and " +
                       std::to_string(step.inputSlots.size()) + " inputs");
        if (test.outputSlots.size() != 1)
            failAt(MLModelError::Kind::corrupt, op, "the condition block must return one bool");
        const ValueType& verdict = typeOf(test.outputSlots[0]);
        // Sizes up to 1 and unknown ones pass, so bool, [1] and [-1] are accepted here and [2] is
        // not.
        if (verdict.kind != ValueType::Kind::tensor || verdict.dtype != DType::boolean ||
            std::any_of(verdict.dims.begin(), verdict.dims.end(), [](std::int64_t d) { return d > 1; }))
            failAt(MLModelError::Kind::corrupt, op,
                   "the condition block returns " + typeText(verdict) + " instead of one bool");
        if (step.outputSlots.size() != n)
            failAt(MLModelError::Kind::corrupt, op,
                   "the body returns " + std::to_string(step.outputSlots.size()) + " values for " +
                       std::to_string(n) + " loop variables");
        // Follows each variable around the loop: the initial value must fit the inputs of both
        // blocks, the body's result must fit the body's input for the next turn, and that input
        // must fit the declared output the loop ends in.
        for (std::size_t i = 0; i < n; ++i) {
            const ValueType initial = declaredValueType(vars->bindings[i]);
            const std::string var = "loop variable " + ordinal(i);
            expectFits(typeOf(test.inputSlots[i]), initial, var);
            expectFits(typeOf(step.inputSlots[i]), initial, var);
            expectFits(typeOf(step.inputSlots[i]), typeOf(step.outputSlots[i]),
                       "the body's output " + ordinal(i));
            expectFits(typeOf(c.outputSlots[i]), typeOf(step.inputSlots[i]), "output " + ordinal(i));
        }
    }

    // Three rounds: what each parameter of the definition demands, where lists and states may go,
    // and which parameters must share an element type. Constants are judged by what has been
    // folded up to this statement.
    void checkParameters(const CompiledOp& c) const {
        const Operation& op = *c.op;
        for (const auto& p : c.def->params) {
            const CompiledArgument* arg = argument(c, p.name);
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
            // A literal is tested first because it has no slot, and the lookups after it index by
            // slot. A folded value is refused as well, since a state has to be an input that the
            // run supplies.
            if (p.flags & kState)
                for (const auto& b : arg->bindings)
                    if (b.literal || isConst[static_cast<std::size_t>(b.slot)] ||
                        slotType[static_cast<std::size_t>(b.slot)].kind != ValueType::Kind::state)
                        failAt(MLModelError::Kind::corrupt, op,
                               "parameter '" + std::string(p.name) +
                                   "' must be a state input of the function, not " +
                                   (constantOf(b) ? "a constant" : "an ordinary tensor"));
        }
        // Lists and states go only where a parameter takes them.
        for (const auto& a : c.args) {
            // Stays 0 for an argument the definition does not list, which means that such an
            // argument can take neither a list nor a state.
            unsigned flags = 0;
            for (const auto& p : c.def->params)
                if (p.name == a.name) flags = p.flags;
            for (const auto& b : a.bindings) {
                const ValueType::Kind kind =
                    b.literal ? ValueType::Kind::tensor : slotType[static_cast<std::size_t>(b.slot)].kind;
                if (kind == ValueType::Kind::list && !(flags & (kList | kAnyValue)))
                    failAt(MLModelError::Kind::corrupt, op, "parameter '" + a.name + "' cannot take a list");
                if (kind != ValueType::Kind::list && (flags & kList))
                    failAt(MLModelError::Kind::corrupt, op, "parameter '" + a.name + "' must be a list");
                if (kind == ValueType::Kind::state && !(flags & kState))
                    failAt(MLModelError::Kind::corrupt, op,
                           "parameter '" + a.name + "' is the state '" +
                               slotName[static_cast<std::size_t>(b.slot)] +
                               "', which only read_state, write_state and coreml_update_state take");
            }
        }
        // The first type met becomes the one required of all the later bindings, the members of a
        // tuple included: fp16 for x followed by fp32 for y is reported at y.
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
        // A literal has a fully known shape. For a slot, nothing is returned when the value is a
        // list or state or its rank is unknown, and the callers then leave out the check or the
        // join.
        if (b.literal) return std::make_pair(b.literal->dtype(), b.literal->shape());
        const ValueType& t = slotType[static_cast<std::size_t>(b.slot)];
        if (t.kind != ValueType::Kind::tensor || t.unknownRank) return std::nullopt;
        return std::make_pair(t.dtype, t.dims);
    }

    static const CompiledArgument* argument(const CompiledOp& c, std::string_view name) {
        for (const auto& a : c.args)
            if (a.name == name) return &a;
        return nullptr;
    }

    // Returns nullptr when the parameter is missing and also when it is a tuple of several or no
    // values. The pointer leads into c.args, so it is of no use after those are replaced.
    static const CompiledBinding* single(const CompiledOp& c, std::string_view name) {
        const CompiledArgument* a = argument(c, name);
        return a && a->bindings.size() == 1 ? &a->bindings[0] : nullptr;
    }

    // Checks a statement's declared output type against what its declared inputs imply.
    void checkOutputRule(const CompiledOp& c) const {
        // Works on declarations alone and gives up quietly where the rank of x or of the result is
        // unknown. Such a statement is still held to its declaration in execute(), once the real
        // shape is there.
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
            // Shapes are aligned at their last dimension, and the shorter one counts as having
            // leading 1s: [3, 1] with [2, 1, 4] gives [2, 3, 4].
            const std::size_t r = std::max(dims.size(), y->second.size());
            std::vector<std::int64_t> joined(r);
            for (std::size_t i = 0; i < r; ++i) {
                const std::int64_t a = i < r - dims.size() ? 1 : dims[i - (r - dims.size())];
                const std::int64_t b = i < r - y->second.size() ? 1 : y->second[i - (r - y->second.size())];
                if (a >= 0 && b >= 0 && a != b && a != 1 && b != 1)
                    failAt(MLModelError::Kind::corrupt, op,
                           "shapes " + shapeText(dims) + " and " + shapeText(y->second) +
                               " do not broadcast");
                // A size of 1 yields to the other one. An unknown size against 5 gives 5, because
                // it can only be 1 or 5 if the two broadcast at all; against 1 it stays unknown.
                joined[i] = a == 1 ? b : b == 1 ? a : (a < 0 ? b : a);
            }
            dims = std::move(joined);
            if (rule == OutputRule::broadcastXYBool) type = DType::boolean;
        }
        // The rule shapeOfX says nothing about the element type, so there only the shape is
        // compared.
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

    // Every slot an operation reads, including what its nested blocks read from outside.
    static void collectReads(const CompiledOp& c, std::vector<int>& into) {
        for (const auto& a : c.args)
            for (const auto& b : a.bindings)
                if (b.slot >= 0) into.push_back(b.slot);
        for (const auto& block : c.blocks) {
            for (const auto& op : block.ops) collectReads(op, into);
            into.insert(into.end(), block.outputSlots.begin(), block.outputSlots.end());
        }
    }

    // The constant value of a scalar argument, if it has one.
    std::optional<double> constantScalar(const CompiledOp& c, std::string_view name) const {
        // The shape does not matter, just that there is one element: [] and [1] both count. A
        // missing parameter, a tuple and a value known only at run time all give nothing.
        const CompiledBinding* b = single(c, name);
        const Tensor* t = b ? constantOf(*b) : nullptr;
        if (!t || t->count() != 1) return std::nullopt;
        return t->number(0);
    }

    // Whether `mask`, added to the scores into `masked`, is one the joined attention adds
    // itself: of the chain's type, with a known shape of the scores' rank or less whose leading
    // dims are 1 and whose last two are 1 or the scores' rows, and the scores' columns.
    bool maskFits(const CompiledBinding& mask, int masked, DType type) const {
        // With scores of [1, 8, 1, 448], a mask of [1, 448] fits and one of [8, 1, 1, 448] does
        // not, because its leading size is not 1. An unknown size in the mask is -1 and matches
        // none of the sizes asked for, so it prevents the join.
        const auto m = declaredTensor(mask);
        const ValueType& out = slotType[static_cast<std::size_t>(masked)];
        if (!m || m->first != type || out.dtype != type || out.unknownRank || out.dims.size() < 2 ||
            m->second.size() > out.dims.size() || m->second.empty())
            return false;
        const Shape& dims = m->second;
        const std::size_t n = dims.size();
        const std::int64_t rows = out.dims[out.dims.size() - 2], cols = out.dims.back();
        if (cols < 0 || dims[n - 1] != cols) return false;
        if (n >= 2 && dims[n - 2] != 1 && (rows < 0 || dims[n - 2] != rows)) return false;
        for (std::size_t d = 0; d + 2 < n; ++d)
            if (dims[d] != 1) return false;
        return true;
    }

    // Joins matmul → softmax over the last axis → matmul (the softmax as the second product's left
    // operand), where nothing else reads the scores, into one kernel that keeps each block of
    // scores in cache instead of writing and reading them whole twice; where the weights are read
    // elsewhere too (after the second product), the kernel returns them as well. An add of a mask
    // (maskFits) between the first product and the softmax joins too. The chain must be in one
    // type (fp16 or fp32) with known ranks of 2 or more and constant flags.
    void joinAttentionChains(CompiledBlock& block) {
        // Nested blocks are handled first and by themselves: producers are looked up within one
        // block, so no chain is joined across the border of a block.
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) joinAttentionChains(nested);
        // The producer entries are positions in block.ops. That is why a joined operation is only
        // marked in `dropped` during the loop and removed at its end; removing it at once would
        // shift every later position.
        const BlockUses uses = usesOf(block);
        const auto soleInput = [&](const CompiledOp& c, std::string_view name) {
            return soleProducedInput(uses, c, name);
        };
        const auto fits = [&](const CompiledBinding& b, DType type) {
            if (b.literal) return false;
            const ValueType& t = slotType[static_cast<std::size_t>(b.slot)];
            return t.kind == ValueType::Kind::tensor && t.dtype == type && !t.unknownRank &&
                   t.dims.size() >= 2;
        };
        // Static because the compiled operations keep a pointer to the definition and may outlive
        // this call.
        static const OpDef joined = joinedDef("matmul_softmax_matmul", matmulSoftmaxMatmul);
        const auto is = isAsGiven;
        std::vector<bool> dropped(block.ops.size(), false);
        for (std::size_t k = 0; k < block.ops.size(); ++k) {
            CompiledOp& second = block.ops[k];
            // The search starts from the second product and walks backwards: its weights, the
            // softmax that made them, a mask added before that, and the first product.
            if (!is(second, "matmul") || second.outputSlots.size() != 1) continue;
            // The weights may be read elsewhere too (a decoder's alignment output): the joined
            // kernel then returns them as well.
            const CompiledBinding* weights = single(second, "x");
            if (!weights || weights->literal || constantOf(*weights) || !uses.producer.count(weights->slot))
                continue;
            const int probs = weights->slot;
            // The second product is one reader, so a higher count means that something else wants
            // the weights too. Being a result of the block counts as a read.
            const bool weightsOut = uses.readers.at(probs) > 1;
            const auto j = static_cast<std::size_t>(uses.producer.at(probs));
            const CompiledOp& soft = block.ops[j];
            if (!is(soft, "softmax") || dropped[j]) continue;
            // The joined kernel makes the weights where the second product stood: nothing between
            // may read them.
            if (weightsOut) {
                bool readBetween = false;
                std::vector<int> reads;
                for (std::size_t r = j + 1; r < k && !readBetween; ++r) {
                    reads.clear();
                    collectReads(block.ops[r], reads);
                    readBetween = std::find(reads.begin(), reads.end(), probs) != reads.end();
                }
                if (readBetween) continue;
            }
            int scores = soleInput(soft, "x");
            if (scores < 0) continue;
            // Scores with an additive mask (a decoder's padding) on the way to the softmax.
            std::optional<std::size_t> maskAdd;
            const CompiledBinding* mask = nullptr;
            // Keeps the slot the softmax reads. Where a mask is found, `scores` moves on to the
            // value before the add, and the two slots then have separate declared shapes to check.
            const int masked = scores;
            if (const auto a = static_cast<std::size_t>(uses.producer.at(scores));
                is(block.ops[a], "add") && !dropped[a] && block.ops[a].args.size() == 2) {
                const CompiledOp& add = block.ops[a];
                // The scores may be either operand of the add. If neither one comes from a matmul
                // that nothing else reads, the chain is left as it was.
                for (const auto& [mine, other] : {std::pair{"x", "y"}, std::pair{"y", "x"}}) {
                    const int s = soleInput(add, mine);
                    const CompiledBinding* m = single(add, other);
                    if (s < 0 || !m ||
                        !is(block.ops[static_cast<std::size_t>(uses.producer.at(s))], "matmul"))
                        continue;
                    scores = s;
                    mask = m;
                    maskAdd = a;
                    break;
                }
                if (!maskAdd) continue;
            }
            const auto i = static_cast<std::size_t>(uses.producer.at(scores));
            const CompiledOp& first = block.ops[i];
            if (!is(first, "matmul") || dropped[i]) continue;
            const ValueType& scoreType = slotType[static_cast<std::size_t>(scores)];
            const DType type = scoreType.dtype;
            if ((type != DType::fp16 && type != DType::fp32) || scoreType.unknownRank) continue;
            const auto rank = static_cast<double>(scoreType.dims.size());
            const auto axis = constantScalar(soft, "axis");
            // Without an axis the softmax may have x alone, and the default is taken for the last
            // axis. An axis that is given but not constant leaves `axis` empty while there are two
            // arguments, so this same test refuses it.
            if (soft.args.size() != (axis ? 2u : 1u) || (axis && *axis != -1 && *axis != rank - 1)) continue;
            // A missing flag means false. One that is known only at run time gives nothing, and
            // the chain is then not joined.
            const auto flag = [&](const CompiledOp& c, std::string_view name) -> std::optional<bool> {
                if (!argument(c, name)) return false;
                const auto v = constantScalar(c, name);
                if (!v) return std::nullopt;
                return *v != 0;
            };
            const auto tq = flag(first, "transpose_x"), tk = flag(first, "transpose_y");
            const auto tp = flag(second, "transpose_x"), tv = flag(second, "transpose_y");
            if (!tq || !tk || !tp || !tv || *tp) continue;
            const CompiledBinding *q = single(first, "x"), *key = single(first, "y"),
                                  *value = single(second, "y");
            if (!q || !key || !value || !fits(*q, type) || !fits(*key, type) || !fits(*value, type) ||
                slotType[static_cast<std::size_t>(probs)].dtype != type ||
                slotType[static_cast<std::size_t>(second.outputSlots[0])].dtype != type ||
                (mask && !maskFits(*mask, masked, type)))
                continue;
            // The joined operation takes the place of the second product, the last of the chain,
            // so everything it reads has been made by then. It carries that statement's line and
            // name, and errors point there.
            CompiledOp fused;
            fused.op = second.op; // its line and declared result
            fused.def = &joined;
            fused.outputSlots = second.outputSlots;
            if (weightsOut) {
                // The program is shared and constant, so a copy of the statement gets the second
                // output. The declared output and the slot are added together, which keeps the two
                // lists in step.
                Operation& statement = joinedOperations.emplace_back(*second.op);
                statement.outputs.push_back(soft.op->outputs.front());
                fused.op = &statement;
                fused.outputSlots.push_back(probs);
            }
            const auto literalFlag = [&](bool v) {
                Tensor t(DType::boolean, {});
                t.mut<std::uint8_t>()[0] = v ? 1 : 0;
                literalTensors.push_back(std::move(t));
                return CompiledBinding{-1, &literalTensors.back()};
            };
            // The declared shapes of the values the kernel never stores, for it to check.
            const auto literalDims = [&](int slot) {
                return literalInts(slotType[static_cast<std::size_t>(slot)].dims);
            };
            fused.args = {{"query", {*q}, false},
                          {"key", {*key}, false},
                          {"value", {*value}, false},
                          {"transpose_query", {literalFlag(*tq)}, false},
                          {"transpose_key", {literalFlag(*tk)}, false},
                          {"transpose_value", {literalFlag(*tv)}, false},
                          {"scores_dims", {literalDims(scores)}, false},
                          {"weights_dims", {literalDims(probs)}, false}};
            if (mask) {
                fused.args.push_back({"mask", {*mask}, false});
                fused.args.push_back({"masked_dims", {literalDims(masked)}, false});
                dropped[*maskAdd] = true;
            }
            // `value` points into the arguments overwritten here; its binding was copied into
            // fused.args above, so nothing may read through it from here on.
            second = std::move(fused);
            dropped[i] = dropped[j] = true;
        }
        dropOps(block, dropped);
    }

    // Joins add(mul(a, b), mul(c, d)), where nothing else reads either product, into one pass
    // that never stores the products: key/value caches are updated this way in every layer of
    // a decoder step, three passes over the whole cache otherwise. Every shape must be known and
    // one the joined kernel reads in stretches, all in one type (fp16 or fp32).
    void joinProductSums(CompiledBlock& block) {
        // Same procedure as for the attention chains: inner blocks first, uses counted once,
        // operations marked and then removed together.
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) joinProductSums(nested);
        const BlockUses uses = usesOf(block);
        static const OpDef joined = joinedDef("sum_of_products", sumOfProducts);
        // The declared shape of a value of `type` whose every dimension is known.
        const auto knownShape = [&](const CompiledBinding& b, DType type) -> std::optional<Shape> {
            const auto t = declaredTensor(b);
            if (!t || t->first != type ||
                std::any_of(t->second.begin(), t->second.end(), [](std::int64_t d) { return d < 0; }))
                return std::nullopt;
            return t->second;
        };
        std::vector<bool> dropped(block.ops.size(), false);
        for (auto& sum : block.ops) {
            // An add with further arguments could mean something the joined kernel does not do, so
            // exactly x and y are accepted.
            if (!isAsGiven(sum, "add") || sum.args.size() != 2 || sum.outputSlots.size() != 1) continue;
            // add(p, p) of one product is refused here, since p is then read twice.
            const int left = soleProducedInput(uses, sum, "x"), right = soleProducedInput(uses, sum, "y");
            if (left < 0 || right < 0) continue;
            const auto i = static_cast<std::size_t>(uses.producer.at(left)),
                       j = static_cast<std::size_t>(uses.producer.at(right));
            const CompiledOp &first = block.ops[i], &second = block.ops[j];
            if (!isAsGiven(first, "mul") || !isAsGiven(second, "mul") || dropped[i] || dropped[j] ||
                first.args.size() != 2 || second.args.size() != 2)
                continue;
            const CompiledBinding* operands[4] = {single(first, "x"), single(first, "y"), single(second, "x"),
                                                  single(second, "y")};
            const DType type = slotType[static_cast<std::size_t>(sum.outputSlots[0])].dtype;
            if (type != DType::fp16 && type != DType::fp32) continue;
            // Shapes that are not known are simply not added, so a count other than 4 below means
            // that at least one operand does not qualify. sumOfProductsTakes gets them in the
            // order a, b, c, d, the order in which the kernel's arguments are listed.
            std::vector<Shape> shapes;
            for (const auto* b : operands)
                if (const auto shape = b ? knownShape(*b, type) : std::nullopt) shapes.push_back(*shape);
            const auto out = knownShape(CompiledBinding{sum.outputSlots[0], nullptr}, type);
            if (shapes.size() != 4 || !out || !knownShape(CompiledBinding{left, nullptr}, type) ||
                !knownShape(CompiledBinding{right, nullptr}, type) || !sumOfProductsTakes(*out, shapes))
                continue;
            CompiledOp fused;
            fused.op = sum.op; // its line and declared result
            fused.def = &joined;
            fused.outputSlots = sum.outputSlots;
            fused.args = {{"x", {*operands[0]}, false},
                          {"x_factor", {*operands[1]}, false},
                          {"y", {*operands[2]}, false},
                          {"y_factor", {*operands[3]}, false}};
            // Stands where the add stood, after both products and so after all four operands have
            // been made.
            sum = std::move(fused);
            dropped[i] = dropped[j] = true;
        }
        dropOps(block, dropped);
    }

    // Joins a joined sum of products (a cache update) that only a reshape reads, whose result
    // only a joined attention reads as its key or value, into the attention: it makes each head's
    // part of the updated cache where it reads it, instead of a pass over the whole cache ahead.
    // The reshape's result must have a known shape of as many elements as the sum's.
    void joinCacheUpdatesIntoAttention(CompiledBlock& block) {
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) joinCacheUpdatesIntoAttention(nested);
        const BlockUses uses = usesOf(block);
        const auto knownDims = [&](int slot) -> std::optional<Shape> {
            const ValueType& t = slotType[static_cast<std::size_t>(slot)];
            if (t.kind != ValueType::Kind::tensor || t.unknownRank ||
                std::any_of(t.dims.begin(), t.dims.end(), [](std::int64_t d) { return d < 0; }))
                return std::nullopt;
            return t.dims;
        };
        std::vector<bool> dropped(block.ops.size(), false);
        for (auto& attention : block.ops) {
            // The definition's name identifies a joined attention; its statement is still the
            // matmul it replaced.
            if (attention.def->name != "matmul_softmax_matmul") continue;
            // Key and value are treated independently: a decoder may keep a cache for one of them
            // in a form that does not match, and the other is still joined.
            for (const std::string name : {"key", "value"}) {
                const int read = soleProducedInput(uses, attention, name);
                if (read < 0) continue;
                const auto r = static_cast<std::size_t>(uses.producer.at(read));
                const CompiledOp& reshape = block.ops[r];
                if (dropped[r] || !isAsGiven(reshape, "reshape") || reshape.outputSlots.size() != 1 ||
                    !onlyXVaries(reshape))
                    continue;
                const int summed = soleProducedInput(uses, reshape, "x");
                if (summed < 0) continue;
                const auto p = static_cast<std::size_t>(uses.producer.at(summed));
                const CompiledOp& sum = block.ops[p];
                const auto dims = knownDims(read), sumDims = knownDims(summed);
                // A reshape keeps the order of the elements, so with equal counts the kernel can
                // find each one in the unreshaped sum: [1, 384, 1, 448] and [1, 6, 64, 448] both
                // have 172032.
                if (dropped[p] || sum.def->name != "sum_of_products" || !dims || !sumDims ||
                    elementCount(*dims) != elementCount(*sumDims))
                    continue;
                std::vector<CompiledArgument> args;
                // The attention's single argument is replaced by the sum's four under prefixed
                // names and the reshaped size: for "key" these are key_x, key_x_factor, key_y,
                // key_y_factor and key_dims. The kernel tells the two forms apart by the names it
                // is given.
                for (auto& a : attention.args)
                    if (a.name != name) args.push_back(std::move(a));
                for (const auto& a : sum.args) args.push_back({name + "_" + a.name, a.bindings, false});
                args.push_back({name + "_dims", {literalInts(*dims)}, false});
                attention.args = std::move(args);
                dropped[r] = dropped[p] = true;
            }
        }
        dropOps(block, dropped);
    }

    // Joins the scaling of a joined attention's one query row by a constant (a decoder step's
    // query is scaled in every layer, then read through a reshape and a transpose into heads)
    // into the attention, which scales each element as the multiply would as it reads the query:
    // the shape operations between then read the unscaled query instead. The constant must be a
    // finite scalar of the query's type, and every value on the way read only by the next step.
    void joinQueryScales(CompiledBlock& block) {
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) joinQueryScales(nested);
        const BlockUses uses = usesOf(block);
        std::vector<bool> dropped(block.ops.size(), false);
        for (auto& attention : block.ops) {
            if (attention.def->name != "matmul_softmax_matmul") continue;
            // Back from the query through operations that only move elements to a multiply.
            CompiledOp* reader = &attention;
            std::string readAs = "query";
            int slot = soleProducedInput(uses, attention, "query");
            // Ends at the first producer that is not a plain shape operation, which may be the
            // multiply. It also ends with -1 when a value on the way has a second reader, because
            // that reader would get unscaled numbers after the join.
            while (slot >= 0) {
                CompiledOp& producer = block.ops[static_cast<std::size_t>(uses.producer.at(slot))];
                if (!isAsGiven(producer, producer.op->type) || !movesElementsOnly(producer.op->type) ||
                    producer.outputSlots.size() != 1 || !onlyXVaries(producer))
                    break;
                reader = &producer;
                readAs = "x";
                slot = soleProducedInput(uses, producer, "x");
            }
            if (slot < 0) continue;
            const auto m = static_cast<std::size_t>(uses.producer.at(slot));
            const CompiledOp& mul = block.ops[m];
            if (dropped[m] || !isAsGiven(mul, "mul") || mul.args.size() != 2 || mul.outputSlots.size() != 1)
                continue;
            const CompiledBinding *value = single(mul, "x"), *scale = single(mul, "y");
            if (!value || !scale) continue;
            // The constant may be on either side; after the swap `scale` is the constant one if
            // there is one at all.
            if (!constantOf(*scale)) std::swap(value, scale);
            const Tensor* factor = constantOf(*scale);
            const auto scaled = declaredTensor(CompiledBinding{slot, nullptr});
            // Comparing the declared type and shape of both values makes sure that the shape
            // operations between can take the unscaled one without a change to their own
            // declarations.
            const auto unscaled = declaredTensor(*value);
            // One query row, as a decoder step has: each head's is scaled where it is read.
            if (!factor || constantOf(*value) || factor->count() != 1 || !scaled || scaled != unscaled ||
                factor->dtype() != scaled->first || !std::isfinite(factor->number(0)) ||
                !oneRow(scaled->second))
                continue;
            // The operations between keep their slots and now carry unscaled numbers. This is
            // correct only because the walk has shown that nobody but the attention gets to see
            // them.
            for (auto& a : reader->args)
                if (a.name == readAs) a.bindings = {*value};
            attention.args.push_back({"query_scale", {*scale}, false});
            dropped[m] = true;
        }
        dropOps(block, dropped);
    }

    // Joins runs of adjacent linear operations of one input with constant weights (a layer's
    // query, key and value) into one call, whose tiles go to the kernel threads together.
    void joinLinearGroups(CompiledBlock& block) {
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) joinLinearGroups(nested);
        static const OpDef joined = joinedDef("linear_group", linearGroup);
        // The input of a plain linear with constant weights (and bias), or nullptr.
        const auto linearInput = [&](const CompiledOp& c) -> const CompiledBinding* {
            // Having constant weights and reading one x means that no member can depend on
            // another's result, so it makes no difference that they are computed together.
            if (!isAsGiven(c, "linear") || c.outputSlots.size() != 1 || !c.blocks.empty()) return nullptr;
            for (const auto& a : c.args)
                if (a.name != "x" && a.name != "weight" && a.name != "bias") return nullptr;
            const CompiledBinding *x = single(c, "x"), *w = single(c, "weight"), *b = single(c, "bias");
            if (!x || x->literal || !w || !constantOf(*w) || (argument(c, "bias") && (!b || !constantOf(*b))))
                return nullptr;
            return x;
        };
        std::vector<bool> dropped(block.ops.size(), false);
        // The loop has no step of its own: each turn moves i to the end of the run it looked at,
        // so an operation belongs to one group at most.
        for (std::size_t i = 0; i < block.ops.size();) {
            const CompiledBinding* x = linearInput(block.ops[i]);
            std::size_t end = i + 1;
            while (x && end < block.ops.size()) {
                const CompiledBinding* next = linearInput(block.ops[end]);
                if (!next || next->slot != x->slot) break;
                ++end;
            }
            // A single linear gains nothing from a group and remains plain, which also leaves it
            // open to joinLinearEpilogues.
            if (end - i < 2) {
                i = end;
                continue;
            }
            // A new statement and not a copy, since its outputs are collected from all members.
            // The slots are added in the same loop and in the same order.
            Operation& statement = joinedOperations.emplace_back();
            statement.type = "linear";
            statement.line = block.ops[i].op->line;
            CompiledOp fused;
            fused.op = &statement;
            fused.def = &joined;
            // The loop below adds to args[1], so the tuple of weights must remain the second
            // argument.
            fused.args = {{"x", {*x}, false}, {"weight", {}, true}};
            for (std::size_t k = i; k < end; ++k) {
                const CompiledOp& member = block.ops[k];
                statement.outputs.push_back(member.op->outputs.front());
                fused.outputSlots.push_back(member.outputSlots.front());
                fused.args[1].bindings.push_back(*single(member, "weight"));
                // The number is the member's place in the group. If the second of three has no
                // bias, the group has bias0 and bias2, and the kernel can tell which one is
                // missing.
                if (const CompiledBinding* b = single(member, "bias"))
                    fused.args.push_back({"bias" + std::to_string(k - i), {*b}, false});
                if (k > i) dropped[k] = true;
            }
            // The group stands where its first member stood, where x is already there, and before
            // any reader of the members' results.
            block.ops[i] = std::move(fused);
            i = end;
        }
        dropOps(block, dropped);
    }

    // Joins a linear whose result only an add or an exact GELU reads into one operation that does
    // the add or the GELU in the product's tiles: a decoder step's residual adds and feed-forward
    // GELU, each a pass over a value the tile has just made. The add's other operand must have the
    // linear's result's type and shape; the joined operation takes the add's (or GELU's) place.
    void joinLinearEpilogues(CompiledBlock& block) {
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) joinLinearEpilogues(nested);
        static const OpDef addJoined = joinedDef("linear_add", linearThenAdd);
        static const OpDef geluJoined = joinedDef("linear_gelu", linearThenGelu);
        const BlockUses uses = usesOf(block);
        // The type of a value with a fully known shape in fp16 or fp32.
        const auto known =
            [&](const CompiledBinding& b) -> std::optional<std::pair<DType, std::vector<std::int64_t>>> {
            auto t = declaredTensor(b);
            if (!t || (t->first != DType::fp16 && t->first != DType::fp32)) return std::nullopt;
            for (const auto d : t->second)
                if (d < 0) return std::nullopt;
            return t;
        };
        std::vector<bool> dropped(block.ops.size(), false);
        for (std::size_t k = 0; k < block.ops.size(); ++k) {
            CompiledOp& after = block.ops[k];
            const bool add = isAsGiven(after, "add"), gelu = isAsGiven(after, "gelu");
            if ((!add && !gelu) || after.outputSlots.size() != 1 || !after.blocks.empty()) continue;
            // A GELU may have x and a mode. A mode that is given must be the constant string
            // "EXACT"; another one, or one known only at run time, keeps the two operations
            // separate.
            if (gelu) {
                if (after.args.size() > 2) continue;
                if (argument(after, "mode")) {
                    const CompiledBinding* b = single(after, "mode");
                    const Tensor* t = b ? constantOf(*b) : nullptr;
                    if (!t || t->dtype() != DType::string || t->stringValues().size() != 1 ||
                        t->stringValues()[0] != "EXACT")
                        continue;
                }
            } else if (after.args.size() != 2) {
                continue;
            }
            // Tries the linear as the left operand and then as the right one. If both are linears
            // the left is joined, and the right one's result becomes the addend.
            for (const auto& [mine, other] : {std::pair{"x", "y"}, std::pair{"y", "x"}}) {
                if (gelu && std::string_view(mine) != "x") break;
                const int made = soleProducedInput(uses, after, mine);
                if (made < 0) continue;
                const auto i = static_cast<std::size_t>(uses.producer.at(made));
                CompiledOp& lin = block.ops[i];
                if (dropped[i] || !isAsGiven(lin, "linear") || lin.outputSlots.size() != 1 ||
                    !lin.blocks.empty())
                    continue;
                bool plain = true;
                for (const auto& a : lin.args)
                    plain = plain && (a.name == "x" || a.name == "weight" || a.name == "bias");
                const CompiledBinding *x = single(lin, "x"), *w = single(lin, "weight"),
                                      *b = single(lin, "bias");
                if (!plain || !x || !w || (argument(lin, "bias") && !b)) continue;
                const auto result = known(CompiledBinding{made, nullptr});
                const auto out = known(CompiledBinding{after.outputSlots[0], nullptr});
                // Equal shapes rule out an add that broadcasts: with one, an element of the
                // product would not have exactly one partner in its tile.
                if (!result || !out || *result != *out) continue;
                const CompiledBinding* addend = add ? single(after, other) : nullptr;
                if (add && (!addend || known(*addend) != result)) continue;
                Operation& statement = joinedOperations.emplace_back();
                statement.type = add ? "linear_add" : "linear_gelu";
                // Errors give the line of the linear but the name of the final result, the one
                // value of the pair that still exists after the join.
                statement.line = lin.op->line;
                statement.outputs.push_back(after.op->outputs.front());
                CompiledOp fused;
                fused.op = &statement;
                fused.def = add ? &addJoined : &geluJoined;
                fused.outputSlots = after.outputSlots;
                fused.args = {{"x", {*x}, false}, {"weight", {*w}, false}};
                if (b) fused.args.push_back({"bias", {*b}, false});
                if (addend)
                    fused.args.push_back(
                        {std::string(mine) == "x" ? "addend" : "addend_first", {*addend}, false});
                // The join must go to the later place. The addend may be made between the linear
                // and the add, and would not be there yet where the linear stood.
                after = std::move(fused);
                dropped[i] = true;
                break;
            }
        }
        dropOps(block, dropped);
    }

    // Joins a layer normalisation of one row over the last axis, with constant parameters, whose
    // result only a linear (alone, in a group, or with its add or GELU) reads as x into that
    // linear, which then makes the normalised row on each kernel thread (a decoder step's three
    // norms a layer). The norm's input must be declared as its result is, in fp16 or fp32.
    void joinRowNorms(CompiledBlock& block) {
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) joinRowNorms(nested);
        const BlockUses uses = usesOf(block);
        std::vector<bool> dropped(block.ops.size(), false);
        for (auto& linear : block.ops) {
            const std::string_view name = linear.def->name;
            if (!isAsGiven(linear, "linear") && name != "linear_group" && name != "linear_add" &&
                name != "linear_gelu")
                continue;
            // A group binds x once however many members it has, so a norm that feeds query, key
            // and value together counts as having a single reader here. Before the groups were
            // formed it had three.
            const int normed = soleProducedInput(uses, linear, "x");
            if (normed < 0) continue;
            const auto n = static_cast<std::size_t>(uses.producer.at(normed));
            const CompiledOp& norm = block.ops[n];
            if (dropped[n] || !isAsGiven(norm, "layer_norm") || norm.outputSlots.size() != 1) continue;
            const CompiledBinding* x = single(norm, "x");
            const auto out = declaredTensor(CompiledBinding{normed, nullptr});
            // One row, as a decoder step has: its kernel threads then make it.
            if (!x || constantOf(*x) || !out || declaredTensor(*x) != out || !oneRow(out->second) ||
                (out->first != DType::fp16 && out->first != DType::fp32))
                continue;
            bool fits = true;
            // Every parameter but x must be a single constant and have a name the joined form
            // knows. An unknown one prevents the join, since it could not be passed on.
            for (const auto& a : norm.args) {
                if (a.name == "x") continue;
                const Tensor* t = a.bindings.size() == 1 ? constantOf(a.bindings[0]) : nullptr;
                fits = fits && t &&
                       (a.name == "gamma" || a.name == "beta" || a.name == "epsilon" || a.name == "axes");
                if (fits && a.name == "axes") {
                    const auto rank = static_cast<std::int64_t>(out->second.size());
                    // For a result of rank 3 the axes may be -1 or 2. Normalising over more axes
                    // than the last is left to the norm's own kernel.
                    fits = t->count() == 1 && isInteger(t->dtype()) &&
                           (t->integer(0) == -1 || t->integer(0) == rank - 1);
                }
            }
            if (!fits || !argument(norm, "axes") || !argument(norm, "epsilon")) continue;
            for (auto& a : linear.args)
                if (a.name == "x") a.bindings = {*x};
            // The linear takes over gamma, beta and epsilon as x_norm_gamma, x_norm_beta and
            // x_norm_epsilon. The axes need not be passed on, as they have just been found to be
            // the last one.
            for (const auto& a : norm.args)
                if (a.name != "x" && a.name != "axes")
                    linear.args.push_back({"x_norm_" + a.name, a.bindings, false});
            dropped[n] = true;
        }
        dropOps(block, dropped);
    }

    // Shape operations: each output element is an element of "x", moved.
    static bool movesElementsOnly(std::string_view type) {
        return type == "reshape" || type == "transpose" || type == "slice_by_index" ||
               type == "expand_dims" || type == "squeeze";
    }

    // Whether every binding of an operation but its "x" is a constant.
    bool onlyXVaries(const CompiledOp& c) const {
        for (const auto& a : c.args)
            for (const auto& b : a.bindings)
                if (a.name != "x" && !constantOf(b)) return false;
        return true;
    }

    // Whether declared dims are one row: all known, every one but the last 1.
    static bool oneRow(const std::vector<std::int64_t>& dims) {
        // [1, 1, 384] is one row and [1, 2, 384] is not. An unknown leading size is -1 and fails
        // as well. The test for an empty list has to come first, because end() - 1 does not exist
        // without it.
        return !dims.empty() && dims.back() >= 0 &&
               std::all_of(dims.begin(), dims.end() - 1, [](std::int64_t d) { return d == 1; });
    }

    // A literal int32 vector of dims (-1 where unknown).
    CompiledBinding literalInts(const std::vector<std::int64_t>& dims) {
        Tensor t(DType::int32, {static_cast<std::int64_t>(dims.size())});
        for (std::size_t d = 0; d < dims.size(); ++d)
            t.mut<std::int32_t>()[d] = static_cast<std::int32_t>(std::max<std::int64_t>(dims[d], -1));
        literalTensors.push_back(std::move(t));
        return CompiledBinding{-1, &literalTensors.back()};
    }

    // Who reads and who makes each value of a block (the block's results count as read).
    struct BlockUses {
        std::map<int, int> readers, producer;
    };

    // Counts reads and not reading operations, and notes the position of the operation that makes
    // each slot. The positions hold until dropOps closes the gaps, so each join pass makes its own
    // table.
    static BlockUses usesOf(const CompiledBlock& block) {
        BlockUses uses;
        std::vector<int> reads;
        for (std::size_t i = 0; i < block.ops.size(); ++i) {
            reads.clear();
            collectReads(block.ops[i], reads);
            for (const auto s : reads) ++uses.readers[s];
            for (const auto s : block.ops[i].outputSlots) uses.producer[s] = static_cast<int>(i);
        }
        for (const auto s : block.outputSlots) ++uses.readers[s];
        return uses;
    }

    // The single non-constant value bound to `name`, when an operation of the block makes it and
    // only this one reads it; -1 otherwise.
    int soleProducedInput(const BlockUses& uses, const CompiledOp& c, std::string_view name) const {
        // Inputs of the function or block have no producer and give -1. A value that the block
        // returns has one reader more, so a join cannot swallow a result the caller expects.
        const CompiledBinding* b = single(c, name);
        if (!b || constantOf(*b)) return -1;
        const auto readers = uses.readers.find(b->slot);
        return readers != uses.readers.end() && readers->second == 1 && uses.producer.count(b->slot) ? b->slot
                                                                                                     : -1;
    }

    // The definition of an operation joined from several: its name and kernel only.
    static OpDef joinedDef(std::string_view name, Kernel run) {
        // Parameters and output rules stay at their defaults, because joined operations are made
        // after the checks of compileOp and do not go through them again. Each join has to test
        // for itself what its kernel relies on.
        OpDef d;
        d.name = name;
        d.run = run;
        return d;
    }

    // An operation as the program gives it, not one joined already.
    static bool isAsGiven(const CompiledOp& c, std::string_view type) {
        // Both names are needed: a joined attention still has a statement of type "matmul" and a
        // group one of type "linear", and only their definitions give them away.
        return c.op->type == type && c.def->name == type;
    }

    static void dropOps(CompiledBlock& block, const std::vector<bool>& dropped) {
        // Moves the remaining operations forward in their order, which is also the order in which
        // they run. The comparison avoids moving an operation onto itself.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < block.ops.size(); ++i) {
            if (dropped[i]) continue;
            if (kept != i) block.ops[kept] = std::move(block.ops[i]);
            ++kept;
        }
        block.ops.resize(kept);
    }

    // A recurrent layer reads its weights at every step of every run: those given as constants of
    // another float type become float32 once, here, so that a run reads them where they are.
    void resolveRecurrentWeights(CompiledBlock& block) {
        static constexpr std::string_view kWeights[] = {"weight_ih",      "weight_hh",  "bias",
                                                        "peephole",       "input_bias", "weight_ih_back",
                                                        "weight_hh_back", "bias_back",  "peephole_back"};
        for (auto& c : block.ops) {
            for (auto& nested : c.blocks) resolveRecurrentWeights(nested);
            const std::string_view type = c.def->name;
            if (type != "lstm" && type != "gru" && type != "rnn") continue;
            for (auto& arg : c.args) {
                if (std::find(std::begin(kWeights), std::end(kWeights), arg.name) == std::end(kWeights))
                    continue;
                for (auto& b : arg.bindings) {
                    const Tensor* t = constantOf(b);
                    if (!t || t->dtype() == DType::fp32 || !isFloat(t->dtype())) continue;
                    // The conversion goes through the same float reader that kernels use, and the
                    // binding alone is changed: the original constant stays for others that may
                    // read it.
                    const FloatInput values(*t);
                    Tensor resolved(DType::fp32, t->shape());
                    std::copy_n(values.data(), t->count(), resolved.mut<float>());
                    literalTensors.push_back(std::move(resolved));
                    b = CompiledBinding{-1, &literalTensors.back()};
                }
            }
        }
    }

    // Each value a block defines is dropped right after its last reader in that block runs (a read
    // inside a nested block counts as a read by the operation that owns it), or right after it is
    // made when nothing reads it; the block's outputs are kept for whoever runs it. Inputs too,
    // so their memory can go before the run ends; what is left goes when a nested block ends.
    void planReleases(CompiledBlock& block) {
        std::map<int, int> lastUse;
        std::vector<int> reads;
        for (std::size_t i = 0; i < block.ops.size(); ++i) {
            // An output starts with its own operation as the last use, so a value nobody reads is
            // dropped right after it is made. Since operations are visited in order, each later
            // reader overwrites the entry.
            for (const auto s : block.ops[i].outputSlots) lastUse[s] = static_cast<int>(i);
            reads.clear();
            collectReads(block.ops[i], reads);
            for (const auto s : reads) lastUse[s] = static_cast<int>(i);
        }
        for (const auto s : block.outputSlots) lastUse.erase(s);
        // Only the block's own values are released in it. A loop body that reads an outer value
        // may run many times, and dropping that value on the first turn would leave nothing for
        // the second.
        for (const auto s : block.ownSlots) {
            const auto it = lastUse.find(s);
            if (it == lastUse.end() || isConst[static_cast<std::size_t>(s)]) continue;
            block.ops[static_cast<std::size_t>(it->second)].releaseAfter.push_back(s);
        }
        for (auto& op : block.ops)
            for (auto& nested : op.blocks) planReleases(nested);
    }

    // Marks the shape operations whose result may be a view of their input "x": every other
    // binding is a constant, and x is a tensor of the run.
    void planViews(CompiledBlock& block) {
        for (auto& c : block.ops) {
            for (auto& nested : c.blocks) planViews(nested);
            const CompiledBinding* x = single(c, "x");
            // A constant x would have been folded in most cases and has no entry in the run's
            // table, where replayView looks for its input.
            if (!movesElementsOnly(c.def->name) || c.outputSlots.size() != 1 || !x || constantOf(*x) ||
                !onlyXVaries(c) || !isTensorKind(slotType[static_cast<std::size_t>(x->slot)]))
                continue;
            const int input = x->slot;
            // Held by pointer because an atomic cannot be copied or moved while operations are,
            // and because a run, which sees the operation as const, still has to write to it.
            c.view = std::make_shared<ViewReplay>();
            c.view->input = input;
            // Depends on planReleases having run on this block already.
            c.view->consumes =
                std::find(c.releaseAfter.begin(), c.releaseAfter.end(), input) != c.releaseAfter.end();
        }
    }

    // Makes the view an operation recorded, when its input is of the recorded type and shape.
    static bool replayView(const CompiledOp& c, std::vector<RuntimeValue>& values) {
        // Returns false whenever the record does not apply, and the kernel then runs as usual. The
        // acquire here pairs with the release in recordView, so a thread that sees `recorded` also
        // sees the fields written before it.
        ViewReplay& v = *c.view;
        if (v.state.load(std::memory_order_acquire) != ViewReplay::recorded) return false;
        RuntimeValue& in = values[static_cast<std::size_t>(v.input)];
        if (in.list || in.tensor.empty() || in.tensor.dtype() != v.dtype || in.tensor.shape() != v.from)
            return false;
        // If x is not needed afterwards its tensor is turned into the view itself, so the slot
        // does not keep a second hold on the elements. Otherwise x remains in its slot and both
        // share them.
        Tensor out =
            v.consumes ? std::move(in.tensor).intoView(v.shape, v.first) : in.tensor.view(v.shape, v.first);
        values[static_cast<std::size_t>(c.outputSlots[0])] = RuntimeValue{std::move(out), nullptr};
        return true;
    }

    // After an operation's first successful run: whether its result lies within its input's
    // elements (a fresh result never does), and if so, where.
    static void recordView(const CompiledOp& c, const std::vector<RuntimeValue>& values,
                           const std::vector<RuntimeValue>& outputs) {
        ViewReplay& v = *c.view;
        int expected = ViewReplay::unknown;
        // Of several runs that get here together, one wins the exchange and writes the fields. The
        // others go on without a record; they have their results from the kernel.
        if (!v.state.compare_exchange_strong(expected, ViewReplay::recording, std::memory_order_acquire))
            return;
        const Tensor& x = values[static_cast<std::size_t>(v.input)].tensor;
        const Tensor& y = outputs[0].tensor;
        const auto size = storageSize(x.dtype());
        const std::byte *xb = x.bytes(), *yb = y.bytes();
        // Being of one type and lying between the first and last byte of x identifies a view.
        // std::less_equal is used because the plain operators promise no order for pointers into
        // different allocations. Inputs with no elements are set down as not being views.
        const bool within =
            x.dtype() != DType::string && y.dtype() == x.dtype() && !x.empty() && !y.empty() &&
            x.count() > 0 && y.count() > 0 && xb && yb && std::less_equal<>()(xb, yb) &&
            std::less_equal<>()(yb + y.byteSize(), xb + x.byteSize()) && (yb - xb) % size == 0;
        if (!within) {
            v.state.store(ViewReplay::notView, std::memory_order_release);
            return;
        }
        v.dtype = x.dtype();
        v.from = x.shape();
        v.shape = y.shape();
        // Counted in elements: an fp16 result that begins 256 bytes into x has first = 128.
        v.first = (yb - xb) / size;
        v.state.store(ViewReplay::recorded, std::memory_order_release);
    }

    // Runs one operation: at load on constants only (`values` null), at prediction on the run's
    // values, with `runner` for the nested blocks of control flow. Leaves its outputs in
    // `results`, which the caller reuses from one operation to the next.
    void execute(const CompiledOp& c, bool atLoad, const std::vector<RuntimeValue>* values,
                 BlockRunner* runner, std::vector<RuntimeValue>& results) const {
        // Small operations take their argument table from the stack; nothing is looked up by name.
        constexpr std::size_t kInline = 16;
        std::size_t bindings = 0;
        // Counted ahead so that the tables get their final size before pointers and spans into
        // them are taken; if they grew later, the spans already given out would point to old
        // memory.
        for (const auto& a : c.args) bindings += a.bindings.size();
        std::array<const Tensor*, kInline> inlineValues{};
        std::array<ResolvedArgument, kInline> inlineArgs{};
        std::vector<const Tensor*> heapValues;
        std::vector<ResolvedArgument> heapArgs;
        std::vector<std::shared_ptr<const TensorList>> listArgs; // by binding, once one is a list
        const Tensor** valueAt = inlineValues.data();
        ResolvedArgument* args = inlineArgs.data();
        if (bindings > kInline) {
            heapValues.resize(bindings);
            valueAt = heapValues.data();
        }
        if (c.args.size() > kInline) {
            heapArgs.resize(c.args.size());
            args = heapArgs.data();
        }
        std::size_t next = 0;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const CompiledArgument& a = c.args[i];
            const std::size_t first = next;
            bool hasList = false;
            for (const auto& b : a.bindings) {
                const Tensor* t = constantOf(b);
                // Stays null for a constant and at load. A slot that is not constant is then
                // without a value, which the test below reports.
                const RuntimeValue* v = t || !values ? nullptr : &(*values)[static_cast<std::size_t>(b.slot)];
                if (v && v->list) {
                    if (listArgs.empty()) listArgs.resize(bindings);
                    // Sized for all bindings at the first list, and indexed like valueAt. A list
                    // leaves nullptr among the tensors, so position i means the same binding in
                    // both spans.
                    listArgs[next] = v->list;
                    valueAt[next++] = nullptr;
                    hasList = true;
                    continue;
                }
                if (v) t = &v->tensor;
                // A default tensor stands for a slot that has not been filled or has been
                // released. Strings are exempt because a string tensor can look empty by this test
                // and still be a value.
                if (!t || (t->empty() && t->dtype() != DType::string))
                    failAt(MLModelError::Kind::generic, *c.op, "parameter '" + a.name + "' has no value");
                valueAt[next++] = t;
            }
            args[i].name = a.name;
            args[i].values = std::span<const Tensor* const>(valueAt + first, next - first);
            args[i].lists = hasList ? std::span<const std::shared_ptr<const TensorList>>(
                                          listArgs.data() + first, next - first)
                                    : std::span<const std::shared_ptr<const TensorList>>();
            args[i].isTuple = a.isTuple;
        }
        results.clear();
        // One place for each declared output must exist before the context is made, since the
        // kernel writes its results into them.
        results.resize(c.op->outputs.size());
        OpContext ctx(*c.op, fileName, function->opset,
                      std::span<const ResolvedArgument>(args, c.args.size()), atLoad, results);
        ctx.setBlockRunner(runner);
        try {
            c.def->run(ctx);
        } catch (const std::bad_alloc&) {
            ctx.fail("not enough memory for the result");
        } catch (const MLModelError& e) {
            // Tensor allocation refuses impossible sizes without knowing the operation.
            if (e.kind() != MLModelError::Kind::parameters) throw;
            ctx.fail(e.description());
        }
        // Later operations and the joins rely on the declared types, so a result that departs from
        // its declaration stops the run here, at the operation that made it.
        for (std::size_t i = 0; i < results.size(); ++i) {
            RuntimeValue& out = results[i];
            const auto& declared = c.op->outputs[i].type;
            if (declared.kind == ValueType::Kind::list) {
                if (!out.list ||
                    (declared.children.size() == 1 && out.list->dtype != declared.children[0].dtype))
                    ctx.fail("produced no list of the declared type " + typeText(declared) + " for output " +
                             std::to_string(i));
                out.tensor = Tensor();
                continue;
            }
            if (out.list) ctx.fail("produced a list for output " + std::to_string(i) + ", which is not one");
            if (declared.kind == ValueType::Kind::tensor) {
                if (out.tensor.empty() && out.tensor.dtype() != DType::string)
                    ctx.fail("produced no value for output " + std::to_string(i));
                if (!fitsType(out.tensor, declared))
                    ctx.fail("produced " + std::string(dtypeName(out.tensor.dtype())) + " " +
                             shapeText(out.tensor.shape()) + " but the program declares " +
                             typeText(declared));
            }
        }
    }

    // The value of a slot while a run goes on: a constant, or the run's own.
    RuntimeValue valueOf(int slot, const std::vector<RuntimeValue>& values) const {
        // Gives a copy and leaves the slot filled, so a block or function may return the same
        // value twice.
        const auto s = static_cast<std::size_t>(slot);
        if (isConst[s]) return RuntimeValue{constants[s], nullptr};
        return values[s];
    }

    void runOps(const CompiledBlock& block, std::vector<RuntimeValue>& values, std::stop_token stop) const;
    std::vector<RuntimeValue> runNested(const CompiledOp& owner, const CompiledBlock& block,
                                        std::vector<RuntimeValue> inputs, std::vector<RuntimeValue>& values,
                                        std::stop_token stop) const;

    // Gives a control-flow kernel its nested blocks, run on the current run's values.
    class NestedBlocks final : public BlockRunner {
    public:
        // Holds references to the operation and the slot table of the run, so it must not outlive
        // the execute() call it is made for.
        NestedBlocks(const Impl& impl, const CompiledOp& op, std::vector<RuntimeValue>& values,
                     std::stop_token stop)
            : impl_(impl), op_(op), values_(values), stop_(std::move(stop)) {}

        std::vector<RuntimeValue> run(std::size_t index, std::vector<RuntimeValue> inputs) override {
            // The index comes from the kernel: for cond 0 is the true block, for while_loop 0 is
            // the condition and 1 the body.
            if (index >= op_.blocks.size())
                impl_.failAt(MLModelError::Kind::generic, *op_.op, "has no block " + std::to_string(index));
            return impl_.runNested(op_, op_.blocks[index], std::move(inputs), values_, stop_);
        }

    private:
        const Impl& impl_;
        const CompiledOp& op_;
        std::vector<RuntimeValue>& values_;
        std::stop_token stop_;
    };
};

void CompiledFunction::Impl::runOps(const CompiledBlock& block, std::vector<RuntimeValue>& values,
                                    std::stop_token stop) const {
    // Reused from one operation to the next. Each call has its own, so a nested block that runs
    // within an operation does not overwrite the results of the operation around it.
    std::vector<RuntimeValue> outputs;
    for (const auto& c : block.ops) {
        // Cancellation is noticed between operations here; a kernel that has started is not
        // interrupted by this check.
        system::throwIfCancelled(stop);
        // On a replay the released slots are cleared here as well, since the rest of the turn is
        // skipped.
        if (c.view && replayView(c, values)) {
            for (const auto s : c.releaseAfter) values[static_cast<std::size_t>(s)] = RuntimeValue();
            continue;
        }
        if (c.blocks.empty()) {
            execute(c, false, &values, nullptr, outputs);
        } else {
            NestedBlocks runner(*this, c, values, stop);
            execute(c, false, &values, &runner, outputs);
        }
        // Has to come before the results are moved out and the slots released: it compares the
        // addresses of x and of the result, and both must still be in place.
        if (c.view) recordView(c, values, outputs);
        for (std::size_t i = 0; i < outputs.size(); ++i)
            values[static_cast<std::size_t>(c.outputSlots[i])] = std::move(outputs[i]);
        // Follows the storing of the results, because releaseAfter may name an output of this very
        // operation that nothing reads.
        for (const auto s : c.releaseAfter) values[static_cast<std::size_t>(s)] = RuntimeValue();
    }
}

// Runs a block on the slot table of the run around it. The inputs are checked against the declared
// types of the block's slots, as they come from a kernel and, in a loop, from the previous turn.
std::vector<RuntimeValue> CompiledFunction::Impl::runNested(const CompiledOp& owner,
                                                            const CompiledBlock& block,
                                                            std::vector<RuntimeValue> inputs,
                                                            std::vector<RuntimeValue>& values,
                                                            std::stop_token stop) const {
    system::throwIfCancelled(stop);
    if (inputs.size() != block.inputSlots.size())
        failAt(MLModelError::Kind::generic, *owner.op,
               "a nested block takes " + std::to_string(block.inputSlots.size()) + " values, not " +
                   std::to_string(inputs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto slot = static_cast<std::size_t>(block.inputSlots[i]);
        const ValueType& declared = slotType[slot];
        const bool fits =
            declared.kind == ValueType::Kind::list
                ? inputs[i].list != nullptr &&
                      (declared.children.empty() || inputs[i].list->dtype == declared.children[0].dtype)
                : !inputs[i].list && fitsType(inputs[i].tensor, declared);
        if (!fits)
            failAt(MLModelError::Kind::generic, *owner.op,
                   "block input '" + slotName[slot] + "' is declared " + typeText(declared) + " but gets " +
                       (inputs[i].list ? std::string("a list")
                                       : std::string(dtypeName(inputs[i].tensor.dtype())) + " " +
                                             shapeText(inputs[i].tensor.shape())));
        // The slots of block inputs are used again on each turn of a loop, and the previous turn
        // has left them empty.
        values[slot] = std::move(inputs[i]);
    }
    runOps(block, values, stop);
    std::vector<RuntimeValue> outputs;
    outputs.reserve(block.outputSlots.size());
    // The results must be copied out before the block's slots are cleared on the next line, which
    // may be the very slots they come from. The clearing frees what planReleases left, so that
    // memory does not pile up between turns.
    for (const auto s : block.outputSlots) outputs.push_back(valueOf(s, values));
    for (const auto s : block.ownSlots) values[static_cast<std::size_t>(s)] = RuntimeValue();
    return outputs;
}

CompiledFunction::CompiledFunction(std::shared_ptr<const Program> program, std::string_view functionName,
                                   const std::filesystem::path& modelFolder, std::string fileName)
    : impl_(std::make_unique<Impl>()) {
    // The program, folder and file name have to be in place before compile() starts: it follows
    // pointers into the program, looks for weight files in the folder and names the file in its
    // errors. If it throws, no object comes into being.
    impl_->program = std::move(program);
    impl_->folder = modelFolder;
    impl_->fileName = std::move(fileName);
    impl_->compile(functionName);
}

CompiledFunction::~CompiledFunction() = default;

const Function& CompiledFunction::function() const noexcept {
    // Refers into the program that impl_ holds, so the reference is good for as long as this
    // object lives.
    return *impl_->function;
}
const std::vector<std::string>& CompiledFunction::outputNames() const noexcept {
    return impl_->function->body.outputs;
}
const ValueType& CompiledFunction::outputType(std::size_t i) const {
    return impl_->outputTypes.at(i);
}

// Gives the plan after folding and joining, for the outermost block only: a folded statement is
// missing from it, and a group of linears appears once as "linear_group".
std::vector<std::string> CompiledFunction::plannedOperations() const {
    std::vector<std::string> names;
    for (const auto& c : impl_->body.ops) names.emplace_back(c.def->name);
    return names;
}

std::vector<Tensor> CompiledFunction::run(std::vector<Tensor> inputs, std::stop_token stop) const {
    const Impl& m = *impl_;
    if (inputs.size() != m.body.inputSlots.size())
        throw MLModelError(MLModelError::Kind::featureType, m.fileName + ": wrong number of inputs");
    // Has its full size from the start and does not grow. Kernels hold pointers to tensors in this
    // table while their nested blocks write to other slots of it, and growing would move those
    // tensors. Each call has a table of its own.
    std::vector<RuntimeValue> values(m.slotType.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& declared = m.function->inputs[i];
        if (!fitsType(inputs[i], declared.type))
            throw MLModelError(MLModelError::Kind::featureType,
                               m.fileName + ": input '" + declared.name + "' is " +
                                   std::string(dtypeName(inputs[i].dtype())) + " " +
                                   shapeText(inputs[i].shape()) + " but the program expects " +
                                   typeText(declared.type));
        // Moved in, so that the table holds the input and planReleases can let go of it after its
        // last reader.
        values[static_cast<std::size_t>(m.body.inputSlots[i])].tensor = std::move(inputs[i]);
    }
    m.runOps(m.body, values, stop);
    std::vector<Tensor> results;
    // valueOf also covers a function that returns a constant: such a value has no entry in the
    // run's table and comes from `constants`.
    for (const auto s : m.body.outputSlots) results.push_back(m.valueOf(s, values).tensor);
    return results;
}

} // namespace platform::ml
