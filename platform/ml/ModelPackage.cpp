/*
 * Reads a model package into a feature description and a program. readModelPackage takes the model
 * file's path from Manifest.json through rootItemPath, checks that it stays inside Data/ and hands
 * the mapped bytes to parseModelSpec. That finds the description and the program in the top
 * message and passes them to description and to ProgramReader, whose methods call one another as
 * the messages nest. The readers loop over fields by number, pass over numbers they do not use,
 * and check for required parts after the loop, because fields may come in any order.
 */
#include "platform/ml/ModelPackage.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/ProtoReader.hpp"
#include "platform/ml/WeightFile.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <utility>

namespace platform::ml {
namespace {

// 2^32. Serves both as the limit for a single dimension in tensorType and for the whole element
// count of a literal in tensorValue.
constexpr std::int64_t kMaxLiteralElements = std::int64_t{1} << 32;

// Element types by their number in the model file.
constexpr std::pair<std::uint64_t, DType> kDataTypes[] = {
    {1, DType::boolean}, {2, DType::string}, {10, DType::fp16},   {11, DType::fp32},   {12, DType::fp64},
    {13, DType::bf16},   {21, DType::int8},  {22, DType::int16},  {23, DType::int32},  {24, DType::int64},
    {25, DType::int4},   {31, DType::uint8}, {32, DType::uint16}, {33, DType::uint32}, {34, DType::uint64},
    {35, DType::uint4},  {36, DType::uint2}, {37, DType::uint1},  {38, DType::uint6},  {39, DType::uint3},
};

// An unknown number gives nullopt and not an error, so that the caller can name the file and the
// number in its message.
std::optional<DType> dtypeOfCode(std::uint64_t code) {
    for (const auto& [number, type] : kDataTypes)
        if (number == code) return type;
    return std::nullopt;
}

// Zero means that the tag is not supported. The result is not the number in the tag: "CoreML5"
// gives 15 and "CoreML9" gives 26.
int opsetOf(const std::string& tag) {
    if (tag == "CoreML5") return 15;
    if (tag == "CoreML6") return 16;
    if (tag == "CoreML7") return 17;
    if (tag == "CoreML8") return 18;
    if (tag == "CoreML9") return 26;
    return 0;
}

// A map<string, Message> entry: its key and a reader over its value (empty when absent).
std::pair<std::string, ProtoReader> mapEntry(const ProtoReader& parent, const ProtoField& field) {
    ProtoReader entry = parent.message(field);
    std::string key;
    // Starts as a reader over no bytes, placed at the entry's own offset, so an absent value reads
    // as an empty message and errors about it still point to the entry.
    ProtoReader value({}, parent.fileName(), entry.depth(), field.offset);
    ProtoField f;
    // Key and value may come in either order; when one is repeated, the last one stays.
    while (entry.next(f)) {
        if (f.number == 1)
            key = entry.string(f);
        else if (f.number == 2)
            value = entry.message(f);
    }
    return {std::move(key), std::move(value)};
}

// ---- the model description

MLMultiArrayDataType arrayDataType(std::uint64_t code, const ProtoReader& r, const std::string& where) {
    // Compares the code with the enum's own values, so those values are part of the file format
    // here: renumbering the enum would make files read wrongly.
    for (const auto type :
         {MLMultiArrayDataType::float32, MLMultiArrayDataType::float64, MLMultiArrayDataType::int32,
          MLMultiArrayDataType::float16, MLMultiArrayDataType::int8})
        if (static_cast<std::uint64_t>(type) == code) return type;
    throw MLModelError(MLModelError::Kind::unsupported,
                       r.fileName() + " " + where + ": unsupported data type " + std::to_string(code));
}

std::vector<std::int64_t> shapeValues(const ProtoReader& r, const ProtoField& f, const std::string& where) {
    std::vector<std::uint64_t> raw;
    r.appendVarints(f, raw);
    std::vector<std::int64_t> out;
    out.reserve(raw.size());
    for (const auto v : raw) {
        // Sizes above the int64 range turn negative in this cast, 2^64 - 1 into -1 for example,
        // and are refused by the next line.
        const auto d = static_cast<std::int64_t>(v);
        if (d < 0) r.fail(f.offset, where + ": a shape holds an invalid size");
        out.push_back(d);
    }
    return out;
}

// The reader is taken by value, so the caller's own position does not move. The sizes may be
// spread over several fields, whose parts are joined in file order.
std::vector<std::int64_t> repeatedShape(ProtoReader r, const std::string& where) {
    std::vector<std::int64_t> shape;
    ProtoField f;
    while (r.next(f))
        if (f.number == 1) {
            const auto more = shapeValues(r, f, where);
            shape.insert(shape.end(), more.begin(), more.end());
        }
    return shape;
}

// Common result for array and state features; a state uses the shape and data type and drops the
// constraint.
struct ArrayType {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint constraint;
};

ArrayType arrayType(ProtoReader r, const std::string& where) {
    ArrayType a;
    // A missing data type leaves 0, which goes through the same lookup after the loop as a code
    // read from the file.
    std::uint64_t code = 0;
    ProtoField f;
    while (r.next(f)) {
        switch (f.number) {
        case 1: {
            const auto more = shapeValues(r, f, where);
            a.shape.insert(a.shape.end(), more.begin(), more.end());
            break;
        }
        case 2:
            code = r.uint64(f);
            break;
        case 21: { // enumeratedShapes { repeated Shape shapes = 1 }
            // Enumerated shapes and ranges exclude each other, so whichever comes later in the
            // file starts from a cleared constraint.
            a.constraint = {};
            a.constraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
            ProtoReader shapes = r.message(f);
            ProtoField s;
            while (shapes.next(s))
                if (s.number == 1)
                    a.constraint.enumeratedShapes.push_back(repeatedShape(shapes.message(s), where));
            break;
        }
        case 31: { // shapeRange { repeated SizeRange sizeRanges = 1 }
            a.constraint = {};
            a.constraint.type = MLMultiArrayShapeConstraint::Type::range;
            ProtoReader ranges = r.message(f);
            ProtoField s;
            while (ranges.next(s)) {
                if (s.number != 1) continue;
                ProtoReader range = ranges.message(s);
                // What a range keeps for bounds that are absent: from 0, with the mark for a
                // negative upper bound.
                MLSizeRange sr{0, -1};
                ProtoField b;
                while (range.next(b)) {
                    if (b.number == 1) sr.lower = static_cast<std::int64_t>(range.uint64(b));
                    if (b.number == 2) sr.upper = range.int64(b);
                }
                // The lower bound is read as unsigned, so it is negative here only when it was
                // beyond the int64 range.
                if (sr.lower < 0) ranges.fail(s.offset, where + ": a size range has an invalid lower bound");
                // All negative upper bounds become the single mark -1, so -7 and -1 mean the same
                // to later code.
                if (sr.upper < 0) sr.upper = -1;
                a.constraint.sizeRangeForDimension.push_back(sr);
            }
            break;
        }
        default:
            break;
        }
    }
    a.dataType = arrayDataType(code, r, where);
    using Type = MLMultiArrayShapeConstraint::Type;
    // A constraint without entries falls back to the default one. This has to come before the
    // shape is filled in, because front() on an empty list is undefined.
    if (a.constraint.type == Type::enumerated && a.constraint.enumeratedShapes.empty()) a.constraint = {};
    if (a.constraint.type == Type::range && a.constraint.sizeRangeForDimension.empty()) a.constraint = {};
    if (a.shape.empty() && a.constraint.type == Type::enumerated)
        a.shape = a.constraint.enumeratedShapes.front();
    // Uses the lower bounds as the default shape when the file gives none: ranges 1 to 10 and 4 to
    // 4 give {1, 4}.
    if (a.shape.empty() && a.constraint.type == Type::range)
        for (const auto& range : a.constraint.sizeRangeForDimension) a.shape.push_back(range.lower);
    return a;
}

MLFeatureDescription feature(ProtoReader r) {
    MLFeatureDescription d;
    // Only opened after the loop, because the errors raised while reading the type name the
    // feature, and the name may follow the type in the file.
    std::optional<ProtoReader> type;
    ProtoField f;
    while (r.next(f)) {
        if (f.number == 1) d.name = r.string(f);
        if (f.number == 2) d.shortDescription = r.string(f);
        if (f.number == 3) type = r.message(f);
    }
    if (d.name.empty()) r.fail(r.baseOffset(), "a feature has no name");
    // A feature without a type is accepted and keeps the default type of the description.
    if (!type) return d;
    const std::string where = "feature '" + d.name + "'";
    std::optional<std::pair<ProtoReader, ProtoField>> payload;
    while (type->next(f)) {
        // The field number is cast straight to the enum, so the values 1 to 8 of MLFeatureType
        // must stay equal to the field numbers in the file.
        if (f.number >= 1 && f.number <= 8) {
            d.type = static_cast<MLFeatureType>(f.number);
            // Keeps a copy of the reader with the field, so that just the last type present is
            // opened, after the loop.
            payload.emplace(*type, f);
        } else if (f.number == 1000) {
            d.isOptional = type->boolean(f);
        }
    }
    if (!payload) return d;
    const auto& [owner, field] = *payload;
    if (d.type == MLFeatureType::multiArray) {
        auto a = arrayType(owner.message(field), where);
        d.multiArrayConstraint =
            MLMultiArrayConstraint{std::move(a.shape), a.dataType, std::move(a.constraint)};
    } else if (d.type == MLFeatureType::state) {
        ProtoReader state = owner.message(field);
        ProtoField s;
        std::optional<ArrayType> array;
        while (state.next(s))
            if (s.number == 1) array = arrayType(state.message(s), where);
        if (!array) state.fail(field.offset, where + ": a state has no array type");
        d.stateConstraint = MLStateConstraint{std::move(array->shape), array->dataType};
    }
    return d;
}

// The features of one function, set aside until description knows which function is wanted.
struct FeatureLists {
    std::vector<MLFeatureDescription> inputs, outputs, states;
};

void metadata(ProtoReader m, MLModelDescription& d) {
    ProtoField g;
    while (m.next(g)) {
        if (g.number == 1) d.shortDescription = m.string(g);
        if (g.number == 2) d.versionString = m.string(g);
        if (g.number == 3) d.author = m.string(g);
        if (g.number == 4) d.license = m.string(g);
        if (g.number != 100) continue;
        // Read by hand and not with mapEntry, which opens the value as a message, while here it is
        // a string.
        ProtoReader entry = m.message(g);
        std::string key, value;
        ProtoField h;
        while (entry.next(h)) {
            if (h.number == 1) key = entry.string(h);
            if (h.number == 2) value = entry.string(h);
        }
        // A repeated key keeps its last value, and an entry without a value is stored as an empty
        // string.
        d.userDefinedMetadata[key] = std::move(value);
    }
}

// Pairs the name with its lists only at the end, so the name may come after the features it
// belongs to.
std::pair<std::string, FeatureLists> functionDescription(ProtoReader fn) {
    std::pair<std::string, FeatureLists> entry;
    ProtoField g;
    while (fn.next(g)) {
        if (g.number == 1) entry.first = fn.string(g);
        if (g.number == 2) entry.second.inputs.push_back(feature(fn.message(g)));
        if (g.number == 3) entry.second.outputs.push_back(feature(fn.message(g)));
        if (g.number == 6) entry.second.states.push_back(feature(fn.message(g)));
    }
    return entry;
}

// Fills defaultFunction as a second result; it is left as it was when the file names none.
MLModelDescription description(ProtoReader r, const std::string& functionName, std::string& defaultFunction) {
    MLModelDescription d;
    std::vector<std::pair<std::string, FeatureLists>> functions;
    ProtoField f;
    while (r.next(f)) {
        if (f.number == 1) d.inputs.push_back(feature(r.message(f)));
        if (f.number == 10) d.outputs.push_back(feature(r.message(f)));
        if (f.number == 13) d.states.push_back(feature(r.message(f)));
        if (f.number == 20) functions.push_back(functionDescription(r.message(f)));
        if (f.number == 21) defaultFunction = r.string(f);
        if (f.number == 100) metadata(r.message(f), d);
    }
    if (!functions.empty()) {
        // Chosen after the loop, because the default name may follow the functions in the file. An
        // empty functionName asks for the default one.
        const std::string& wanted = functionName.empty() ? defaultFunction : functionName;
        for (auto& [name, lists] : functions) {
            // When no name matches, the feature lists read from the top level stay in place. A
            // match replaces all three lists, even with empty ones.
            if (name != wanted) continue;
            d.inputs = std::move(lists.inputs);
            d.outputs = std::move(lists.outputs);
            d.states = std::move(lists.states);
        }
    }
    return d;
}

// ---- the program

class ProgramReader {
public:
    // Needs a fresh ProgramReader for each program, since the operation numbers go on from ops_.
    Program program(ProtoReader r) {
        Program p;
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) {
                p.version = std::to_string(r.int64(f));
            } else if (f.number == 2) {
                auto [name, body] = mapEntry(r, f);
                p.functions.push_back(function(std::move(name), std::move(body)));
            } else if (f.number == 4) {
                auto [name, body] = mapEntry(r, f);
                p.attributes.insert_or_assign(std::move(name), value(std::move(body), 0));
            }
        }
        if (p.functions.empty()) r.fail(r.baseOffset(), "the program has no function");
        return p;
    }

private:
    Function function(std::string name, ProtoReader r) {
        Function fn;
        fn.name = std::move(name);
        fn.line = ops_ + 1;
        std::vector<std::pair<std::string, ProtoReader>> blocks;
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) fn.inputs.push_back(namedType(r.message(f)));
            if (f.number == 2) fn.opsetTag = r.string(f);
            // Blocks are kept as unread readers, because the tag that selects one may come later.
            // Blocks for other opsets are not parsed and take no operation numbers.
            if (f.number == 3) blocks.push_back(mapEntry(r, f));
        }
        // Has to run on the tag as the file spells it, as does the search for the block below.
        fn.opset = opsetOf(fn.opsetTag);
        if (fn.opset == 0)
            throw MLModelError(MLModelError::Kind::unsupported, r.fileName() + ": function '" + fn.name +
                                                                    "' has unsupported opset '" +
                                                                    fn.opsetTag + "'");
        bool found = false;
        for (auto& [key, reader] : blocks) {
            if (key != fn.opsetTag) continue;
            fn.body = block(std::move(reader));
            found = true;
        }
        if (!found)
            throw MLModelError(MLModelError::Kind::corrupt, r.fileName() + ": function '" + fn.name +
                                                                "' has no block for its opset '" +
                                                                fn.opsetTag + "'");
        // Replaced only now that the block has been found by the original tag: "CoreML7" ends up
        // as "ios17".
        fn.opsetTag = "ios" + std::to_string(fn.opset);
        return fn;
    }

    // Calls operation, which calls back here for nested blocks, so a branch within a branch is
    // read by the same two methods.
    Block block(ProtoReader r) {
        Block b;
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) b.inputs.push_back(namedType(r.message(f)));
            if (f.number == 2) b.outputs.push_back(r.string(f));
            if (f.number == 3) b.ops.push_back(operation(r.message(f)));
        }
        return b;
    }

    Operation operation(ProtoReader r) {
        Operation op;
        // Numbered on entry, before its nested blocks are read. A branch numbered 7 whose two
        // blocks hold one operation each therefore gets 8 and 9 inside it, and the next operation
        // is 10.
        op.line = ++ops_;
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) op.type = r.string(f);
            if (f.number == 3) op.outputs.push_back(namedType(r.message(f)));
            if (f.number == 4) op.blocks.push_back(block(r.message(f)));
            if (f.number == 2) {
                auto [name, body] = mapEntry(r, f);
                // The operation's number goes along, so that literals in its arguments carry it as
                // their line. A repeated argument name keeps the last value.
                op.args.insert_or_assign(std::move(name), argument(std::move(body), op.line));
            }
            if (f.number == 5) {
                auto [name, body] = mapEntry(r, f);
                op.attrs.insert_or_assign(std::move(name), value(std::move(body), op.line));
            }
        }
        // Checked after the loop since the type may come last; the number in the message is the
        // only way to tell operations apart here.
        if (op.type.empty()) r.fail(r.baseOffset(), "operation " + std::to_string(op.line) + " has no type");
        return op;
    }

    Argument argument(ProtoReader r, int line) {
        Argument a;
        ProtoField f;
        while (r.next(f)) {
            if (f.number != 1) continue;
            ProtoReader br = r.message(f);
            Binding b;
            ProtoField g;
            while (br.next(g)) {
                if (g.number == 1) {
                    b.name = br.string(g);
                    // A binding is either a name or a literal. Setting one clears the other, so
                    // the last one in the file wins and both are never set together.
                    b.literal.reset();
                } else if (g.number == 2) {
                    b.literal = std::make_shared<Literal>(value(br.message(g), line));
                    b.name.clear();
                }
            }
            // Also refuses a binding whose name is present but empty, which nothing could be
            // looked up by.
            if (b.name.empty() && !b.literal) r.fail(f.offset, "an argument binding is empty");
            a.bindings.push_back(std::move(b));
        }
        // Two bindings, as in values = (h, n), make a tuple and a single one does not. An argument
        // without bindings counts as an empty tuple, so code that is not expecting a tuple can
        // rely on exactly one binding.
        a.isTuple = a.bindings.size() != 1;
        return a;
    }

    NamedType namedType(ProtoReader r) {
        NamedType t;
        std::optional<ValueType> type;
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) t.name = r.string(f);
            if (f.number == 2) type = valueType(r.message(f));
        }
        // The name is checked first, because the message about a missing type uses it.
        if (t.name.empty()) r.fail(r.baseOffset(), "a named value has no name");
        if (!type) r.fail(r.baseOffset(), "value '" + t.name + "' has no type");
        t.type = std::move(*type);
        return t;
    }

    // Calls itself for the element types of lists, tuples and dictionaries and for the type inside
    // a state. When several kinds are present, the last one stays.
    ValueType valueType(ProtoReader r) {
        std::optional<ValueType> vt;
        ProtoField f;
        while (r.next(f)) {
            switch (f.number) {
            case 1:
                vt = tensorType(r.message(f));
                break;
            case 2: { // list { type 1, length 2 }
                ProtoReader l = r.message(f);
                ValueType t;
                t.kind = ValueType::Kind::list;
                ProtoField g;
                while (l.next(g))
                    if (g.number == 1) t.children = {valueType(l.message(g))};
                // The element type is required, while the list's length is passed over and not
                // kept.
                if (t.children.empty()) l.fail(f.offset, "a list type has no element type");
                vt = std::move(t);
                break;
            }
            case 3: { // tuple { repeated types 1 }
                ProtoReader l = r.message(f);
                ValueType t;
                t.kind = ValueType::Kind::tuple;
                ProtoField g;
                while (l.next(g))
                    if (g.number == 1) t.children.push_back(valueType(l.message(g)));
                // A tuple without element types is accepted, unlike a list or a dictionary.
                vt = std::move(t);
                break;
            }
            case 4: { // dictionary { keyType 1, valueType 2 }
                ProtoReader l = r.message(f);
                ValueType t;
                t.kind = ValueType::Kind::dict;
                std::optional<ValueType> key, val;
                ProtoField g;
                while (l.next(g)) {
                    if (g.number == 1) key = valueType(l.message(g));
                    if (g.number == 2) val = valueType(l.message(g));
                }
                if (!key || !val) l.fail(f.offset, "a dictionary type needs a key and a value type");
                // The order is fixed as key, then value, whichever came first in the file; users
                // of a dictionary type tell the two apart by position.
                t.children = {std::move(*key), std::move(*val)};
                vt = std::move(t);
                break;
            }
            case 5: { // state { wrappedType 1 }
                ProtoReader l = r.message(f);
                std::optional<ValueType> inner;
                ProtoField g;
                while (l.next(g))
                    if (g.number == 1) inner = valueType(l.message(g));
                if (!inner || inner->kind != ValueType::Kind::tensor)
                    l.fail(f.offset, "a state must wrap a tensor");
                // A state is the wrapped tensor type with its kind changed, not a parent with a
                // child, so its element type and dimensions are read from the type itself.
                inner->kind = ValueType::Kind::state;
                vt = std::move(inner);
                break;
            }
            default:
                break;
            }
        }
        if (!vt) r.fail(r.baseOffset(), "a value type is empty");
        return std::move(*vt);
    }

    ValueType tensorType(ProtoReader r) {
        ValueType vt;
        std::uint64_t code = 0;
        std::int64_t rank = 0;
        std::size_t start = 0;
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 1) code = r.uint64(f);
            if (f.number == 2) rank = r.int64(f);
            if (f.number == 3) {
                // Remembers the offset of the first dimension for the error messages below; it
                // stays 0 for a type without dimensions.
                if (vt.dims.empty()) start = f.offset;
                ProtoReader d = r.message(f);
                // -1 stands for an unknown dimension and also remains when the dimension message
                // is empty.
                std::int64_t size = -1;
                ProtoField g;
                while (d.next(g)) {
                    if (g.number == 1) { // constant { size 1 }
                        ProtoReader c = d.message(g);
                        // A constant dimension whose size is absent counts as 0, the protobuf
                        // default, and not as unknown.
                        std::uint64_t s = 0;
                        ProtoField h;
                        while (c.next(h))
                            if (h.number == 1) s = c.uint64(h);
                        // Compared while still unsigned: a huge value cast first could turn
                        // negative and pass for an unknown dimension.
                        if (s > static_cast<std::uint64_t>(kMaxLiteralElements))
                            c.fail(g.offset, "a dimension is too large");
                        size = static_cast<std::int64_t>(s);
                    } else if (g.number == 2) {
                        size = -1;
                    }
                }
                vt.dims.push_back(size);
            }
        }
        const auto dtype = dtypeOfCode(code);
        if (!dtype)
            throw MLModelError(MLModelError::Kind::unsupported,
                               r.fileName() + ": unsupported element type " + std::to_string(code));
        vt.dtype = *dtype;
        // A negative rank means that the rank is unknown, and dimensions given along with it are
        // dropped. Otherwise the rank must match the dimensions listed: rank 2 with [1, 4] passes,
        // rank 3 does not.
        if (rank < 0) {
            vt.unknownRank = true;
            vt.dims.clear();
        } else if (rank != static_cast<std::int64_t>(vt.dims.size())) {
            r.fail(start, "a tensor type of rank " + std::to_string(rank) + " has " +
                              std::to_string(vt.dims.size()) + " dimensions");
        }
        // No value is larger; the sizes worked out from such a type would overflow.
        if (!declaredShapeFits(vt.dims))
            r.fail(start, "tensor shape " + shapeText(vt.dims) + " is too large");
        return vt;
    }

    // Records only where the weights lie and reads none of them. The type must be a tensor with
    // every dimension known, because the amount of data follows from the type alone. An absent
    // offset stays at its default.
    static BlobRef blobRef(ProtoReader b, const ValueType& type, std::size_t at) {
        BlobRef ref;
        ProtoField g;
        while (b.next(g)) {
            if (g.number == 1) ref.path = b.string(g);
            if (g.number == 2) ref.offset = b.uint64(g);
        }
        if (type.kind != ValueType::Kind::tensor || type.unknownRank)
            b.fail(at, "a weight value must be a tensor of known shape");
        for (const auto d : type.dims)
            if (d < 0) b.fail(at, "a weight value cannot have an unknown dimension");
        if (ref.path.empty()) b.fail(at, "a weight value has no file name");
        return ref;
    }

    Literal value(ProtoReader r, int line) {
        Literal lit;
        lit.line = line;
        std::optional<ValueType> type;
        // Only the places are noted in the loop. The content is checked against the type, which
        // may come after it in the file, so it is opened once the type is known.
        std::optional<ProtoField> immediate, blob;
        ProtoField f;
        while (r.next(f)) {
            if (f.number == 2) type = valueType(r.message(f));
            if (f.number == 3) {
                immediate = f;
                // Immediate and blob content are alternatives: each one clears the other, and the
                // last one present wins.
                blob.reset();
            }
            if (f.number == 5) {
                blob = f;
                immediate.reset();
            }
        }
        if (!type) r.fail(r.baseOffset(), "a value has no type");
        lit.type = std::move(*type);
        if (blob) {
            lit.blob = blobRef(r.message(*blob), lit.type, blob->offset);
            // A blob literal is complete here and has no inline content; exactly this branch sets
            // lit.blob.
            return lit;
        }
        if (!immediate) r.fail(r.baseOffset(), "a value has no content");
        ProtoReader im = r.message(*immediate);
        ProtoField g;
        std::optional<ProtoField> content;
        // The same rule one level down: the last of the four kinds of content counts, and the
        // earlier ones are not opened.
        while (im.next(g))
            if (g.number >= 1 && g.number <= 4) content = g;
        if (!content) im.fail(immediate->offset, "an immediate value is empty");
        switch (content->number) {
        case 1:
            // The declared type and the kind of content are stored separately in the file, so they
            // can disagree; tensorValue relies on this check for its element type and dimensions.
            if (lit.type.kind != ValueType::Kind::tensor)
                im.fail(content->offset, "a tensor value of another type");
            lit.tensor = tensorValue(im.message(*content), lit.type, content->offset);
            break;
        case 2: {
            if (lit.type.kind != ValueType::Kind::tuple)
                im.fail(content->offset, "a tuple value of another type");
            ProtoReader t = im.message(*content);
            ProtoField h;
            // Each element is a full value with its own type, read by this same method and given
            // the line of the same operation.
            while (t.next(h))
                if (h.number == 1) lit.tuple.push_back(value(t.message(h), line));
            break;
        }
        case 3:
            // The list type itself can be read by valueType; only literals of it are refused, and
            // as unsupported because the file may be well formed.
            throw MLModelError(MLModelError::Kind::unsupported,
                               r.fileName() + " operation " + std::to_string(line) +
                                   ": literal values of type list are not supported");
        case 4: {
            if (lit.type.kind != ValueType::Kind::dict)
                im.fail(content->offset, "a dictionary value of another type");
            ProtoReader t = im.message(*content);
            ProtoField h;
            while (t.next(h)) {
                if (h.number != 1) continue;
                ProtoReader pair = t.message(h);
                std::optional<Literal> key, val;
                ProtoField k;
                while (pair.next(k)) {
                    if (k.number == 1) key = value(pair.message(k), line);
                    if (k.number == 2) val = value(pair.message(k), line);
                }
                if (!key || !val) t.fail(h.offset, "a dictionary entry needs a key and a value");
                // Keys and values lie in two parallel lists, matched by index. They are added
                // together, after both are known to be present, so the lists stay equally long.
                lit.dictKeys.push_back(std::move(*key));
                lit.dictValues.push_back(std::move(*val));
            }
            break;
        }
        default:
            break;
        }
        return lit;
    }

    // The elements of a TensorValue: one member of a oneof, each a list in its field 1.
    struct TensorPayload {
        std::uint32_t kind = 0;            // the member: 1 floats ... 7 bytes; 0 none
        std::vector<std::uint64_t> words;  // ints, bools, longInts, doubles
        std::vector<std::uint32_t> floats; // floats
        std::vector<std::string> strings;  // strings
        std::vector<std::byte> raw;        // bytes
    };

    // Gathers the elements in the form in which they are stored and leaves conversion and counting
    // to tensorValue, since it does not know the tensor's type.
    static TensorPayload readPayload(ProtoReader r) {
        TensorPayload p;
        ProtoField f;
        while (r.next(f)) {
            if (f.number < 1 || f.number > 7) continue;
            // A oneof: the last member present wins.
            p = TensorPayload{f.number, {}, {}, {}, {}};
            ProtoReader list = r.message(f);
            ProtoField g;
            while (list.next(g)) {
                if (g.number != 1) continue;
                if (p.kind == 1) {
                    // Floats are kept as 32-bit patterns, and doubles as 64-bit ones in words;
                    // tensorValue turns them back with memcpy.
                    list.appendFixed32(g, p.floats);
                } else if (p.kind == 4) {
                    p.strings.push_back(list.string(g));
                } else if (p.kind == 6) {
                    list.appendFixed64(g, p.words);
                } else if (p.kind == 7) {
                    // The bytes are taken from the field directly below, so the wire type has to
                    // be checked here first.
                    if (g.wire != WireType::lengthDelimited)
                        list.fail(g.offset, "raw tensor data is not bytes");
                    p.raw.insert(p.raw.end(), g.bytes.begin(), g.bytes.end());
                } else {
                    // Kinds 2, 3 and 5 all arrive as varints and share words; tensorValue tells
                    // them apart by kind.
                    list.appendVarints(g, p.words);
                }
            }
        }
        return p;
    }

    Tensor tensorValue(ProtoReader r, const ValueType& type, std::size_t at) const {
        if (type.unknownRank) r.fail(at, "a literal value must have a known rank");
        Shape shape;
        for (const auto d : type.dims) {
            if (d < 0) r.fail(at, "a literal value cannot have an unknown dimension");
            shape.push_back(d);
        }
        // Must come before elementCount: with the product bounded by 2^32, the count and the byte
        // sizes worked out from it fit in 64 bits.
        if (!shapeWithin(shape, kMaxLiteralElements)) r.fail(at, "a literal value is too large");
        const std::int64_t count = elementCount(shape);
        TensorPayload payload = readPayload(r);
        const std::uint32_t kind = payload.kind;
        auto& words = payload.words;
        auto& floats = payload.floats;
        auto& strings = payload.strings;
        auto& raw = payload.raw;
        const DType dtype = type.dtype;
        // Reports a wrong number of elements. A type of shape [1, 4] needs exactly 4, and a single
        // value is not spread over the rest.
        const auto mismatch = [&](std::size_t n) {
            r.fail(at, "literal has " + std::to_string(n) + " elements but its type " + typeText(type) +
                           " needs " + std::to_string(count));
        };
        if (dtype == DType::string) {
            // An empty string tensor may come without content, as there is nothing to write;
            // otherwise the content must be strings.
            if (kind != 4 && !(kind == 0 && count == 0)) r.fail(at, "a string tensor holds no strings");
            if (static_cast<std::int64_t>(strings.size()) != count) mismatch(strings.size());
            return Tensor::strings(std::move(shape), std::move(strings));
        }
        if (kind == 4) r.fail(at, "a tensor of type " + typeText(type) + " holds strings");
        // The same allowance for numbers: content may be missing only when the shape holds no
        // elements, as [0, 4] does.
        if (kind == 0) {
            if (count != 0) r.fail(at, "a tensor value holds no data");
            return Tensor(dtype, std::move(shape));
        }
        // Raw data is measured in bytes and may be packed, so it cannot go through the element
        // count check below.
        if (kind == 7) return rawTensor(r, at, raw, dtype, std::move(shape), count, type);
        // Kinds 2, 3, 5 and 6 all fill words with one entry per element, so its size is the
        // element count for each of them.
        const std::size_t n = kind == 1 ? floats.size() : words.size();
        if (static_cast<std::int64_t>(n) != count) mismatch(n);
        Tensor t(dtype, std::move(shape));
        std::byte* out = t.mutableBytes();
        if (kind == 1) {
            for (std::int64_t i = 0; i < count; ++i) {
                float v;
                std::memcpy(&v, &floats[static_cast<std::size_t>(i)], 4);
                // When the types match, the bits are copied as they are; any other element type
                // goes through storeNumber, which takes the value as a number.
                if (dtype == DType::fp32)
                    std::memcpy(out + i * 4, &v, 4);
                else
                    storeNumber(t, i, v);
            }
        } else if (kind == 6) {
            for (std::int64_t i = 0; i < count; ++i) {
                double v;
                std::memcpy(&v, &words[static_cast<std::size_t>(i)], 8);
                // The same shortcut for doubles, which keeps an fp64 tensor exactly as stored.
                if (dtype == DType::fp64)
                    std::memcpy(out + i * 8, &v, 8);
                else
                    storeNumber(t, i, v);
            }
        } else {
            // int32 values arrive as sign-extended varints and are truncated first; int64 ones are
            // copied whole so that no precision is lost through a double.
            const bool wide = dtype == DType::int64 || dtype == DType::uint64;
            for (std::int64_t i = 0; i < count; ++i) {
                const std::uint64_t w = words[static_cast<std::size_t>(i)];
                // Kind 2 keeps the low 32 bits as a signed number: -1 arrives as 64 one bits and
                // becomes -1 again. Kind 3 reads any non-zero word as 1, and the remaining kind
                // keeps all 64 bits.
                const std::int64_t v = kind == 2   ? static_cast<std::int32_t>(w)
                                       : kind == 3 ? (w != 0 ? 1 : 0)
                                                   : static_cast<std::int64_t>(w);
                // A double holds whole numbers exactly only up to 2^53, so 2^53 + 1 would change
                // on its way through storeNumber. The narrower types fit.
                if (wide)
                    std::memcpy(out + i * 8, &v, 8);
                else
                    storeNumber(t, i, static_cast<double>(v));
            }
        }
        return t;
    }

    static Tensor rawTensor(const ProtoReader& r, std::size_t at, const std::vector<std::byte>& raw,
                            DType dtype, Shape shape, std::int64_t count, const ValueType& type) {
        // Above zero for types packed several to a byte, which need their own size rule and
        // unpacking.
        const int bits = subByteBits(dtype);
        const auto size = static_cast<std::uint64_t>(raw.size());
        // Packed data is rounded up to whole bytes: five int4 elements take (5 * 4 + 7) / 8 = 3
        // bytes, the last half unused. The count is at most 2^32, so the product cannot overflow
        // 64 bits.
        const std::uint64_t expected = bits > 0 ? (static_cast<std::uint64_t>(count) * bits + 7) / 8
                                                : static_cast<std::uint64_t>(count) * storageSize(dtype);
        // The size must match exactly. The copies below depend on it, as they do not check lengths
        // themselves.
        if (size != expected)
            r.fail(at, "raw data of " + std::to_string(size) + " bytes does not fit " + typeText(type));
        Tensor t(dtype, std::move(shape));
        // Leaves before any copying, because an empty vector may give a null pointer, which memcpy
        // must not be handed even for a length of 0.
        if (count == 0) return t;
        if (bits > 0) {
            // In memory each packed element takes a byte of its own, hence a span of count bytes.
            unpackBits(raw, bits, count, std::span(t.mut<std::uint8_t>(), static_cast<std::size_t>(count)));
            if (dtype == DType::int4) {
                auto* p = t.mut<std::uint8_t>();
                // Extends the sign of a 4-bit number to the whole byte: 13 (0x0D) becomes 0xFD,
                // which is -3, while 7 and below stay as they are.
                for (std::int64_t i = 0; i < count; ++i)
                    if (p[i] >= 8) p[i] = static_cast<std::uint8_t>(p[i] | 0xF0);
            }
        } else if (dtype == DType::boolean) {
            // Bytes other than 0 and 1 are possible in raw data, so they are brought to 1 and
            // later code can compare with it.
            for (std::int64_t i = 0; i < count; ++i)
                t.mut<std::uint8_t>()[i] = raw[static_cast<std::size_t>(i)] != std::byte{0} ? 1 : 0;
        } else {
            // Copied without swapping bytes, so the data has to be in the byte order of the
            // machine.
            std::memcpy(t.mutableBytes(), raw.data(), raw.size());
        }
        return t;
    }

    // Operations numbered so far, counted across functions and nested blocks and never reset, so a
    // number names one operation within the program.
    int ops_ = 0;
};

