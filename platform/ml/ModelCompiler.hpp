#pragma once

// Compiles a model package (`Name.mlpackage/`) into the compiled folder form this runtime reads
// (`Name.mlmodelc/`): the package's program written as program text (model.mil), its description
// as metadata.json, coremldata.bin (present, as loaders check; this runtime reads nothing from it)
// and every other file of the folder holding the model file, weights included, at the same place
// relative to `@model_path` (hard links where the file system allows, copies otherwise). The
// folder then loads exactly as the package does.
//
// Nothing is written outside the destination: symbolic links in the package are never followed
// into place. A link to a file inside the package is placed as a copy of that file; a package
// holding a link that leaves it, dangles or names a folder is refused before anything is written.
//
//   const auto folder = compileModelPackage(dir / "Flow.mlpackage", dir / ".Flow.partial");
//   std::filesystem::rename(folder, dir / "Flow.mlmodelc");
//
// A package with several functions keeps them all in its program; the description written is
// the default function's.

#include <filesystem>

namespace platform::ml {

// Writes the compiled folder at `destination`, which must not exist, and returns it. Throws
// MLModelError: as readModelPackage for the package; unsupported for a program the text form
// cannot hold (a value name that is no identifier, a type of unknown rank, a list literal);
// corrupt for a link that may not be placed (see above) or an entry that is neither file nor
// folder; io when a file cannot be written (what was written is removed, with the folders made
// above the destination for it).
std::filesystem::path compileModelPackage(const std::filesystem::path& package,
                                          const std::filesystem::path& destination);

} // namespace platform::ml
