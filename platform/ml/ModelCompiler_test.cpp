/*
 * Checks compileModelPackage by its effects: the folder it builds, the errors it throws and what
 * it leaves on disk. The tests write a package from richModel, compile it, and then either compare
 * predictions of the folder with those of the package through outputOf, or compare listings taken
 * before and after the compile. Each test works in a temporary folder of its own, so no files pass
 * from one to another. Failures are caught as MLModelError and judged by their kind, and for links
 * also by their text.
 */
#include "platform/ml/ModelCompiler.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/PackageWriter.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/FolderListing.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using platform::testing::listFolder;
using testing::FeatureSpec;
using testing::ModelBuilder;
using testing::TemporaryFolder;

// A program with what packages hold: weights in the weight file, inline values of several types
// (a negative float, a string, integers), a tuple argument and a branch with two nested blocks.
ModelBuilder richModel() {
    // The declared shapes have to agree with the statements: y joins h and n along axis 1, so 4 +
    // 4 gives its 8 columns. The hexadecimal scalar -0x1.8p+1 is -1.5 * 2 = -3, which makes n
    // equal to -3 * h.
    ModelBuilder b;
    b.input({.name = "x", .shape = {1, 4}})
        .input({.name = "p", .dataType = MLMultiArrayDataType::int32, .shape = {1}})
        .output({.name = "y", .shape = {1, 8}})
        .output({.name = "z", .shape = {1, 4}})
        .metadata("config", "{\"rate\": 24000}")
        .constant("w", "fp16", {4, 4}, {1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0, -0.25, 0, 0, 1})
        .constant("bias", "fp32", {4}, {0.1, -2.5, 1e-7, 3.0})
        .statement("tensor<fp32, [1, 4]> h = linear(weight = w, bias = bias, x = x)[name = " + b.str("h") +
                   "];")
        .statement("tensor<fp32, [1, 4]> n = mul(x = h, y = " + b.scalar("fp32", "-0x1.8p+1") +
                   ")[name = " + b.str("n") + "];")
        .statement("tensor<fp32, [1, 8]> y = concat(axis = " + b.scalar("int32", "1") + ", interleave = " +
                   b.scalar("bool", "false") + ", values = (h, n))[name = " + b.str("y") + "];")
        .statement("tensor<int32, [1]> zero = const()[name = " + b.str("zero") +
                   ", val = tensor<int32, [1]>([0])];")
        .statement("tensor<bool, [1]> q = greater(x = p, y = zero)[name = " + b.str("q") + "];")
        .statement("bool s = squeeze(x = q)[name = " + b.str("s") + "];")
        .statement("tensor<fp32, [1, 4]> z = cond(pred = s)[name = " + b.str("z") +
                   "]\n"
                   "  { tensor<fp32, [1, 4]> a = add(x = h, y = x)[name = " +
                   b.str("a") +
                   "]; } -> (a)\n"
                   "  { tensor<fp32, [1, 4]> r = relu(x = n)[name = " +
                   b.str("r") + "]; } -> (r);");
    return b;
}

// Runs one prediction and copies the named output into a vector, so that two results can be
// compared value by value with EXPECT_EQ. Only the first of the four x values comes from the
// caller; the rest are fixed.
std::vector<float> outputOf(const MLModel& model, const char* name, float x0, int32_t p) {
    MLMultiArray x({1, 4}, MLMultiArrayDataType::float32);
    const float xs[] = {x0, -1.0f, 2.0f, 0.75f};
    for (int i = 0; i < 4; ++i) x.data<float>()[i] = xs[i];
    MLMultiArray pa({1}, MLMultiArrayDataType::int32);
    pa.data<int32_t>()[0] = p;
    const auto out =
        model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}, {"p", MLFeatureValue(pa)}}));
    // Needs a name that the model really outputs, holding an array. The loop below also reads it
    // as float, which fits y and z, both fp32 in the program.
    const auto array = *out.featureValue(name)->multiArrayValue();
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = array.data<float>()[i];
    return values;
}

TEST(ModelCompiler, TheCompiledFolderLoadsAndAnswersAsThePackage) {
    const TemporaryFolder folder;
    auto b = richModel();
    const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");
    // Loaded before the package is deleted, because its description and its predictions are the
    // reference for the compiled folder further down.
    const auto fromPackage = MLModel::load(package);
    const auto compiled = compileModelPackage(package, folder.path() / "M.mlmodelc");
    EXPECT_EQ(compiled, folder.path() / "M.mlmodelc");
    fs::remove_all(package); // the compiled folder stands on its own
    const auto fromFolder = MLModel::load(compiled);

    const auto& described = fromFolder->modelDescription();
    const auto& expected = fromPackage->modelDescription();
    EXPECT_EQ(described.inputs, expected.inputs);
    EXPECT_EQ(described.outputs, expected.outputs);
    EXPECT_EQ(described.userDefinedMetadata, expected.userDefinedMetadata);
    // The program compares p with zero, so 0 and 1 give the branch different predicates and z
    // comes from each nested block once.
    for (const int32_t p : {0, 1}) {
        SCOPED_TRACE(p);
        for (const char* name : {"y", "z"})
            EXPECT_EQ(outputOf(*fromFolder, name, 0.3f, p), outputOf(*fromPackage, name, 0.3f, p)) << name;
    }
}

