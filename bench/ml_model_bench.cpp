// Whole-model costs of the model runtime on speech-model-shaped fixtures (real layer counts and
// widths, random weights): one encoder window and one decoder step, each against its lower
// bound, and the peak resident memory of a process that loads the large encoder and runs one
// window.
//
//   build/<dir>/bench/ml_model_bench                       all cores
//   taskset -c 0-1 build/<dir>/bench/ml_model_bench        two cores
//   SORABENI_ML_THREADS=n ...                            n kernel threads
//   SORABENI_STREAM_BYTES=n ...                          n bytes per thread of a loop that streams
//                                                        memory once (platform::ml::streamThreads)
//   SORABENI_FIXTURE_DIR=<dir>  reuse fixtures written by an earlier run into <dir>/<size>
//                               (default: written into a temporary folder, which takes minutes)
//
//   SORABENI_PRODUCT_KERNELS=blas|avx2|avx512|avx512-bf16 ...  the product kernels (the label
//                                                        names the ones that ran), and the
//                                                        row kernels no wider
//
// Lower bound of a window = its matrix-product FLOPs, counted from the shapes the program
// declares, divided by the rate of the runtime's own product on the model's feed-forward shape
// (fp16 operands, as the encoder has them), measured right before each window; x_lower_bound is
// the mean of window ÷ bound. openblas_GFLOPs: OpenBLAS's own threaded sgemm on that shape.
//
// kernel_agreement: the encoder window and 30 decoder steps with each product kernel the processor
// runs, against its widest fp32 ones (the default): the encoder output's relative error (root
// mean square of the differences over that of the values), its largest difference over that same
// root mean square of the values, and the share of its values that differ at all; the share of
// decoder steps whose arg-max token is the fp32 kernels' (every kernel fed the fp32 kernels'
// tokens), and the logits' relative error. The fixture decoder reads no encoder output: a step's
// products are one-row ones, which no kernel choice changes, so what a real decoder inherits
// from the bfloat16 kernels is the encoder output's error.
//
// one_row_fp16_product: a decoder step's kind of product alone, over 256 MB of weights.
//
// Lower bound of a decoder step = the bytes it must read (every weight once, each layer's
// cross-attention keys and values among them, and the key-value caches) divided by the memory
// read bandwidth: a streaming read
// on the kernel threads over a buffer far larger than the caches, measured right before the
// steps and again right after them (the better figure counts); x_bound is step ÷ bound, with the
// mean step, and x_bound_median with the median one.
//
// decoder_products: only the one-row products of a decoder step of that size, one after another
// as the step makes them (each reads the one before's result), over fp16 weights of the step's
// shapes; against the same kind of bound, the weights' bytes over the read bandwidth. What the
// runtime's products reach with nothing else of a step around them.

#include "platform/ml/Float16.hpp"
#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/ProductKernels.hpp"
#include "platform/ml/Program.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// OpenBLAS's own threads spin for a while after a threaded call; left running they would take
// the cores from the runtime's kernel threads in the measurements that follow.
extern "C" int blas_thread_shutdown_(void);

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using sorabeni::tools::FixtureSize;
using Clock = std::chrono::steady_clock;

