// Matrix-product throughput of the model runtime on speech-encoder layer shapes, next to raw
// cblas_sgemm on the same shapes in the same run. Reports GFLOP/s, labelled with the product
// kernels that ran; the decoder's cache update reports bytes/s.
//
//   build/<dir>/bench/ml_bench                       all cores
//   taskset -c 0-1 build/<dir>/bench/ml_bench        two cores
//   SORABENI_ML_THREADS=n build/<dir>/bench/ml_bench  n kernel threads
//   SORABENI_PRODUCT_KERNELS=blas|avx2|avx512|avx512-bf16 ...  the runtime's product kernels,
//                                                        and the row kernels no wider

#include "platform/ml/Float16.hpp"
#include "platform/ml/Interpreter.hpp"
#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/ProductKernels.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// OpenBLAS's own threads spin for a while after a threaded call; left running they would take
// the cores from the runtime's kernel threads in the measurements that follow.
extern "C" int blas_thread_shutdown_(void);

namespace {

using platform::ml::CompiledFunction;
using platform::ml::DType;
using platform::ml::Shape;
using platform::ml::Tensor;

std::vector<float> noise(std::int64_t count, std::uint32_t seed) {
    std::vector<float> v(static_cast<std::size_t>(count));
    std::uint32_t s = seed * 2654435761u + 1;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<std::int32_t>(s >> 8) % 2001 - 1000) * 1e-4f;
    }
    return v;
}

Tensor tensorOf(DType type, Shape shape, std::uint32_t seed) {
    Tensor t(type, std::move(shape));
    const auto values = noise(t.count(), seed);
    if (type == DType::fp16)
        platform::ml::convertFloatToHalf(values, std::span(t.mut<std::uint16_t>(), values.size()));
    else
        std::copy(values.begin(), values.end(), t.mut<float>());
    return t;
}

std::string dims(const Shape& s) {
    std::string t = "[";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}

// A one-function program with weights in a weight file, compiled once.
class BenchModel {
public:
    BenchModel() = default;

    std::string weight(const std::string& dtype, const Shape& shape, std::uint32_t seed) {
        const auto values = noise(platform::ml::elementCount(shape), seed);
        const auto offset = dtype == "fp16" ? writer_.addFloat16(values) : writer_.addFloat32(values);
        return "tensor<" + dtype + ", " + dims(shape) +
               ">(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
               std::to_string(offset) + ")))";
    }

    std::unique_ptr<CompiledFunction> compile(const std::string& params, const std::string& body) {
        std::filesystem::create_directories(folder_.path() / "weights");
        const auto bytes = writer_.bytes();
        std::ofstream(folder_.path() / "weights" / "weight.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::string text =
            "program(1.0)\n{\n    func main<ios17>(" + params + ") {\n" + body + "    } -> (y);\n}\n";
        auto program = std::make_shared<platform::ml::Program>(platform::ml::parseProgram(text, "bench.mil"));
        return std::make_unique<CompiledFunction>(program, "main", folder_.path(), "bench.mil");
    }

private:
    platform::ml::testing::TemporaryFolder folder_;
    platform::ml::testing::WeightFileWriter writer_;
};

void setFlops(benchmark::State& state, double flops, std::string_view kernels = {}) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(
        std::string(kernels.empty() ? platform::ml::toRaw(platform::ml::productKernel()) : kernels));
}

// One encoder product: rows x din times a weight [dout, din].
struct Layer {
    const char* name;
    std::int64_t rows, din, dout;
};

constexpr Layer kLayers[] = {
    {"small_qkv", 1500, 768, 768},   {"small_ffn_up", 1500, 768, 3072},  {"small_ffn_down", 1500, 3072, 768},
    {"large_qkv", 1500, 1280, 1280}, {"large_ffn_up", 1500, 1280, 5120}, {"large_ffn_down", 1500, 5120, 1280},
};

void rawSgemmBlasThreads(benchmark::State& state, Layer l) {
    const auto x = noise(l.rows * l.din, 1), w = noise(l.dout * l.din, 2);
    std::vector<float> y(static_cast<std::size_t>(l.rows * l.dout));
    openblas_set_num_threads(platform::ml::kernelThreadCount());
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(l.rows),
                    static_cast<blasint>(l.dout), static_cast<blasint>(l.din), 1.0f, x.data(),
                    static_cast<blasint>(l.din), w.data(), static_cast<blasint>(l.din), 0.0f, y.data(),
                    static_cast<blasint>(l.dout));
        benchmark::DoNotOptimize(y.data());
    }
    openblas_set_num_threads(1);
    blas_thread_shutdown_();
    setFlops(state, 2.0 * static_cast<double>(l.rows * l.din * l.dout), "openblas threads");
}

