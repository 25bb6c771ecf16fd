// Reading and writing a caller's state buffers.

#include "platform/ml/KernelSupport.hpp"

#include <cstring>

namespace platform::ml {
namespace {

void readState(OpContext& ctx) {
    ctx.setOutput(0, copyTensor(ctx.in("input")));
}

void writeState(OpContext& ctx) {
    const Tensor& state = ctx.in("input");
    const Tensor& data = ctx.in("data");
    if (data.dtype() != state.dtype() || data.shape() != state.shape())
        ctx.fail("data " + std::string(dtypeName(data.dtype())) + " " + shapeText(data.shape()) +
                 " does not match the state " + std::string(dtypeName(state.dtype())) + " " +
                 shapeText(state.shape()));
    if (data.byteSize() > 0 && data.bytes() != state.bytes())
        std::memmove(state.mutableBytes(), data.bytes(), static_cast<std::size_t>(data.byteSize()));
}

} // namespace

void registerStateOps(OpRegistry& r) {
    r.add({"read_state", 18, {{"input", kRequired}}, readState, {}, kAnyType});
    r.add({"write_state", 18, {{"input", kRequired}, {"data", kRequired}}, writeState, {}, kAnyType});
}

} // namespace platform::ml
