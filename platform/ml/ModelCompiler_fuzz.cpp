// libFuzzer target: a model package holding folders, files, FIFOs and symbolic links, compiled
// beside itself as the model stores do. The input is lines, each adding one entry below the
// package "M.mlpackage" (a small valid package to start with):
//
//   d <path>             a folder
//   f <path> <text>      a file holding the rest of the line
//   l <path> <target>    a symbolic link; a target "@..." is below the area, as an absolute path
//   p <path>             a FIFO
//
// Paths are relative to the package and never pass through a link; targets stay within the
// fuzzer's folder. Whatever the package, the compile must change nothing outside its destination
// (the whole folder, two levels above the area included, is listed before and after), must leave
// no destination when it fails, and must place no link and nothing but files and folders when it
// succeeds: anything else aborts.

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/ModelCompiler.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/PackageWriter.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/FolderListing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;

const fs::path& top() {
    static const fs::path made =
        fs::temp_directory_path() / ("sorabeni-compiler-fuzz-" + std::to_string(::getpid()));
    return made;
}

fs::path area() {
    return top() / "one" / "two" / "area";
}
fs::path package() {
    return area() / "models" / "sub" / "M.mlpackage";
}
fs::path destination() {
    return area() / "models" / "sub" / ".M.mlmodelc.partial";
}

// The valid package every input starts from, written once outside the fuzzer's folder.
const fs::path& templatePackage() {
    static const fs::path made = [] {
        const fs::path at = fs::temp_directory_path() /
                            ("sorabeni-compiler-fuzz-template-" + std::to_string(::getpid())) / "M.mlpackage";
        std::error_code ignored;
        fs::remove_all(at.parent_path(), ignored);
        // A run that ends normally leaves no folders behind; one that aborts keeps them to look at.
        std::atexit([] {
            std::error_code error;
            fs::remove_all(top(), error);
            fs::remove_all(fs::temp_directory_path() /
                               ("sorabeni-compiler-fuzz-template-" + std::to_string(::getpid())),
                           error);
        });
        platform::ml::testing::ModelBuilder b;
        b.input({.name = "x", .shape = {1, 4}})
            .output({.name = "y", .shape = {1, 4}})
            .constant("w", "fp32", {4, 4}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1})
            .statement("tensor<fp32, [1, 4]> y = linear(weight = w, x = x)[name = " + b.str("y") + "];");
        return platform::ml::testing::writePackage(b, at);
    }();
    return made;
}

// Whether `relative` is a plain path below the package whose folders, where they exist, are
// folders and not links: the fuzzer itself must not write through a link either.
bool plainPath(const fs::path& relative) {
    if (relative.empty() || relative.has_root_path()) return false;
    fs::path at = package();
    std::size_t parts = 0;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == ".." || ++parts > 8) return false;
    }
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        if (std::next(it) == relative.end()) break;
        at /= *it;
        std::error_code error;
        const auto status = fs::symlink_status(at, error);
        if (!fs::exists(status)) {
            if (!fs::create_directory(at, error)) return false;
        } else if (!fs::is_directory(status)) {
            return false;
        }
    }
    return true;
}

// Whether the link target, read from the link's folder, stays within the fuzzer's folder.
bool targetInside(const fs::path& link, const fs::path& target) {
    const fs::path full = (target.is_absolute() ? target : link.parent_path() / target).lexically_normal();
    const fs::path inside = full.lexically_relative(top());
    return !inside.empty() && *inside.begin() != "..";
}

void build(std::string_view input) {
    int lines = 0;
    while (!input.empty() && ++lines <= 32) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.size() < 3 || line[1] != ' ') continue;
        const std::string_view rest = line.substr(2);
        const auto space = rest.find(' ');
        const fs::path relative(std::string(rest.substr(0, space)));
        const std::string argument(space == std::string_view::npos ? "" : rest.substr(space + 1));
        if (!plainPath(relative)) continue;
        const fs::path at = package() / relative;
        std::error_code error;
        switch (line[0]) {
        case 'd':
            fs::create_directory(at, error);
            break;
        case 'f':
            if (!fs::exists(fs::symlink_status(at, error))) platform::testing::writeFileBytes(at, argument);
            break;
        case 'l': {
            const fs::path target = argument.starts_with("@") ? fs::path(area().string() + argument.substr(1))
                                                              : fs::path(argument);
            if (!argument.empty() && targetInside(at, target)) fs::create_symlink(target, at, error);
            break;
        }
        case 'p':
            (void)::mkfifo(at.c_str(), 0600);
            break;
        default:
            break;
        }
    }
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "compile fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::error_code ignored;
    fs::remove_all(top(), ignored);
    fs::create_directories(area() / "outside" / "vdir");
    platform::testing::writeFileBytes(area() / "outside" / "vdir" / "keep.txt", "kept");
    platform::testing::writeFileBytes(area() / "models" / "sub" / "payload.txt", "payload");
    fs::copy(templatePackage(), package(), fs::copy_options::recursive);
    build(std::string_view(reinterpret_cast<const char*>(data), size));

    const auto before = platform::testing::listFolder(top(), destination());
    bool compiled = false;
    try {
        (void)platform::ml::compileModelPackage(package(), destination());
        compiled = true;
    } catch (const platform::ml::MLModelError&) {
    } catch (const std::bad_alloc&) {
    }
    if (platform::testing::listFolder(top(), destination()) != before)
        fail("the compile changed something outside its destination");
    const bool exists = fs::exists(fs::symlink_status(destination(), ignored));
    if (!compiled && exists) fail("a failed compile left its destination");
    if (compiled) {
        if (!exists) fail("a compile that succeeded left no destination");
        for (const auto& [path, what] : platform::testing::listFolder(destination()))
            if (what != "folder" && !what.starts_with("file "))
                fail("the compile placed a link or a special file");
    }
    return 0;
}