std::filesystem::path fixtureFolder(FixtureSize size) {
    static std::unique_ptr<platform::ml::testing::TemporaryFolder> temporary;
    static std::map<FixtureSize, std::filesystem::path> written;
    if (const auto it = written.find(size); it != written.end()) return it->second;
    std::filesystem::path root;
    if (const char* dir = std::getenv("SORABENI_FIXTURE_DIR")) {
        root = dir;
    } else {
        if (!temporary) temporary = std::make_unique<platform::ml::testing::TemporaryFolder>();
        root = temporary->path();
    }
    const auto folder = root / std::string(sorabeni::tools::toRaw(size));
    if (!std::filesystem::exists(folder / "AudioEncoder.mlmodelc" / "model.mil") ||
        !std::filesystem::exists(folder / "TextDecoder.mlmodelc" / "model.mil")) {
        std::cerr << "writing the " << sorabeni::tools::toRaw(size) << " fixture into " << folder << "\n";
        sorabeni::tools::writeWhisperFixture(folder, size);
    }
    return written.emplace(size, folder).first->second;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

double product(const std::vector<std::int64_t>& dims) {
    double n = 1;
    for (const auto d : dims) n *= static_cast<double>(d);
    return n;
}

// Multiply-adds × 2 of every linear, matmul and conv in the model's main function, from the
// shapes its program declares.
double productFlops(const std::filesystem::path& modelFolder) {
    const auto program = platform::ml::parseProgram(readFile(modelFolder / "model.mil"), "model.mil");
    std::map<std::string, std::vector<std::int64_t>, std::less<>> dims;
    const auto& f = program.functions.front();
    for (const auto& in : f.inputs) dims[in.name] = in.type.dims;
    const auto operandDims = [&](const platform::ml::Operation& op, const char* name) {
        const auto it = op.args.find(name);
        if (it == op.args.end() || it->second.bindings.empty()) return std::vector<std::int64_t>{};
        const auto& b = it->second.bindings.front();
        if (b.literal) return b.literal->type.dims;
        const auto d = dims.find(b.name);
        return d == dims.end() ? std::vector<std::int64_t>{} : d->second;
    };
    const auto flag = [](const platform::ml::Operation& op, const char* name) {
        const auto it = op.args.find(name);
        if (it == op.args.end() || it->second.bindings.empty() || !it->second.bindings.front().literal)
            return false;
        const auto& t = it->second.bindings.front().literal->tensor;
        return t && t->count() == 1 && t->number(0) != 0.0;
    };
    double flops = 0;
    for (const auto& op : f.body.ops) {
        for (const auto& out : op.outputs) dims[out.name] = out.type.dims;
        if (op.outputs.empty()) continue;
        const double outCount = product(op.outputs.front().type.dims);
        if (op.type == "linear") {
            flops += 2 * outCount * static_cast<double>(operandDims(op, "x").back());
        } else if (op.type == "matmul") {
            const auto x = operandDims(op, "x");
            const auto k = flag(op, "transpose_x") ? x[x.size() - 2] : x.back();
            flops += 2 * outCount * static_cast<double>(k);
        } else if (op.type == "conv") {
            const auto w = operandDims(op, "weight");
            flops += 2 * outCount * product(std::vector<std::int64_t>(w.begin() + 1, w.end()));
        }
    }
    return flops;
}

std::int64_t weightFileBytes(const std::filesystem::path& modelFolder) {
    std::int64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(modelFolder / "weights"))
        if (e.is_regular_file()) total += static_cast<std::int64_t>(e.file_size());
    return total;
}

// Seeded values in [-1, 1).
class Noise {
public:
    float next() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(static_cast<double>(state_ >> 11) * 0x1p-52 - 1.0);
    }

private:
    std::uint64_t state_ = 12345;
};

MLMultiArray noiseArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type, Noise& noise) {
    MLMultiArray a(shape, type);
    for (std::int64_t i = 0; i < a.count(); ++i) a.setValueAt(i, noise.next());
    return a;
}

const std::vector<std::int64_t>& inputShape(const MLModel& model, const char* name) {
    const auto* d = model.modelDescription().input(name);
    if (!d || !d->multiArrayConstraint)
        throw std::runtime_error(std::string("the model has no input ") + name);
    return d->multiArrayConstraint->shape;
}

std::shared_ptr<MLModel> loadCached(const std::filesystem::path& folder, double* loadSeconds = nullptr) {
    static std::map<std::filesystem::path, std::pair<std::shared_ptr<MLModel>, double>> models;
    auto it = models.find(folder);
    if (it == models.end()) {
        const auto start = Clock::now();
        auto model = MLModel::load(folder);
        const std::chrono::duration<double> took = Clock::now() - start;
        it = models.emplace(folder, std::make_pair(std::move(model), took.count())).first;
    }
    if (loadSeconds) *loadSeconds = it->second.second;
    return it->second.first;
}

MLDictionaryFeatureProvider encoderInput(const MLModel& model) {
    Noise noise;
    const char* name = "melspectrogram_features";
    MLDictionaryFeatureProvider in;
    in.set(name, MLFeatureValue(noiseArray(inputShape(model, name), MLMultiArrayDataType::float16, noise)));
    return in;
}