// ---- the package folder

[[noreturn]] void manifestError(const std::string& where, const std::string& what) {
    // parseModelSpec uses this too, for a model without a program; the place named is then the
    // model file and not the manifest.
    throw MLModelError(MLModelError::Kind::corrupt, where + ": " + what);
}

// The root item's path, relative to Data/, checked not to leave it.
std::filesystem::path rootItemPath(const std::string& text, const std::string& where) {
    using nlohmann::json;
    // A manifest nests three levels; deeper ones are refused before parsing, as metadata.json is
    // (ModelMetadata), since copying a parsed document recurses once per level.
    constexpr int kMaxNesting = 64;
    if (system::nestsDeeperThan(text, kMaxNesting))
        manifestError(where, "values nested more than " + std::to_string(kMaxNesting) + " deep");
    const json root = json::parse(text, nullptr, false);
    // The parse reports bad text as a discarded value and does not throw, so this one test covers
    // both invalid JSON and a top level that is not an object.
    if (root.is_discarded() || !root.is_object()) manifestError(where, "not a JSON object");
    // The version may be missing; it is checked only when present.
    if (const auto v = root.find("fileFormatVersion"); v != root.end()) {
        if (!v->is_string()) manifestError(where, "'fileFormatVersion' is not a string");
        const std::string version = v->get<std::string>();
        // Only the leading digits count: "1.0.0" is read as 1 and accepted, "2.0" is unsupported,
        // and "v1" has no leading digit and is corrupt.
        std::size_t digits = 0;
        while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9') ++digits;
        if (digits == 0) manifestError(where, "bad 'fileFormatVersion' '" + version + "'");
        // The length is tested first, so stoi sees at most three digits and cannot go out of
        // range.
        if (digits > 3 || std::stoi(version.substr(0, digits)) > 1)
            throw MLModelError(MLModelError::Kind::unsupported,
                               where + ": unsupported file format version '" + version + "'");
    }
    const auto id = root.find("rootModelIdentifier");
    if (id == root.end() || !id->is_string()) manifestError(where, "no 'rootModelIdentifier'");
    const auto items = root.find("itemInfoEntries");
    if (items == root.end() || !items->is_object()) manifestError(where, "no 'itemInfoEntries'");
    const std::string key = id->get<std::string>();
    // The root identifier is a key into the entries, so a manifest naming an item it does not list
    // is refused here.
    const auto item = items->find(key);
    if (item == items->end() || !item->is_object())
        manifestError(where, "the root item '" + key + "' is not listed in 'itemInfoEntries'");
    const auto path = item->find("path");
    if (path == item->end() || !path->is_string() || path->get<std::string>().empty())
        manifestError(where, "the root item '" + key + "' has no path");
    const std::string p = path->get<std::string>();
    // Normalising folds inner ".." parts, so a path that climbs out shows it at the front:
    // "a/../../x" becomes "../x", while "a/../x" is just "x".
    const std::filesystem::path relative = std::filesystem::path(p).lexically_normal();
    // A path ending in a slash has no file name and is refused as well. A zero character would end
    // the path early in system calls, so the path opened would differ from the one checked.
    if (relative.is_absolute() || relative.empty() || *relative.begin() == ".." || !relative.has_filename() ||
        p.find('\0') != std::string::npos)
        manifestError(where, "the root item path '" + p + "' leaves the package");
    return relative;
}

} // namespace

