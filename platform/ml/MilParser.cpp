/*
 * Turns program text into a tree of functions, blocks, operations, types and literal values. The
 * whole text is first split into tokens; a recursive descent then walks them from the program down
 * to single values, reading types and literals where they occur. The methods share one read
 * position and one nesting counter, so a method that reads a construct leaves the position just
 * past it. Malformed input throws MLModelError and ends the parse. Value names are recorded
 * without being resolved, and weights kept in files become a path and an offset without a file
 * being opened.
 */
#include "platform/ml/MilParser.hpp"

#include "platform/ml/MLModelError.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::ml {
namespace {

enum class Tok { ident, number, string, punct, end };

// Holds its own copy of the text, so tokens do not depend on the input view once lexing is done.
struct Token {
    Tok kind = Tok::end;
    std::string text; // identifier, number text, decoded string, or punctuation
    int line = 0;
};

// One limit for nested types, lists, literals and blocks, counted together by enter(). It bounds
// the recursion, so deeply nested text ends in an error and not in an exhausted stack.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxBlocks = 8; // per statement: control flow takes two

// Serves one text, once: construct it, then call program(). The file name is only viewed, so it
// must outlive the parser. After a throw neither pos_ nor depth_ is restored, so the object cannot
// go on parsing.
class Parser {
public:
    // All of the text is lexed before any grammar is checked, so a bad character near the end is
    // reported ahead of a syntax error near the start.
    Parser(std::string_view text, std::string_view fileName) : fileName_(fileName) { lex(text); }

    Program program();

private:
    // ---- lexing
    [[noreturn]] void failAt(int line, const std::string& what) const {
        throw MLModelError(MLModelError::Kind::corrupt,
                           std::string(fileName_) + " line " + std::to_string(line) + ": " + what);
    }
    // Names the line of the next unread token, which can lie below the mistake: a missing `;` is
    // noticed only at the token that follows.
    [[noreturn]] void fail(const std::string& what) const { failAt(peek().line, what); }