// Best of a few calls of OpenBLAS's threaded sgemm on [rows, width] × [4·width, width]ᵀ: the
// encoder's feed-forward product, its most common shape by FLOPs.
double sgemmRate(std::int64_t rows, std::int64_t width) {
    const std::int64_t out = 4 * width;
    Noise noise;
    std::vector<float> x(static_cast<std::size_t>(rows * width)), w(static_cast<std::size_t>(out * width)),
        y(static_cast<std::size_t>(rows * out));
    for (auto& v : x) v = noise.next();
    for (auto& v : w) v = noise.next();
    openblas_set_num_threads(platform::ml::kernelThreadCount());
    double best = 1e30;
    for (int i = 0; i < 6; ++i) {
        const auto start = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
                    static_cast<blasint>(out), static_cast<blasint>(width), 1.0f, x.data(),
                    static_cast<blasint>(width), w.data(), static_cast<blasint>(width), 0.0f, y.data(),
                    static_cast<blasint>(out));
        const std::chrono::duration<double> took = Clock::now() - start;
        if (i > 0) best = std::min(best, took.count()); // the first call warms caches and threads
    }
    openblas_set_num_threads(1);
    blas_thread_shutdown_();
    return 2.0 * static_cast<double>(rows * width * out) / best;
}

// Best of a few of the runtime's own products on that shape with fp16 operands and result, as
// the encoder's linears run.
double productRate(std::int64_t rows, std::int64_t width) {
    const std::int64_t out = 4 * width;
    Noise noise;
    std::vector<std::uint16_t> x(static_cast<std::size_t>(rows * width)),
        w(static_cast<std::size_t>(out * width)), y(static_cast<std::size_t>(rows * out));
    for (auto& v : x) v = platform::ml::floatToHalfBits(noise.next());
    for (auto& v : w) v = platform::ml::floatToHalfBits(noise.next());
    auto g = platform::ml::rowMajorProduct(false, true, rows, out, width, nullptr, nullptr, nullptr);
    g.aHalf = x.data();
    g.bHalf = w.data();
    g.cHalf = y.data();
    g.bfloat16Allowed = true;
    double best = 1e30;
    for (int i = 0; i < 6; ++i) {
        const auto start = Clock::now();
        platform::ml::gemm(g);
        const std::chrono::duration<double> took = Clock::now() - start;
        if (i > 0) best = std::min(best, took.count());
    }
    return 2.0 * static_cast<double>(rows * width * out) / best;
}

__attribute__((target("avx2"))) float sumOf(const float* p, std::int64_t n) {
    __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a;
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // Asked for ahead as the runtime's weight streams ask, so this is the faster of the two.
        _mm_prefetch(reinterpret_cast<const char*>(p + i) + 4096, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p + i) + 4096 + 64, _MM_HINT_T0);
        a = _mm256_add_ps(a, _mm256_load_ps(p + i));
        b = _mm256_add_ps(b, _mm256_load_ps(p + i + 8));
        c = _mm256_add_ps(c, _mm256_load_ps(p + i + 16));
        d = _mm256_add_ps(d, _mm256_load_ps(p + i + 24));
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
    float sum = 0;
    for (const float v : lanes) sum += v;
    for (; i < n; ++i) sum += p[i];
    return sum;
}

// `count` elements on large pages where the system gives them, as the runtime holds weights: the
// bound is the memory's best streaming rate, not one held back by address translation.
template <class T>
std::unique_ptr<T[], void (*)(T*)> largePageBuffer(std::int64_t count) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    const std::size_t bytes =
        (static_cast<std::size_t>(count) * sizeof(T) + kLargePage - 1) / kLargePage * kLargePage;
    auto* p = static_cast<T*>(std::aligned_alloc(kLargePage, bytes));
    if (!p) throw std::bad_alloc();
    (void)madvise(p, bytes, MADV_HUGEPAGE);
    return std::unique_ptr<T[], void (*)(T*)>(p, [](T* q) { std::free(q); });
}

