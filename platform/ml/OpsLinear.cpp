// Matrix products: linear, matmul, einsum (the tiles of KernelSupport's gemm).

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/VectorMath.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::ml {
namespace {

void checkFloat(const OpContext& ctx, const Tensor& t, const char* name) {
    if (!isFloat(t.dtype())) ctx.fail(std::string(name) + " must be fp16 or fp32");
}

// A layer normalisation over the last axis of x that the interpreter left to the product
// ("x_norm_epsilon", "x_norm_gamma", "x_norm_beta"): for one fp16 row against fp16 weights each
// thread makes the normalised row itself as it starts its tiles, so the caller does not make it
// alone first; otherwise x is normalised here first, on the kernel threads. Either way the
// product reads the rows layer_norm would store.
class NormalisedInput {
public:
    // `halfWeights`: every weight the product reads is fp16.
    NormalisedInput(const OpContext& ctx, const Tensor& x, bool halfWeights) : x_(&x) {
        if (!ctx.has("x_norm_epsilon")) return;
        checkFloat(ctx, x, "x");
        const std::int64_t n = x.rank() > 0 ? x.shape().back() : 0;
        norm_.eps = static_cast<float>(ctx.floatValue("x_norm_epsilon", 1e-5));
        norm_.gamma = ctx.optional("x_norm_gamma");
        norm_.beta = ctx.optional("x_norm_beta");
        if (x.dtype() != DType::fp16 && x.dtype() != DType::fp32)
            ctx.fail("a normalised x must be fp16 or fp32");
        for (const Tensor* t : {norm_.gamma, norm_.beta})
            if (t && t->count() != n) ctx.fail("gamma and beta must have shape " + shapeText(Shape{n}));
        if (x.dtype() == DType::fp16 && x.count() == n && n > 0 && halfWeights && hasHalfInstructions()) {
            perThread_ = true;
            return;
        }
        made_ = layerNormRows(x, n, norm_.eps, norm_.gamma, norm_.beta);
        x_ = &made_;
    }

    // What the product reads as x.
    [[nodiscard]] const Tensor& x() const noexcept { return *x_; }
    // Lets a product of x make the normalised row on each thread.
    void attach(GemmCall& g) const {
        if (!perThread_) return;
        g.rowMaker = makeRow;
        g.rowContext = &norm_;
    }

private:
    struct Norm {
        float eps = 0;
        const Tensor *gamma = nullptr, *beta = nullptr;
    };

    // The row layer_norm stores, widened again.
    static void makeRow(const void* context, const std::uint16_t* from, std::int64_t n, float* to) {
        const auto& norm = *static_cast<const Norm*>(context);
        thread_local std::vector<std::uint16_t> stored;
        stored.resize(static_cast<std::size_t>(n));
        const auto count = static_cast<std::size_t>(n);
        halfToFloat(std::span(from, count), std::span(to, count));
        layerNormRow(to, n, norm.eps, norm.gamma, norm.beta);
        floatToHalf(std::span<const float>(to, count), std::span(stored));
        halfToFloat(std::span<const std::uint16_t>(stored), std::span(to, count));
    }

    const Tensor* x_;
    Tensor made_;
    Norm norm_;
    bool perThread_ = false;
};

// One linear's product of x (normalised on the way where the interpreter left a norm to it): its
// output and what the product reads, kept alive until it ran.
class LinearProduct {
public:
    LinearProduct(const OpContext& ctx, const NormalisedInput& input, const Tensor& w, const Tensor* b) {
        const Tensor& x = input.x();
        checkFloat(ctx, x, "x");
        checkFloat(ctx, w, "weight");
        if (x.rank() < 1 || w.rank() != 2) ctx.fail("linear needs x [..., D_in] and weight [D_out, D_in]");
        const std::int64_t din = x.shape().back();
        const std::int64_t dout = w.shape()[0];
        if (w.shape()[1] != din)
            ctx.fail("weight " + shapeText(w.shape()) + " does not match x " + shapeText(x.shape()));
        if (b && b->count() != dout)
            ctx.fail("bias " + shapeText(b->shape()) + " does not match weight " + shapeText(w.shape()));
        Shape outShape = x.shape();
        outShape.back() = dout;
        const std::int64_t rows =
            din == 0 ? elementCount(outShape) / std::max<std::int64_t>(dout, 1) : x.count() / din;
        call = rowMajorProduct(false, true, rows, dout, din, nullptr, nullptr, nullptr);
        x_.emplace(x, call.a, call.aHalf);
        w_.emplace(w, call.b, call.bHalf);
        // An fp16 bias (a constant) is widened in the tiles, not into a buffer on every run.
        if (b && b->dtype() == DType::fp16)
            call.columnBiasHalf = b->as<std::uint16_t>();
        else if (b)
            call.columnBias = bias_.emplace(*b).data();
        out_.emplace(x.dtype(), outShape, call);
        input.attach(call);
        call.bfloat16Allowed = call.aHalf && call.bHalf && call.cHalf;
    }

    GemmCall call;
    [[nodiscard]] Tensor finish() { return out_->finish(); }

private:
    std::optional<ProductOperand> x_, w_;
    std::optional<FloatInput> bias_;
    std::optional<ProductOutput> out_;
};

void linear(OpContext& ctx) {
    const Tensor& w = ctx.in("weight");
    const NormalisedInput x(ctx, ctx.in("x"), w.dtype() == DType::fp16);
    LinearProduct product(ctx, x, w, ctx.optional("bias"));
    gemm(product.call);
    ctx.setOutput(0, product.finish());
}

} // namespace

void linearThenAdd(OpContext& ctx) {
    const Tensor& w = ctx.in("weight");
    const NormalisedInput normalised(ctx, ctx.in("x"), w.dtype() == DType::fp16);
    const Tensor& x = normalised.x();
    // "addend_first" when the add had it as its first operand (which only NaNs' bits show).
    const Tensor* first = ctx.optional("addend_first");
    const Tensor& addend = first ? *first : ctx.in("addend");
    LinearProduct product(ctx, normalised, w, ctx.optional("bias"));
    Shape shape = x.shape();
    shape.back() = w.shape()[0];
    if (addend.dtype() != x.dtype() || addend.shape() != shape)
        ctx.fail("addend " + shapeText(addend.shape()) + " does not match the linear's result " +
                 shapeText(shape));
    product.call.then = first ? GemmCall::Then::addAfter : GemmCall::Then::add;
    if (addend.dtype() == DType::fp16)
        product.call.addendHalf = addend.as<std::uint16_t>();
    else
        product.call.addend = addend.as<float>();
    gemm(product.call);
    ctx.setOutput(0, product.finish());
}

void linearThenGelu(OpContext& ctx) {
    const Tensor& w = ctx.in("weight");
    const NormalisedInput x(ctx, ctx.in("x"), w.dtype() == DType::fp16);
    LinearProduct product(ctx, x, w, ctx.optional("bias"));
    product.call.then = GemmCall::Then::gelu;
    gemm(product.call);
    ctx.setOutput(0, product.finish());
}

// Linears of one x, side by side in a program, as one set of tiles: one hand-out to the kernel
// threads and one wait instead of one per linear. Each output is computed as its own linear.
void linearGroup(OpContext& ctx) {
    const auto weights = ctx.tuple("weight");
    if (weights.size() != ctx.outputCount()) ctx.fail("needs one weight per output");
    const NormalisedInput x(ctx, ctx.in("x"),
                            std::all_of(weights.begin(), weights.end(),
                                        [](const Tensor* w) { return w->dtype() == DType::fp16; }));
    std::deque<LinearProduct> products;
    std::vector<GemmCall> calls;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        products.emplace_back(ctx, x, *weights[i], ctx.optional("bias" + std::to_string(i)));
        calls.push_back(products.back().call);
    }
    gemmBatch(calls);
    for (std::size_t i = 0; i < products.size(); ++i) ctx.setOutput(i, products[i].finish());
}