TEST(ModelCompiler, RefusesADestinationThatExistsAndAMissingPackage) {
    const TemporaryFolder folder;
    auto b = richModel();
    const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");
    // Left empty on purpose: a destination is refused because it exists, not because of what it
    // holds.
    fs::create_directories(folder.path() / "taken");
    const auto taken = platform::testing::thrown<MLModelError>(
        [&] { (void)compileModelPackage(package, folder.path() / "taken"); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->kind(), MLModelError::Kind::io);
    const auto missing = platform::testing::thrown<MLModelError>(
        [&] { (void)compileModelPackage(folder.path() / "None.mlpackage", folder.path() / "N.mlmodelc"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), MLModelError::Kind::io);
    // A refused compile must not leave even an empty destination, or a retry would be refused for
    // that reason.
    EXPECT_FALSE(fs::exists(folder.path() / "N.mlmodelc"));
}

// Where the destination cannot hold hard links to the package's files (another file system), the
// files are copied, and the folder loads as the package does.
TEST(ModelCompiler, ADestinationOnAnotherFileSystemGetsCopies) {
    const TemporaryFolder folder;
    struct stat here {};
    struct stat shm {};
    // Hard links cannot cross file systems, and equal device numbers mean there is only one. The
    // copying path could then not be reached, so the test skips itself.
    if (::stat(folder.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    auto b = richModel();
    const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");
    // The variable is a local of the lambda, so it covers just the creation of the folder. The
    // folder is held by pointer because it has to outlive the lambda.
    const auto elsewhere = [] {
        const platform::testing::ScopedEnvironmentVariable tmp("TMPDIR", "/dev/shm");
        return std::make_unique<TemporaryFolder>();
    }();
    const auto compiled = compileModelPackage(package, elsewhere->path() / "M.mlmodelc");
    const auto weights = compiled / "weights" / "weight.bin";
    // A hard link would count at least 2, the name in the package and this one; a count of 1 shows
    // a file of its own.
    EXPECT_EQ(fs::hard_link_count(weights), 1u);
    EXPECT_EQ(
        platform::testing::readFileBytes(weights),
        platform::testing::readFileBytes(package / "Data" / "com.apple.CoreML" / "weights" / "weight.bin"));
    EXPECT_EQ(outputOf(*MLModel::load(compiled), "y", 0.3f, 1),
              outputOf(*MLModel::load(package), "y", 0.3f, 1));
}

// A package comes from the hub or from the user and may hold symbolic links. Compiled beside itself
// as the model stores do, no link may make the compile write outside its destination: everything
// around it, two levels above the area included, lists the same before and after, and a refused
// package leaves no destination.
TEST(ModelCompiler, LinksInAPackageNeverPlaceAnythingOutsideTheDestination) {
    const TemporaryFolder folder;
    // The extra levels leave room above the area: something written a few ".." too high still
    // lands under folder.path(), where the listings see it.
    const fs::path area = folder.path() / "one" / "two" / "area";
    const fs::path package = area / "models" / "sub" / "M.mlpackage";
    const fs::path model = package / "Data" / "com.apple.CoreML";
    const fs::path destination = area / "models" / "sub" / ".M.mlmodelc.partial";
    // Relative targets resolve from the folder holding the link. From weights/,
    // "../../../../payload.txt" climbs past the model folder, Data and the package to the payload
    // beside it. The target "../../x/y/z" stays inside the package when read from the model
    // folder, but the same text placed in the destination would name models/x/y/z, outside it.
    const struct {
        const char* name;
        // Below the model folder: a link to a target, "@" standing for the area; a target "fifo"
        // makes a FIFO instead, and a target "=text" a file holding the text.
        std::vector<std::pair<std::string, std::string>> entries;
        std::string error; // the end of the refusal; empty: compiled
    } cases[] = {
        {"folder link out of the package",
         {{"evil", "@/outside/vdir"}},
         "M.mlpackage/Data/com.apple.CoreML/evil is a symbolic link leading out of the package"},
        {"file link to a file beside the package",
         {{"weights/f", "../../../../payload.txt"}},
         "/weights/f is a symbolic link leading out of the package"},
        {"file link to nothing", {{"f", "../../nothing.txt"}}, "/f is a symbolic link to nothing"},
        {"folder link plus a file link",
         {{"../../x/y/z/payload.txt", "=inside"}, {"g", "d/payload.txt"}, {"d", "../../x/y/z"}},
         "/d is a symbolic link to a folder"},
        {"folder link inside the package", {{"w2", "weights"}}, "/w2 is a symbolic link to a folder"},
        {"FIFO", {{"pipe", "fifo"}}, "/pipe is neither a file nor a folder"},
        {"model folder out of the package",
         {{"..", "@/outside/data"}},
         ": the folder holding the model file lies outside the package"},
        // Placed as copies of the files they name.
        {"file link inside the package", {{"../../payload.txt", "=inside"}, {"f", "../../payload.txt"}}, ""},
        {"file link beside the weights", {{"weights/alias.bin", "weight.bin"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases replace Data/ or add links, so each one starts again from nothing.
        fs::remove_all(folder.path() / "one");
        platform::testing::writeFileBytes(area / "outside" / "vdir" / "keep.txt", "kept");
        platform::testing::writeFileBytes(area / "models" / "sub" / "payload.txt", "payload");
        auto b = richModel();
        (void)testing::writePackage(b, package);
        // The order of entries is free for links, since creating one does not look at its target:
        // g is made before the link d that it runs through.
        for (const auto& [at, target] : c.entries) {
            if (at == "..") { // the whole of Data/ elsewhere, reached through a link
                // Copy, remove, then link: the model stays readable at its old path, and only its
                // real place is now outside the package.
                fs::copy(package / "Data", area / "outside" / "data", fs::copy_options::recursive);
                fs::remove_all(package / "Data");
                fs::create_directory_symlink(area / "outside" / "data", package / "Data");
            } else if (target == "fifo") {
                // Opening a FIFO for reading waits for a writer, so a compile that tried to copy
                // it would hang instead of failing.
                ASSERT_EQ(::mkfifo((model / at).c_str(), 0600), 0);
            } else if (target.starts_with("=")) {
                platform::testing::writeFileBytes(model / at, target.substr(1));
            } else {
                // "@" turns into the absolute path of the area; other targets are stored as
                // written and stay relative.
                fs::create_symlink(target.starts_with("@") ? (area.string() + target.substr(1)) : target,
                                   model / at);
            }
        }
        // Taken once the entries are in place, so that only the compile can make a difference. The
        // destination is passed along to be left out, as a case that compiles creates it.
        const auto before = listFolder(folder.path(), destination);
        const auto error =
            platform::testing::thrown<MLModelError>([&] { (void)compileModelPackage(package, destination); });
        EXPECT_EQ(listFolder(folder.path(), destination), before);
        if (!c.error.empty()) {
            EXPECT_TRUE(error);
            // Goes on to the next case, where an ASSERT would end the whole test at the first one
            // that fails.
            if (!error) continue;
            EXPECT_EQ(error->kind(), MLModelError::Kind::corrupt);
            EXPECT_TRUE(error->description().starts_with("cannot compile: M.mlpackage") &&
                        error->description().ends_with(c.error))
                << error->description();
            // symlink_status does not follow links, so a dangling link left at the destination
            // would be noticed too.
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
            continue;
        }
        ASSERT_FALSE(error) << error->description();
        const auto placed = listFolder(destination);
        for (const auto& [path, what] : placed) EXPECT_FALSE(what.starts_with("link")) << path;
        // The "=" entries here lie outside the model folder and have no counterpart in the
        // destination. For the others, reading model / at follows the link, so the placed copy is
        // compared with the bytes of the target.
        for (const auto& [at, target] : c.entries) {
            if (target.starts_with("=")) continue;
            EXPECT_EQ(platform::testing::readFileBytes(destination / at),
                      platform::testing::readFileBytes(model / at))
                << at;
        }
        EXPECT_EQ(outputOf(*MLModel::load(destination), "y", 0.3f, 1),
                  outputOf(*MLModel::load(package), "y", 0.3f, 1));
    }
}

// A compile that fails after it began writing removes what it made: the destination and the
// folders made above it.
TEST(ModelCompiler, AFailedCompileRemovesWhatItMade) {
    const TemporaryFolder folder;
    auto b = richModel();
    const auto package = testing::writePackage(b, folder.path() / "M.mlpackage");
    // A folder where the program text goes: the placement succeeds, writing the text cannot.
    fs::create_directories(package / "Data" / "com.apple.CoreML" / "model.mil" / "inner");
    const auto before = listFolder(folder.path());
    const auto error = platform::testing::thrown<MLModelError>(
        [&] { (void)compileModelPackage(package, folder.path() / "new" / "deeper" / "M.mlmodelc"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MLModelError::Kind::io);
    // Neither new nor new/deeper was there before, so equal listings require both to be gone, and
    // the package to be as it was.
    EXPECT_EQ(listFolder(folder.path()), before);
}

} // namespace
} // namespace platform::ml