void rawSgemmTiles(benchmark::State& state, Layer l) {
    const auto x = noise(l.rows * l.din, 1), w = noise(l.dout * l.din, 2);
    std::vector<float> y(static_cast<std::size_t>(l.rows * l.dout));
    const auto g =
        platform::ml::rowMajorProduct(false, true, l.rows, l.dout, l.din, x.data(), w.data(), y.data());
    for (auto _ : state) {
        platform::ml::gemm(g);
        benchmark::DoNotOptimize(y.data());
    }
    setFlops(state, 2.0 * static_cast<double>(l.rows * l.din * l.dout));
}

void runModel(benchmark::State& state, const CompiledFunction& f, const std::vector<Tensor>& inputs,
              double flops) {
    for (auto _ : state) {
        auto out = f.run(inputs, {});
        benchmark::DoNotOptimize(out.front().bytes());
    }
    setFlops(state, flops);
}

void linearModel(benchmark::State& state, Layer l, const std::string& type) {
    BenchModel m;
    const std::string wt = m.weight(type, {l.dout, l.din}, 2), bt = m.weight(type, {l.dout}, 3);
    const std::string xt = "tensor<" + type + ", " + dims({l.rows, l.din}) + ">";
    const std::string yt = "tensor<" + type + ", " + dims({l.rows, l.dout}) + ">";
    const auto f = m.compile(xt + " x", "        " + yt + " y = linear(x = x, weight = " + wt +
                                            ", bias = " + bt + ")[name = string(\"y\")];\n");
    runModel(state, *f, {tensorOf(type == "fp16" ? DType::fp16 : DType::fp32, {l.rows, l.din}, 1)},
             2.0 * static_cast<double>(l.rows * l.din * l.dout));
}

// The same product as a 1x1 convolution over [1, din, 1, rows].
void conv1x1Model(benchmark::State& state, Layer l, const std::string& type) {
    BenchModel m;
    const std::string wt = m.weight(type, {l.dout, l.din, 1, 1}, 2), bt = m.weight(type, {l.dout}, 3);
    const std::string xt = "tensor<" + type + ", " + dims({1, l.din, 1, l.rows}) + ">";
    const std::string yt = "tensor<" + type + ", " + dims({1, l.dout, 1, l.rows}) + ">";
    const auto f =
        m.compile(xt + " x", "        " + yt + " y = conv(x = x, weight = " + wt + ", bias = " + bt +
                                 ", pad_type = string(\"valid\"))[name = string(\"y\")];\n");
    runModel(state, *f, {tensorOf(type == "fp16" ? DType::fp16 : DType::fp32, {1, l.din, 1, l.rows}, 1)},
             2.0 * static_cast<double>(l.rows * l.din * l.dout));
}

// Runtime-valued [rows, din] x [din, dout] (no constant weight).
void matmulModel(benchmark::State& state, Layer l) {
    BenchModel m;
    const std::string xt = "tensor<fp32, " + dims({l.rows, l.din}) + ">";
    const std::string wt = "tensor<fp32, " + dims({l.din, l.dout}) + ">";
    const std::string yt = "tensor<fp32, " + dims({l.rows, l.dout}) + ">";
    const auto f = m.compile(xt + " x, " + wt + " w",
                             "        " + yt + " y = matmul(x = x, y = w)[name = string(\"y\")];\n");
    runModel(state, *f,
             {tensorOf(DType::fp32, {l.rows, l.din}, 1), tensorOf(DType::fp32, {l.din, l.dout}, 2)},
             2.0 * static_cast<double>(l.rows * l.din * l.dout));
}

// Attention scores q·kᵀ per head: [1, heads, 1500, 64] x [1, heads, 1500, 64]ᵀ.
void attentionScores(benchmark::State& state, std::int64_t heads, const std::string& type) {
    const std::int64_t t = 1500, d = 64;
    BenchModel m;
    const std::string qt = "tensor<" + type + ", " + dims({1, heads, t, d}) + ">";
    const std::string yt = "tensor<" + type + ", " + dims({1, heads, t, t}) + ">";
    const auto f = m.compile(qt + " q, " + qt + " k",
                             "        " + yt +
                                 " y = matmul(x = q, y = k, transpose_x = bool(false), transpose_y = "
                                 "bool(true))[name = string(\"y\")];\n");
    const DType dt = type == "fp16" ? DType::fp16 : DType::fp32;
    runModel(state, *f, {tensorOf(dt, {1, heads, t, d}, 1), tensorOf(dt, {1, heads, t, d}, 2)},
             2.0 * static_cast<double>(heads * t * t * d));
}