// The best of three streaming reads over 1 GiB on the kernel threads, and of three one-row
// products over it, in bytes per second.
double readBandwidth() {
    constexpr std::int64_t kBytes = std::int64_t{1} << 30;
    constexpr std::int64_t kFloats = kBytes / 4;
    static const auto buffer = [] {
        auto b = largePageBuffer<float>(kFloats);
        float* p = b.get();
        platform::ml::parallelFor(kFloats, std::int64_t{1} << 20,
                                  [&](std::int64_t b, std::int64_t e) { std::fill(p + b, p + e, 1.0f); });
        return b;
    }();
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        std::atomic<double> sink{0};
        const auto start = Clock::now();
        platform::ml::parallelFor(kFloats, std::int64_t{1} << 22, [&](std::int64_t b, std::int64_t e) {
            sink.store(sumOf(buffer.get() + b, e - b), std::memory_order_relaxed);
        });
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        benchmark::DoNotOptimize(sink.load());
    }
    // The runtime's own one-row product streams the same buffer as fp16 weights; where that
    // reads faster, its rate is the bandwidth, so no kernel of the step beats its bound.
    constexpr std::int64_t kWidth = 1024, kRows = kBytes / (2 * kWidth);
    std::vector<std::uint16_t> x(kWidth, platform::ml::floatToHalfBits(0.5f)), y(kRows);
    auto g = platform::ml::rowMajorProduct(false, true, 1, kRows, kWidth, nullptr, nullptr, nullptr);
    g.aHalf = x.data();
    g.bHalf = reinterpret_cast<const std::uint16_t*>(buffer.get());
    g.cHalf = y.data();
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        platform::ml::gemm(g);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        benchmark::DoNotOptimize(y.data());
    }
    return static_cast<double>(kBytes) / best;
}

void encoderWindow(benchmark::State& state, FixtureSize size) {
    const auto folder = fixtureFolder(size) / "AudioEncoder.mlmodelc";
    double loadSeconds = 0;
    const auto model = loadCached(folder, &loadSeconds);
    const auto input = encoderInput(*model);
    const auto output = model->modelDescription().outputs.front().multiArrayConstraint->shape;
    const std::int64_t width = output[1], frames = output.back();
    const double flops = productFlops(folder);
    { // one untimed window: first-touch page faults of the buffers belong to loading
        const auto warm = model->prediction(input);
        benchmark::DoNotOptimize(warm.dictionary().size());
    }
    // The sgemm rate is measured right before each window, so a change in what else runs on the
    // machine moves the window and its bound together.
    double seconds = 0, rates = 0, ratios = 0;
    const double openblasRate = sgemmRate(frames, width);
    for (auto _ : state) {
        state.PauseTiming();
        const double rate = productRate(frames, width);
        state.ResumeTiming();
        const auto start = Clock::now();
        const auto out = model->prediction(input);
        benchmark::DoNotOptimize(out.dictionary().size());
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        seconds += took;
        rates += rate;
        ratios += took / (flops / rate);
    }
    const auto n = static_cast<double>(state.iterations());
    const double perWindow = seconds / n, rate = rates / n;
    state.counters["window_s"] = perWindow;
    state.counters["lower_bound_s"] = flops / rate;
    state.counters["x_lower_bound"] = ratios / n;
    state.counters["product_GFLOP"] = flops * 1e-9;
    state.counters["product_GFLOPs"] = rate * 1e-9;
    state.counters["openblas_GFLOPs"] = openblasRate * 1e-9;
    state.SetLabel(std::string(platform::ml::toRaw(platform::ml::productKernel())) + " kernels");
    state.counters["model_GFLOPs"] = flops / perWindow * 1e-9;
    state.counters["load_s"] = loadSeconds;
}

// One decoder step's kind of run against its bound, `bytes` over `bandwidth`: the mean of
// `seconds` as `mean`, and the median, with their ratios to the bound.
void boundCounters(benchmark::State& state, const char* mean, std::vector<double> seconds, double bytes,
                   double bandwidth) {
    double sum = 0;
    for (const double s : seconds) sum += s;
    const double average = sum / static_cast<double>(seconds.size());
    // On a shared machine a few runs meet other work; the median shows the usual one.
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2], bound = bytes / bandwidth;
    state.counters[mean] = average * 1e3;
    state.counters["median_ms"] = median * 1e3;
    state.counters["bound_ms"] = bound * 1e3;
    state.counters["x_bound"] = average / bound;
    state.counters["x_bound_median"] = median / bound;
    state.counters["read_MB"] = bytes * 1e-6;
    state.counters["read_GBs"] = bandwidth * 1e-9;
}