ModelSpec parseModelSpec(std::span<const std::byte> bytes, const std::string& fileName,
                         const std::string& functionName) {
    ModelSpec spec;
    ProtoReader model(bytes, fileName);
    // Only the positions are kept in the loop, so when a field is repeated the last one is parsed
    // and the earlier ones are skipped.
    std::optional<ProtoField> descriptionField, programField;
    std::uint32_t otherKind = 0;
    ProtoField f;
    while (model.next(f)) {
        if (f.number == 1) {
            spec.specificationVersion = model.int32(f);
        } else if (f.number == 2) {
            descriptionField = f;
        } else if (f.number == 502) {
            programField = f;
            // Forgets another model kind seen earlier, as the branch below forgets the program:
            // 500 followed by 502 is a program, while 502 followed by 500 is refused as kind 500.
            otherKind = 0;
        } else if (f.number >= 200 && f.number != 502 && f.wire == WireType::lengthDelimited) {
            // Every other model kind sits in the same oneof; the last one present wins.
            otherKind = f.number;
            programField.reset();
        }
    }
    // Comes before the test for a missing program, so a model of another kind is reported as
    // unsupported and not as corrupt.
    if (otherKind != 0)
        throw MLModelError(MLModelError::Kind::unsupported, fileName +
                                                                ": the model is not a program (model kind " +
                                                                std::to_string(otherKind) + ")");
    if (!programField) manifestError(fileName, "the model holds no program");
    // A model without a description keeps the default one. functionName selects only the features
    // described; the program is read with all its functions.
    if (descriptionField)
        spec.description =
            description(model.message(*descriptionField), functionName, spec.defaultFunctionName);
    ProgramReader reader;
    spec.program = reader.program(model.message(*programField));
    return spec;
}

