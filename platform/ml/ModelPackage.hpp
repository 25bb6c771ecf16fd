#pragma once

// Reads a model package (`Name.mlpackage/`): Manifest.json names the root item, the
// model file (a protobuf file under Data/, found through the manifest only), whose program
// becomes the same Program the program text yields and whose description replaces
// metadata.json. Weight paths `@model_path/...` are relative to the folder holding the
// model file. Internal.
//
// Package programs have no text lines: their operations are numbered in order from 1 (nested
// blocks included) and that number stands in the `line` fields, so load errors still point at
// one operation.

#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/Program.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace platform::ml {

struct ModelSpec {
    std::int64_t specificationVersion = 0;
    MLModelDescription description;
    std::string defaultFunctionName; // empty unless the description names several functions
    Program program;
};

struct ModelPackage {
    std::filesystem::path modelFolder; // the folder holding the model file: `@model_path`
    std::string specFileName;          // "<Name>.mlpackage/<path>", for messages
    ModelSpec spec;
};

// Parses a serialized model file. `functionName` picks the description of one function
// of a multi-function model (empty: the default one). Throws MLModelError naming `fileName`:
// corrupt for malformed or truncated protobuf or an inconsistent program, unsupported for a
// model that is not a program or uses a format this runtime lacks.
[[nodiscard]] ModelSpec parseModelSpec(std::span<const std::byte> bytes, const std::string& fileName,
                                       const std::string& functionName = {});

// Reads a package folder. Throws MLModelError: io when the folder, Manifest.json or the
// model file is missing or unreadable; corrupt for a malformed manifest, an item path that
// leaves the package, or a malformed model file; unsupported as parseModelSpec.
[[nodiscard]] ModelPackage readModelPackage(const std::filesystem::path& package,
                                            const std::string& functionName = {});

} // namespace platform::ml
