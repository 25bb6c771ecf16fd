/*
 * Exercises the reader against bytes written by hand and bytes built with ProtoWriter, covering
 * both the decoded values and the exact text of errors. Malformed input goes through readAll or
 * expectCorrupt, which turn the exception into something comparable, so a change to the wording or
 * to the reported offset fails these tests. The hand-written cases do not depend on the writer, so
 * a mistake shared by writer and reader would still show there. The last tests build nested
 * messages to pin down the depth limit from both sides.
 */
#include "platform/ml/ProtoReader.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/testing/PackageWriter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

namespace platform::ml {
namespace {

using testing::ProtoWriter;

// Takes ints so that literals above 0x7F need no cast at the call site.
std::vector<std::byte> bytesOf(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (const int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// The reader's error for a malformed file: kind corrupt and the exact text.
template <typename Call>
void expectCorrupt(Call&& call, const std::string& text) {
    try {
        call();
        // Reached only when the call returns normally. Exceptions of another type are not caught
        // here and fail the test by escaping.
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
        EXPECT_EQ(e.description(), text);
    }
}

// Reads every field; the error text when reading fails, else "".
std::string readAll(std::span<const std::byte> data) {
    // Reads at the top level only: payloads of nested messages are stepped over, not opened.
    // Because success gives an empty text, a malformed case that is wrongly accepted shows up as a
    // mismatch.
    ProtoReader r(data, "m.bin");
    ProtoField f;
    try {
        while (r.next(f)) {
        }
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
        return e.description();
    }
    return {};
}

TEST(ProtoReader, ReadsEachWireTypeFromHandWrittenBytes) {
    // Field 1 varint 150 (08 96 01); field 2 int64 -1 as ten bytes; field 3 float 1.5
    // (1d 00 00 c0 3f); field 4 double -2 (21 .. 00 c0); field 5 string "hi" (2a 02 68 69).
    const auto data = bytesOf({0x08, 0x96, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0x01, 0x1D, 0x00, 0x00, 0xC0, 0x3F, 0x21, 0,    0,
                               0,    0,    0,    0,    0,    0xC0, 0x2A, 0x02, 0x68, 0x69});
    ProtoReader r(data, "m.bin");
    ProtoField f;
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.number, 1u);
    EXPECT_EQ(r.uint64(f), 150u);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(r.int64(f), -1);
    // The same field is read twice, which works because accessors look at the ProtoField and do
    // not move the reader. The low 32 bits of the ten-byte varint are all ones, hence -1 again.
    EXPECT_EQ(r.int32(f), -1);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(r.float32(f), 1.5f);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(r.float64(f), -2.0);
    ASSERT_TRUE(r.next(f));
    EXPECT_EQ(f.number, 5u);
    EXPECT_EQ(r.string(f), "hi");
    // The five fields take 3 + 11 + 5 + 9 + 4 = 32 bytes, the whole buffer, so this is a regular
    // end and not an error.
    EXPECT_FALSE(r.next(f));
}

// The offset expected is that of the field's key, even when the fault lies later in the field. In
// "length past the end", the first field takes bytes 0 and 1, so the error names byte 2: it asks
// for 5 bytes where 2 remain. The eleven-byte varint is already refused at its tenth byte, 0x80,
// and the value 0x02 there would need a bit beyond the 64th.
TEST(ProtoReader, RefusesMalformedFieldsNamingFileAndByte) {
    const struct {
        const char* name;
        std::vector<std::byte> data;
        const char* error;
    } cases[] = {
        {"truncated key", bytesOf({0x80}), "m.bin: malformed protobuf at byte 0: truncated field key"},
        {"truncated varint", bytesOf({0x08, 0x96}), "m.bin: malformed protobuf at byte 0: truncated varint"},
        {"eleven-byte varint",
         bytesOf({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         "m.bin: malformed protobuf at byte 0: truncated varint"},
        {"tenth byte overflows", bytesOf({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         "m.bin: malformed protobuf at byte 0: truncated varint"},
        {"length past the end", bytesOf({0x08, 0x01, 0x12, 0x05, 0x61, 0x62}),
         "m.bin: malformed protobuf at byte 2: length 5 runs past the end of its message"},
        {"huge length", bytesOf({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "m.bin: malformed protobuf at byte 0: length 18446744073709551615 runs past the end of its message"},
        {"start group", bytesOf({0x0B}), "m.bin: malformed protobuf at byte 0: unsupported wire type 3"},
        {"end group", bytesOf({0x0C}), "m.bin: malformed protobuf at byte 0: unsupported wire type 4"},
        {"wire type 7", bytesOf({0x0F}), "m.bin: malformed protobuf at byte 0: unsupported wire type 7"},
        {"field number 0", bytesOf({0x00, 0x01}),
         "m.bin: malformed protobuf at byte 0: invalid field number"},
        {"partial fixed32", bytesOf({0x0D, 0x00, 0x00}),
         "m.bin: malformed protobuf at byte 0: truncated fixed-width value"},
        {"partial fixed64", bytesOf({0x09, 0, 0, 0, 0, 0, 0, 0}),
         "m.bin: malformed protobuf at byte 0: truncated fixed-width value"},
    };
    for (const auto& c : cases) {
        // Names the case in failure output, since the loop shares one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(c.data), c.error);
    }
}

// The inner payload begins at byte 4. Its first field takes bytes 4 and 5, so the bad one starts
// at local byte 2, which must be reported as byte 6.
TEST(ProtoReader, NestedErrorsPointAtTheirByteInTheWholeFile) {
    // Field 1 = varint; field 2 = message whose second field has a bad length.
    const auto data = bytesOf({0x08, 0x01, 0x12, 0x04, 0x08, 0x02, 0x12, 0x09});
    ProtoReader r(data, "m.bin");
    ProtoField f;
    ASSERT_TRUE(r.next(f));
    ASSERT_TRUE(r.next(f));
    ProtoReader inner = r.message(f);
    ASSERT_TRUE(inner.next(f));
    try {
        (void)inner.next(f);
        FAIL() << "no error";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::corrupt);
        EXPECT_EQ(e.description(),
                  "m.bin: malformed protobuf at byte 6: length 9 runs past the end of its message");
    }
}

// The fields start at bytes 0, 2 and 5, since the varint takes two bytes and the one-letter string
// three. They are all read before the accessors run, so the errors must take their offset from the
// field and not from the reader's current position.
TEST(ProtoReader, RefusesAFieldReadAsTheWrongWireType) {
    const auto data = ProtoWriter().varint(1, 7).string(2, "x").fixed32(3, 0).data();
    ProtoReader r(data, "m.bin");
    ProtoField varint, text, fixed;
    ASSERT_TRUE(r.next(varint) && r.next(text) && r.next(fixed));
    expectCorrupt([&] { (void)r.string(varint); },
                  "m.bin: malformed protobuf at byte 0: field 1 is not a string");
    expectCorrupt([&] { (void)r.message(varint); },
                  "m.bin: malformed protobuf at byte 0: field 1 is not a message");
    expectCorrupt([&] { (void)r.uint64(text); },
                  "m.bin: malformed protobuf at byte 2: field 2 is not a varint");
    expectCorrupt([&] { (void)r.float64(fixed); },
                  "m.bin: malformed protobuf at byte 5: field 3 is not a 64-bit float");
    expectCorrupt([&] { (void)r.float32(varint); },
                  "m.bin: malformed protobuf at byte 0: field 1 is not a 32-bit float");
}

TEST(ProtoReader, ReadsPackedAndUnpackedRepeatedValuesAlike) {
    // The values cover one-byte varints, a two-byte one (300) and a ten-byte one (-2).
    const std::vector<std::int64_t> values{0, 1, 300, -2};
    ProtoWriter unpacked;
    for (const auto v : values) unpacked.int64(1, v);
    const struct {
        const char* name;
        std::vector<std::byte> data;
    } cases[] = {
        {"packed", ProtoWriter().packedVarints(1, values).data()},
        {"unpacked", unpacked.data()},
        {"split packed", ProtoWriter()
                             .packedVarints(1, std::span(values).first(1))
                             .packedVarints(1, std::span(values).subspan(1))
                             .data()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProtoReader r(c.data, "m.bin");
        std::vector<std::uint64_t> out;
        ProtoField f;
        while (r.next(f)) r.appendVarints(f, out);
        ASSERT_EQ(out.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(static_cast<std::int64_t>(out[i]), values[i]);
    }
}

// The first two fields take 10 bytes each (key, length and 8 bytes of payload), which puts the
// three-byte list at byte 20. Three bytes are a whole number of neither 4-byte nor 8-byte
// elements, so one field serves both refusals.
TEST(ProtoReader, ReadsPackedFixedWidthListsAndRefusesPartialElements) {
    float floats[] = {1.0f, -0.5f};
    double doubles[] = {3.0};
    // as_bytes gives the host's byte order, which matches the wire on a little-endian machine.
    const auto data = ProtoWriter()
                          .bytes(1, std::as_bytes(std::span(floats)))
                          .bytes(2, std::as_bytes(std::span(doubles)))
                          .bytes(3, bytesOf({1, 2, 3}))
                          .data();
    ProtoReader r(data, "m.bin");
    ProtoField f;
    std::vector<std::uint32_t> f32;
    std::vector<std::uint64_t> f64;
    ASSERT_TRUE(r.next(f));
    r.appendFixed32(f, f32);
    ASSERT_EQ(f32.size(), 2u);
    float second;
    std::memcpy(&second, &f32[1], 4);
    EXPECT_EQ(second, -0.5f);
    ASSERT_TRUE(r.next(f));
    r.appendFixed64(f, f64);
    ASSERT_EQ(f64.size(), 1u);
    ASSERT_TRUE(r.next(f));
    expectCorrupt(
        [&] { r.appendFixed32(f, f32); },
        "m.bin: malformed protobuf at byte 20: a packed list of 32-bit values has a partial element");
    expectCorrupt(
        [&] { r.appendFixed64(f, f64); },
        "m.bin: malformed protobuf at byte 20: a packed list of 64-bit values has a partial element");
    std::vector<std::uint64_t> varints;
    // The first element is complete; the second has its continuation bit set but no byte after it.
    const auto truncated = ProtoWriter().bytes(1, bytesOf({0x01, 0x80})).data();
    ProtoReader t(truncated, "m.bin");
    ASSERT_TRUE(t.next(f));
    expectCorrupt([&] { t.appendVarints(f, varints); },
                  "m.bin: malformed protobuf at byte 0: truncated varint in a packed list");
}

// Field 94 holds an inner field numbered 1 that is a varint. If next() went into nested messages,
// string() would be called on it and throw, so the test also shows that payloads are skipped
// whole.
TEST(ProtoReader, SkipsUnknownFieldsOfEveryWireType) {
    const auto data = ProtoWriter()
                          .varint(90, 5)
                          .fixed64(91, 1)
                          .string(92, "skip")
                          .fixed32(93, 2)
                          .message(94, ProtoWriter().varint(1, 1))
                          .string(1, "wanted")
                          .data();
    ProtoReader r(data, "m.bin");
    ProtoField f;
    std::string found;
    while (r.next(f))
        if (f.number == 1) found = r.string(f);
    EXPECT_EQ(found, "wanted");
}

// Even wire values are non-negative and odd ones negative: 3 gives 1 ^ -1 = -2. The last two rows
// are the extremes of the 64-bit range, where a wrong shift or sign would show.
TEST(ProtoReader, DecodesZigzag) {
    const struct {
        std::uint64_t wire;
        std::int64_t value;
    } cases[] = {
        {0, 0},
        {1, -1},
        {2, 1},
        {3, -2},
        {4294967294u, 2147483647},
        {0xFFFFFFFFFFFFFFFEull, std::numeric_limits<std::int64_t>::max()},
        {0xFFFFFFFFFFFFFFFFull, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(zigzagDecode(c.wire), c.value);
        // Sends the same wire value through a real field, so that sint64() is checked along with
        // the bare function.
        const auto data = ProtoWriter().varint(1, c.wire).data();
        ProtoReader r(data, "m.bin");
        ProtoField f;
        ASSERT_TRUE(r.next(f));
        EXPECT_EQ(r.sint64(f), c.value);
    }
}

// `levels` messages nested in field 1, innermost empty.
std::vector<std::byte> nested(int levels) {
    // Starts from an empty message and wraps it once per pass, so the result is built from the
    // inside out.
    ProtoWriter w;
    for (int i = 0; i < levels; ++i) w = ProtoWriter().message(1, w);
    return w.data();
}

bool descend(const ProtoReader& r) {
    // Each step replaces the reader with its child. That is possible because `f` views the
    // caller's bytes and not storage owned by the reader. Refusal shows as an exception; the
    // return value only gives EXPECT_TRUE something to test.
    ProtoReader cur = r;
    ProtoField f;
    while (cur.next(f)) cur = cur.message(f);
    return true;
}

// Tests the last accepted depth and the first refused one. With 65 levels the outermost payload is
// 128 bytes, so its length needs two bytes and the second key sits at byte 3. Further keys follow
// every 2 bytes, which puts the 65th at 3 + 63 * 2 = 129.
TEST(ProtoReader, LimitsNestingDepth) {
    const struct {
        int levels;
        bool accepted;
    } cases[] = {{ProtoReader::kMaxDepth, true}, {ProtoReader::kMaxDepth + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        const auto data = nested(c.levels);
        const ProtoReader r(data, "m.bin");
        if (c.accepted)
            EXPECT_TRUE(descend(r));
        else
            expectCorrupt([&] { (void)descend(r); },
                          "m.bin: malformed protobuf at byte 129: messages nested too deeply");
    }
}

} // namespace
} // namespace platform::ml
