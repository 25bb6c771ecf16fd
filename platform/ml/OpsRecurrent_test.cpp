/*
 * Compares the lstm, gru and rnn ops with reference loops written in double from the gate
 * equations. `values` supplies repeatable weights and inputs, the references compute the states
 * step by step, and constantText puts the same numbers into programs whose outputs must agree
 * within a tolerance. The references handle batch 1 and list states in processing order, so the
 * expectations for a batch of two and for bidirectional runs are assembled by interleaving or
 * reversing their results. A last test checks the error messages for rnn parameters that are
 * refused.
 */
#include "platform/ml/testing/OpCase.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ml {
namespace {

using testing::constantText;
using testing::OpCase;
using testing::tensorOf;

using Values = std::vector<double>;

// Small deterministic values in [-0.6, 0.6].
Values values(int n, int seed) {
    // The remainder lies in 0 to 12, which maps to -0.6 to 0.6. For seed 5 the first terms are 35
    // % 13 = 9, 40 % 13 = 1 and 45 % 13 = 6, giving 0.3, -0.5 and 0. The sequence repeats after 13
    // values, and n and seed must not be negative.
    Values v;
    for (int k = 0; k < n; ++k) v.push_back(static_cast<double>((seed * 7 + k * 5) % 13 - 6) / 10.0);
    return v;
}

double sigmoid(double v) {
    return 1.0 / (1.0 + std::exp(-v));
}

// Row g of a weight [G, K] times a vector of K.
double dot(const Values& w, std::size_t g, const Values& v) {
    // The row length is taken from v, so w must have v.size() columns, stored row by row.
    double s = 0;
    for (std::size_t i = 0; i < v.size(); ++i) s += w[g * v.size() + i] * v[i];
    return s;
}

// The range from `from` to `from + n` must lie within v, as nothing checks it.
Values slice(const Values& v, std::size_t from, std::size_t n) {
    return Values(v.begin() + static_cast<std::ptrdiff_t>(from),
                  v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// The program texts below spell these sizes out as literals such as [3, 1, 2], so changing a
// constant means changing those strings too.
constexpr std::size_t S = 3, I = 2, H = 2; // batch 1

// x [S, 1, I] read at step t.
Values stepInput(const Values& x, std::size_t t) {
    return slice(x, t * I, I);
}

// Rows are grouped by gate in the order i, f, o, z, as the op expects them. The four arrays use
// different seeds, so mixing them up shows in the results.
struct LstmParams {
    Values wih = values(4 * H * I, 1), whh = values(4 * H * H, 2), bias = values(4 * H, 3),
           peephole = values(3 * H, 4);
};

// One LSTM direction written from the gate equations (order i, f, o, z), batch 1. Returns the
// hidden state after each processed step, and sets the final h and c.
std::vector<Values> lstmReference(const Values& x, const LstmParams& p, bool reverse, Values h, Values c,
                                  double clip, Values& finalH, Values& finalC) {
    std::vector<Values> hs;
    for (std::size_t k = 0; k < S; ++k) {
        // In a reversed run, step k = 0 reads x[2] and its state is still stored first in `hs`.
        const Values xt = stepInput(x, reverse ? S - 1 - k : k);
        // The new state is collected apart from h and c, because the sums for the second unit must
        // still see the previous h in full.
        Values next(H), cell(H);
        for (std::size_t j = 0; j < H; ++j) {
            // Bias, input and recurrent terms of one gate for unit j. Peephole terms are added by
            // the callers, since they use the old cell for i and f, the new cell for o, and do not
            // exist for z.
            const auto pre = [&](std::size_t gate) {
                const std::size_t g = gate * H + j;
                double s = p.bias[g];
                for (std::size_t i = 0; i < I; ++i) s += p.wih[g * I + i] * xt[i];
                for (std::size_t i = 0; i < H; ++i) s += p.whh[g * H + i] * h[i];
                return s;
            };
            const double in = sigmoid(pre(0) + p.peephole[j] * c[j]);
            const double forget = sigmoid(pre(1) + p.peephole[H + j] * c[j]);
            const double z = std::tanh(pre(3));
            // Clipping comes before the o gate and the hidden value, so both see the limited cell.
            // The tests pass 1e9 to switch the limit off in effect.
            cell[j] = std::clamp(forget * c[j] + in * z, -clip, clip);
            const double out = sigmoid(pre(2) + p.peephole[2 * H + j] * cell[j]);
            next[j] = out * std::tanh(cell[j]);
        }
        h = next;
        c = cell;
        hs.push_back(h);
    }
    finalH = h;
    finalC = c;
    return hs;
}

// The names wih, whh, b and p plus the suffix are what the lstm statements refer to, so both sides
// must use the same spelling.
std::string lstmConstants(const LstmParams& p, const std::string& suffix) {
    return constantText("wih" + suffix, "fp32", {4 * H, I}, p.wih) + "\n" +
           constantText("whh" + suffix, "fp32", {4 * H, H}, p.whh) + "\n" +
           constantText("b" + suffix, "fp32", {4 * H}, p.bias) + "\n" +
           constantText("p" + suffix, "fp32", {3 * H}, p.peephole);
}

Values join(const std::vector<Values>& parts) {
    Values v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Gives the steps (0.3, -0.5), (0, 0.5) and (-0.3, 0.2). They differ from each other, so an error
// in the time order changes the result.
const Values kX = values(static_cast<int>(S * I), 5);

TEST(OpsRecurrent, LstmMatchesTheGateEquations) {
    const LstmParams p;
    // Nonzero initial states make the recurrent and peephole terms count from the first step on.
    const Values h0{0.1, -0.2}, c0{0.3, 0.05};
    Values fh, fc, bh, bc;
    const auto forward = lstmReference(kX, p, false, h0, c0, 1e9, fh, fc);
    Values clippedH, clippedC;
    // The limit 0.1 matches the clip = fp32(0x1.99999ap-4) in the program, which is the fp32 value
    // nearest to 0.1.
    const auto clipped = lstmReference(kX, p, false, h0, c0, 0.1, clippedH, clippedC);
    Values rh, rc;
    const auto reversed = lstmReference(kX, p, true, h0, c0, 1e9, rh, rc);
    // The backward half gets its own weights and initial state, so a kernel that used the forward
    // set for both would not pass.
    LstmParams back;
    back.wih = values(4 * H * I, 6);
    back.whh = values(4 * H * H, 7);
    back.bias = values(4 * H, 8);
    back.peephole = values(3 * H, 9);
    const Values bh0{-0.3, 0.2}, bc0{0.1, 0.4};
    const auto backward = lstmReference(kX, back, true, bh0, bc0, 1e9, bh, bc);

    const std::string init =
        constantText("h0", "fp32", {1, H}, h0) + "\n" + constantText("c0", "fp32", {1, H}, c0);
    // The call is left open after its last argument, so that a case can append parameters before
    // the closing parenthesis.
    const std::string call = "lstm(bias = b, initial_c = c0, initial_h = h0, peephole = p, weight_hh = whh, "
                             "weight_ih = wih, x = x";
    // `extra` is the complete call text without its closing parenthesis. `seq` is the step count
    // of the declared output: S for a sequence, 1 for the last state. `width` is H, or 2 * H for
    // two directions.
    const auto statements = [&](const std::string& extra, std::size_t seq, std::size_t width,
                                const std::string& constants) {
        const std::string w = std::to_string(width);
        return std::vector<std::string>{
            constants, "tensor<fp32, [" + std::to_string(seq) + ", 1, " + w + "]> o, tensor<fp32, [1, " + w +
                           "]> h, tensor<fp32, [1, " + w + "]> c = " + extra + ")[name = string(\"o\")];"};
    };
    const std::string uni = lstmConstants(p, "") + "\n" + init;
    // The initial states of both directions share one row, forward first: h0 becomes 0.1, -0.2,
    // -0.3, 0.2.
    const std::string bi = lstmConstants(p, "") + "\n" + lstmConstants(back, "_back") + "\n" +
                           constantText("h0", "fp32", {1, 2 * H}, join({h0, bh0})) + "\n" +
                           constantText("c0", "fp32", {1, 2 * H}, join({c0, bc0}));
    // A batch of two: each row runs on its own sequence from its own initial state.
    const Values x2 = values(static_cast<int>(S * I), 9);
    Values h2, c2;
    // The second row starts from zeros while the first starts from h0 and c0, so a state leaking
    // from one batch row to the other would show.
    const auto second = lstmReference(x2, p, false, {0, 0}, {0, 0}, 1e9, h2, c2);
    Values batchX, batchSequence;
    for (std::size_t t = 0; t < S; ++t) {
        // Time is the outer dimension, so both rows of step 0 come before step 1. The data begins
        // 0.3, -0.5 from kX, then 0.5, -0.3 from x2.
        batchX = join({batchX, stepInput(kX, t), stepInput(x2, t)});
        batchSequence = join({batchSequence, forward[t], second[t]});
    }
    const std::string batchInit = lstmConstants(p, "") + "\n" +
                                  constantText("h0", "fp32", {2, H}, join({h0, {0, 0}})) + "\n" +
                                  constantText("c0", "fp32", {2, H}, join({c0, {0, 0}}));
    // Bidirectional: the backward half is aligned to input time.
    Values biSequence;
    // `backward` is in processing order, so its entry 0 is the state after x[2]. Reading it from
    // the end puts that state at t = 2 and backward[2] at t = 0.
    for (std::size_t t = 0; t < S; ++t) biSequence = join({biSequence, forward[t], backward[S - 1 - t]});
    // Outputs are compared in the order o, h, c. When just the last state is asked for, o repeats
    // h with a leading dimension of 1; in the bidirectional case its second half is the state
    // after x[0], where the backward run ends.
    const OpCase cases[] = {
        {"forward sequence",
         {"tensor<fp32, [3, 1, 2]> x"},
         statements(call + ", output_sequence = bool(true)", S, H, uni),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h", "c"},
         {{DType::fp32, {S, 1, H}, join(forward)}, {DType::fp32, {1, H}, fh}, {DType::fp32, {1, H}, fc}},
         1e-5},
        {"forward last state only, cell clipped",
         {"tensor<fp32, [3, 1, 2]> x"},
         statements(call + ", clip = fp32(0x1.99999ap-4)", 1, H, uni),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h", "c"},
         {{DType::fp32, {1, 1, H}, clippedH},
          {DType::fp32, {1, H}, clippedH},
          {DType::fp32, {1, H}, clippedC}},
         1e-5},
        {"batch of two",
         {"tensor<fp32, [3, 2, 2]> x"},
         {batchInit, "tensor<fp32, [3, 2, 2]> o, tensor<fp32, [2, 2]> h, tensor<fp32, [2, 2]> c = " + call +
                         ", output_sequence = bool(true))[name = string(\"o\")];"},
         {tensorOf(DType::fp32, {S, 2, I}, batchX)},
         {"o", "h", "c"},
         {{DType::fp32, {S, 2, H}, batchSequence},
          {DType::fp32, {2, H}, join({fh, h2})},
          {DType::fp32, {2, H}, join({fc, c2})}},
         1e-5},
        {"reverse sequence in processing order",
         {"tensor<fp32, [3, 1, 2]> x"},
         statements(call + ", direction = string(\"reverse\"), output_sequence = bool(true)", S, H, uni),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h", "c"},
         {{DType::fp32, {S, 1, H}, join(reversed)}, {DType::fp32, {1, H}, rh}, {DType::fp32, {1, H}, rc}},
         1e-5},
        {"bidirectional sequence",
         {"tensor<fp32, [3, 1, 2]> x"},
         statements(call + ", bias_back = b_back, direction = string(\"bidirectional\"), output_sequence = "
                           "bool(true), peephole_back = p_back, weight_hh_back = whh_back, weight_ih_back = "
                           "wih_back",
                    S, 2 * H, bi),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h", "c"},
         {{DType::fp32, {S, 1, 2 * H}, biSequence},
          {DType::fp32, {1, 2 * H}, join({fh, bh})},
          {DType::fp32, {1, 2 * H}, join({fc, bc})}},
         1e-5},
        {"bidirectional last state",
         {"tensor<fp32, [3, 1, 2]> x"},
         statements(call + ", bias_back = b_back, direction = string(\"bidirectional\"), peephole_back = "
                           "p_back, weight_hh_back = whh_back, weight_ih_back = wih_back",
                    1, 2 * H, bi),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h", "c"},
         {{DType::fp32, {1, 1, 2 * H}, join({fh, bh})},
          {DType::fp32, {1, 2 * H}, join({fh, bh})},
          {DType::fp32, {1, 2 * H}, join({fc, bc})}},
         1e-5},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

// Rows are grouped in the order r, o, z. There are two bias arrays because the reset_after form
// treats the recurrent and the input bias differently.
struct GruParams {
    Values wih = values(3 * H * I, 11), whh = values(3 * H * H, 12), bias = values(3 * H, 13),
           inputBias = values(3 * H, 14);
};

// GRU from the gate equations (order r, o, z), batch 1.
std::vector<Values> gruReference(const Values& x, const GruParams& p, bool reverse, bool resetAfter,
                                 Values h) {
    std::vector<Values> hs;
    for (std::size_t k = 0; k < S; ++k) {
        const Values xt = stepInput(x, reverse ? S - 1 - k : k);
        const auto wx = [&](std::size_t g) {
            double s = p.inputBias[g];
            for (std::size_t i = 0; i < I; ++i) s += p.wih[g * I + i] * xt[i];
            return s;
        };
        // Leaves out the recurrent bias, because the reset_after form has to add it inside the
        // product with r. wx above does include the input bias.
        const auto rh = [&](std::size_t g, const Values& v) {
            double s = 0;
            for (std::size_t i = 0; i < H; ++i) s += p.whh[g * H + i] * v[i];
            return s;
        };
        Values r(H), next(H);
        // The reset gate is finished for the whole vector first, since each candidate below
        // multiplies a full weight row with r * h.
        for (std::size_t j = 0; j < H; ++j) r[j] = sigmoid(wx(j) + rh(j, h) + p.bias[j]);
        Values resetH(H);
        for (std::size_t j = 0; j < H; ++j) resetH[j] = r[j] * h[j];
        for (std::size_t j = 0; j < H; ++j) {
            const double z = sigmoid(wx(2 * H + j) + rh(2 * H + j, h) + p.bias[2 * H + j]);
            // The two forms differ in where r acts: on the finished recurrent sum and its bias, or
            // on h before the weights are applied. In the second form the bias is not scaled.
            const double o = resetAfter ? std::tanh(wx(H + j) + r[j] * (rh(H + j, h) + p.bias[H + j]))
                                        : std::tanh(wx(H + j) + rh(H + j, resetH) + p.bias[H + j]);
            next[j] = (1 - z) * o + z * h[j];
        }
        h = next;
        hs.push_back(h);
    }
    return hs;
}

TEST(OpsRecurrent, GruAndRnnMatchTheirEquations) {
    GruParams p;
    const Values h0{0.2, -0.1};
    GruParams noInputBias = p;
    // Stands in for a call without input_bias, where the op fills in zeros. The ib constant is
    // still declared in those programs but not passed to the op.
    noInputBias.inputBias.assign(3 * H, 0.0);
    const auto plain = gruReference(kX, noInputBias, false, false, h0);
    const auto reversed = gruReference(kX, noInputBias, true, false, h0);
    const auto resetAfter = gruReference(kX, p, false, true, h0);
    const std::string constants = constantText("wih", "fp32", {3 * H, I}, p.wih) + "\n" +
                                  constantText("whh", "fp32", {3 * H, H}, p.whh) + "\n" +
                                  constantText("b", "fp32", {3 * H}, p.bias) + "\n" +
                                  constantText("ib", "fp32", {3 * H}, p.inputBias) + "\n" +
                                  constantText("h0", "fp32", {1, H}, h0);
    const std::string call = "gru(bias = b, initial_h = h0, weight_hh = whh, weight_ih = wih, x = x";
    const auto statement = [&](const std::string& extra) {
        return std::vector<std::string>{
            constants, "tensor<fp32, [3, 1, 2]> o, tensor<fp32, [1, 2]> h = " + call +
                           ", output_sequence = bool(true)" + extra + ")[name = string(\"o\")];"};
    };

    // rnn with relu: h' = relu(W x + R h + b).
    const Values rw = values(H * I, 21), rr = values(H * H, 22), rb = values(H, 23);
    Values h = h0;
    std::vector<Values> rnnSteps;
    for (std::size_t t = 0; t < S; ++t) {
        Values next(H);
        for (std::size_t j = 0; j < H; ++j)
            next[j] = std::max(0.0, dot(rw, j, stepInput(kX, t)) + dot(rr, j, h) + rb[j]);
        // h is replaced after both units are computed, because dot(rr, j, h) needs the full
        // previous state.
        h = next;
        rnnSteps.push_back(h);
    }
    // The fp16 case allows 5e-3 instead of 1e-5, as weights, inputs and results are rounded to 11
    // significant bits. It asks for the last state alone, so its o is one step long.
    const OpCase cases[] = {
        {"gru resets before the recurrent product",
         {"tensor<fp32, [3, 1, 2]> x"},
         statement(""),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h"},
         {{DType::fp32, {S, 1, H}, join(plain)}, {DType::fp32, {1, H}, plain.back()}},
         1e-5},
        {"gru reverse",
         {"tensor<fp32, [3, 1, 2]> x"},
         statement(", direction = string(\"reverse\")"),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h"},
         {{DType::fp32, {S, 1, H}, join(reversed)}, {DType::fp32, {1, H}, reversed.back()}},
         1e-5},
        {"gru reset after with input bias",
         {"tensor<fp32, [3, 1, 2]> x"},
         statement(", input_bias = ib, reset_after = bool(true)"),
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h"},
         {{DType::fp32, {S, 1, H}, join(resetAfter)}, {DType::fp32, {1, H}, resetAfter.back()}},
         1e-5,
         "ios18"},
        {"rnn with relu",
         {"tensor<fp32, [3, 1, 2]> x"},
         {constantText("w", "fp32", {H, I}, rw), constantText("r", "fp32", {H, H}, rr),
          constantText("b", "fp32", {H}, rb), constantText("h0", "fp32", {1, H}, h0),
          "tensor<fp32, [3, 1, 2]> o, tensor<fp32, [1, 2]> h = rnn(activation = string(\"relu\"), bias = b, "
          "initial_h = h0, output_sequence = bool(true), weight_hh = r, weight_ih = w, x = x)[name = "
          "string(\"o\")];"},
         {tensorOf(DType::fp32, {S, 1, I}, kX)},
         {"o", "h"},
         {{DType::fp32, {S, 1, H}, join(rnnSteps)}, {DType::fp32, {1, H}, rnnSteps.back()}},
         1e-5},
        {"fp16 rnn keeps the input type",
         {"tensor<fp16, [3, 1, 2]> x"},
         {constantText("w", "fp16", {H, I}, rw), constantText("r", "fp16", {H, H}, rr),
          constantText("b", "fp16", {H}, rb), constantText("h0", "fp16", {1, H}, h0),
          "tensor<fp16, [1, 1, 2]> o, tensor<fp16, [1, 2]> h = rnn(activation = string(\"relu\"), bias = b, "
          "initial_h = h0, weight_hh = r, weight_ih = w, x = x)[name = string(\"o\")];"},
         {tensorOf(DType::fp16, {S, 1, I}, kX)},
         {"o", "h"},
         {{DType::fp16, {1, 1, H}, rnnSteps.back()}, {DType::fp16, {1, H}, rnnSteps.back()}},
         5e-3},
    };
    for (const auto& c : cases) testing::expectOpCase(c);
}

TEST(OpsRecurrent, RefusesBadParameters) {
    const std::string constants = constantText("w", "fp32", {H, I}, values(H * I, 1)) + "\n" +
                                  constantText("r", "fp32", {H, H}, values(H * H, 2)) + "\n" +
                                  constantText("h0", "fp32", {1, H}, {0, 0}) + "\n" +
                                  constantText("bad", "fp32", {2, 3}, values(6, 3));
    // Breaks one argument at a time: `extra` appends parameters and `weightHH` names another
    // constant. The rest stays valid, so the expected message is the first one raised.
    const auto rnn = [&](const std::string& extra, const std::string& weightHH = "r") {
        return testing::programText(
            "ios17", {"tensor<fp32, [3, 1, 2]> x"},
            {constants, "tensor<fp32, [1, 1, 2]> o, tensor<fp32, [1, 2]> h = rnn(initial_h = "
                        "h0, weight_hh = " +
                            weightHH + ", weight_ih = w, x = x" + extra + ")[name = string(\"o\")];"},
            {"o"});
    };
    const Tensor x = tensorOf(DType::fp32, {S, 1, I}, kX);
    const std::string at = "test.mil line 8: operation 'rnn' (value 'o'): ";
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"activation without known parameters", rnn(", activation = string(\"scaled_tanh\")"),
         at + "activation 'scaled_tanh' is not supported"},
        {"bidirectional rnn", rnn(", direction = string(\"bidirectional\")"),
         at + "direction 'bidirectional' is not supported"},
        {"recurrent weight of the wrong shape", rnn("", "bad"), at + "weight_hh must be [H, H], not [2, 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::programError(c.text, {x}), c.error);
    }
}

} // namespace
} // namespace platform::ml