namespace {

void matmul(OpContext& ctx) {
    const Tensor& x = ctx.in("x");
    const Tensor& y = ctx.in("y");
    checkFloat(ctx, x, "x");
    checkFloat(ctx, y, "y");
    if (x.rank() < 1 || y.rank() < 1) ctx.fail("matmul needs tensors of rank 1 or more");
    const bool tx = ctx.boolValue("transpose_x", false) && x.rank() >= 2;
    const bool ty = ctx.boolValue("transpose_y", false) && y.rank() >= 2;
    Shape xs = x.shape(), ys = y.shape();
    const bool xVector = xs.size() == 1;
    const bool yVector = ys.size() == 1;
    if (xVector) xs.insert(xs.begin(), 1);
    if (yVector) ys.push_back(1);
    const std::int64_t m = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
    const std::int64_t k = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
    const std::int64_t k2 = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
    const std::int64_t n = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
    if (k != k2)
        ctx.fail("shapes " + shapeText(x.shape()) + " and " + shapeText(y.shape()) + " do not multiply");
    const Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
    const Shape batch = broadcastShapes(ctx, xb, yb);
    Shape outShape = batch;
    if (!xVector) outShape.push_back(m);
    if (!yVector) outShape.push_back(n);
    const auto sx = broadcastStrides(xb, batch);
    const auto sy = broadcastStrides(yb, batch);
    GemmCall base = rowMajorProduct(tx, ty, m, n, k, nullptr, nullptr, nullptr);
    const ProductOperand fx(x, base.a, base.aHalf), fy(y, base.b, base.bHalf);
    ProductOutput out(x.dtype() == y.dtype() ? x.dtype() : ctx.outputType(0), outShape, base);
    // Attention-shaped products come as many small batches: all of them go out as one set of tiles.
    std::vector<GemmCall> calls;
    calls.reserve(static_cast<std::size_t>(elementCount(batch)));
    forEachBroadcast(batch, sx, sy, [&](std::int64_t i, std::int64_t ia, std::int64_t ib) {
        GemmCall g = base;
        g.advance(ia * m * k, ib * k * n, i * m * n);
        calls.push_back(g);
    });
    gemmBatch(calls);
    ctx.setOutput(0, out.finish());
}

// Two structures only: "nchw,nwhu->nchu" (rank 4) and "chw,whr->chr" (rank 3), any letters.
void einsum(OpContext& ctx) {
    const auto values = ctx.tuple("values");
    if (values.size() != 2) ctx.fail("einsum needs two values");
    const std::string eq = ctx.stringValue("equation", "");
    std::string clean;
    for (const char c : eq)
        if (c != ' ') clean += c;
    const auto comma = clean.find(',');
    const auto arrow = clean.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || arrow < comma)
        ctx.fail("bad einsum equation '" + eq + "'");
    std::string a = clean.substr(0, comma), b = clean.substr(comma + 1, arrow - comma - 1),
                o = clean.substr(arrow + 2);
    if (a.size() == 3 && b.size() == 3 && o.size() == 3) {
        a = "#" + a;
        b = "#" + b;
        o = "#" + o;
    }
    // a = n c h w, b = n w h u, o = n c h u
    if (a.size() != 4 || b.size() != 4 || b != std::string{a[0], a[3], a[2], b[3]} ||
        o != std::string{a[0], a[1], a[2], b[3]} || b[3] == a[0] || b[3] == a[1] || b[3] == a[2] ||
        b[3] == a[3])
        ctx.fail("unsupported einsum equation '" + eq + "'");
    const Tensor& x = *values[0];
    const Tensor& y = *values[1];
    checkFloat(ctx, x, "values");
    checkFloat(ctx, y, "values");
    const bool rank3 = clean.find(',') == 3;
    Shape xs = x.shape(), ys = y.shape();
    if (static_cast<std::size_t>(x.rank()) != (rank3 ? 3u : 4u) || x.rank() != y.rank())
        ctx.fail("einsum operand ranks do not match");
    if (rank3) {
        xs.insert(xs.begin(), 1);
        ys.insert(ys.begin(), 1);
    }
    // Broadcast as NumPy does: a 1 takes the other size, so an empty side stays empty.
    const std::int64_t nb = xs[0] == 1 ? ys[0] : xs[0], hb = xs[2] == 1 ? ys[2] : xs[2];
    if ((xs[0] != ys[0] && xs[0] != 1 && ys[0] != 1) || (xs[2] != ys[2] && xs[2] != 1 && ys[2] != 1) ||
        xs[3] != ys[1])
        ctx.fail("einsum operands " + shapeText(x.shape()) + " and " + shapeText(y.shape()) +
                 " do not match");
    const std::int64_t C = xs[1], W = xs[3], U = ys[3];
    Shape outShape{nb, C, hb, U};
    const FloatInput fx(x), fy(y);
    FloatOutput out(x.dtype(), outShape, false);
    // For each (n, h): out[n, :, h, :] = x[n, :, h, :] · y[n, :, h, :], strided views of the operands.
    std::vector<GemmCall> calls;
    for (std::int64_t n = 0; n < nb; ++n)
        for (std::int64_t h = 0; h < hb; ++h) {
            const std::int64_t xn = xs[0] == 1 ? 0 : n, yn = ys[0] == 1 ? 0 : n;
            const std::int64_t xh = xs[2] == 1 ? 0 : h, yh = ys[2] == 1 ? 0 : h;
            GemmCall g;
            g.m = C;
            g.n = U;
            g.k = W;
            g.a = fx.data() + (xn * C * xs[2] + xh) * W;
            g.lda = xs[2] * W;
            g.b = fy.data() + (yn * W * ys[2] + yh) * U;
            g.ldb = ys[2] * U;
            g.c = out.data() + (n * C * hb + h) * U;
            g.ldc = hb * U;
            calls.push_back(g);
        }
    gemmBatch(calls);
    if (rank3) outShape.erase(outShape.begin());
    Tensor result = out.finish();
    ctx.setOutput(0, result.reshaped(outShape));
}

} // namespace

void registerLinearOps(OpRegistry& r) {
    r.add({"linear",
           15,
           {{"x", kRequired}, {"weight", kRequired | kConst}, {"bias", kConst}},
           linear,
           {},
           kAnyType});
    r.add({"matmul",
           15,
           {{"x", kRequired}, {"y", kRequired}, {"transpose_x", kConst}, {"transpose_y", kConst}},
           matmul,
           {},
           kAnyType});
    r.add({"einsum", 15, {{"values", kRequired}, {"equation", kRequired | kConst}}, einsum, {}, kAnyType});
}

} // namespace platform::ml