// One token through the decoder with the key-value cache filled up to `position`.
void decoderStep(benchmark::State& state, FixtureSize size) {
    const auto folder = fixtureFolder(size) / "TextDecoder.mlmodelc";
    const auto model = loadCached(folder);
    const auto cacheShape = inputShape(*model, "key_cache");
    const std::int64_t length = cacheShape.back();
    const std::int64_t position = length - 24;
    Noise noise;
    MLDictionaryFeatureProvider in;
    const auto scalar = [](std::int64_t v) {
        MLMultiArray a({1}, MLMultiArrayDataType::int32);
        a.setValueAt(0, static_cast<double>(v));
        return MLFeatureValue(a);
    };
    in.set("input_ids", scalar(sorabeni::tools::kStartOfTranscriptToken));
    in.set("cache_length", scalar(position));
    in.set("key_cache", MLFeatureValue(noiseArray(cacheShape, MLMultiArrayDataType::float16, noise)));
    in.set("value_cache", MLFeatureValue(noiseArray(cacheShape, MLMultiArrayDataType::float16, noise)));
    MLMultiArray update({1, length}, MLMultiArrayDataType::int32),
        padding({1, length}, MLMultiArrayDataType::float16);
    update.setValueAt(position, 1);
    for (std::int64_t i = position + 1; i < length; ++i) padding.setValueAt(i, -1e4);
    in.set("kv_cache_update_mask", MLFeatureValue(update));
    in.set("decoder_key_padding_mask", MLFeatureValue(padding));
    in.set("encoder_output_embeds", MLFeatureValue(noiseArray(inputShape(*model, "encoder_output_embeds"),
                                                              MLMultiArrayDataType::float16, noise)));
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(model->prediction(in).dictionary().size());
    // What a step must read: every weight once (the cross-attention keys and values with them) and
    // the caches.
    const auto inputBytes = [&](const char* name) {
        return static_cast<double>(in.featureValue(name)->multiArrayValue()->count()) * 2.0;
    };
    const double bytes =
        static_cast<double>(weightFileBytes(folder)) + inputBytes("key_cache") + inputBytes("value_cache");
    double bandwidth = readBandwidth();
    std::vector<double> steps;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto out = model->prediction(in);
        benchmark::DoNotOptimize(out.dictionary().size());
        steps.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    bandwidth = std::max(bandwidth, readBandwidth()); // the timer stopped with the loop
    boundCounters(state, "step_ms", std::move(steps), bytes, bandwidth);
}