ModelPackage readModelPackage(const std::filesystem::path& package, const std::string& functionName) {
    std::filesystem::path folder = package;
    // A path ending in a slash, like "dir/M.mlpackage/", has no file name. Its parent is the same
    // folder without the slash, which gives the messages below a name to show.
    if (!folder.has_filename()) folder = folder.parent_path();
    const std::string name = folder.filename().string();
    std::error_code ec;
    // With an error code the call does not throw, so a folder that cannot be examined is reported
    // as not found.
    if (!std::filesystem::is_directory(folder, ec))
        throw MLModelError(MLModelError::Kind::io, "Model package not found at " + package.string());
    const auto manifestPath = folder / "Manifest.json";
    const std::string manifestName = name + "/Manifest.json";
    if (!std::filesystem::exists(manifestPath, ec))
        throw MLModelError(MLModelError::Kind::io, name + ": Manifest.json is missing");
    std::string manifest;
    try {
        // File errors are turned into MLModelError of kind io, here and at the mapping below, so
        // that callers have one type to catch.
        manifest = system::readFile(manifestPath);
    } catch (const system::FileError& e) {
        throw MLModelError(MLModelError::Kind::io, name + ": cannot read Manifest.json: " + e.what());
    }
    const auto relative = rootItemPath(manifest, manifestName);
    const auto data = folder / "Data";
    const auto specPath = data / relative;
    ModelPackage result;
    result.specFileName = name + "/Data/" + relative.generic_string();
    // Symbolic links inside the package must not lead out of it either.
    const auto base = std::filesystem::weakly_canonical(data, ec);
    const auto full = std::filesystem::weakly_canonical(specPath, ec);
    // A path outside begins with "..": from /p/Data to /q/m the way is "../../q/m". No way at all
    // gives an empty path, refused too.
    const auto inside = full.lexically_relative(base);
    if (ec || inside.empty() || *inside.begin() == "..")
        manifestError(manifestName,
                      "the root item path '" + relative.generic_string() + "' leaves the package");
    if (!std::filesystem::is_regular_file(full, ec))
        throw MLModelError(MLModelError::Kind::io, result.specFileName + " is missing");
    std::optional<system::MappedFile> mapped;
    try {
        // The mapping ends with this function, so nothing stored in the result may point into its
        // bytes.
        mapped.emplace(system::MappedFile::open(full));
    } catch (const system::FileError& e) {
        throw MLModelError(MLModelError::Kind::io, "cannot read " + result.specFileName + ": " + e.what());
    }
    result.spec = parseModelSpec(mapped->bytes(), result.specFileName, functionName);
    // Taken from the resolved path, so it is the folder where the model file really lies, even
    // when links lead to it.
    result.modelFolder = full.parent_path();
    return result;
}

} // namespace platform::ml