void attentionScoresRaw(benchmark::State& state, std::int64_t heads) {
    const std::int64_t t = 1500, d = 64;
    const auto q = noise(heads * t * d, 1), k = noise(heads * t * d, 2);
    std::vector<float> y(static_cast<std::size_t>(heads * t * t));
    openblas_set_num_threads(platform::ml::kernelThreadCount());
    for (auto _ : state) {
        for (std::int64_t h = 0; h < heads; ++h)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(t),
                        static_cast<blasint>(t), static_cast<blasint>(d), 1.0f, q.data() + h * t * d,
                        static_cast<blasint>(d), k.data() + h * t * d, static_cast<blasint>(d), 0.0f,
                        y.data() + h * t * t, static_cast<blasint>(t));
        benchmark::DoNotOptimize(y.data());
    }
    openblas_set_num_threads(1);
    blas_thread_shutdown_();
    setFlops(state, 2.0 * static_cast<double>(heads * t * t * d), "openblas threads");
}

// Decoder-step products: one row against an fp16 weight widened once at load.
void decoderLinear(benchmark::State& state, Layer l) {
    linearModel(state, {l.name, 1, l.din, l.dout}, "fp16");
}

// The product as the runtime runs a linear of fp16 activations and fp16 weights into an fp16
// result: operands packed from fp16 per tile, results rounded to fp16 per tile (the bfloat16
// kernels take it where they are chosen). One row reads the fp16 weights directly.
void halfTiles(benchmark::State& state, Layer l) {
    std::vector<std::uint16_t> x(static_cast<std::size_t>(l.rows * l.din)),
        w(static_cast<std::size_t>(l.dout * l.din)), y(static_cast<std::size_t>(l.rows * l.dout));
    platform::ml::convertFloatToHalf(noise(l.rows * l.din, 1), x);
    platform::ml::convertFloatToHalf(noise(l.dout * l.din, 2), w);
    auto g = platform::ml::rowMajorProduct(false, true, l.rows, l.dout, l.din, nullptr, nullptr, nullptr);
    g.aHalf = x.data();
    g.bHalf = w.data();
    g.cHalf = y.data();
    g.bfloat16Allowed = true;
    for (auto _ : state) {
        platform::ml::gemm(g);
        benchmark::DoNotOptimize(y.data());
    }
    setFlops(state, 2.0 * static_cast<double>(l.rows * l.din * l.dout));
}

// A decoder layer's cache update as the model states it, key rows [768, 224] kept but for one
// position that takes the new column: add(mul(cache, keep), mul(column, update)), joined into
// one pass at load. With 0/1 masks, as decoders give them, and with other factors. `caches`
// distinct caches are updated in turn: one stays in the processor's caches, while 128 (44 MB)
// come from memory as a decoder step's do, the weights read between them having pushed them out.
void cacheUpdate(benchmark::State& state, bool masks, int caches) {
    const std::int64_t rows = 768, length = 224, position = 200;
    BenchModel m;
    const auto t = [](const Shape& s) { return "tensor<fp16, " + dims(s) + ">"; };
    const auto f = m.compile(
        t({rows, length}) + " cache, " + t({1, length}) + " keep, " + t({rows, 1}) + " column, " +
            t({1, length}) + " update",
        "        " + t({rows, length}) + " p = mul(x = cache, y = keep)[name = string(\"p\")];\n" +
            "        " + t({rows, length}) + " q = mul(x = column, y = update)[name = string(\"q\")];\n" +
            "        " + t({rows, length}) + " y = add(x = p, y = q)[name = string(\"y\")];\n");
    std::vector<float> keep(static_cast<std::size_t>(length), masks ? 1.0f : 0.75f),
        update(static_cast<std::size_t>(length), masks ? 0.0f : 0.25f);
    keep[position] = masks ? 0.0f : 0.5f;
    update[position] = masks ? 1.0f : 0.5f;
    const auto half = [](const Shape& s, const std::vector<float>& v) {
        Tensor h(DType::fp16, s);
        platform::ml::convertFloatToHalf(v, std::span(h.mut<std::uint16_t>(), v.size()));
        return h;
    };
    std::vector<std::vector<Tensor>> inputs;
    for (int c = 0; c < caches; ++c)
        inputs.push_back({tensorOf(DType::fp16, {rows, length}, static_cast<std::uint32_t>(1 + c)),
                          half({1, length}, keep), tensorOf(DType::fp16, {rows, 1}, 2),
                          half({1, length}, update)});
    std::size_t next = 0;
    for (auto _ : state) {
        auto out = f->run(inputs[next], {});
        next = (next + 1) % inputs.size();
        benchmark::DoNotOptimize(out.front().bytes());
    }
    // The cache read and the updated cache written.
    state.SetBytesProcessed(state.iterations() * rows * length * 2 * 2);
}