    static bool identStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    // Digits and '@' may continue a name but not begin one. The number scan in lex() uses this
    // test too, for the letters in 0x1.8p-1 or -inf.
    static bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9') || c == '@'; }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Walks the text once, with i at the next unread character and line counting newlines from 1.
    // A pass skips a space, newline or comment, or appends one token stamped with the line on
    // which it begins.
    void lex(std::string_view s) {
        int line = 1;
        std::size_t i = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '\n') {
                ++line;
                ++i;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
                continue;
            }
            // The newline that ends the comment is left for the next pass, which counts it.
            if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            Token t;
            t.line = line;
            if (identStart(c)) {
                const std::size_t b = i;
                while (i < s.size() && identChar(s[i])) ++i;
                t.kind = Tok::ident;
                t.text = std::string(s.substr(b, i - b));
                // Unsigned inf and nan look like names but are values. As number tokens they are
                // accepted in literals, and ident() refuses them, so neither can name a value.
                if (t.text == "inf" || t.text == "nan") t.kind = Tok::number;
            } else if (digit(c) ||
                       ((c == '-' || c == '+' || c == '.') && i + 1 < s.size() &&
                        (digit(s[i + 1]) || s[i + 1] == 'i' || s[i + 1] == 'n' || s[i + 1] == '.'))) {
                // The run is collected without being judged; integer() or parseFloat() rejects
                // text such as 12abc once a value is needed. A sign starts a number only before a
                // digit, a dot, or the i or n of -inf and -nan, which leaves `->` to a later
                // branch.
                const std::size_t b = i;
                ++i;
                while (i < s.size()) {
                    const char d = s[i];
                    const char prev = s[i - 1];
                    // A sign continues the number only right after an exponent letter, so 0x1.8p-1
                    // stays one token.
                    if (identChar(d) || d == '.' ||
                        ((d == '-' || d == '+') &&
                         (prev == 'p' || prev == 'P' || prev == 'e' || prev == 'E')))
                        ++i;
                    else
                        break;
                }
                t.kind = Tok::number;
                t.text = std::string(s.substr(b, i - b));
            } else if (c == '"') {
                ++i;
                std::string v;
                bool closed = false;
                while (i < s.size()) {
                    const char d = s[i++];
                    if (d == '"') {
                        closed = true;
                        break;
                    }
                    // Strings may span lines, and their newlines must be counted or later errors
                    // would name the wrong line.
                    if (d == '\n') ++line;
                    // The escaped character is consumed here, so an escaped quote does not close
                    // the string. Apart from n and t it stands for itself, so two backslashes give
                    // one.
                    if (d == '\\' && i < s.size()) {
                        const char e = s[i++];
                        v += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                        continue;
                    }
                    v += d;
                }
                // Reported where the string opened, because the scan has by now run to the end of
                // the text.
                if (!closed) failAt(t.line, "unterminated string");
                t.kind = Tok::string;
                t.text = std::move(v);
            } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
                t.kind = Tok::punct;
                t.text = "->";
                i += 2;
            } else if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
                t.kind = Tok::punct;
                t.text = std::string(1, c);
                ++i;
            } else {
                failAt(line, std::string("unexpected character '") + c + "'");
            }
            tokens_.push_back(std::move(t));
        }
        // Carries the last line number for errors at the end of the text. It also keeps tokens_
        // from being empty, which peek() needs when it computes size() - 1.
        Token end;
        end.line = line;
        tokens_.push_back(end);
    }

    // ---- token helpers
    const Token& peek(std::size_t ahead = 0) const {
        // Looking past the end yields the end token, so callers need no bounds check. The
        // reference stays valid while pos_ moves, because tokens_ does not change after lexing.
        const std::size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[i];
    }
    bool isPunct(std::string_view p, std::size_t ahead = 0) const {
        // The kind is compared as well, so a string holding "(" is not taken for a parenthesis.
        const auto& t = peek(ahead);
        return t.kind == Tok::punct && t.text == p;
    }
    bool isIdent(std::string_view name, std::size_t ahead = 0) const {
        const auto& t = peek(ahead);
        return t.kind == Tok::ident && t.text == name;
    }
    static std::string describe(const Token& t) {
        switch (t.kind) {
        case Tok::end:
            return "end of file";
        case Tok::string:
            return "a string";
        default:
            return "'" + t.text + "'";
        }
    }
    void expect(std::string_view p) {
        if (!isPunct(p)) fail("expected '" + std::string(p) + "' but found " + describe(peek()));
        ++pos_;
    }
    bool accept(std::string_view p) {
        // On a mismatch the position is unchanged and the caller can try another form; expect() is
        // the variant that throws.
        if (!isPunct(p)) return false;
        ++pos_;
        return true;
    }
    std::string ident(const char* what) {
        if (peek().kind != Tok::ident)
            fail(std::string("expected ") + what + " but found " + describe(peek()));
        return tokens_[pos_++].text;
    }
    // Pairs with leave() around a recursive construct; the 65th open level fails. Error paths skip
    // leave(), which does no harm because a throw ends the parse.
    void enter() {
        if (++depth_ > kMaxDepth) fail("nesting too deep");
    }
    void leave() { --depth_; }

    // Tells whether a token could begin a type. The same words may also name a value or an
    // operation, so binding() and statement() look at the following token as well.
    bool isTypeStart(std::size_t ahead = 0) const {
        const auto& t = peek(ahead);
        if (t.kind != Tok::ident) return false;
        return t.text == "tensor" || t.text == "state" || t.text == "list" || t.text == "tuple" ||
               t.text == "dict" || dtypeFromName(t.text).has_value();
    }

    // ---- types
    ValueType type() {
        // int32 and tensor<int32, []> both come out as a tensor type without dimensions, so later
        // code sees no difference between the two spellings.
        enter();
        ValueType vt;
        const int line = peek().line;
        const std::string head = ident("a type");
        if (head == "tensor") {
            expect("<");
            vt.dtype = elementType(ident("an element type"), line);
            expect(",");
            dims(vt);
            expect(">");
        } else if (head == "state") {
            expect("<");
            // The state takes over the tensor's element type and dimensions and gets no child, and
            // typeText() reads them from those same fields.
            const ValueType inner = type();
            if (inner.kind != ValueType::Kind::tensor) failAt(line, "a state must wrap a tensor");
            vt = inner;
            vt.kind = ValueType::Kind::state;
            expect(">");
        } else if (head == "list") {
            vt.kind = ValueType::Kind::list;
            expect("<");
            vt.children.push_back(type());
            expect(",");
            // integer() only checks the token and leaves pos_ alone, so the number is stepped over
            // separately. The length is not kept in the type.
            if (!accept("?")) (void)integer(peek(), line);
            if (peek().kind == Tok::number) ++pos_;
            expect(">");
        } else if (head == "tuple") {
            vt.kind = ValueType::Kind::tuple;
            expect("<");
            do vt.children.push_back(type());
            while (accept(","));
            expect(">");
        } else if (head == "dict") {
            vt.kind = ValueType::Kind::dict;
            expect("<");
            // Key type first, value type second: dictBody() and typeText() index them as 0 and 1.
            vt.children.push_back(type());
            expect(",");
            vt.children.push_back(type());
            expect(">");
        } else {
            vt.dtype = elementType(head, line);
        }
        leave();
        return vt;
    }

    DType elementType(const std::string& name, int line) const {
        const auto t = dtypeFromName(name);
        if (!t) failAt(line, "unknown element type '" + name + "'");
        return *t;
    }

    // Reads [2, ?, 4] as 2, -1, 4. Brackets with nothing between them leave the list empty, which
    // means a scalar.
    void dims(ValueType& vt) {
        const int line = peek().line;
        expect("[");
        if (accept("]")) return;
        do {
            if (accept("?")) {
                vt.dims.push_back(-1);
            } else {
                const std::int64_t d = integer(peek(), peek().line);
                ++pos_;
                // Refusing written negatives keeps -1 free to mean an unknown size.
                if (d < 0) fail("negative dimension");
                vt.dims.push_back(d);
            }
        } while (accept(","));
        expect("]");
        // No value is larger; the sizes worked out from such a type would overflow.
        if (!declaredShapeFits(vt.dims)) failAt(line, "tensor shape " + shapeText(vt.dims) + " is too large");
    }

    // Converts a token without consuming it, so callers advance pos_ themselves. The whole text
    // must convert: for 1.5 the conversion stops at the dot and the token is rejected. The plus
    // sign is skipped by hand because from_chars does not accept one.
    std::int64_t integer(const Token& t, int line) const {
        if (t.kind != Tok::number) failAt(line, "expected an integer but found " + describe(t));
        std::int64_t v = 0;
        const char* b = t.text.data();
        const char* e = b + t.text.size();
        if (*b == '+') ++b;
        const auto r = std::from_chars(b, e, v);
        if (r.ec != std::errc() || r.ptr != e) failAt(line, "bad integer '" + t.text + "'");
        return v;
    }

    // Returns nothing when the text is not one complete number. The sign is taken off first and
    // applied last: -0x1.4p+3 loses its sign and prefix, 1.4p+3 is read as hex 1.25 * 8 = 10, and
    // the result is -10.
    static std::optional<double> parseFloat(const std::string& text) {
        std::string_view s = text;
        bool negative = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        double v = 0;
        if (s == "inf") {
            v = std::numeric_limits<double>::infinity();
        } else if (s == "nan") {
            v = std::numeric_limits<double>::quiet_NaN();
        } else {
            auto format = std::chars_format::general;
            if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
                // from_chars expects hex digits without the prefix; left in place, it would read
                // the 0 and stop at the x.
                s.remove_prefix(2);
                format = std::chars_format::hex;
            }
            if (s.empty()) return std::nullopt;
            const auto r = std::from_chars(s.data(), s.data() + s.size(), v, format);
            if (r.ec == std::errc::result_out_of_range) {
                v = std::numeric_limits<double>::infinity(); // tiny values are not reported this way by GCC
            } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
                return std::nullopt;
            }
        }
        return negative ? -v : v;
    }

    // ---- literals

    void items(std::vector<Token>& out) {
        // Flattens nested lists in reading order, so [[1, 2], [3, 4]] gives 1, 2, 3, 4. The inner
        // brackets are not compared with the dimensions; makeTensor() checks the total count.
        enter();
        expect("[");
        if (!accept("]")) {
            do {
                if (isPunct("[")) {
                    items(out);
                } else {
                    const auto& t = peek();
                    if (t.kind != Tok::number && t.kind != Tok::string && !isIdent("true") &&
                        !isIdent("false"))
                        fail("expected a value but found " + describe(t));
                    out.push_back(t);
                    ++pos_;
                }
            } while (accept(","));
            expect("]");
        }
        leave();
    }

    // Stores token i as element i of the declared type. A shape without dimensions needs exactly
    // one value, as in int32(-3).
    Tensor makeTensor(const ValueType& vt, const std::vector<Token>& values, int line) const {
        Shape shape;
        for (const auto d : vt.dims) {
            if (d < 0) failAt(line, "a literal value cannot have an unknown dimension");
            shape.push_back(d);
        }
        // The size is bounded before elementCount() is asked for the product, and the count is
        // compared before the Tensor is created. A type that claims far more elements than the
        // text supplies therefore fails without storage being set aside for them.
        if (!shapeWithin(shape, std::int64_t{1} << 32)) failAt(line, "literal value too large");
        const std::int64_t expected = elementCount(shape);
        if (expected != static_cast<std::int64_t>(values.size()))
            failAt(line, "literal has " + std::to_string(values.size()) + " elements but its type " +
                             typeText(vt) + " needs " + std::to_string(expected));
        if (vt.dtype == DType::string) {
            std::vector<std::string> strings;
            for (const auto& v : values) {
                if (v.kind != Tok::string) failAt(line, "expected a string but found " + describe(v));
                strings.push_back(v.text);
            }
            return Tensor::strings(shape, std::move(strings));
        }
        Tensor t(vt.dtype, shape);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto& v = values[i];
            const auto idx = static_cast<std::int64_t>(i);
            // Callers let no names through except true and false, so whatever is not "true" here
            // is false.
            if (v.kind == Tok::ident) { // true / false
                storeNumber(t, idx, v.text == "true" ? 1.0 : 0.0);
                continue;
            }
            if (v.kind != Tok::number) failAt(line, "expected a number but found " + describe(v));
            // 64-bit integers avoid the route through double, which holds 53 significant bits:
            // 9007199254740993 would come back as 9007199254740992. Text such as 2e3 stops
            // converting at the e and falls through to parseFloat().
            if (vt.dtype == DType::int64 || vt.dtype == DType::uint64) {
                std::int64_t n = 0;
                const char* b = v.text.data();
                const auto r = std::from_chars(b, b + v.text.size(), n);
                if (r.ec == std::errc() && r.ptr == b + v.text.size()) {
                    std::memcpy(t.mutableBytes() + idx * 8, &n, 8);
                    continue;
                }
                // Values above 9223372036854775807, such as the uint64 maximum
                // 18446744073709551615, overflow the signed attempt and are read here.
                std::uint64_t u = 0;
                const auto ru = std::from_chars(b, b + v.text.size(), u);
                if (ru.ec == std::errc() && ru.ptr == b + v.text.size()) {
                    std::memcpy(t.mutableBytes() + idx * 8, &u, 8);
                    continue;
                }
            }
            const auto d = parseFloat(v.text);
            if (!d) failAt(line, "bad number '" + v.text + "'");
            // 1.5 differs from its floor 1 and is refused, while 2e3 equals its floor 2000 and is
            // stored.
            if (isInteger(vt.dtype) && (std::isnan(*d) || *d != std::floor(*d)))
                failAt(line,
                       "integer type " + std::string(dtypeName(vt.dtype)) + " cannot hold '" + v.text + "'");
            storeNumber(t, idx, *d);
        }
        return t;
    }

    // Reads a tuple in plain parentheses, a typed value such as fp16(0.5), or a typed BLOBFILE
    // reference. The result carries its type and the payload that goes with it: tuple members,
    // dictionary entries, a tensor or a blob reference.
    Literal literal() {
        enter();
        Literal lit;
        lit.line = peek().line;
        if (accept("(")) { // tuple of literals
            lit.type.kind = ValueType::Kind::tuple;
            if (!accept(")")) {
                do lit.tuple.push_back(literal());
                while (accept(","));
                expect(")");
            }
            // A tuple literal states no type of its own, so the type is put together from the
            // members once they have been read.
            for (const auto& m : lit.tuple) lit.type.children.push_back(m.type);
            leave();
            return lit;
        }
        lit.type = type();
        expect("(");
        if (lit.type.kind == ValueType::Kind::dict) {
            dictBody(lit);
        } else if (lit.type.kind != ValueType::Kind::tensor) {
            fail("literal values of type " + typeText(lit.type) + " are not supported");
        } else if (isIdent("BLOBFILE")) {
            ++pos_;
            expect("(");
            BlobRef ref;
            bool havePath = false;
            bool haveOffset = false;
            do {
                // A field's value is itself a full literal, as in offset = uint64(64), and the two
                // fields may come in either order.
                const std::string key = ident("'path' or 'offset'");
                expect("=");
                const Literal v = literal();
                if (key == "path" && v.tensor && v.tensor->dtype() == DType::string &&
                    v.tensor->count() == 1) {
                    ref.path = v.tensor->stringValues()[0];
                    havePath = true;
                } else if (key == "offset" && v.tensor && isInteger(v.tensor->dtype()) &&
                           v.tensor->count() == 1) {
                    // The double serves only the sign test. The offset is taken from the stored
                    // integer, because a large one would lose digits as a double.
                    const double o = v.tensor->number(0);
                    if (o < 0) failAt(v.line, "negative weight offset");
                    ref.offset = v.tensor->dtype() == DType::uint64
                                     ? *reinterpret_cast<const std::uint64_t*>(v.tensor->bytes())
                                     : static_cast<std::uint64_t>(v.tensor->integer(0));
                    haveOffset = true;
                } else {
                    failAt(v.line, "bad BLOBFILE field '" + key + "'");
                }
            } while (accept(","));
            expect(")");
            if (!havePath || !haveOffset) fail("BLOBFILE needs a path and an offset");
            // Weights do not pass through makeTensor(), so its ban on unknown dimensions is
            // repeated here; otherwise the amount of data at the offset would be undetermined.
            for (const auto d : lit.type.dims)
                if (d < 0) fail("a weight value cannot have an unknown dimension");
            lit.blob = std::move(ref);
        } else {
            std::vector<Token> values;
            // A single value needs no brackets, and it suits a shape of exactly one element, such
            // as [] or [1].
            if (isPunct("[")) {
                items(values);
            } else {
                const auto& t = peek();
                if (t.kind != Tok::number && t.kind != Tok::string && !isIdent("true") && !isIdent("false"))
                    fail("expected a value but found " + describe(t));
                values.push_back(t);
                ++pos_;
            }
            lit.tensor = makeTensor(lit.type, values, lit.line);
        }
        expect(")");
        leave();
        return lit;
    }

    // Reads a dictionary key or value, typed as in string("k") or bare as in "k". A bare one
    // becomes a scalar of the declared element type; where the declared type is not a tensor, a
    // string token gives a string and anything else fp32.
    Literal element(const ValueType& expected) {
        if (isTypeStart() || isPunct("(")) return literal();
        const auto& t = peek();
        if (t.kind != Tok::number && t.kind != Tok::string && !isIdent("true") && !isIdent("false"))
            fail("expected a value but found " + describe(t));
        Literal lit;
        lit.line = t.line;
        lit.type.kind = ValueType::Kind::tensor;
        lit.type.dtype = expected.kind == ValueType::Kind::tensor ? expected.dtype
                         : t.kind == Tok::string                  ? DType::string
                                                                  : DType::fp32;
        lit.tensor = makeTensor(lit.type, {t}, t.line);
        ++pos_;
        return lit;
    }

    void dictBody(Literal& lit) {
        expect("{");
        if (accept("}")) return;
        do {
            expect("{");
            Literal k = element(lit.type.children[0]);
            expect(",");
            Literal v = element(lit.type.children[1]);
            expect("}");
            // Keys and values go into parallel lists: entry i of one belongs to entry i of the
            // other.
            lit.dictKeys.push_back(std::move(k));
            lit.dictValues.push_back(std::move(v));
        } while (accept(","));
        expect("}");
    }

    // The std::less<> comparator lets a caller look up a name without first building a
    // std::string.
    std::map<std::string, Literal, std::less<>> attrList() {
        std::map<std::string, Literal, std::less<>> attrs;
        expect("[");
        if (accept("]")) return attrs;
        do {
            // Noted before the value is read, so a duplicate is reported on the line of its key.
            const int line = peek().line;
            std::string key = ident("an attribute name");
            expect("=");
            if (!attrs.emplace(key, literal()).second) failAt(line, "attribute '" + key + "' given twice");
        } while (accept(","));
        expect("]");
        return attrs;
    }

    // ---- statements
    Binding binding() {
        Binding b;
        // A type word opens a literal only when `<` or `(` follows: int32(0) is a literal, while a
        // lone int32 before a comma is an ordinary value name.
        if (peek().kind == Tok::ident && !(isTypeStart() && (isPunct("<", 1) || isPunct("(", 1)))) {
            b.name = tokens_[pos_++].text;
            return b;
        }
        b.literal = std::make_shared<Literal>(literal());
        return b;
    }

    // Reads outputs, operation, arguments, attributes and nested blocks, in that order. Outputs,
    // attributes and blocks may each be absent.
    Operation statement() {
        Operation op;
        op.line = peek().line;
        // Outputs begin with a type, so `int32 n = const()` has one and `write_state(...)` has
        // none. A type word directly before `(` is taken as the operation's name.
        if (isTypeStart() && !isPunct("(", 1)) {
            do {
                NamedType out;
                out.type = type();
                out.name = ident("a value name");
                op.outputs.push_back(std::move(out));
            } while (accept(","));
            expect("=");
        }
        op.type = ident("an operation name");
        expect("(");
        if (!accept(")")) {
            do {
                const int line = peek().line;
                std::string name = ident("a parameter name");
                expect("=");
                Argument arg;
                if (accept("(")) {
                    // Set even for one member or none, so `(a)` stays distinct from `a`.
                    arg.isTuple = true;
                    if (!accept(")")) {
                        do arg.bindings.push_back(binding());
                        while (accept(","));
                        expect(")");
                    }
                } else {
                    arg.bindings.push_back(binding());
                }
                // The name is passed without a move because the message below still needs it.
                if (!op.args.emplace(name, std::move(arg)).second)
                    failAt(line, "parameter '" + name + "' given twice to " + op.type);
            } while (accept(","));
            expect(")");
        }
        if (isPunct("[")) op.attrs = attrList();
        // Nested blocks follow, each `[(inputs)] { statements } -> (outputs)`, with or without a
        // `;` after each; no statement starts with `(` or `{`, so a `;` followed by neither ends
        // the statement.
        while (isPunct("{") || isPunct("(")) {
            // Tested before the block is read, so a ninth block fails without being parsed.
            if (op.blocks.size() >= kMaxBlocks) fail("too many nested blocks");
            // A block holds statements and these may hold blocks, so this recursion counts towards
            // the depth limit too.
            enter();
            Block b;
            if (accept("(")) {
                if (!accept(")")) {
                    do {
                        NamedType in;
                        in.type = type();
                        in.name = ident("a block input name");
                        b.inputs.push_back(std::move(in));
                    } while (accept(","));
                    expect(")");
                }
            }
            blockBody(b);
            op.blocks.push_back(std::move(b));
            leave();
            // Returns at once because the terminating `;` is already consumed; going on to the
            // expect() below would demand a second one.
            if (accept(";") && !isPunct("{") && !isPunct("(")) return op;
        }
        // Statements without blocks end here. A last block with no `;` also arrives here and
        // fails, since accept() has just found none.
        expect(";");
        return op;
    }

    // `{ statements } -> (outputs)`; the caller takes the `;` that may follow.
    void blockBody(Block& block) {
        expect("{");
        while (!isPunct("}")) {
            // Without this test the end of the text would surface inside statement() as a missing
            // operation name.
            if (peek().kind == Tok::end) fail("unterminated block");
            block.ops.push_back(statement());
        }
        expect("}");
        expect("->");
        expect("(");
        if (!accept(")")) {
            // Only the names are kept; whether a statement or an input defines them is not checked
            // here.
            do block.outputs.push_back(ident("an output name"));
            while (accept(","));
            expect(")");
        }
    }

    // Zero stands for an unknown tag, which function() turns into an error.
    static int opsetNumber(const std::string& tag) {
        if (tag == "ios15") return 15;
        if (tag == "ios16") return 16;
        if (tag == "ios17") return 17;
        if (tag == "ios18") return 18;
        if (tag == "ios26") return 26;
        return 0;
    }

    Function function() {
        Function f;
        f.line = peek().line;
        if (!isIdent("func")) fail("expected 'func' but found " + describe(peek()));
        ++pos_;
        f.name = ident("a function name");
        expect("<");
        const int tagLine = peek().line;
        f.opsetTag = ident("an opset");
        f.opset = opsetNumber(f.opsetTag);
        // Thrown directly because fail() and failAt() mark their errors as corrupt. It comes
        // before the inputs and body are read, so a syntax error further on in the function does
        // not hide it.
        if (f.opset == 0)
            throw MLModelError(MLModelError::Kind::unsupported,
                               std::string(fileName_) + " line " + std::to_string(tagLine) +
                                   ": unsupported opset '" + f.opsetTag + "'");
        expect(">");
        expect("(");
        if (!accept(")")) {
            do {
                NamedType in;
                in.type = type();
                in.name = ident("an input name");
                f.inputs.push_back(std::move(in));
            } while (accept(","));
            expect(")");
        }
        if (isPunct("[")) (void)attrList(); // flexible-shape notes; the description holds them
        blockBody(f.body);
        accept(";");
        return f;
    }