// The linears of one decoder layer as a step runs them: query, key and value of one row
// together, the attention's output projection and its residual add, the cross-attention's query
// and output projection with its add, and the feed-forward pair with GELU and add; then the
// vocabulary's logits. Each reads the result before it, so none can start early.
void decoderProducts(benchmark::State& state, FixtureSize size) {
    using platform::ml::GemmCall;
    const auto dims = sorabeni::tools::fixtureDimensions(size);
    const std::int64_t d = dims.embedSize, ff = 4 * d, layers = dims.layerCount, vocab = dims.vocabularySize;
    const std::int64_t perLayer = 6 * d * d + 2 * ff * d, total = layers * perLayer + vocab * d;
    const auto weights = largePageBuffer<std::uint16_t>(total);
    std::uint16_t* w = weights.get();
    platform::ml::parallelFor(total, std::int64_t{1} << 20, [&](std::int64_t b, std::int64_t e) {
        Noise noise;
        for (std::int64_t i = b; i < e; ++i) w[i] = platform::ml::floatToHalfBits(0.02f * noise.next());
    });
    std::vector<std::uint16_t> x(static_cast<std::size_t>(d)), q(x), k(x), v(x), x1(x), cq(x), x2(x),
        h(static_cast<std::size_t>(ff)), logits(static_cast<std::size_t>(vocab));
    Noise noise;
    for (auto& e : x) e = platform::ml::floatToHalfBits(noise.next());
    // The product of a's row with `width`-long rows of weights into c, then `then` (with `addend`).
    const auto product = [](const std::uint16_t* a, const std::uint16_t* weight, std::uint16_t* c,
                            std::int64_t n, std::int64_t width, GemmCall::Then then = GemmCall::Then::none,
                            const std::uint16_t* addend = nullptr) {
        auto g = platform::ml::rowMajorProduct(false, true, 1, n, width, nullptr, nullptr, nullptr);
        g.aHalf = a;
        g.bHalf = weight;
        g.cHalf = c;
        g.then = then;
        g.addendHalf = addend;
        return g;
    };
    const auto run = [&] {
        using enum GemmCall::Then;
        const std::uint16_t* at = w;
        const auto take = [&](std::int64_t count) { return std::exchange(at, at + count); };
        for (std::int64_t l = 0; l < layers; ++l) {
            const GemmCall group[] = {product(x.data(), take(d * d), q.data(), d, d),
                                      product(x.data(), take(d * d), k.data(), d, d),
                                      product(x.data(), take(d * d), v.data(), d, d)};
            platform::ml::gemmBatch(group);
            platform::ml::gemm(product(v.data(), take(d * d), x1.data(), d, d, add, x.data()));
            platform::ml::gemm(product(x1.data(), take(d * d), cq.data(), d, d));
            platform::ml::gemm(product(cq.data(), take(d * d), x2.data(), d, d, add, x1.data()));
            platform::ml::gemm(product(x2.data(), take(ff * d), h.data(), ff, d, gelu));
            platform::ml::gemm(product(h.data(), take(ff * d), x.data(), d, ff, add, x2.data()));
        }
        platform::ml::gemm(product(x.data(), take(vocab * d), logits.data(), vocab, d));
    };
    for (int i = 0; i < 3; ++i) run();
    double bandwidth = readBandwidth();
    std::vector<double> chains;
    for (auto _ : state) {
        const auto start = Clock::now();
        run();
        benchmark::DoNotOptimize(logits.data());
        chains.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    bandwidth = std::max(bandwidth, readBandwidth());
    boundCounters(state, "products_ms", std::move(chains), static_cast<double>(total) * 2.0, bandwidth);
}

// A one-row product over fp16 weights far larger than the caches, as a decoder step's linear
// layers run it: the weights stream once, so its rate against the streaming read measured in
// the same run shows how close the kernel comes to the memory's bandwidth.
void oneRowStream(benchmark::State& state, std::int64_t width) {
    const std::int64_t rows = (std::int64_t{256} << 20) / (2 * width);
    const auto w = largePageBuffer<std::uint16_t>(rows * width);
    std::vector<std::uint16_t> x(static_cast<std::size_t>(width)), y(static_cast<std::size_t>(rows));
    Noise noise;
    platform::ml::parallelFor(rows, 1024, [&](std::int64_t b, std::int64_t e) {
        std::fill(w.get() + b * width, w.get() + e * width, platform::ml::floatToHalfBits(1.0f));
    });
    for (auto& v : x) v = platform::ml::floatToHalfBits(noise.next());
    auto g = platform::ml::rowMajorProduct(false, true, 1, rows, width, nullptr, nullptr, nullptr);
    g.aHalf = x.data();
    g.bHalf = w.get();
    g.cHalf = y.data();
    platform::ml::gemm(g);
    double bandwidth = readBandwidth(), seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        platform::ml::gemm(g);
        benchmark::DoNotOptimize(y.data());
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    bandwidth = std::max(bandwidth, readBandwidth());
    const double bytes = static_cast<double>(rows * width * 2),
                 each = seconds / static_cast<double>(state.iterations());
    state.counters["product_GBs"] = bytes / each * 1e-9;
    state.counters["read_GBs"] = bandwidth * 1e-9;
    state.counters["x_bound"] = bandwidth / (bytes / each);
}

// The widest fp32 kernels the processor runs: what products use unless told otherwise, and what
// the other kernels are measured against.
platform::ml::ProductKernel fp32Kernels() {
    return platform::ml::chooseProductKernel("", platform::ml::supportedProductKernels()).kernel;
}

// How far `got` lies from `reference`: the root mean square of the differences and the largest
// difference, both over the root mean square of the values, and the share of values that differ
// at all. (Units of fp16's spacing at each value would make a near-zero value's error look huge.)
struct Difference {
    double relativeRms = 0, largestOverRms = 0, differing = 0;
};

Difference differenceOf(const std::vector<float>& reference, const std::vector<float>& got) {
    double squares = 0, referenceSquares = 0, largest = 0, differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double r = reference[i], d = got[i] - r;
        squares += d * d;
        referenceSquares += r * r;
        largest = std::max(largest, std::abs(d));
        differing += d != 0;
    }
    const double rms = std::sqrt(referenceSquares / static_cast<double>(got.size()));
    return {std::sqrt(squares / referenceSquares), largest / rms,
            differing / static_cast<double>(got.size())};
}

constexpr std::int64_t kAgreementSteps = 30;

