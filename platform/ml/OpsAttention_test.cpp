/*
 * Checks scaled dot-product attention both as a single operation and as a matmul, softmax, matmul
 * chain that the interpreter may run as one kernel. Single operations are measured against a plain
 * double-precision reference, while chains are measured against the same chain in a form that
 * keeps some results separate. Each test writes a small program as text, pairs it with tensors in
 * the order of the program's parameters, runs it and compares outputs. Most chain tests also look
 * at the planned operation list, because equal results prove little if both programs were planned
 * alike. Kernel thread count and vector width are settings changed between runs, so they are set
 * before the run they apply to.
 */
#include "platform/ml/Interpreter.hpp"
#include "platform/ml/MilParser.hpp"
#include "platform/ml/Parallel.hpp"
#include "platform/ml/VectorMath.hpp"
#include "platform/ml/testing/OpCase.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <cmath>
#include <limits>

namespace platform::ml {
namespace {

using testing::constantText;
using testing::OpCase;
using testing::tensorOf;

using Values = std::vector<double>;

// softmax(q kᵀ / √E + mask) v for one batch entry: q [L, E], k [S, E], v [S, EV], mask [L, S].
Values attention(const Values& q, const Values& k, const Values& v, const Values& mask, std::size_t L,
                 std::size_t S, std::size_t E, std::size_t EV) {
    // Grows row by row to L * EV values, so the result is already in the flat order of an [L, EV]
    // tensor and can be handed to tensorOf as it is.
    Values out;
    for (std::size_t l = 0; l < L; ++l) {
        // Holds the exponentials before they are divided by their total. The division waits for
        // the second pass because the total is known only once every key has been visited.
        Values w(S);
        double total = 0;
        for (std::size_t s = 0; s < S; ++s) {
            double d = 0;
            for (std::size_t e = 0; e < E; ++e) d += q[l * E + e] * k[s * E + e];
            // The mask is added after the division by √E, so it is not scaled. A mask of minus
            // infinity gives exp(-inf) = 0, which removes the key exactly. With kQ and kK, query
            // row 0 scores 0.5, -1 and -0.75 against the three keys; divided by √2 and
            // exponentiated they are about 1.424, 0.493 and 0.588, with a total of 2.506.
            w[s] = std::exp(d / std::sqrt(static_cast<double>(E)) + mask[l * S + s]);
            total += w[s];
        }
        for (std::size_t e = 0; e < EV; ++e) {
            double sum = 0;
            // Continuing that example, the weights are about 0.568, 0.197 and 0.235, and the first
            // column of kV (1, -1, 3) gives 0.568 - 0.197 + 0.705, about 1.076.
            for (std::size_t s = 0; s < S; ++s) sum += w[s] / total * v[s * EV + e];
            // A total of zero means that every key of the row was masked out. The result is then
            // NaN by definition, stated outright here instead of resting on 0 / 0 in the sum
            // above.
            out.push_back(total == 0 ? std::numeric_limits<double>::quiet_NaN() : sum);
        }
    }
    return out;
}

// One batch entry of two queries, three keys and three values, all of width 2. The three counts L
// = 2, S = 3 and E = 2 are repeated as literals in the calls below, so a change of these arrays
// has to be carried through to them and to the shapes in sdpa.
const Values kQ{0.5, -1, 1, 0.25};      // [1, 2, 2]
const Values kK{1, 0, 0, 1, -0.5, 0.5}; // [1, 3, 2]
const Values kV{1, 2, -1, 0.5, 3, -2};  // [1, 3, 2]
// What a false entry of a bool mask amounts to once it is written as a number to add to the
// scores.
constexpr double kOff = -std::numeric_limits<double>::infinity();

// Builds a case around the one attention statement with the fixed operands above. maskArg is
// pasted straight in front of "key = k", so it must be empty or end in a comma and a space. extra
// holds the statements that define what maskArg names, and they go first because the attention
// statement reads them.
OpCase sdpa(const char* name, const std::string& maskArg, std::vector<std::string> extra, Values expected,
            DType type = DType::fp32, double tolerance = 1e-5) {
    // Only fp16 has its own spelling here, so any other type passed in would be written as fp32 in
    // the text while the tensors keep the type given.
    const std::string t = type == DType::fp16 ? "fp16" : "fp32";
    std::vector<std::string> statements = std::move(extra);
    statements.push_back("tensor<" + t + ", [1, 2, 2]> y = scaled_dot_product_attention(" + maskArg +
                         "key = k, query = q, value = v)[name = string(\"y\")];");
    // The tensors follow the order of the declared parameters q, k, v, not the order in which the
    // statement names its arguments.
    return OpCase{
        name,
        {"tensor<" + t + ", [1, 2, 2]> q", "tensor<" + t + ", [1, 3, 2]> k",
         "tensor<" + t + ", [1, 3, 2]> v"},
        statements,
        {tensorOf(type, {1, 2, 2}, kQ), tensorOf(type, {1, 3, 2}, kK), tensorOf(type, {1, 3, 2}, kV)},
        {"y"},
        {{type, {1, 2, 2}, std::move(expected)}},
        tolerance,
        "ios18"};
}

TEST(OpsAttention, ScaledDotProductAttentionMatchesSoftmaxOfScores) {
    // The cases are built inside the callback, so each call of it works on fresh programs and
    // tensors.
    testing::forEachFloat32ProductKernel([&] {
        const Values none(6, 0.0);
        const Values causal{0, kOff, kOff, 0, 0, kOff}; // row l attends to keys 0..l
        // Mixes positive, negative and zero entries, so that a mask treated as a mere on or off
        // switch would give other weights than one that is added.
        const Values additive{0.5, -1, 0, 2, 0, -0.25};
        // The first query can see no key and so expects NaN, while the second sees all three. A
        // NaN that leaked from one row into the next would therefore show.
        const Values blocked{kOff, kOff, kOff, 0, 0, 0};
        // Each bool mask is paired with its additive form: 1 becomes 0 and 0 becomes kOff. In the
        // broadcast case the single row {1, 1, 0} stands for both queries, hence {0, 0, kOff}
        // twice in the reference. The fp16 case allows 2e-3 instead of 1e-5 because neighbouring
        // fp16 values just above 1 are already about 0.001 apart.
        const OpCase cases[] = {
            sdpa("no mask", "", {}, attention(kQ, kK, kV, none, 2, 3, 2, 2)),
            sdpa("bool mask: false is not attended", "attn_mask = m, ",
                 {constantText("m", "bool", {2, 3}, {1, 0, 0, 1, 1, 0})},
                 attention(kQ, kK, kV, causal, 2, 3, 2, 2)),
            sdpa("float mask is added", "attn_mask = m, ", {constantText("m", "fp32", {1, 2, 3}, additive)},
                 attention(kQ, kK, kV, additive, 2, 3, 2, 2)),
            sdpa("mask row broadcast over queries", "attn_mask = m, ",
                 {constantText("m", "bool", {3}, {1, 1, 0})},
                 attention(kQ, kK, kV, {0, 0, kOff, 0, 0, kOff}, 2, 3, 2, 2)),
            sdpa("a fully masked row gives NaN", "attn_mask = m, ",
                 {constantText("m", "bool", {2, 3}, {0, 0, 0, 1, 1, 1})},
                 attention(kQ, kK, kV, blocked, 2, 3, 2, 2)),
            sdpa("fp16", "", {}, attention(kQ, kK, kV, none, 2, 3, 2, 2), DType::fp16, 2e-3),
        };
        for (const auto& c : cases) testing::expectOpCase(c);
    });
}

TEST(OpsAttention, BroadcastsBatchDimensions) {
    // Two query heads share one key/value head.
    const Values q2{0.5, -1, 1, 0.25, -0.5, 0, 2, 1};
    // The reference handles one batch entry at a time, so it is called once for each query head
    // with the same kK and kV. The first four numbers of q2 equal kQ, which makes this the
    // expected output of head 0.
    Values expected = attention(kQ, kK, kV, Values(6, 0.0), 2, 3, 2, 2);
    const Values second = attention({-0.5, 0, 2, 1}, kK, kV, Values(6, 0.0), 2, 3, 2, 2);
    // The head is the outer dimension of the output, so appending the second head's four values
    // gives the eight of [1, 2, 2, 2] in order.
    expected.insert(expected.end(), second.begin(), second.end());
    testing::expectOpCase(
        {"shared key and value",
         {"tensor<fp32, [1, 2, 2, 2]> q", "tensor<fp32, [1, 1, 3, 2]> k", "tensor<fp32, [1, 1, 3, 2]> v"},
         {"tensor<fp32, [1, 2, 2, 2]> y = scaled_dot_product_attention(key = k, query = q, value "
          "= v)[name = string(\"y\")];"},
         {tensorOf(DType::fp32, {1, 2, 2, 2}, q2), tensorOf(DType::fp32, {1, 1, 3, 2}, kK),
          tensorOf(DType::fp32, {1, 1, 3, 2}, kV)},
         {"y"},
         {{DType::fp32, {1, 2, 2, 2}, expected}},
         1e-5,
         "ios18"});
}

TEST(OpsAttention, LongSequencesSplitIntoQueryBlocksGiveTheSameAttention) {
    testing::forEachFloat32ProductKernel([&] {
        // Two heads of 400 queries over 40 keys: three query blocks each, a causal-style float mask.
        const std::size_t H = 2, L = 400, S = 40, E = 8, EV = 5;
        // Cheap repeatable data: multiples of 1/8 from -1 to 1, which fp32 holds exactly. With
        // seed 1, element 0 is 3 / 8 - 1 = -0.625 and element 1 is 10 / 8 - 1 = 0.25. The seed
        // shifts the sequence, so queries, keys and values differ.
        const auto fill = [](std::size_t count, int seed) {
            Values v(count);
            for (std::size_t i = 0; i < count; ++i)
                v[i] = static_cast<double>((i * 7 + seed * 3) % 17) / 8.0 - 1.0;
            return v;
        };
        const Values q = fill(H * L * E, 1), k = fill(H * S * E, 2), v = fill(H * S * EV, 3);
        // One mask for both heads. Query l sees keys 0 to l % 40, so query 0 sees one key, query
        // 39 sees all and query 41 sees two again. Key 0 stays visible in every row, which keeps
        // the softmax total above zero, and the pattern starts over inside the long query range
        // instead of leaving later rows unmasked.
        Values mask(L * S);
        for (std::size_t l = 0; l < L; ++l)
            for (std::size_t s = 0; s < S; ++s) mask[l * S + s] = s <= l % S ? 0.0 : -1e9;
        Values expected;
        // Cuts each head's slice out of the flat arrays for the reference. For h = 1 the queries
        // are elements 3200 to 6399, the keys 320 to 639 and the values 200 to 399; the mask is
        // passed whole because it has no head dimension.
        for (std::size_t h = 0; h < H; ++h) {
            const auto part =
                attention(Values(q.begin() + h * L * E, q.begin() + (h + 1) * L * E),
                          Values(k.begin() + h * S * E, k.begin() + (h + 1) * S * E),
                          Values(v.begin() + h * S * EV, v.begin() + (h + 1) * S * EV), mask, L, S, E, EV);
            expected.insert(expected.end(), part.begin(), part.end());
        }
        // Turns the counts used for indexing into a Shape. The program text below spells the same
        // shapes as literals, so a change to H, L, S, E or EV has to be made there as well.
        const auto dims = [](std::vector<std::size_t> d) { return Shape(d.begin(), d.end()); };
        testing::expectOpCase(
            {"blocks",
             {"tensor<fp32, [2, 400, 8]> q", "tensor<fp32, [2, 40, 8]> k", "tensor<fp32, [2, 40, 5]> v",
              "tensor<fp32, [400, 40]> m"},
             {"tensor<fp32, [2, 400, 5]> y = scaled_dot_product_attention(attn_mask = m, key = k, query = q, "
              "value = v)[name = string(\"y\")];"},
             {tensorOf(DType::fp32, dims({H, L, E}), q), tensorOf(DType::fp32, dims({H, S, E}), k),
              tensorOf(DType::fp32, dims({H, S, EV}), v), tensorOf(DType::fp32, dims({L, S}), mask)},
             {"y"},
             {{DType::fp32, dims({H, L, EV}), expected}},
             1e-5,
             "ios18"});
    });
}

TEST(OpsAttention, RefusesMismatchedOperands) {
    const auto program = [](const std::string& kType, const std::string& extra) {
        return testing::programText("ios18",
                                    {"tensor<fp32, [1, 2, 2]> q", kType + " k", "tensor<fp32, [1, 3, 2]> v"},
                                    {extra + "tensor<fp32, [1, 2, 2]> y = scaled_dot_product_attention(" +
                                     (extra.empty() ? "" : "attn_mask = m, ") +
                                     "key = k, query = q, value = v)[name = string(\"y\")];"},
                                    {"y"});
    };
    // The query and value are valid in all the cases, so the key or the mask is what makes each
    // program fail.
    const Tensor q = tensorOf(DType::fp32, {1, 2, 2}, kQ), v = tensorOf(DType::fp32, {1, 3, 2}, kV);
    // Each case carries its own key tensor, matching the type and shape that its program text
    // declares for k.
    const struct {
        const char* name;
        std::string text;
        Tensor k;
        std::string error;
    } cases[] = {
        {"key width differs from query", program("tensor<fp32, [1, 3, 3]>", ""),
         tensorOf(DType::fp32, {1, 3, 3}, {}),
         "test.mil line 4: operation 'scaled_dot_product_attention' (value 'y'): query [1, 2, 2], key [1, 3, "
         "3] and value [1, 3, 2] do not match"},
        {"mask of the wrong size",
         program("tensor<fp32, [1, 3, 2]>", constantText("m", "bool", {2, 2}, {1, 1, 1, 1}) + "\n"),
         tensorOf(DType::fp32, {1, 3, 2}, kK),
         "test.mil line 5: operation 'scaled_dot_product_attention' (value 'y'): attn_mask [2, 2] does not "
         "broadcast to the scores"},
        {"mixed element types", program("tensor<fp16, [1, 3, 2]>", ""), tensorOf(DType::fp16, {1, 3, 2}, kK),
         "test.mil line 4: operation 'scaled_dot_product_attention' (value 'y'): parameter 'key' has type "
         "fp16 "
         "but fp32 is required"},
    };
    // The whole message is compared, so its wording, its line number and the printed shapes are
    // all fixed by this test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::programError(c.text, {q, c.k, v}), c.error);
    }
}

// What the interpreter should make of a chain.
// weightsReadFirst: the weights are read elsewhere before the second product, which keeps the
// chain apart (the joined kernel makes them only where that product stood).
enum class Chain { joined, weightsAlsoReturned, weightsReadFirst, kept };

// Describes one chain and what the plan should make of it. The cases fill it by position, so a new
// field belongs at the end with a default; inserted earlier, it would shift the meaning of the
// trailing values in the cases that give them.
struct ChainCase {
    const char* name;
    DType type;
    Shape q, k, v;    // as stored
    // Swaps the last two dimensions of q, k and v alike, so the shapes above are then read as
    // [width, rows] for q, [keys, width] for k and [outputs, keys] for v.
    bool transposed;  // every product takes its operands transposed
    const char* axis; // the softmax's axis argument
    Chain chain;
    bool exact = false;            // the same products as the separate operations, so the same bits
    // An empty shape drops both the add statement and the parameter m from the program.
    Shape mask = {};               // added to the scores before the softmax, when not empty
    // Combined with transposed by "or", so it changes nothing in a case where transposed is
    // already set.
    bool valuesTransposed = false; // the last product alone takes its values transposed
    // The text then names k as the second operand of the last product. A v parameter is still
    // declared and supplied, so the input list keeps its order, and v's shape still determines the
    // output shape and must fit the keys.
    bool valuesAreKeys = false;    // the last product takes the keys as its values
    // Scales the query: small scores spread the weights over every key, so that any term a sum
    // lost or took twice would show.
    double queryScale = 1;
};

// matmul → softmax → matmul run as one kernel gives what the three operations give one by one
// (the weights too, where the program reads them elsewhere as well), up to the order in which the
// products sum their terms: blocks of rows are split differently.
TEST(OpsAttention, JoinedMatmulSoftmaxMatmulChainsGiveTheSeparateOperationsResults) {
    // For every case the same chain is run joined and apart. The plan is checked first, to be sure
    // that two different ways of computing were compared, and the outputs after that.
    testing::forEachFloat32ProductKernel([&] {
        // Keys are stored [width, keys] unless transposed, because the first product is q times k
        // as they stand. In the first case [8, 1, 64] times [8, 64, 512] gives scores [8, 1, 512],
        // and these times [8, 512, 64] give an output of [8, 1, 64]. The cases marked exact all
        // have one query row; those with many rows are compared within a tolerance.
        const ChainCase cases[] = {
            {"fp16, one query row as in a decoder step",
             DType::fp16,
             {8, 1, 64},
             {8, 64, 512},
             {8, 512, 64},
             false,
             "-1",
             Chain::joined,
             true},
            {"fp16, one query row and a padding mask as in a decoder step",
             DType::fp16,
             {12, 1, 64},
             {12, 64, 224},
             {12, 224, 64},
             false,
             "-1",
             Chain::joined,
             true,
             {1, 1, 224}},
            {"fp16, one query row against keys and values stored [heads, width, keys] as a decoder's "
             "encoder output, keys not a multiple of the vector width",
             DType::fp16,
             {12, 1, 64},
             {12, 64, 1500},
             {12, 64, 1500},
             false,
             "-1",
             Chain::joined,
             true,
             {},
             true,
             false,
             1.0 / 32},
            {"fp16, one query row against keys that are also the values, as a decoder's cross-attention "
             "over its encoder output",
             DType::fp16,
             {12, 1, 64},
             {12, 64, 1500},
             {12, 64, 1500},
             false,
             "-1",
             Chain::joined,
             true,
             {},
             true,
             true,
             1.0 / 32},
            {"fp16, one query row of more heads than threads against keys that are also the values, "
             "widths off the vector steps",
             DType::fp16,
             {10, 1, 37},
             {10, 37, 203},
             {10, 37, 203},
             false,
             "-1",
             Chain::joined,
             true,
             {1, 1, 203},
             true,
             true,
             1.0 / 32},
            {"fp16, one query row of one head, masked keys not a multiple of the vector width",
             DType::fp16,
             {1, 1, 64},
             {1, 64, 203},
             {1, 64, 203},
             false,
             "-1",
             Chain::joined,
             true,
             {1, 1, 203},
             true,
             false,
             1.0 / 32},
            {"fp16, one query row, more heads than threads, masked keys, outputs not a multiple of the "
             "vector width",
             DType::fp16,
             {20, 1, 40},
             {20, 40, 77},
             {20, 77, 29},
             false,
             "-1",
             Chain::joined,
             true,
             {1, 1, 77},
             false,
             false,
             1.0 / 32},
            {"fp16, one query row, transposed operands of widths off the vector steps",
             DType::fp16,
             {3, 75, 1},
             {3, 37, 75},
             {3, 21, 37},
             true,
             "-1",
             Chain::joined,
             true,
             {},
             false,
             false,
             1.0 / 32},
            {"fp32, a mask row per query",
             DType::fp32,
             {2, 70, 16},
             {2, 16, 50},
             {2, 50, 8},
             false,
             "-1",
             Chain::joined,
             false,
             {70, 50}},
            {"fp16, a mask per batch entry is left to the add",
             DType::fp16,
             {2, 1, 16},
             {2, 16, 50},
             {2, 50, 8},
             false,
             "-1",
             Chain::kept,
             false,
             {2, 1, 50}},
            {"fp32, a last block of one row",
             DType::fp32,
             {2, 193, 64},
             {2, 64, 300},
             {2, 300, 64},
             false,
             "-1",
             Chain::joined},
            {"fp32, blocks across a product tile",
             DType::fp32,
             {2, 129, 64},
             {2, 64, 300},
             {2, 300, 64},
             false,
             "-1",
             Chain::joined},
            {"fp16, two row blocks",
             DType::fp16,
             {3, 250, 16},
             {3, 16, 50},
             {3, 50, 8},
             false,
             "-1",
             Chain::joined},
            {"fp16, scores wider than a product tile",
             DType::fp16,
             {2, 200, 64},
             {2, 64, 500},
             {2, 500, 32},
             false,
             "-1",
             Chain::joined},
            {"fp32, keys so many that blocks hold fewer rows",
             DType::fp32,
             {1, 40, 8},
             {1, 8, 20000},
             {1, 20000, 8},
             false,
             "-1",
             Chain::joined},
            {"fp32, transposed operands",
             DType::fp32,
             {3, 16, 70},
             {3, 50, 16},
             {3, 8, 50},
             true,
             "2",
             Chain::joined},
            {"fp16, broadcast batches",
             DType::fp16,
             {2, 3, 70, 16},
             {1, 3, 16, 50},
             {50, 8},
             false,
             "-1",
             Chain::joined},
            {"fp16, weights also returned",
             DType::fp16,
             {3, 70, 16},
             {3, 16, 50},
             {3, 50, 8},
             false,
             "-1",
             Chain::weightsAlsoReturned},
            {"fp16, weights read before the second product",
             DType::fp16,
             {3, 1, 16},
             {3, 16, 50},
             {3, 50, 8},
             false,
             "-1",
             Chain::weightsReadFirst},
            {"fp16, one query row over keys that are also the values, weights also returned as a "
             "decoder's alignment reads them",
             DType::fp16,
             {12, 1, 64},
             {12, 64, 1500},
             {12, 64, 1500},
             false,
             "-1",
             Chain::weightsAlsoReturned,
             true,
             {1, 1, 1500},
             true,
             true,
             1.0 / 32},
            {"fp32, softmax over another axis",
             DType::fp32,
             {3, 50, 16},
             {3, 16, 50},
             {3, 50, 8},
             false,
             "-2",
             Chain::kept},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Reads a matrix dimension as the product sees it, counting from the end so that any
            // number of batch dimensions may precede it. For the transposed case with q [3, 75,
            // 1], k [3, 37, 75] and v [3, 21, 37] this gives 1 row, 37 keys and 21 outputs, hence
            // scores [3, 1, 37] and an output of [3, 1, 21].
            const auto rows = [](const Shape& s, bool t) { return s[s.size() - (t ? 1 : 2)]; };
            const auto cols = [](const Shape& s, bool t) { return s[s.size() - (t ? 2 : 1)]; };
            Shape batch = c.q; // the cases give the query the whole batch
            // Drops the two matrix dimensions. In the broadcast case [2, 3, 70, 16] leaves [2, 3],
            // and the scores become [2, 3, 70, 50] although k has a batch of [1, 3] and v has
            // none.
            batch.resize(batch.size() - 2);
            Shape scores = batch, out = batch;
            const bool t = c.transposed;
            scores.insert(scores.end(), {rows(c.q, t), cols(c.k, t)});
            out.insert(out.end(), {rows(c.q, t), cols(c.v, t || c.valuesTransposed)});
            const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
            // Writes the chain as program text, with an empty string where a case leaves an
            // operation out. The place of the statement for w is what tells two kinds of chain
            // apart: before the last product for weightsReadFirst, after it for
            // weightsAlsoReturned.
            const auto statements = [&](bool apart) {
                return std::vector<std::string>{
                    testing::typeText(c.type, scores) + " s = matmul(transpose_x = bool(" + flag(t) +
                        "), transpose_y = bool(" + flag(t) + "), x = q, y = k)[name = string(\"s\")];",
                    c.mask.empty() ? ""
                                   : testing::typeText(c.type, scores) +
                                         " sm = add(x = s, y = m)[name = string(\"sm\")];",
                    testing::typeText(c.type, scores) + " p = softmax(axis = int32(" + c.axis +
                        "), x = " + (c.mask.empty() ? "s" : "sm") + ")[name = string(\"p\")];",
                    // An operation between the softmax and the second product keeps them apart.
                    apart
                        ? testing::typeText(c.type, scores) + " pa = identity(x = p)[name = string(\"pa\")];"
                        : "",
                    c.chain == Chain::weightsReadFirst
                        ? testing::typeText(c.type, scores) + " w = identity(x = p)[name = string(\"w\")];"
                        : "",
                    testing::typeText(c.type, out) +
                        " o = matmul(transpose_x = bool(false), transpose_y = bool(" +
                        flag(t || c.valuesTransposed) + "), x = " + (apart ? "pa" : "p") +
                        ", y = " + (c.valuesAreKeys ? "k" : "v") + ")[name = string(\"o\")];",
                    c.chain == Chain::weightsAlsoReturned
                        ? testing::typeText(c.type, scores) + " w = identity(x = p)[name = string(\"w\")];"
                        : ""};
            };
            // Parameters and inputs are two parallel lists: q, k, v and then m if there is a mask.
            // Whatever is added to one must be added to the other at the same position.
            std::vector<std::string> params{testing::typeText(c.type, c.q) + " q",
                                            testing::typeText(c.type, c.k) + " k",
                                            testing::typeText(c.type, c.v) + " v"};
            auto queries = testing::wave(elementCount(c.q), 0);
            // With 1 / 32 the scores shrink by the same factor, which flattens the softmax; left
            // large, a few keys could take nearly all the weight and hide a mistake in the rest.
            for (auto& value : queries) value *= c.queryScale;
            std::vector<Tensor> inputs{tensorOf(c.type, c.q, queries),
                                       tensorOf(c.type, c.k, testing::wave(elementCount(c.k), 1)),
                                       tensorOf(c.type, c.v, testing::wave(elementCount(c.v), 2))};
            if (!c.mask.empty()) {
                // Padding as a decoder masks it: the last columns pushed far down.
                auto values = testing::wave(elementCount(c.mask), 3);
                // The remainder is the column, so the last five columns of every mask row are
                // masked; for [70, 50] these are columns 45 to 49 in all 70 rows. The other
                // entries keep their wave values, so the add matters there too. -1e4 is within the
                // range of fp16, which ends at 65504, and still drives the weight to zero.
                for (std::size_t i = 0; i < values.size(); ++i)
                    if (static_cast<std::int64_t>(i) % c.mask.back() >= c.mask.back() - 5) values[i] = -1e4;
                params.push_back(testing::typeText(c.type, c.mask) + " m");
                inputs.push_back(tensorOf(c.type, c.mask, values));
            }
            // The joined chain once for each thread count, with and without the sixteen-lane
            // vector forms, then the separate operations.
            struct Run {
                bool apart;
                int threads;
                bool wide;
            };
            // results is filled in the order of this list, so the same index finds a run's
            // settings and its outputs.
            std::vector<Run> runs;
            // An exact case must give the same bytes whatever the thread count and vector width,
            // so it gets 3 * 2 = 6 joined runs. The others get a single joined run, because their
            // bytes may differ from the separate operations anyway.
            if (c.exact)
                for (const int threads : {1, 3, 8})
                    for (const bool wide : {true, false}) runs.push_back({false, threads, wide});
            else
                runs.push_back({false, 0, true});
            // The separate operations go last, and the comparisons rely on it: results.back() is
            // the reference, and the loop over the joined runs stops one short of the end.
            runs.push_back({true, 0, true});
            const testing::ThreadCountGuard threadCount;
            std::vector<std::vector<Tensor>> results;
            for (const auto [apart, threads, wide] : runs) {
                // Both settings are applied before the program is parsed and compiled, so planning
                // and running happen under the same ones.
                setKernelThreadCount(threads);
                allowWideVectors(wide);
                // A chain whose weights are read elsewhere returns them as a second output. This
                // holds for the separate run too, so both result lists have the same layout.
                const bool withWeights =
                    c.chain == Chain::weightsAlsoReturned || c.chain == Chain::weightsReadFirst;
                auto program = std::make_shared<Program>(
                    parseProgram(testing::programText("ios17", params, statements(apart),
                                                      withWeights ? std::vector<std::string>{"o", "w"}
                                                                  : std::vector<std::string>{"o"}),
                                 "test.mil"));
                const CompiledFunction function(program, "main", std::filesystem::temp_directory_path(),
                                                "test.mil");
                // Without this check a chain that stopped being joined would be compared with its
                // own separate form and pass. The joined name must appear for joined and
                // weightsAlsoReturned in the joined runs, and must be absent for weightsReadFirst,
                // kept and every apart run.
                const auto plan = function.plannedOperations();
                const bool wasJoined =
                    std::find(plan.begin(), plan.end(), "matmul_softmax_matmul") != plan.end();
                EXPECT_EQ(wasJoined,
                          (c.chain == Chain::joined || c.chain == Chain::weightsAlsoReturned) && !apart);
                results.push_back(function.run(inputs, {}));
                // Set back to true after each run, so that a run with the narrower vectors does
                // not carry its setting into the next case.
                allowWideVectors(true);
            }
            // The outputs, and the weights where the joined chain returns them too.
            const std::size_t compared =
                c.chain == Chain::weightsAlsoReturned || c.chain == Chain::weightsReadFirst ? 2 : 1;
            // Index 0 is "o" and index 1 is "w", in the order the program returns them.
            for (std::size_t o = 0; o < compared; ++o) {
                SCOPED_TRACE(o == 0 ? "output" : "weights");
                const Tensor& separate = results.back()[o];
                if (c.exact) {
                    // Bytes are compared instead of numbers, so a zero of the other sign counts as
                    // a difference, while a NaN with the same bits counts as equal.
                    for (std::size_t r = 0; r + 1 < results.size(); ++r) {
                        SCOPED_TRACE(std::to_string(runs[r].threads) + " threads" +
                                     (runs[r].wide ? "" : ", eight lanes"));
                        // The shapes must agree before the memory is compared, because the length
                        // is taken from the reference alone. A failed ASSERT returns from the
                        // enclosing callback, so the cases after it are not run in that call.
                        ASSERT_EQ(results[r][o].shape(), separate.shape());
                        EXPECT_EQ(0, std::memcmp(results[r][o].bytes(), separate.bytes(),
                                                 static_cast<std::size_t>(separate.byteSize())));
                    }
                    continue;
                }
                ASSERT_EQ(results[0][o].shape(), separate.shape());
                // Within what another order of summing the scores' terms can change once the softmax
                // exponentiates them.
                const double tolerance = c.type == DType::fp16 ? 2e-3 : 1e-4;
                const auto joined = testing::valuesOf(results[0][o]), apart = testing::valuesOf(separate);
                // The allowance is absolute for values up to 1 in size and relative above that.
                // For fp16 an expected 0.25 may be off by 0.002, and an expected 3 by 0.006.
                for (std::size_t i = 0; i < joined.size(); ++i)
                    ASSERT_NEAR(joined[i], apart[i], tolerance * std::max(1.0, std::fabs(apart[i])))
                        << "element " << i;
            }
        }
    });
}

// Every result has the bytes of the first.
void expectTheSameBytes(const std::vector<Tensor>& results) {
    // Run 0 is the reference, so the comparison starts at 1 and a list of fewer than two results
    // has nothing to compare. A failed shape check returns from this function only, and the caller
    // goes on to its next case.
    for (std::size_t r = 1; r < results.size(); ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        ASSERT_EQ(results[r].shape(), results[0].shape());
        EXPECT_EQ(0, std::memcmp(results[r].bytes(), results[0].bytes(),
                                 static_cast<std::size_t>(results[0].byteSize())));
    }
}

// A decoder's self-attention reads its keys and values through the sums that update their caches
// (keep every column but one, put the new one there); joined, each head's part of the updated
// caches is made where it is read. The result must have the bytes of the same program with the
// updated caches made whole (kept apart by returning them too), whichever path the attention
// takes: whole heads on each thread, heads split between threads, several query rows, fp32.
TEST(OpsAttention, CacheUpdatesReadByTheAttentionGiveTheBytesOfTheWholeCaches) {
    testing::forEachFloat32ProductKernel([&] {
        struct Case {
            const char* name;
            DType type;
            std::int64_t heads, rows, width, keys;
            bool masks; // keep and put factors of 0 and 1, as decoders make them; else other values
        };
        const Case cases[] = {
            {"fp16, one query row, as a decoder step", DType::fp16, 4, 1, 16, 80, true},
            {"fp16, one query row, factors that are not masks", DType::fp16, 3, 1, 16, 77, false},
            {"fp16, one query row, too few keys for the vector lanes", DType::fp16, 4, 1, 16, 40, true},
            {"fp16, two query rows", DType::fp16, 4, 2, 16, 40, true},
            {"fp32, one query row", DType::fp32, 4, 1, 16, 40, true},
        };
        const testing::ThreadCountGuard threadCount;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // at is the column that this step fills, placed seven from the end so that some
            // columns after it are still unused. With S = 80 it is column 73, and columns 74 to 79
            // are masked further down.
            const std::int64_t H = c.heads, L = c.rows, D = c.width, S = c.keys, at = S - 7;
            // The caches are stored flat, with all heads' rows in one matrix, and are split only
            // by the reshape in the program. For the first case the cache is [64, 80], which
            // becomes [4, 16, 80]. The [64, 1] column times the [1, 80] row broadcasts to the full
            // cache shape.
            const Shape cache{H * D, S}, row{1, S}, column{H * D, 1}, q{H, L, D}, heads{H, D, S};
            const auto type = [&](const Shape& s) { return testing::typeText(c.type, s); };
            // The inputs are pushed below in this same order: q, the two caches, the two new
            // columns, then keep, put and m.
            const std::vector<std::string> params{
                type(q) + " q",       type(cache) + " ck", type(cache) + " cv", type(column) + " nk",
                type(column) + " nv", type(row) + " keep", type(row) + " put",  type(row) + " m"};
            // Small queries, so that every key weighs in the softmax.
            auto queries = testing::wave(H * L * D, 0);
            for (auto& value : queries) value /= 16;
            std::vector<Tensor> inputs{tensorOf(c.type, q, queries)};
            for (const double phase : {1, 2}) {
                auto values = testing::wave(H * D * S, phase);
                // Odd elements the updates must carry as the separate operations would.
                values[3] = -0.0;
                // This is row 1, column 5, and the infinity below is in row 2 at the updated
                // column. There keep is 0 when the factors are masks, and infinity times 0 is NaN,
                // so an update that simply replaced the column would differ from the sum. Both
                // rows lie in head 0, since each head has 16 rows, and the other heads still
                // compare ordinary numbers.
                values[static_cast<std::size_t>(S + 5)] = std::numeric_limits<double>::quiet_NaN();
                values[static_cast<std::size_t>(2 * S + at)] = std::numeric_limits<double>::infinity();
                inputs.push_back(tensorOf(c.type, cache, values));
            }
            for (const double phase : {3, 4})
                inputs.push_back(tensorOf(c.type, column, testing::wave(H * D, phase)));
            Values keep(static_cast<std::size_t>(S), 1), put(static_cast<std::size_t>(S), 0),
                mask(static_cast<std::size_t>(S), 0);
            // The update is cache * keep + new * put. With these factors every column but one is
            // cache * 1 + new * 0, and column at is cache * 0 + new * 1.
            keep[static_cast<std::size_t>(at)] = 0;
            put[static_cast<std::size_t>(at)] = 1;
            for (std::int64_t j = at + 1; j < S; ++j) mask[static_cast<std::size_t>(j)] = -1e4;
            // With arbitrary factors every column mixes the old and the new value, so a shortcut
            // that copies columns, valid at most for factors of 0 and 1, would give a wrong
            // result.
            if (!c.masks) {
                keep = testing::wave(S, 5);
                put = testing::wave(S, 6);
            }
            for (const auto& v : {keep, put, mask}) inputs.push_back(tensorOf(c.type, row, v));
            // Collects six results: the program returning only "o" with 1, 3 and 8 threads, then
            // the one returning the caches as well with the same counts. The reference is
            // therefore the first program on one thread.
            std::vector<Tensor> results;
            for (const bool apart : {false, true}) {
                std::vector<std::string> statements;
                // Writes the same four statements for keys and for values. For "k" they are kk =
                // ck * keep, kp = nk * put, kf = kk + kp and kh, which is kf reshaped into heads;
                // for "v" the names begin with v.
                for (const std::string n : {"k", "v"})
                    for (const auto& line :
                         {type(cache) + " " + n + "k = mul(x = c" + n + ", y = keep)[name = string(\"" + n +
                              "k\")];",
                          type(cache) + " " + n + "p = mul(x = n" + n + ", y = put)[name = string(\"" + n +
                              "p\")];",
                          type(cache) + " " + n + "f = add(x = " + n + "k, y = " + n + "p)[name = string(\"" +
                              n + "f\")];",
                          type(heads) + " " + n + "h = reshape(shape = tensor<int32, [3]>([" +
                              std::to_string(H) + ", " + std::to_string(D) + ", " + std::to_string(S) +
                              "]), x = " + n + "f)[name = string(\"" + n + "h\")];"})
                        statements.push_back(line);
                const Shape scores{H, L, S};
                statements.push_back(
                    type(scores) +
                    " s = matmul(transpose_x = bool(false), transpose_y = bool(false), x = q, y = kh)"
                    "[name = string(\"s\")];");
                statements.push_back(type(scores) + " sm = add(x = s, y = m)[name = string(\"sm\")];");
                statements.push_back(type(scores) +
                                     " p = softmax(axis = int32(-1), x = sm)[name = string(\"p\")];");
                // The values are stored [heads, width, keys] like the keys, so they are transposed
                // here: [H, L, S] times [H, S, D] gives [H, L, D], the shape of q.
                statements.push_back(
                    type(q) +
                    " o = matmul(transpose_x = bool(false), transpose_y = bool(true), x = p, y = vh)"
                    "[name = string(\"o\")];");
                // Returning kf and vf is the only difference between the two programs. "o" stays
                // first because only the front output is kept for the comparison.
                const std::vector<std::string> outputs =
                    apart ? std::vector<std::string>{"o", "kf", "vf"} : std::vector<std::string>{"o"};
                auto program = std::make_shared<Program>(
                    parseProgram(testing::programText("ios17", params, statements, outputs), "test.mil"));
                const CompiledFunction function(program, "main", std::filesystem::temp_directory_path(),
                                                "test.mil");
                const auto plan = function.plannedOperations();
                // The cache sums must appear as an operation of their own only in the program that
                // returns them, while the attention itself must be joined in both. So the two
                // plans differ in the cache update alone.
                EXPECT_EQ(std::find(plan.begin(), plan.end(), "sum_of_products") != plan.end(), apart);
                EXPECT_NE(std::find(plan.begin(), plan.end(), "matmul_softmax_matmul"), plan.end());
                // Three threads take whole heads, eight split them.
                for (const int threads : {1, 3, 8}) {
                    setKernelThreadCount(threads);
                    results.push_back(function.run(inputs, {}).front());
                }
            }
            expectTheSameBytes(results);
        }
    });
}