public:
    std::string fileNameCopy() const { return std::string(fileName_); }

private:
    std::string_view fileName_;
    std::vector<Token> tokens_;
    // Index of the next unread token. The end token is never consumed, so this stays within
    // tokens_.
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Reads the version, optional attributes and the functions in braces, and insists that nothing
// follows the closing brace.
Program Parser::program() {
    Program p;
    if (!isIdent("program")) fail("expected 'program' but found " + describe(peek()));
    ++pos_;
    expect("(");
    if (peek().kind != Tok::number) fail("expected a version but found " + describe(peek()));
    // The version is kept as text and not compared with anything here, so 1.0 and 1.3 parse alike.
    p.version = tokens_[pos_++].text;
    expect(")");
    if (isPunct("[")) p.attributes = attrList();
    expect("{");
    while (!isPunct("}")) {
        if (peek().kind == Tok::end) fail("unterminated program");
        p.functions.push_back(function());
    }
    expect("}");
    if (peek().kind != Tok::end) fail("unexpected " + describe(peek()) + " after the program");
    // Guarantees a first function, so a caller may use functions.front() without testing for an
    // empty list.
    if (p.functions.empty()) fail("the program has no function");
    return p;
}

} // namespace

// Writes a type in the notation of the program text, for use in error messages. A scalar int32
// comes out in the tensor form, and a list shows no length because type() does not keep it.
std::string typeText(const ValueType& type) {
    std::string s;
    switch (type.kind) {
    case ValueType::Kind::tensor:
    case ValueType::Kind::state: {
        std::string t = "tensor<" + std::string(dtypeName(type.dtype)) + ", " + shapeText(type.dims) + ">";
        return type.kind == ValueType::Kind::state ? "state<" + t + ">" : t;
    }
    case ValueType::Kind::list:
        return "list<" + (type.children.empty() ? std::string() : typeText(type.children[0])) + ">";
    case ValueType::Kind::tuple:
        s = "tuple<";
        for (std::size_t i = 0; i < type.children.size(); ++i)
            s += (i ? ", " : "") + typeText(type.children[i]);
        return s + ">";
    case ValueType::Kind::dict:
        // type() gives a dictionary exactly two children; for any other count the brackets stay
        // empty, so no absent child is read.
        return "dict<" +
               (type.children.size() == 2 ? typeText(type.children[0]) + ", " + typeText(type.children[1])
                                          : std::string()) +
               ">";
    }
    return s;
}

// The parser lives only for this call, and its tokens copy what they need from the text.
Program parseProgram(std::string_view text, std::string_view fileName) {
    Parser parser(text, fileName);
    return parser.program();
}

} // namespace platform::ml
