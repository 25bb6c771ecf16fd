/*
 * Wraps KissFFT plans in two movable classes, one for complex transforms in either direction and
 * one for forward transforms of real input. Each constructor checks the length, allocates the plan
 * and sizes the work buffers once; later calls check the span lengths, run the plan and split
 * KissFFT's interleaved complex values into separate real and imaginary spans. The buffers belong
 * to the object, so one object must not run two transforms at the same time.
 */
#include "platform/dsp/Fft.hpp"

#include <string>
#include <vector>

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include "platform/dsp/DspError.hpp"

namespace platform::dsp {

namespace {

// A plan allocated by KissFFT has to go back through its own free function, which the default
// deleter of unique_ptr would not call.
struct KissFftFree {
    void operator()(kiss_fft_state* plan) const noexcept { kiss_fft_free(plan); }
};
using KissFftPlan = std::unique_ptr<kiss_fft_state, KissFftFree>;

struct KissFftrFree {
    void operator()(kiss_fftr_state* plan) const noexcept { kiss_fftr_free(plan); }
};
using KissFftrPlan = std::unique_ptr<kiss_fftr_state, KissFftrFree>;

// KissFFT receives bare pointers and takes the length from the plan, so a short span would be read
// or written past its end without this check.
void requireLength(const char* operation, std::size_t actual, int64_t expected) {
    if (static_cast<int64_t>(actual) != expected) {
        throw DspError(DspError::Kind::sizeMismatch, operation,
                       std::to_string(actual) + " elements where " + std::to_string(expected) +
                           " are needed");
    }
}

// KissFFT takes an int length; anything larger is far beyond any frame the callers use.
constexpr int64_t kMaximumLength = 1 << 30;

} // namespace

struct ComplexDft::Impl {
    int64_t length = 0;
    DftDirection direction = DftDirection::forward;
    KissFftPlan plan;
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;
};

ComplexDft::ComplexDft(int64_t length, DftDirection direction) : impl_(std::make_unique<Impl>()) {
    if (length < 1 || length > kMaximumLength) {
        throw DspError(DspError::Kind::invalidArgument, "ComplexDft", "length " + std::to_string(length));
    }
    impl_->length = length;
    impl_->direction = direction;
    // The range check above makes the narrowing to int lossless. Null memory arguments tell
    // KissFFT to allocate the plan itself, and it returns null on failure.
    impl_->plan.reset(kiss_fft_alloc(static_cast<int>(length), direction == DftDirection::inverse ? 1 : 0,
                                     nullptr, nullptr));
    if (!impl_->plan) throw std::bad_alloc();
    impl_->in.resize(static_cast<std::size_t>(length));
    impl_->out.resize(static_cast<std::size_t>(length));
}

// Defaulted here rather than in the class because destroying the implementation needs the complete
// Impl. A moved-from object may only be destroyed or assigned to, as the other methods dereference
// impl_.
ComplexDft::~ComplexDft() = default;
ComplexDft::ComplexDft(ComplexDft&&) noexcept = default;
ComplexDft& ComplexDft::operator=(ComplexDft&&) noexcept = default;

int64_t ComplexDft::length() const noexcept {
    return impl_->length;
}
DftDirection ComplexDft::direction() const noexcept {
    return impl_->direction;
}

void ComplexDft::execute(std::span<const float> realIn, std::span<const float> imagIn,
                         std::span<float> realOut, std::span<float> imagOut) {
    const int64_t n = impl_->length;
    requireLength("ComplexDft.execute", realIn.size(), n);
    requireLength("ComplexDft.execute", imagIn.size(), n);
    requireLength("ComplexDft.execute", realOut.size(), n);
    requireLength("ComplexDft.execute", imagOut.size(), n);
    const auto count = static_cast<std::size_t>(n);
    kiss_fft_cpx* in = impl_->in.data();
    kiss_fft_cpx* out = impl_->out.data();
    // All input is copied before any output is written, so the output spans may be the input
    // spans.
    for (std::size_t i = 0; i < count; ++i) in[i] = kiss_fft_cpx{realIn[i], imagIn[i]};
    // KissFFT does not scale: a forward transform followed by an inverse one returns the input
    // multiplied by the length.
    kiss_fft(impl_->plan.get(), in, out);
    for (std::size_t i = 0; i < count; ++i) {
        realOut[i] = out[i].r;
        imagOut[i] = out[i].i;
    }
}

struct RealFft::Impl {
    int64_t length = 0;
    KissFftrPlan plan;
    std::vector<kiss_fft_cpx> bins;
};

RealFft::RealFft(int64_t length) : impl_(std::make_unique<Impl>()) {
    // KissFFT's real transform works only on even lengths, as it packs the samples into a complex
    // transform of half the size.
    if (length < 2 || length % 2 != 0 || length > kMaximumLength) {
        throw DspError(DspError::Kind::invalidArgument, "RealFft",
                       "length " + std::to_string(length) + " (must be even and at least 2)");
    }
    impl_->length = length;
    impl_->plan.reset(kiss_fftr_alloc(static_cast<int>(length), 0, nullptr, nullptr));
    if (!impl_->plan) throw std::bad_alloc();
    // Real input has a conjugate-symmetric spectrum, so the bins from 0 to half the length
    // suffice: 8 samples give 5 bins.
    impl_->bins.resize(static_cast<std::size_t>(length / 2 + 1));
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

int64_t RealFft::length() const noexcept {
    return impl_->length;
}

void RealFft::forward(std::span<const float> samples, std::span<float> real, std::span<float> imag) {
    requireLength("RealFft.forward", samples.size(), impl_->length);
    requireLength("RealFft.forward", real.size(), binCount());
    requireLength("RealFft.forward", imag.size(), binCount());
    kiss_fftr(impl_->plan.get(), samples.data(), impl_->bins.data());
    const std::size_t count = impl_->bins.size();
    for (std::size_t k = 0; k < count; ++k) {
        real[k] = impl_->bins[k].r;
        imag[k] = impl_->bins[k].i;
    }
}

} // namespace platform::dsp