// One decoder step's attention: a query row per head against keys and values [heads, 64, length]
// in fp16, as the joined matmul → (mask) → softmax → matmul runs it. `masked` adds a padding mask
// as the self-attention over the cache has; `valuesAreKeys` reads the keys as the values too, as
// the cross-attention over the encoder output does.
void decoderAttention(benchmark::State& state, std::int64_t heads, std::int64_t length, bool masked,
                      bool valuesAreKeys) {
    const std::int64_t d = 64;
    BenchModel m;
    const auto t = [](const Shape& s) { return "tensor<fp16, " + dims(s) + ">"; };
    const std::string scores = t({heads, 1, length});
    const auto f =
        m.compile(t({heads, 1, d}) + " q, " + t({heads, d, length}) + " k, " + t({heads, d, length}) + " v" +
                      (masked ? ", " + t({1, 1, length}) + " mask" : std::string()),
                  "        " + scores +
                      " s = matmul(transpose_x = bool(false), transpose_y = bool(false), x = q, y = k)" +
                      "[name = string(\"s\")];\n" +
                      (masked ? "        " + scores + " sm = add(x = s, y = mask)[name = string(\"sm\")];\n"
                              : std::string()) +
                      "        " + scores + " p = softmax(axis = int32(-1), x = " + (masked ? "sm" : "s") +
                      ")[name = string(\"p\")];\n" + "        " + t({heads, 1, d}) +
                      " y = matmul(transpose_x = bool(false), transpose_y = bool(true), x = p, y = " +
                      (valuesAreKeys ? "k" : "v") + ")[name = string(\"y\")];\n");
    std::vector<Tensor> inputs{tensorOf(DType::fp16, {heads, 1, d}, 1),
                               tensorOf(DType::fp16, {heads, d, length}, 2),
                               tensorOf(DType::fp16, {heads, d, length}, 3)};
    if (masked) inputs.push_back(tensorOf(DType::fp16, {1, 1, length}, 4));
    for (auto _ : state) {
        auto out = f->run(inputs, {});
        benchmark::DoNotOptimize(out.front().bytes());
    }
    // Keys and values read once each.
    state.SetBytesProcessed(state.iterations() * heads * d * length * 2 * (valuesAreKeys ? 1 : 2));
}

// What handing a loop to the kernel threads costs: a loop of `chunks` trivial ranges, as a
// decoder step runs hundreds of small ones. Reports the wall time per loop.
void parallelDispatch(benchmark::State& state, std::int64_t chunks) {
    std::vector<std::int64_t> sink(static_cast<std::size_t>(chunks) * 8);
    for (auto _ : state) {
        platform::ml::parallelFor(chunks, 1, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) ++sink[static_cast<std::size_t>(i) * 8];
        });
    }
    benchmark::DoNotOptimize(sink.data());
}