// A decoder step scales its query by a constant before splitting it into heads; joined, the
// attention scales each element as it reads the query. The result must have the bytes of the
// same program with the scaled query kept (returned too), on every path the attention takes;
// queries of more than one row stay apart.
TEST(OpsAttention, AQueryScaledOnTheWayGivesTheBytesOfTheScaledQuery) {
    testing::forEachFloat32ProductKernel([&] {
        struct Case {
            const char* name;
            DType type;
            std::int64_t rows;
            const char* scale; // the constant, as the program writes it
            bool scaleFirst;   // mul(x = scale, y = query)
        };
        // 0x1p-3 is 0.125, a power of two that only shifts the exponent of a normal number.
        // 0x1.33p-2 is about 0.2998, and products with it generally have to be rounded, so scaling
        // at another point or in another precision could change the last bit.
        const Case cases[] = {
            {"fp16, one query row, as a decoder step", DType::fp16, 1, "fp16(0x1p-3)", false},
            {"fp16, one query row, a factor that rounds, given first", DType::fp16, 1, "fp16(0x1.33p-2)",
             true},
            {"fp16, three query rows: the multiply stays apart", DType::fp16, 3, "fp16(0x1.33p-2)", false},
            {"fp32, one query row", DType::fp32, 1, "fp32(0x1.3333p-2)", false},
        };
        const testing::ThreadCountGuard threadCount;
        const std::int64_t H = 4, D = 16, S = 80;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::int64_t L = c.rows;
            const auto type = [&](const Shape& shape) { return testing::typeText(c.type, shape); };
            // The query arrives as one row for all heads, [L, 64], is split into [L, 4, 16] and is
            // then transposed to [4, L, 16]. The values are stored [H, S, D] here, so the last
            // product needs no transposition.
            const Shape row{L, H * D}, split{L, H, D}, q{H, L, D}, k{H, D, S}, v{H, S, D}, scores{H, L, S};
            auto queries = testing::wave(L * H * D, 0);
            for (auto& value : queries) value /= 4;
            // Elements the scaling must carry as the multiply would.
            queries[1] = std::numeric_limits<double>::quiet_NaN();
            queries[2] = -std::numeric_limits<double>::infinity();
            // In fp16 this lies below the smallest normal number, about 6.1e-5, so it is held in
            // steps of about 6e-8 and scaling it has to round to such a step. The three odd
            // elements fall in the first head of the first row, which leaves heads 1 to 3 with
            // ordinary numbers.
            queries[3] = 1e-6;
            const std::vector<Tensor> inputs{tensorOf(c.type, row, queries),
                                             tensorOf(c.type, k, testing::wave(H * D * S, 1)),
                                             tensorOf(c.type, v, testing::wave(H * S * D, 2))};
            std::vector<Tensor> results;
            // As in the cache test, the results come in two groups of three thread counts, and the
            // first run of the program returning only "o" is the reference for the rest.
            for (const bool apart : {false, true}) {
                // The factor is written on either side of the multiply, because the scaling has to
                // be recognised whichever operand holds the constant.
                const std::string product = c.scaleFirst ? std::string("mul(x = ") + c.scale + ", y = r)"
                                                         : std::string("mul(x = r, y = ") + c.scale + ")";
                const std::vector<std::string> statements{
                    type(row) + " rs = " + product + "[name = string(\"rs\")];",
                    type(split) + " sp = reshape(shape = tensor<int32, [3]>([" + std::to_string(L) + ", " +
                        std::to_string(H) + ", " + std::to_string(D) + "]), x = rs)[name = string(\"sp\")];",
                    type(q) + " qh = transpose(perm = tensor<int32, [3]>([1, 0, 2]), x = sp)[name = "
                              "string(\"qh\")];",
                    type(scores) +
                        " s = matmul(transpose_x = bool(false), transpose_y = bool(false), x = qh, y = k)"
                        "[name = string(\"s\")];",
                    type(scores) + " p = softmax(axis = int32(-1), x = s)[name = string(\"p\")];",
                    type(q) +
                        " o = matmul(transpose_x = bool(false), transpose_y = bool(false), x = p, y = v)"
                        "[name = string(\"o\")];"};
                // Returning rs means that the scaled query has to exist as a whole, which keeps
                // the multiply a separate operation.
                const std::vector<std::string> outputs =
                    apart ? std::vector<std::string>{"o", "rs"} : std::vector<std::string>{"o"};
                auto program = std::make_shared<Program>(parseProgram(
                    testing::programText("ios17", {type(row) + " r", type(k) + " k", type(v) + " v"},
                                         statements, outputs),
                    "test.mil"));
                const CompiledFunction function(program, "main", std::filesystem::temp_directory_path(),
                                                "test.mil");
                const auto plan = function.plannedOperations();
                // With one query row the multiply must vanish from the plan unless its result is
                // returned. With three rows it must be there in both programs, so that case pins
                // the limit of the joining.
                EXPECT_EQ(std::find(plan.begin(), plan.end(), "mul") != plan.end(), apart || L > 1);
                // One thread, three taking whole heads, eight splitting them.
                for (const int threads : {1, 3, 8}) {
                    setKernelThreadCount(threads);
                    // Keeps "o" only; rs is returned for its effect on the plan and is not
                    // compared.
                    results.push_back(function.run(inputs, {}).front());
                }
            }
            expectTheSameBytes(results);
        }
    });
}

