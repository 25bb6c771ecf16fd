// Control flow: cond and while_loop. The interpreter compiles their nested blocks and checks the
// types that flow through them at load; these kernels only decide which block runs and when.

#include "platform/ml/KernelSupport.hpp"

namespace platform::ml {
namespace {

bool verdict(const OpContext& ctx, const RuntimeValue& v, const char* what) {
    if (v.list || v.tensor.count() != 1 || v.tensor.dtype() == DType::string)
        ctx.fail(std::string(what) + " must be a single bool");
    return v.tensor.number(0) != 0.0;
}

void cond(OpContext& ctx) {
    const bool taken = verdict(ctx, RuntimeValue{ctx.in("pred"), nullptr}, "pred");
    std::vector<RuntimeValue> outputs = ctx.blocks().run(taken ? 0 : 1, {});
    for (std::size_t i = 0; i < outputs.size(); ++i) ctx.setOutput(i, std::move(outputs[i]));
}

// Each iteration runs the condition block, then the body, on the current loop values; the
// interpreter checks for cancellation before every block, so a loop that never ends can be stopped.
void whileLoop(OpContext& ctx) {
    std::vector<RuntimeValue> vars = ctx.values("loop_vars");
    for (;;) {
        const std::vector<RuntimeValue> test = ctx.blocks().run(0, vars);
        if (test.size() != 1 || !verdict(ctx, test[0], "the condition block's result")) break;
        vars = ctx.blocks().run(1, std::move(vars));
    }
    for (std::size_t i = 0; i < vars.size(); ++i) ctx.setOutput(i, std::move(vars[i]));
}

} // namespace

void registerControlOps(OpRegistry& r) {
    OpDef c{"cond", 15, {{"pred", kRequired}}, cond, {"pred"}, kBool};
    c.blocks = 2;
    r.add(std::move(c));
    OpDef w{"while_loop", 15, {{"loop_vars", kRequired | kAnyValue}}, whileLoop, {}, kAnyType};
    w.blocks = 2;
    r.add(std::move(w));
}

} // namespace platform::ml
