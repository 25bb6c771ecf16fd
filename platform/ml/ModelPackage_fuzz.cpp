// libFuzzer target: a model file through the protobuf reader, the conversion to a
// program and the load-time checks. Any input must end in a program or an MLModelError, never
// a crash.

#include "platform/ml/Interpreter.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/ModelPackage.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::ml;
    try {
        auto spec = parseModelSpec(std::as_bytes(std::span(data, size)), "fuzz.mlmodel");
        auto program = std::make_shared<Program>(std::move(spec.program));
        // No weight files exist in this folder: weight values end in an io error.
        const CompiledFunction f(program, program->functions.front().name, "/nonexistent-fuzz-model",
                                 "fuzz.mlmodel");
    } catch (const MLModelError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
