// libFuzzer target: audio files from outside and the float files a crash left (WAV, CAF and
// whatever else the decoder takes), through the CAF repair of the recovery, the file reader and
// the decoder. Any bytes end in audio or an AudioFileError, never a crash.

#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileError.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One file per fuzzing process, written anew for each input.
const std::filesystem::path& inputFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("audio-file-fuzz-" + std::to_string(::getpid()));
    return path;
}

void write(const std::uint8_t* data, std::size_t size) {
    std::ofstream(inputFile(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::audio;
    write(data, size);
    try {
        static_cast<void>(AudioFile::repairFloatCafLength(inputFile()));
    } catch (const AudioFileError&) {
    }
    write(data, size);
    try {
        auto file = AudioFile::openForReading(inputFile());
        const std::size_t channels = std::max<std::size_t>(file.processingFormat().channelsPerFrame, 1);
        std::vector<float> block(4096 * channels);
        while (file.read(block) > 0) {
        }
    } catch (const AudioFileError&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    try {
        static_cast<void>(decodeAudioFile(inputFile(), 16'000));
    } catch (const AudioFileError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
