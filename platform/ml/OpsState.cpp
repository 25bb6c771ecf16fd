// Reading and writing a caller's state buffers.

#include "platform/ml/KernelSupport.hpp"

#include <cstring>

namespace platform::ml {
namespace {

void readState(OpContext& ctx) {
    ctx.setOutput(0, copyTensor(ctx.in("input")));
}

// Replaces the state's contents in place; the caller's buffer is the storage.
void store(const OpContext& ctx, const Tensor& state, const Tensor& data) {
    if (data.dtype() != state.dtype() || data.shape() != state.shape())
        ctx.fail("data " + std::string(dtypeName(data.dtype())) + " " + shapeText(data.shape()) +
                 " does not match the state " + std::string(dtypeName(state.dtype())) + " " +
                 shapeText(state.shape()));
    if (data.byteSize() > 0 && data.bytes() != state.bytes())
        std::memmove(state.mutableBytes(), data.bytes(), static_cast<std::size_t>(data.byteSize()));
}

void writeState(OpContext& ctx) {
    store(ctx, ctx.in("input"), ctx.in("data"));
}

// Write then read back, as a write_state followed by a read_state.
void updateState(OpContext& ctx) {
    const Tensor& state = ctx.in("state");
    store(ctx, state, ctx.in("value"));
    ctx.setOutput(0, copyTensor(state));
}

} // namespace

void registerStateOps(OpRegistry& r) {
    r.add({"read_state", 18, {{"input", kRequired}}, readState, {}, kAnyType});
    r.add({"write_state", 18, {{"input", kRequired}, {"data", kRequired}}, writeState, {}, kAnyType});
    r.add(
        {"coreml_update_state", 18, {{"state", kRequired}, {"value", kRequired}}, updateState, {}, kAnyType});
}

} // namespace platform::ml