// kAgreementSteps decoder steps from the start of a transcript, each step's own key and value
// written into the caches as a pipeline does. The tokens fed are `tokens` where given (so that a
// kernel that picked another token once is still compared on the same text), else each step's
// arg-max. Returns every step's logits and fills `tokens` with the arg-maxes.
std::vector<std::vector<float>> greedySteps(const MLModel& decoder, std::vector<std::int64_t>& tokens,
                                            bool feedGiven) {
    const auto cacheShape = inputShape(decoder, "key_cache");
    const std::int64_t channels = cacheShape[1], length = cacheShape.back();
    MLMultiArray keys(cacheShape, MLMultiArrayDataType::float16),
        values(cacheShape, MLMultiArrayDataType::float16);
    Noise noise;
    const auto encoded =
        noiseArray(inputShape(decoder, "encoder_output_embeds"), MLMultiArrayDataType::float16, noise);
    const auto scalar = [](std::int64_t v) {
        MLMultiArray a({1}, MLMultiArrayDataType::int32);
        a.setValueAt(0, static_cast<double>(v));
        return MLFeatureValue(a);
    };
    std::vector<std::vector<float>> logits;
    std::int64_t token = sorabeni::tools::kStartOfTranscriptToken;
    for (std::int64_t position = 0; position < kAgreementSteps; ++position) {
        MLMultiArray update({1, length}, MLMultiArrayDataType::int32),
            padding({1, length}, MLMultiArrayDataType::float16);
        update.setValueAt(position, 1);
        for (std::int64_t i = position + 1; i < length; ++i) padding.setValueAt(i, -1e4);
        MLDictionaryFeatureProvider in;
        in.set("input_ids", scalar(token));
        in.set("cache_length", scalar(position));
        in.set("key_cache", MLFeatureValue(keys));
        in.set("value_cache", MLFeatureValue(values));
        in.set("kv_cache_update_mask", MLFeatureValue(update));
        in.set("decoder_key_padding_mask", MLFeatureValue(padding));
        in.set("encoder_output_embeds", MLFeatureValue(encoded));
        const auto out = decoder.prediction(in);
        const auto& row = logits.emplace_back(out.featureValue("logits")->multiArrayValue()->floatValues());
        const auto best = static_cast<std::int64_t>(std::max_element(row.begin(), row.end()) - row.begin());
        const auto keyUpdate = *out.featureValue("key_cache_updates")->multiArrayValue();
        const auto valueUpdate = *out.featureValue("value_cache_updates")->multiArrayValue();
        for (std::int64_t c = 0; c < channels; ++c) {
            keys.setValueAt(c * length + position, keyUpdate.valueAt(c));
            values.setValueAt(c * length + position, valueUpdate.valueAt(c));
        }
        if (feedGiven) {
            token = tokens[static_cast<std::size_t>(position)];
        } else {
            tokens.push_back(best);
            token = best;
        }
    }
    return logits;
}

// The encoder window and decoder steps with each product kernel against the fp32 ones (see the
// top).
void kernelAgreement(benchmark::State& state, FixtureSize size) {
    using platform::ml::ProductKernel;
    const auto encoder = loadCached(fixtureFolder(size) / "AudioEncoder.mlmodelc");
    const auto decoder = loadCached(fixtureFolder(size) / "TextDecoder.mlmodelc");
    const auto input = encoderInput(*encoder);
    const auto encode = [&] {
        return encoder->prediction(input)
            .featureValue("encoder_output_embeds")
            ->multiArrayValue()
            ->floatValues();
    };
    const ProductKernel fp32 = fp32Kernels();
    for (auto _ : state) {
        platform::ml::useProductKernel(fp32);
        const auto reference = encode();
        std::vector<std::int64_t> tokens;
        const auto referenceLogits = greedySteps(*decoder, tokens, false);
        for (const ProductKernel kernel : platform::ml::supportedProductKernels()) {
            if (kernel == fp32) continue;
            platform::ml::useProductKernel(kernel);
            const std::string name(platform::ml::toRaw(kernel));
            const Difference window = differenceOf(reference, encode());
            state.counters[name + "_enc_rel_rms"] = window.relativeRms;
            state.counters[name + "_enc_max_rel"] = window.largestOverRms;
            state.counters[name + "_enc_differing"] = window.differing;
            std::vector<std::int64_t> fed = tokens;
            const auto logits = greedySteps(*decoder, fed, true);
            double same = 0, logitSquares = 0, logitDifferences = 0;
            for (std::size_t s = 0; s < logits.size(); ++s) {
                const auto& row = logits[s];
                same += std::max_element(row.begin(), row.end()) - row.begin() == tokens[s];
                for (std::size_t i = 0; i < row.size(); ++i) {
                    const double r = referenceLogits[s][i], d = row[i] - r;
                    logitSquares += r * r;
                    logitDifferences += d * d;
                }
            }
            state.counters[name + "_dec_argmax_same"] = same / static_cast<double>(logits.size());
            state.counters[name + "_dec_logits_rel_rms"] = std::sqrt(logitDifferences / logitSquares);
        }
        platform::ml::useProductKernel(std::nullopt);
    }
    state.SetLabel("against the " + std::string(platform::ml::toRaw(fp32)) + " kernels");
}

