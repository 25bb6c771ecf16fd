// Dynamic tensor lists: make_list, list_length, list_read, list_write, list_gather, list_scatter.
// A list is a value: writes return a new list and leave the old one as it was.

#include "platform/ml/KernelSupport.hpp"

#include <cstring>

namespace platform::ml {
namespace {

// Far beyond any model's use, and small enough that a bad index cannot exhaust memory.
constexpr std::int64_t kMaxLength = std::int64_t{1} << 20;

// listWrite and listScatter change only this copy, which is how the list they were given keeps its
// own length and items.
std::shared_ptr<TensorList> copyOf(const TensorList& list) {
    return std::make_shared<TensorList>(list);
}

// True when a zero tensor of the element shape could be built: the rank is known and no size is
// negative. An empty elementShape with a known rank means scalar elements and counts as known.
bool knownShape(const TensorList& list) {
    if (list.unknownElementRank) return false;
    for (const auto d : list.elementShape)
        if (d < 0) return false;
    return true;
}

// Refuses a value whose dtype differs from the list's. If the rank is known it must match too, and
// each size must be equal unless the list's is negative, which accepts any size. Elements of [-1,
// 2] take [5, 2] but neither [5, 3] nor [2].
void checkElement(const OpContext& ctx, const TensorList& list, const Tensor& value) {
    bool fits = value.dtype() == list.dtype;
    if (fits && !list.unknownElementRank) {
        // Ranks are compared first, and the loop stops once fits is false, so value.shape()[i] is
        // not read beyond the value's rank.
        fits = static_cast<std::size_t>(value.rank()) == list.elementShape.size();
        for (std::size_t i = 0; fits && i < list.elementShape.size(); ++i)
            fits = list.elementShape[i] < 0 || list.elementShape[i] == value.shape()[i];
    }
    if (!fits) {
        // The element type is rebuilt as a ValueType only so that typeText can print it in the
        // form a program uses, such as tensor<fp32, [2]>.
        ValueType t;
        t.dtype = list.dtype;
        t.dims = list.elementShape;
        t.unknownRank = list.unknownElementRank;
        ctx.fail("value " + std::string(dtypeName(value.dtype())) + " " + shapeText(value.shape()) +
                 " does not fit the list's elements " + typeText(t));
    }
}

// Returns the index unchanged so that it can be checked and used in one expression. The code
// relies on ctx.fail not returning, since the caller subscripts items with the result.
std::int64_t readIndex(const OpContext& ctx, const TensorList& list, std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(list.items.size()))
        ctx.fail("index " + std::to_string(index) + " is out of range for a list of length " +
                 std::to_string(list.items.size()));
    return index;
}

// Makes room for element `index`: a list of fixed length refuses, a dynamic one grows.
void reserveIndex(const OpContext& ctx, TensorList& list, std::int64_t index) {
    // An existing slot needs no room, whether the list is fixed or dynamic.
    if (index >= 0 && index < static_cast<std::int64_t>(list.items.size())) return;
    // Negative indices are refused for dynamic lists too, and this must come before the cast to
    // size_t. The largest index allowed is kMaxLength - 1, which gives a list of exactly
    // kMaxLength items.
    if (index < 0 || !list.dynamicLength || index >= kMaxLength)
        ctx.fail("index " + std::to_string(index) + " is out of range for a list of " +
                 (list.dynamicLength ? "at most " + std::to_string(kMaxLength) + " elements"
                                     : "fixed length " + std::to_string(list.items.size())));
    // Growing may leave gaps. Writing index 5 to a list of 2 makes 6 slots, and slots 2 to 4 hold
    // default tensors that element() treats as never written.
    list.items.resize(static_cast<std::size_t>(index + 1));
}

// An element, or zeros when it was never written and its shape is known.
Tensor element(const OpContext& ctx, const TensorList& list, std::int64_t index) {
    const Tensor& t = list.items[static_cast<std::size_t>(readIndex(ctx, list, index))];
    if (!t.empty()) return t;
    if (!knownShape(list))
        ctx.fail("element " + std::to_string(index) + " was never written and its shape is unknown");
    return Tensor(list.dtype, list.elementShape);
}

// Explicit dtype and elem_shape arguments take precedence over the type declared for the output.
// The declared type fills in whichever is absent, and a dtype found in neither place becomes fp32.
void makeList(OpContext& ctx) {
    // The conditional mixes a temporary with an existing object, so it yields a temporary copy
    // whose life this reference extends to the end of the function. That keeps elementType, which
    // points into its children, valid below.
    const ValueType& declared = ctx.op().outputs.empty() ? ValueType() : ctx.op().outputs[0].type;
    const ValueType* elementType = declared.kind == ValueType::Kind::list && declared.children.size() == 1
                                       ? &declared.children[0]
                                       : nullptr;
    TensorList list;
    if (ctx.has("dtype")) {
        const auto t = dtypeFromName(ctx.stringValue("dtype", "fp32"));
        if (!t || *t == DType::string) ctx.fail("unknown dtype '" + ctx.stringValue("dtype", "") + "'");
        list.dtype = *t;
    } else {
        list.dtype = elementType ? elementType->dtype : DType::fp32;
    }
    if (ctx.has("elem_shape")) {
        // A tuple of sizes, where a name (a string) stands for a size known only at run time.
        list.unknownElementRank = false;
        // Each value adds one dimension, even when a single tensor holds several. A string adds
        // -1, the mark for an unknown size, so (int32(2)) gives [2] and a name followed by 2 gives
        // [-1, 2].
        for (const Tensor* d : ctx.tuple("elem_shape")) {
            if (d->dtype() == DType::string) {
                for (std::int64_t i = 0; i < d->count(); ++i) list.elementShape.push_back(-1);
                continue;
            }
            for (std::int64_t i = 0; i < d->count(); ++i) {
                const std::int64_t size = d->integer(i);
                // A size of -1 is let through and means unknown, just as a name does.
                if (size < -1) ctx.fail("elem_shape has a negative size");
                list.elementShape.push_back(size);
            }
        }
    } else if (elementType && !elementType->unknownRank) {
        list.unknownElementRank = false;
        list.elementShape = elementType->dims;
    }
    list.dynamicLength = ctx.boolValue("dynamic_length", true);
    const std::int64_t length = ctx.intValue("init_length", 1);
    // A length of exactly kMaxLength is accepted, in line with the limit reserveIndex sets. The
    // check comes before the resize so that a bad length allocates nothing.
    if (length < 0 || length > kMaxLength)
        ctx.fail("init_length " + std::to_string(length) + " is out of range");
    list.items.resize(static_cast<std::size_t>(length));
    // A list travels in the second part of a RuntimeValue, beside an empty tensor. It is shared as
    // const, so later writes have to copy it.
    ctx.setOutput(0, RuntimeValue{Tensor(), std::make_shared<const TensorList>(std::move(list))});
}

// Counts slots, including those never written. makeList and reserveIndex keep the length within
// kMaxLength, so it fits in an int32.
void listLength(OpContext& ctx) {
    Tensor n(DType::int32, {});
    n.mut<std::int32_t>()[0] = static_cast<std::int32_t>(ctx.list("ls").items.size());
    ctx.setOutput(0, std::move(n));
}

void listRead(OpContext& ctx) {
    const TensorList& list = ctx.list("ls");
    ctx.setOutput(0, element(ctx, list, ctx.intValue("index", 0)));
}

// The value is checked before the list is copied, so a refused value costs no copy. Room must be
// reserved before the slot is assigned, as the index may lie past the end.
void listWrite(OpContext& ctx) {
    const TensorList& list = ctx.list("ls");
    const Tensor& value = ctx.in("value");
    checkElement(ctx, list, value);
    auto next = copyOf(list);
    const std::int64_t index = ctx.intValue("index", 0);
    reserveIndex(ctx, *next, index);
    next->items[static_cast<std::size_t>(index)] = value;
    ctx.setOutput(0, RuntimeValue{Tensor(), std::move(next)});
}

// A single scalar index is refused; it has to be a vector, even of one. Ranges are left to
// element() and reserveIndex, because reading and writing have different limits.
std::vector<std::int64_t> indicesOf(const OpContext& ctx) {
    const Tensor& indices = ctx.in("indices");
    if (indices.rank() != 1 || !isInteger(indices.dtype())) ctx.fail("indices must be a vector of integers");
    return ctx.ints("indices");
}

// Stacks the chosen elements along a new first axis, in the order of the indices, which may
// repeat. Three elements of shape [2] give [3, 2].
void listGather(OpContext& ctx) {
    const TensorList& list = ctx.list("ls");
    const auto indices = indicesOf(ctx);
    if (list.dtype == DType::string) ctx.fail("cannot gather a list of strings");
    std::vector<Tensor> parts;
    for (const auto i : indices) parts.push_back(element(ctx, list, i));
    Shape shape;
    // The first element's shape is used because the list's own may have unknown sizes. With no
    // indices only the list can supply it, so a list of [2] gives an empty [0, 2].
    if (!parts.empty()) {
        shape = parts[0].shape();
    } else if (knownShape(list)) {
        shape = list.elementShape;
    } else {
        ctx.fail("cannot gather no elements of a list whose element shape is unknown");
    }
    // Elements can differ in shape when the list leaves a size or the rank open, and rows of
    // unequal size could not share one tensor.
    for (const auto& p : parts)
        if (p.shape() != shape)
            ctx.fail("elements of shapes " + shapeText(shape) + " and " + shapeText(p.shape()) +
                     " cannot be stacked");
    shape.insert(shape.begin(), static_cast<std::int64_t>(parts.size()));
    Tensor out(list.dtype, shape);
    const auto rowBytes = static_cast<std::size_t>(parts.empty() ? 0 : parts[0].byteSize());
    for (std::size_t k = 0; k < parts.size(); ++k)
        if (rowBytes > 0) std::memcpy(out.mutableBytes() + k * rowBytes, parts[k].bytes(), rowBytes);
    ctx.setOutput(0, std::move(out));
}

// Splits value along its first axis and stores row k at indices[k]. Rows are stored in order, so
// with a repeated index the last row stays.
void listScatter(OpContext& ctx) {
    const TensorList& list = ctx.list("ls");
    const auto indices = indicesOf(ctx);
    const Tensor& value = ctx.in("value");
    if (value.dtype() == DType::string) ctx.fail("cannot scatter strings");
    if (value.rank() < 1 || value.shape()[0] != static_cast<std::int64_t>(indices.size()))
        ctx.fail("value " + shapeText(value.shape()) + " needs one row per index (" +
                 std::to_string(indices.size()) + ")");
    // Dropping the first size gives the element shape: [3, 2] has rows of [2], and [3] has scalar
    // rows.
    const Shape rowShape(value.shape().begin() + 1, value.shape().end());
    auto next = copyOf(list);
    const auto rowBytes = static_cast<std::size_t>(elementCount(rowShape) * storageSize(value.dtype()));
    for (std::size_t k = 0; k < indices.size(); ++k) {
        Tensor row(value.dtype(), rowShape);
        if (rowBytes > 0) std::memcpy(row.mutableBytes(), value.bytes() + k * rowBytes, rowBytes);
        checkElement(ctx, *next, row);
        // Room is made row by row, so the indices need no order. On an empty dynamic list, indices
        // 4 and 1 first grow it to 5 slots and then fill slot 1.
        reserveIndex(ctx, *next, indices[k]);
        next->items[static_cast<std::size_t>(indices[k])] = std::move(row);
    }
    ctx.setOutput(0, RuntimeValue{Tensor(), std::move(next)});
}

} // namespace

void registerListOps(OpRegistry& r) {
    const ParamSpec ls{"ls", kRequired | kList};
    const auto add = [&r](OpDef def) {
        def.foldable = false; // lists exist only while a prediction runs
        r.add(std::move(def));
    };
    // None of these parameters is required, which is why makeList tests for dtype and elem_shape
    // and gives defaults for the other two.
    add({"make_list",
         15,
         {{"init_length", 0}, {"dynamic_length", kConst}, {"elem_shape", kConst}, {"dtype", kConst}},
         makeList,
         {},
         kAnyType});
    add({"list_length", 15, {ls}, listLength, {}, kAnyType});
    add({"list_read", 15, {ls, {"index", kRequired}}, listRead, {"index"}, kInt32});
    add({"list_write", 15, {ls, {"index", kRequired}, {"value", kRequired}}, listWrite, {"index"}, kInt32});
    add({"list_gather", 15, {ls, {"indices", kRequired}}, listGather, {"indices"}, kInt32});
    add({"list_scatter",
         15,
         {ls, {"indices", kRequired}, {"value", kRequired}},
         listScatter,
         {"indices"},
         kInt32});
}

} // namespace platform::ml
