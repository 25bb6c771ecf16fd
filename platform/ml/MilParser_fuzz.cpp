// libFuzzer target: program text through the parser and the load-time checks. Any input must
// end in a parsed program or an MLModelError, never a crash.

#include "platform/ml/Interpreter.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/MilParser.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::ml;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        auto program = std::make_shared<Program>(parseProgram(text, "fuzz.mil"));
        // No weight files exist in this folder: BLOBFILE values end in an io error.
        const CompiledFunction f(program, program->functions.front().name, "/nonexistent-fuzz-model",
                                 "fuzz.mil");
    } catch (const MLModelError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