// The small operations around one decoder layer's products, on one token: a layer norm, the
// residual add, the query scaling, the head split and merge, the cache slab's view, the GELU.
// Hundreds of these run per decoder step, so their fixed cost per operation adds up. Reports the
// wall time per chain of 12 operations.
void decoderSmallOps(benchmark::State& state) {
    BenchModel m;
    const auto t = [](const Shape& s) { return "tensor<fp16, " + dims(s) + ">"; };
    const std::string ones = m.weight("fp16", {768}, 4), zeros = m.weight("fp16", {768}, 5);
    const auto line = [&](const Shape& s, const std::string& name, const std::string& op) {
        return "        " + t(s) + " " + name + " = " + op + "[name = string(\"" + name + "\")];\n";
    };
    const auto f = m.compile(
        t({1, 768}) + " x, " + t({1, 768}) + " r, " + t({1, 3072}) + " w, " + t({1, 9216, 1, 224}) + " cache",
        line({1, 768}, "n",
             "layer_norm(axes = tensor<int32, [1]>([-1]), beta = " + zeros +
                 ", epsilon = fp16(0x1.4f8b588e368f1p-17), gamma = " + ones + ", x = x)") +
            line({1, 768}, "s", "add(x = n, y = r)") + line({1, 768}, "q", "mul(x = s, y = fp16(0x1p-3))") +
            line({1, 12, 64}, "split", "reshape(shape = tensor<int32, [3]>([1, 12, 64]), x = q)") +
            line({12, 1, 64}, "heads", "transpose(perm = tensor<int32, [3]>([1, 0, 2]), x = split)") +
            line({1, 768}, "merged", "reshape(shape = tensor<int32, [2]>([1, 768]), x = heads)") +
            line({1, 768, 1, 224}, "rows",
                 "slice_by_index(begin = tensor<int32, [4]>([0, 768, 0, 0]), end = tensor<int32, "
                 "[4]>([1, 1536, 1, 224]), x = cache)") +
            line({768, 224}, "flat", "reshape(shape = tensor<int32, [2]>([768, 224]), x = rows)") +
            line({1, 768, 1, 1}, "column",
                 "reshape(shape = tensor<int32, [4]>([1, 768, 1, 1]), x = merged)") +
            line({1, 3072}, "g", "gelu(mode = string(\"EXACT\"), x = w)") +
            line({1, 768}, "z", "add(x = merged, y = s)") +
            line({1, 768}, "y",
                 "layer_norm(axes = tensor<int32, [1]>([-1]), beta = " + zeros +
                     ", epsilon = fp16(0x1.4f8b588e368f1p-17), gamma = " + ones + ", x = z)"));
    const std::vector<Tensor> inputs{tensorOf(DType::fp16, {1, 768}, 1), tensorOf(DType::fp16, {1, 768}, 2),
                                     tensorOf(DType::fp16, {1, 3072}, 3),
                                     tensorOf(DType::fp16, {1, 9216, 1, 224}, 6)};
    for (auto _ : state) {
        auto out = f->run(inputs, {});
        benchmark::DoNotOptimize(out.front().bytes());
    }
}

// Wall-clock time: the kernel threads do the work, not the calling thread.
template <class... Args>
void add(const std::string& name, Args&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)->UseRealTime();
}

} // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("SORABENI_ML_THREADS")) platform::ml::setKernelThreadCount(std::atoi(n));
    for (const Layer& l : kLayers) {
        const std::string n = l.name;
        add("sgemm_openblas_threads/" + n, rawSgemmBlasThreads, l);
        add("sgemm_our_tiles/" + n, rawSgemmTiles, l);
        add("fp16_our_tiles/" + n, halfTiles, l);
        add("linear_fp32/" + n, linearModel, l, std::string("fp32"));
        add("linear_fp16/" + n, linearModel, l, std::string("fp16"));
        add("conv1x1_fp16/" + n, conv1x1Model, l, std::string("fp16"));
        add("matmul_fp32/" + n, matmulModel, l);
    }
    // 8 is one range per thread on eight cores; 20 is how many tiles a 768-wide one-row product
    // over fp16 weights makes.
    for (const std::int64_t chunks : {2, 8, 20, 64})
        add("parallel_for_dispatch/chunks" + std::to_string(chunks), parallelDispatch, chunks);
    for (const std::int64_t heads : {12, 20}) {
        const std::string n = "heads" + std::to_string(heads);
        add("attention_scores_openblas_threads/" + n, attentionScoresRaw, heads);
        add("attention_scores_fp32/" + n, attentionScores, heads, std::string("fp32"));
        add("attention_scores_fp16/" + n, attentionScores, heads, std::string("fp16"));
    }
    for (const Layer& l : {Layer{"small_ffn_up", 1, 768, 3072}, Layer{"large_ffn_up", 1, 1280, 5120}}) {
        const std::string n = l.name;
        add("decoder_linear_fp16_widened_at_load/" + n, decoderLinear, l);
        add("decoder_fp16_weights_as_they_lie/" + n, halfTiles, l);
    }
    add("decoder_attention_fp16/self_heads12_length224", decoderAttention, 12, 224, true, false);
    add("decoder_attention_fp16/cross_heads12_length1500", decoderAttention, 12, 1500, false, false);
    add("decoder_attention_fp16/cross_keys_as_values_heads12_length1500", decoderAttention, 12, 1500, false,
        true);
    add("decoder_attention_fp16/cross_keys_as_values_heads20_length1500", decoderAttention, 20, 1500, false,
        true);
    add("cache_update_fp16/masks", cacheUpdate, true, 1);
    add("cache_update_fp16/other_factors", cacheUpdate, false, 1);
    add("cache_update_fp16/masks_from_memory", cacheUpdate, true, 128);
    add("decoder_small_ops", decoderSmallOps);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