// The scores and weights of a joined chain are never stored, but their declared shapes are
// still checked, as the separate operations' results would be.
TEST(OpsAttention, AJoinedChainRefusesScoresOfAnotherShapeThanDeclared) {
    // A [3, 5] query times a [5, 7] key gives seven scores per row, but the text declares 99 for
    // both s and p. The final shape [2, 3, 4] is right, so checking the output alone would let the
    // program through.
    const std::string text = testing::programText(
        "ios17", {"tensor<fp32, [2, 3, 5]> q", "tensor<fp32, [2, 5, 7]> k", "tensor<fp32, [2, 7, 4]> v"},
        {"tensor<fp32, [2, 3, 99]> s = matmul(x = q, y = k)[name = string(\"s\")];",
         "tensor<fp32, [2, 3, 99]> p = softmax(axis = int32(-1), x = s)[name = string(\"p\")];",
         "tensor<fp32, [2, 3, 4]> o = matmul(x = p, y = v)[name = string(\"o\")];"},
        {"o"});
    // The inputs fit the declared parameters, with 2 * 3 * 5 = 30, 2 * 5 * 7 = 70 and 2 * 7 * 4 =
    // 56 elements, so the scores' declaration is the only thing left to refuse.
    const std::vector<Tensor> inputs{tensorOf(DType::fp32, {2, 3, 5}, testing::wave(30, 0)),
                                     tensorOf(DType::fp32, {2, 5, 7}, testing::wave(70, 1)),
                                     tensorOf(DType::fp32, {2, 7, 4}, testing::wave(56, 2))};
    try {
        (void)testing::runProgram(text, inputs);
        // Reached only if nothing was thrown. An exception of a type unrelated to MLModelError is
        // not caught here and fails the test by itself.
        ADD_FAILURE() << "the chain ran";
    } catch (const MLModelError& e) {
        // Only the part naming the two shapes is searched for, so the test does not depend on
        // which operation or line the message puts in front of it.
        EXPECT_NE(std::string(e.what()).find("[2, 3, 7] but the program declares [2, 3, 99]"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
} // namespace platform::ml
