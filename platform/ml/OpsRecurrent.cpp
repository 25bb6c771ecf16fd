// Recurrent layers: lstm, gru, rnn over time-major input [S, B, I].

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MLModelError.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace platform::ml {
namespace {

enum class Activation { sigmoid, tanh, relu, linear };

// Names are matched exactly, including case. An unknown name raises `unsupported` directly instead
// of going through ctx.fail, which the shape and type checks use.
Activation activationParam(const OpContext& ctx, const char* name, const char* fallback) {
    const std::string value = ctx.stringValue(name, fallback);
    if (value == "sigmoid") return Activation::sigmoid;
    if (value == "tanh") return Activation::tanh;
    if (value == "relu") return Activation::relu;
    if (value == "linear") return Activation::linear;
    // The parameters of scaled_tanh and hard_sigmoid inside these layers are not known.
    throw MLModelError(MLModelError::Kind::unsupported,
                       ctx.location() + ": activation '" + value + "' is not supported");
}

// Works in place on n consecutive values, so callers can activate one gate, or several adjacent
// ones, by passing an offset and a length.
void activate(Activation a, float* v, std::int64_t n) noexcept {
    switch (a) {
    case Activation::sigmoid:
        for (std::int64_t i = 0; i < n; ++i) v[i] = 1.0f / (1.0f + std::exp(-v[i]));
        break;
    case Activation::tanh:
        for (std::int64_t i = 0; i < n; ++i) v[i] = std::tanh(v[i]);
        break;
    case Activation::relu:
        // The argument order matters for NaN: std::max returns its first argument when the
        // comparison is false, so a NaN stays visible instead of turning into 0.
        for (std::int64_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
        break;
    case Activation::linear:
        break;
    }
}

// out[r, g] (+)= Σ_k a[r, k] · w[g, k]: rows of `a` times the transposed weight [G, K].
void multiplyRows(const float* a, std::int64_t rows, std::int64_t k, const float* w, std::int64_t g,
                  float* out, bool accumulate) noexcept {
    // `out` must not overlap `a` or `w`, because it is written while both are still being read.
    // With k = 0 the sums stay 0, so `out` is zeroed or, when accumulating, left as it was.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* ar = a + r * k;
        for (std::int64_t j = 0; j < g; ++j) {
            const float* wj = w + j * k;
            float s0 = 0.0f, s1 = 0.0f;
            std::int64_t i = 0;
            // Even and odd positions are summed apart and joined at the end. For k = 5 the loop
            // takes (0, 1) and (2, 3), and the line after it picks up index 4. Rounding can
            // therefore differ in the last bits from a plain left-to-right sum.
            for (; i + 1 < k; i += 2) {
                s0 += ar[i] * wj[i];
                s1 += ar[i + 1] * wj[i + 1];
            }
            if (i < k) s0 += ar[i] * wj[i];
            // Without `accumulate` the old content of `out` is not read, which lets callers reuse
            // one buffer from step to step without clearing it.
            out[r * g + j] = (accumulate ? out[r * g + j] : 0.0f) + s0 + s1;
        }
    }
}

// Sizes shared by the kernels. The first three come from x; `hidden` stays 0 after checkInput
// until the kernel fills it from weight_hh.
struct Dims {
    std::int64_t steps = 0;
    std::int64_t batch = 0;
    std::int64_t input = 0;
    std::int64_t hidden = 0;
};

Dims checkInput(const OpContext& ctx, const Tensor& x) {
    // The rank is tested before shape()[0] to shape()[2] are read below.
    if (!isFloat(x.dtype()) || x.rank() != 3) ctx.fail("x must be an fp16 or fp32 tensor [S, B, I]");
    if (x.dtype() == DType::fp16 && ctx.opset() < 17) ctx.fail("fp16 input needs opset ios17");
    return {x.shape()[0], x.shape()[1], x.shape()[2], 0};
}

// A parameter as float32, checked against `shape`; `fallback` fills it when absent. The weights of
// a loaded model are float32 constants by now (the interpreter resolves those of other float types
// once, at load), so they are read where they are, never copied.
class Param {
public:
    // Ends in one of two states: data_ points into filled_ when the parameter is absent and has a
    // fallback, or at the values held through view_ when it is present. Pointers obtained from
    // data() must not outlive the Param.
    Param(const OpContext& ctx, const char* name, const Shape& shape,
          std::optional<float> fallback = std::nullopt) {
        const Tensor* t = ctx.optional(name);
        if (!t) {
            // This is where a bidirectional lstm without weight_ih_back or weight_hh_back is
            // stopped: registration cannot require them, since a single direction has no use for
            // them.
            if (!fallback) ctx.fail("missing parameter '" + std::string(name) + "'");
            filled_.assign(static_cast<std::size_t>(elementCount(shape)), *fallback);
            data_ = filled_.data();
            return;
        }
        // The shape must match exactly, with no broadcasting. The kernels index raw pointers
        // afterwards without bounds checks, so they rely on this test.
        if (!isFloat(t->dtype()) || t->shape() != shape)
            ctx.fail(std::string(name) + " must be an fp16 or fp32 tensor " + shapeText(shape) + ", not " +
                     shapeText(t->shape()));
        view_.emplace(*t);
        data_ = view_->data();
    }
    // A member-wise copy would take over data_ and leave it pointing into the source's filled_.
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    [[nodiscard]] const float* data() const noexcept { return data_; }
    [[nodiscard]] float operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    std::optional<FloatInput> view_;
    std::vector<float> filled_;
    const float* data_ = nullptr;
};

// A parameter's values, for a state the layer changes.
std::vector<float> copied(const Param& p, const Shape& shape) {
    // The braces select the iterator-range constructor, since pointers do not convert to float and
    // cannot form an initializer list of values.
    return {p.data(), p.data() + elementCount(shape)};
}

// H is the column count, and the rows must hold one H-by-H block per gate. For an lstm, [8, 2]
// gives 8 = 4 * 2 and H = 2; for an rnn, [2, 3] fails because 2 is not 3. The separate zero test
// is needed because [0, 0] would satisfy the product.
std::int64_t hiddenSize(const OpContext& ctx, const char* weightHH, std::int64_t gates) {
    const Tensor& w = ctx.in(weightHH);
    if (w.rank() != 2 || w.shape()[0] != gates * w.shape()[1] || w.shape()[1] == 0)
        ctx.fail(std::string(weightHH) + " must be [" + (gates > 1 ? std::to_string(gates) : "") +
                 "H, H], not " + shapeText(w.shape()));
    return w.shape()[1];
}

// Which way a pass walks through time, and where its outputs go.
struct Pass {
    bool reverse = false;
    bool alignToInput = false; // output[t] is the state after x[t] (bidirectional backward half)
};

// For "bidirectional" the returned Pass describes the forward half, and the flag tells the caller
// to add the backward run itself. Callers that pass allowBidirectional as false get the error at
// the end for that value.
Pass passFor(const OpContext& ctx, bool allowBidirectional, bool& bidirectional) {
    const std::string direction = ctx.stringValue("direction", "forward");
    bidirectional = false;
    if (direction == "forward") return {};
    if (direction == "reverse") return {true, false};
    if (direction == "bidirectional" && allowBidirectional) {
        bidirectional = true;
        return {};
    }
    ctx.fail("direction '" + direction + "' is not supported");
}

// Borrowed pointers into Params that must live until runLstm returns. Rows follow the gate order:
// wih is [4H, I], whh [4H, H] and bias [4H]; peephole is [3H] because z has none.
struct LstmWeights {
    const float *wih, *whh, *bias, *peephole;
};

// `recurrent` shapes the gates i, f and o, `cell` the candidate z, and `output` the cell value on
// its way into h. An empty `clip` means the cell is not limited.
struct LstmActivations {
    Activation recurrent, cell, output;
    std::optional<float> clip;
};

// One direction of an LSTM. Gate order i, f, o, z. `column` is where this direction's H
// channels start within rows of `width`.
void runLstm(const Dims& d, const float* x, const LstmWeights& w, const LstmActivations& act, Pass pass,
             bool sequence, std::int64_t column, std::int64_t width, std::vector<float> h,
             std::vector<float> c, float* seqOut, float* finalH, float* finalC) {
    // h and c are taken by value and serve as the running state, so the initial values of the
    // caller stay untouched. Each batch row of `gates` holds four blocks of H: i at 0, f at H, o
    // at 2H and z at 3H.
    const std::int64_t H = d.hidden, B = d.batch, G = 4 * H;
    std::vector<float> gates(static_cast<std::size_t>(B * G));
    for (std::int64_t k = 0; k < d.steps; ++k) {
        // With three steps, a reversed pass visits t = 2, 1, 0 while k still counts 0, 1, 2.
        const std::int64_t t = pass.reverse ? d.steps - 1 - k : k;
        // The first product overwrites the gates of the previous step and the second adds to them.
        // Both cover the whole batch before the loop below starts to overwrite h.
        multiplyRows(x + t * B * d.input, B, d.input, w.wih, G, gates.data(), false);
        multiplyRows(h.data(), B, H, w.whh, G, gates.data(), true);
        for (std::int64_t b = 0; b < B; ++b) {
            float* g = gates.data() + b * G;
            float* cb = c.data() + b * H;
            float* hb = h.data() + b * H;
            for (std::int64_t j = 0; j < G; ++j) g[j] += w.bias[j];
            for (std::int64_t j = 0; j < H; ++j) {
                // Gates i and f look at the cell from the previous step, so this has to happen
                // before cb is updated.
                g[j] += w.peephole[j] * cb[j];
                g[H + j] += w.peephole[H + j] * cb[j];
            }
            // Activates i and f together, as they are adjacent. Gate o has to wait, because its
            // peephole term needs the new cell value.
            activate(act.recurrent, g, 2 * H);
            activate(act.cell, g + 3 * H, H);
            for (std::int64_t j = 0; j < H; ++j) {
                float cj = g[H + j] * cb[j] + g[j] * g[3 * H + j];
                // Clamped before it is stored, so the limit affects the carried cell, the o gate's
                // peephole and the hidden state alike. A clip of 0.1 keeps the cell within [-0.1,
                // 0.1].
                if (act.clip) cj = std::clamp(cj, -*act.clip, *act.clip);
                cb[j] = cj;
                g[2 * H + j] += w.peephole[2 * H + j] * cj;
            }
            activate(act.recurrent, g + 2 * H, H);
            // The output activation works in place, so it gets a copy in hb; applied to cb it
            // would alter the cell carried into the next step.
            std::copy_n(cb, H, hb);
            activate(act.output, hb, H);
            for (std::int64_t j = 0; j < H; ++j) hb[j] *= g[2 * H + j];
        }
        if (sequence) {
            // In a backward pass over three steps, k = 0 reads x[2]. An aligned pass stores that
            // state in row 2, a plain reverse pass in row 0.
            const std::int64_t at = pass.alignToInput ? t : k;
            for (std::int64_t b = 0; b < B; ++b)
                std::copy_n(h.data() + b * H, H, seqOut + (at * B + b) * width + column);
        }
    }
    // With zero steps the loop above does not run, and the initial states come out as the final
    // ones. Without `sequence`, seqOut has room for one step, which receives the final h.
    for (std::int64_t b = 0; b < B; ++b) {
        std::copy_n(h.data() + b * H, H, finalH + b * width + column);
        std::copy_n(c.data() + b * H, H, finalC + b * width + column);
        if (!sequence) std::copy_n(h.data() + b * H, H, seqOut + b * width + column);
    }
}

// The part of a [B, D·H] initial state that belongs to direction `dir`.
std::vector<float> initialPart(const float* all, std::int64_t B, std::int64_t H, std::int64_t D,
                               std::int64_t dir) {
    // With H = 2 and D = 2, direction 1 takes elements 2 and 3 of row 0, then 6 and 7 of row 1.
    // With D = 1 this is a plain copy.
    std::vector<float> part(static_cast<std::size_t>(B * H));
    for (std::int64_t b = 0; b < B; ++b) std::copy_n(all + b * D * H + dir * H, H, part.data() + b * H);
    return part;
}

void lstm(OpContext& ctx) {
    const Tensor& xt = ctx.in("x");
    Dims d = checkInput(ctx, xt);
    // H comes from the forward weights; the "_back" weights are then checked against the same H by
    // Param.
    d.hidden = hiddenSize(ctx, "weight_hh", 4);
    const std::int64_t H = d.hidden, B = d.batch;
    bool bidirectional = false;
    const Pass pass = passFor(ctx, true, bidirectional);
    const std::int64_t D = bidirectional ? 2 : 1;
    const bool sequence = ctx.boolValue("output_sequence", false);
    LstmActivations act{activationParam(ctx, "recurrent_activation", "sigmoid"),
                        activationParam(ctx, "cell_activation", "tanh"),
                        activationParam(ctx, "activation", "tanh"), std::nullopt};
    // Set just when the parameter is given, so the 0.0 fallback does not end up clamping cells to
    // zero.
    if (ctx.has("clip")) act.clip = static_cast<float>(ctx.floatValue("clip", 0.0));
    const Param h0(ctx, "initial_h", {B, D * H});
    const Param c0(ctx, "initial_c", {B, D * H});
    const FloatInput x(xt);
    const std::int64_t width = D * H;
    FloatOutput seq(xt.dtype(), {sequence ? d.steps : 1, B, width});
    FloatOutput finalH(xt.dtype(), {B, width});
    FloatOutput finalC(xt.dtype(), {B, width});
    // Loads the weights for one direction and runs it. The temporary name strings last until each
    // Param is constructed, which is enough because Param does not keep the name.
    const auto direction = [&](const std::string& suffix, Pass p, std::int64_t dir) {
        const Param wih(ctx, ("weight_ih" + suffix).c_str(), {4 * H, d.input});
        const Param whh(ctx, ("weight_hh" + suffix).c_str(), {4 * H, H});
        const Param bias(ctx, ("bias" + suffix).c_str(), {4 * H}, 0.0f);
        const Param peephole(ctx, ("peephole" + suffix).c_str(), {3 * H}, 0.0f);
        runLstm(d, x.data(), {wih.data(), whh.data(), bias.data(), peephole.data()}, act, p, sequence,
                dir * H, width, initialPart(h0.data(), B, H, D, dir), initialPart(c0.data(), B, H, D, dir),
                seq.data(), finalH.data(), finalC.data());
    };
    // Both runs write to the same three outputs but to different channels: direction 0 fills [0,
    // H) and direction 1 fills [H, 2H). finish() is therefore called after the second run.
    direction("", pass, 0);
    if (bidirectional) direction("_back", Pass{true, true}, 1);
    ctx.setOutput(0, seq.finish());
    if (ctx.outputCount() > 1) ctx.setOutput(1, finalH.finish());
    if (ctx.outputCount() > 2) ctx.setOutput(2, finalC.finish());
}

// Output [S, B, H] of the states in processing order, or [1, B, H] of the final one (the initial
// state when there are no steps).
void record(const std::vector<float>& h, bool sequence, std::int64_t k, float* seqOut) {
    // h holds the whole batch, so n = B * H is the size of one step in the output.
    const auto n = static_cast<std::int64_t>(h.size());
    if (sequence) std::copy_n(h.data(), n, seqOut + k * n);
}

void recordFinal(const std::vector<float>& h, bool sequence, float* seqOut) {
    if (!sequence) std::copy(h.begin(), h.end(), seqOut);
}

void gru(OpContext& ctx) {
    const Tensor& xt = ctx.in("x");
    Dims d = checkInput(ctx, xt);
    d.hidden = hiddenSize(ctx, "weight_hh", 3);
    const std::int64_t H = d.hidden, B = d.batch, G = 3 * H;
    bool bidirectional = false;
    const Pass pass = passFor(ctx, false, bidirectional);
    const bool sequence = ctx.boolValue("output_sequence", false);
    const Activation recurrent = activationParam(ctx, "recurrent_activation", "sigmoid");
    const Activation candidate = activationParam(ctx, "activation", "tanh");
    const bool resetAfter = ctx.boolValue("reset_after", false);
    const Param wih(ctx, "weight_ih", {G, d.input});
    const Param whh(ctx, "weight_hh", {G, H});
    // "bias" belongs to the recurrent product and "input_bias" to the input product. They are kept
    // apart because reset_after scales the former by the reset gate but not the latter.
    const Param recurrentBias(ctx, "bias", {G}, 0.0f);
    const Param inputBias(ctx, "input_bias", {G}, 0.0f);
    // The temporary Param is gone after this statement, so h needs its own copy of the values; the
    // steps below overwrite it in any case.
    std::vector<float> h = copied(Param(ctx, "initial_h", {B, H}), {B, H});
    const FloatInput x(xt);
    FloatOutput seq(xt.dtype(), {sequence ? d.steps : 1, B, H});
    // Gate order r, o, z. Without reset_after the reset gate scales h before R_o multiplies it.
    std::vector<float> gx(static_cast<std::size_t>(B * G)), gh(static_cast<std::size_t>(B * G));
    std::vector<float> rh(static_cast<std::size_t>(B * H)), ro(static_cast<std::size_t>(B * H));
    // Skips the r block, H rows of H weights, to reach the rows of gate o.
    const float* whhO = whh.data() + H * H;
    for (std::int64_t k = 0; k < d.steps; ++k) {
        const std::int64_t t = pass.reverse ? d.steps - 1 - k : k;
        // The input and recurrent products go to separate buffers because the o part of the
        // recurrent one may still have to be scaled by r.
        multiplyRows(x.data() + t * B * d.input, B, d.input, wih.data(), G, gx.data(), false);
        multiplyRows(h.data(), B, H, whh.data(), G, gh.data(), false);
        for (std::int64_t b = 0; b < B; ++b) {
            float* gxb = gx.data() + b * G;
            float* ghb = gh.data() + b * G;
            for (std::int64_t j = 0; j < G; ++j) {
                gxb[j] += inputBias[static_cast<std::size_t>(j)];
                ghb[j] += recurrentBias[static_cast<std::size_t>(j)];
            }
            // The o block is left out on purpose: its recurrent term depends on r, which is not
            // activated until after this loop.
            for (std::int64_t j = 0; j < H; ++j) {
                gxb[j] += ghb[j];                 // r
                gxb[2 * H + j] += ghb[2 * H + j]; // z
            }
            activate(recurrent, gxb, H);
            activate(recurrent, gxb + 2 * H, H);
            for (std::int64_t j = 0; j < H; ++j)
                rh[static_cast<std::size_t>(b * H + j)] = gxb[j] * h[static_cast<std::size_t>(b * H + j)];
        }
        // Recomputes the o product from r * h. It needs rh for the whole batch, which is why the
        // batch loop is split in two around it.
        if (!resetAfter) multiplyRows(rh.data(), B, H, whhO, H, ro.data(), false);
        for (std::int64_t b = 0; b < B; ++b) {
            float* gxb = gx.data() + b * G;
            const float* ghb = gh.data() + b * G;
            for (std::int64_t j = 0; j < H; ++j) {
                const float bo = recurrentBias[static_cast<std::size_t>(H + j)];
                // With reset_after, r scales R_o·h + b_o, both already in ghb. Otherwise ro was
                // computed without a bias, so b_o is added here.
                gxb[H + j] += resetAfter ? gxb[j] * ghb[H + j] : ro[static_cast<std::size_t>(b * H + j)] + bo;
            }
            activate(candidate, gxb + H, H);
            for (std::int64_t j = 0; j < H; ++j) {
                float& hj = h[static_cast<std::size_t>(b * H + j)];
                const float z = gxb[2 * H + j];
                // z is the share of the old state that is kept. With z = 0.25, a candidate of 0.8
                // and an old value of 0.4, the result is 0.6 + 0.1 = 0.7.
                hj = (1.0f - z) * gxb[H + j] + z * hj;
            }
        }
        record(h, sequence, k, seq.data());
    }
    recordFinal(h, sequence, seq.data());
    ctx.setOutput(0, seq.finish());
    if (ctx.outputCount() > 1) ctx.setOutput(1, floatTensor(xt.dtype(), {B, H}, h));
}

void rnn(OpContext& ctx) {
    const Tensor& xt = ctx.in("x");
    Dims d = checkInput(ctx, xt);
    d.hidden = hiddenSize(ctx, "weight_hh", 1);
    const std::int64_t H = d.hidden, B = d.batch;
    bool bidirectional = false;
    const Pass pass = passFor(ctx, false, bidirectional);
    const bool sequence = ctx.boolValue("output_sequence", false);
    const Activation activation = activationParam(ctx, "activation", "tanh");
    const Param wih(ctx, "weight_ih", {H, d.input});
    const Param whh(ctx, "weight_hh", {H, H});
    const Param bias(ctx, "bias", {H}, 0.0f);
    std::vector<float> h = copied(Param(ctx, "initial_h", {B, H}), {B, H});
    const FloatInput x(xt);
    FloatOutput seq(xt.dtype(), {sequence ? d.steps : 1, B, H});
    // The new state needs its own buffer, because the recurrent product reads h while writing its
    // result.
    std::vector<float> next(static_cast<std::size_t>(B * H));
    for (std::int64_t k = 0; k < d.steps; ++k) {
        const std::int64_t t = pass.reverse ? d.steps - 1 - k : k;
        multiplyRows(x.data() + t * B * d.input, B, d.input, wih.data(), H, next.data(), false);
        multiplyRows(h.data(), B, H, whh.data(), H, next.data(), true);
        // The modulo repeats the bias for each batch row: with B = 2 and H = 2, i = 0 to 3 uses
        // bias 0, 1, 0, 1.
        for (std::int64_t i = 0; i < B * H; ++i)
            next[static_cast<std::size_t>(i)] += bias[static_cast<std::size_t>(i % H)];
        activate(activation, next.data(), B * H);
        // `next` now holds the old state, which the non-accumulating input product overwrites in
        // the next step.
        h.swap(next);
        record(h, sequence, k, seq.data());
    }
    recordFinal(h, sequence, seq.data());
    ctx.setOutput(0, seq.finish());
    if (ctx.outputCount() > 1) ctx.setOutput(1, floatTensor(xt.dtype(), {B, H}, h));
}

} // namespace

void registerRecurrentOps(OpRegistry& r) {
    const std::vector<ParamSpec> common{
        {"x", kRequired}, {"initial_h", kRequired}, {"weight_ih", kRequired},    {"weight_hh", kRequired},
        {"bias", 0},      {"direction", kConst},    {"output_sequence", kConst}, {"activation", kConst}};
    // lstm and gru extend their own copies of the shared list, while rnn registers it as it is. A
    // parameter added to `common` therefore reaches all three.
    auto lstmParams = common;
    lstmParams.insert(lstmParams.end(), {{"initial_c", kRequired},
                                         {"peephole", 0},
                                         {"weight_ih_back", 0},
                                         {"weight_hh_back", 0},
                                         {"bias_back", 0},
                                         {"peephole_back", 0},
                                         {"recurrent_activation", kConst},
                                         {"cell_activation", kConst},
                                         {"clip", kConst}});
    auto gruParams = common;
    gruParams.insert(gruParams.end(),
                     {{"recurrent_activation", kConst}, {"reset_after", kConst}, {"input_bias", 0}});
    r.add({"lstm", 15, std::move(lstmParams), lstm, {}, kAnyType});
    r.add({"gru", 15, std::move(gruParams), gru, {}, kAnyType});
    r.add({"rnn", 15, common, rnn, {}, kAnyType});
}

} // namespace platform::ml
