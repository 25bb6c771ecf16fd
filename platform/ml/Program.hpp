#pragma once

// The in-memory form of a model program, as parsed from model.mil. Internal to the runtime.

#include "platform/ml/Tensor.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {

struct ValueType {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::fp32;      // tensor and state
    std::vector<std::int64_t> dims; // -1 = unknown size
    bool unknownRank = false;
    std::vector<ValueType> children; // list element, tuple members, dict key and value
};

[[nodiscard]] std::string typeText(const ValueType& type);

struct BlobRef {
    std::string path; // as written, e.g. "@model_path/weights/weight.bin"
    std::uint64_t offset = 0;
};

struct Literal {
    ValueType type;
    std::optional<Tensor> tensor;  // immediate tensor value (resolved at parse time)
    std::optional<BlobRef> blob;   // weight-file value (resolved at load time)
    std::vector<Literal> dictKeys; // dictionary entries, pairwise with dictValues
    std::vector<Literal> dictValues;
    std::vector<Literal> tuple;
    int line = 0;
};

struct Binding {
    std::string name;                 // a value defined earlier
    std::shared_ptr<Literal> literal; // or an inline value
};

struct Argument {
    std::vector<Binding> bindings;
    bool isTuple = false;
};

struct NamedType {
    std::string name;
    ValueType type;
};

struct Block;

struct Operation {
    std::string type;
    std::map<std::string, Argument, std::less<>> args;
    std::map<std::string, Literal, std::less<>> attrs;
    std::vector<NamedType> outputs;
    std::vector<Block> blocks;
    int line = 0;
};

struct Block {
    std::vector<NamedType> inputs;
    std::vector<Operation> ops;
    std::vector<std::string> outputs;
};

struct Function {
    std::string name;
    std::string opsetTag;
    int opset = 0; // 15, 16, 17, 18 or 26
    std::vector<NamedType> inputs;
    Block body;
    int line = 0;
};

struct Program {
    std::string version;
    std::map<std::string, Literal, std::less<>> attributes;
    std::vector<Function> functions; // file order
};

} // namespace platform::ml