std::int64_t statusKilobytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtoll(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// The child process: loads the encoder, runs one window, and prints its peak resident memory
// after loading and after the window, in kB.
int peakMemoryChild(const std::filesystem::path& encoder) {
    const auto model = MLModel::load(encoder);
    const std::int64_t afterLoad = statusKilobytes("VmHWM");
    const auto out = model->prediction(encoderInput(*model));
    benchmark::DoNotOptimize(out.dictionary().size());
    std::cout << afterLoad << " " << statusKilobytes("VmHWM") << " " << statusKilobytes("VmRSS") << "\n";
    return 0;
}

// Peak memory needs a fresh process: this one holds fixtures, other models and their buffers.
void encoderPeakMemory(benchmark::State& state, FixtureSize size) {
    const auto folder = fixtureFolder(size) / "AudioEncoder.mlmodelc";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::string command = "'";
    command += self.string();
    command += "' --peak-memory-child '";
    command += folder.string();
    command += "'";
    std::int64_t afterLoad = 0, peak = 0, resident = 0;
    for (auto _ : state) {
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe || std::fscanf(pipe.get(), "%ld %ld %ld", &afterLoad, &peak, &resident) != 3) {
            state.SkipWithError("the child process failed");
            return;
        }
    }
    const double weights = static_cast<double>(weightFileBytes(folder));
    state.counters["weights_MB"] = weights * 1e-6;
    state.counters["peak_after_load_MB"] = static_cast<double>(afterLoad) * 1024e-6;
    state.counters["peak_MB"] = static_cast<double>(peak) * 1024e-6;
    state.counters["rss_end_MB"] = static_cast<double>(resident) * 1024e-6;
    state.counters["x_weights"] = static_cast<double>(peak) * 1024.0 / weights;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("SORABENI_ML_THREADS")) platform::ml::setKernelThreadCount(std::atoi(n));
    if (const char* n = std::getenv("SORABENI_STREAM_BYTES"))
        platform::ml::setStreamBytesPerThread(std::atoll(n));
    if (argc == 3 && std::strcmp(argv[1], "--peak-memory-child") == 0) return peakMemoryChild(argv[2]);
    const auto add = [](const std::string& name, auto fn, FixtureSize size, int iterations) {
        benchmark::RegisterBenchmark(name.c_str(), fn, size)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations);
    };
    add("encoder_window/small", encoderWindow, FixtureSize::small, 5);
    add("encoder_window/medium", encoderWindow, FixtureSize::medium, 3);
    add("encoder_window/large-v3", encoderWindow, FixtureSize::largeV3, 3);
    add("decoder_step/small", decoderStep, FixtureSize::small, 50);
    add("decoder_step/medium", decoderStep, FixtureSize::medium, 30);
    add("decoder_step/large-v3", decoderStep, FixtureSize::largeV3, 20);
    add("decoder_products/small", decoderProducts, FixtureSize::small, 50);
    add("decoder_products/medium", decoderProducts, FixtureSize::medium, 30);
    add("decoder_products/large-v3", decoderProducts, FixtureSize::largeV3, 20);
    for (const std::int64_t width : {768, 1280})
        benchmark::RegisterBenchmark(("one_row_fp16_product/width" + std::to_string(width)).c_str(),
                                     oneRowStream, width)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(20);
    add("encoder_peak_memory/large-v3", encoderPeakMemory, FixtureSize::largeV3, 1);
    add("kernel_agreement/small", kernelAgreement, FixtureSize::small, 1);
    add("kernel_agreement/medium", kernelAgreement, FixtureSize::medium, 1);
    add("kernel_agreement/large-v3", kernelAgreement, FixtureSize::largeV3, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
