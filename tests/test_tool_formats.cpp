// The tools' file formats: the JSON reader, safetensors files, the element
// conversions and the model file reader and writer.
#include "checkpoint/json.h"
#include "models/bloom.h"
#include "models/gptj.h"
#include "models/gptneox.h"
#include "models/model_file.h"
#include "checkpoint/safetensors.h"
#include "tool_fixtures.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

using namespace tool_test;

namespace {

// The reader's own limits on top of the library: nesting depth, repeated
// keys (at any depth), integers that are written as integers, and one-line
// messages.
TEST(Json, LimitsOfTheReader) {
    // The deepest text sits exactly at the limit. Wrapping the same brackets in one object adds a
    // level, so too_deep goes one past it and shows that objects and arrays count towards the same
    // depth.
    const std::string deepest = std::string(json_max_depth, '[') + std::string(json_max_depth, ']');
    const std::string too_deep = "{\"a\":" + std::string(json_max_depth, '[') + std::string(json_max_depth, ']') + "}";
    struct {
        std::string text;
        const char *message; // nullptr: accepted
    } cases[] = {
        {deepest, nullptr},
        {too_deep, "nesting deeper than 512 levels"},
        {std::string(100000, '['), "nesting deeper than 512 levels"},
        {"{\"a\": 1, \"b\": {\"a\": 2}}", nullptr}, // the same key in two objects
        {"{\"a\": 1, \"b\": 2, \"a\": 3}", "the key 'a' appears twice in one object"},
        {"[{\"x\": [{\"k\\n\": 1, \"k\\n\": 1}]}]", "the key 'k\\n' appears twice in one object"},
        {"{\"a\": 1,}", "parse error at line 1, column 9"},
        {"\n\n  [1 2]", "parse error at line 3, column 6"},
        {"[\"a\x01\"]", "parse error at line 1"},
        {"[1e400]", "number overflow"},
        {"\xEF\xBB\xBF{}", nullptr}, // a byte order mark
    };
    // Both directions are checked: a null message demands success, and any other text must appear
    // inside the error. The positions in the messages count from 1, so in {"a": 1,} the closing
    // brace that cannot follow a comma is column 9.
    for (const auto &c : cases) {
        // The trace is cut to 40 characters because one case is 100000 brackets long.
        SCOPED_TRACE(c.text.substr(0, 40));
        json v;
        std::string err;
        const bool ok = json_parse_text(c.text, v, err);
        EXPECT_EQ(ok, c.message == nullptr) << err;
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            // A raw line break from the input must not reach the message, which is why the
            // repeated key k\n is expected with its break written as an escape.
            EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        }
    }

    // These texts all parse as JSON; only the step to int64_t may refuse them. INT64_MAX passes
    // and one more does not. 2.0 and 1e3 are whole in value but are written as floating-point
    // numbers, so they are refused, as are the string "5" and true.
    struct {
        const char *text;
        bool ok;
        int64_t value;
    } numbers[] = {
        {"0", true, 0},         {"-7", true, -7},       {"12345678901234", true, 12345678901234},
        {"9223372036854775807", true, INT64_MAX},       {"9223372036854775808", false, 0},
        {"2.0", false, 0},      {"1e3", false, 0},      {"\"5\"", false, 0},
        {"true", false, 0},
    };
    for (const auto &n : numbers) {
        json v;
        std::string err;
        ASSERT_TRUE(json_parse_text(n.text, v, err)) << n.text;
        // No accepted case expects -1, so a conversion that reports success without storing a
        // value fails the comparison below.
        int64_t x = -1;
        EXPECT_EQ(json_integer(v, x), n.ok) << n.text;
        if (n.ok) {
            EXPECT_EQ(x, n.value) << n.text;
        }
    }

    scratch_dir d("json");
    json v;
    std::string err;
    EXPECT_FALSE(json_read_file("/nonexistent/config.json", 1u << 20, v, err));
    EXPECT_EQ(err, "cannot open '/nonexistent/config.json': No such file or directory");
    // The file is valid JSON of 2002 bytes, so with a limit of 1000 only its size can be the
    // reason for refusal.
    write_file(d / "big.json", "[" + std::string(2000, ' ') + "]");
    EXPECT_FALSE(json_read_file(d / "big.json", 1000, v, err));
    EXPECT_EQ(err, "'" + d / "big.json" + "' is larger than 1000 bytes");
    write_file(d / "bad.json", "{\"a\"}");
    EXPECT_FALSE(json_read_file(d / "bad.json", 1000, v, err));
    // Position 0 means the message starts with the quoted path and the parser's text follows. In
    // {"a"} the missing colon is noticed at the closing brace, column 5.
    EXPECT_EQ(err.find("'" + d / "bad.json" + "': parse error at line 1, column 5"), 0u) << err;
}

TEST(Json, ReadsTheGpt2Encoder) {
    REQUIRE_GPT2_FIXTURE(dir);
    json v;
    std::string err;
    ASSERT_TRUE(json_read_file(dir + "/vocab.json", 1u << 30, v, err)) << err;
    ASSERT_EQ(v.size(), 50257u);
    // The set drops repeated ids, so its size shows whether two keys share one.
    std::set<int64_t> ids;
    for (const auto &m : v.items()) {
        int64_t id;
        ASSERT_TRUE(json_integer(m.value(), id));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50257u);
    // 50257 distinct ids with 50256 as the largest leave no gap from 0 upwards, provided none is
    // negative.
    EXPECT_EQ(*ids.rbegin(), 50256);
    // The strict reader keeps the key as the file has it, with U+0120 as the two UTF-8 bytes C4
    // A0. The forgiving reader below turns that character into a space, so the same id 262 is
    // found there under " the".
    EXPECT_EQ(v["\xC4\xA0the"], 262); // "Ġthe"
    EXPECT_EQ(v["<|endoftext|>"], 50256);
    EXPECT_EQ(v["\""], 1);

    // the utilities' forgiving reader on the same real file: it decodes only
    // the escapes of U+0120, U+010A and the double quote, so every key stays
    // distinct
    const std::map<std::string, int32_t> loose = json_parse(dir + "/vocab.json");
    // Keys that became equal after decoding would collapse in the map, so an unchanged count shows
    // that none did.
    EXPECT_EQ(loose.size(), 50257u);
    EXPECT_EQ(loose.at(" the"), 262);
    EXPECT_EQ(loose.at("\n"), 198);
    EXPECT_EQ(loose.at("\""), 1);
    EXPECT_EQ(loose.at("\\\\"), 59); // an escaped backslash stays as written
    EXPECT_EQ(loose.at("<|endoftext|>"), 50256);
}

// Copies the object's memory as it lies, so multi-byte values keep the byte order of the machine
// running the test.
std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    const uint8_t *b = (const uint8_t *)p;
    return std::vector<uint8_t>(b, b + n);
}

TEST(Safetensors, WritesAndReadsBack) {
    scratch_dir d("st");
    const float f[6] = {1.5f, -2.0f, 0.0f, 3.25f, -0.125f, 1e-3f};
    const uint16_t h[2] = {0x3C00, 0xC000};
    const uint16_t b[3] = {0x3F80, 0x4000, 0xBF80};
    // The entries cover the awkward shapes and names: a name with quotes that the header must
    // escape, a zero extent that leaves no data, and an empty shape, which stands for one element
    // and therefore carries 4 bytes.
    std::vector<st_entry> in = {
        {"layer.0.w", "F32", {2, 3}, bytes_of(f, sizeof f)},
        {"half", "F16", {2}, bytes_of(h, sizeof h)},
        {"brain \"quoted\"", "BF16", {3}, bytes_of(b, sizeof b)},
        {"empty", "F32", {0, 4}, {}},
        {"scalar", "F32", {}, bytes_of(f, 4)},
    };
    std::string err;
    ASSERT_TRUE(st_write(d / "m.safetensors", in, err)) << err;
    st_file file;
    ASSERT_TRUE(st_open(d / "m.safetensors", file, err)) << err;
    // the header lists the tensors by name, their data lies in the given order
    ASSERT_EQ(file.tensors.size(), in.size());
    uint64_t total = 0;
    for (const st_entry &e : in) {
        total += e.data.size();
    }
    // The data fills the end of the file, so its start follows from the sizes without parsing the
    // header. Here the total is 24 + 4 + 6 + 0 + 4 = 38 bytes.
    const uint64_t data_start = file.file_size - total;
    uint64_t offset = 0;
    for (const st_entry &e : in) {
        auto t = std::find_if(file.tensors.begin(), file.tensors.end(),
                              [&](const st_tensor &x) { return x.name == e.name; });
        ASSERT_NE(t, file.tensors.end()) << e.name;
        EXPECT_EQ(t->dtype, e.dtype);
        EXPECT_EQ(t->shape, e.shape);
        // The offset in st_tensor counts from the start of the file, not from the start of the
        // data. "half" lies 24 bytes into the data, and "empty" and "scalar" both lie at 34
        // because the empty tensor takes no room.
        EXPECT_EQ(t->offset, data_start + offset);
        std::vector<uint8_t> data;
        ASSERT_TRUE(st_read(file, *t, data, err)) << err;
        EXPECT_EQ(data, e.data) << e.name;
        offset += e.data.size();
    }
    // Room for the longest conversion, the three BF16 values; the two F16 values then overwrite
    // the first two slots.
    float out[3];
    ASSERT_TRUE(st_to_f32("BF16", in[2].data.data(), 3, out));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], -1.0f);
    ASSERT_TRUE(st_to_f32("F16", in[1].data.data(), 2, out));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -2.0f);
    // A dtype without a conversion is reported by the return value, although the same tensor data
    // would be long enough for a smaller type.
    EXPECT_FALSE(st_to_f32("F64", in[0].data.data(), 1, out));
}

// Shifts out the lowest byte first, so the result does not depend on the machine's byte order:
// 1000, or 0x3E8, becomes E8 03 and six zero bytes.
std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int k = 0; k < 8; k++) {
        s[k] = (char)(v >> (8 * k));
    }
    return s;
}

// Puts together a file image: the header length in 8 bytes, the header, then zeros as data. The
// length is right for the header given, while data_bytes is chosen freely, so a case can make the
// data disagree with its data_offsets.
std::string st_bytes(const std::string &header, size_t data_bytes) {
    return le64(header.size()) + header + std::string(data_bytes, '\0');
}

TEST(Safetensors, RejectsBrokenFiles) {
    scratch_dir d("bad");
    // Some cases aim at arithmetic that wraps: a header length of all ones plus 8 would come out
    // as 7, and 4294967296 squared is 2^64, which is 0 in 64 bits. In the second overlap case the
    // empty 'e' lies between 'a' and 'z', so comparing only neighbours by offset would miss the
    // clash.
    struct {
        std::string content;
        const char *message;
    } cases[] = {
        {"1234", "too short"},
        {le64(1000) + "{}", "exceeds the file"},
        {le64(~0ull) + "{}", "exceeds the file"},
        {st_bytes("{\"a\":", 0), "bad header"},
        {st_bytes("[1,2]", 0), "not a JSON object"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]}}", 4), "outside the file"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[8,0]}}", 8), "outside the file"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,4]}}", 8), "does not match"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[-2],\"data_offsets\":[0,8]}}", 8),
         "the shape must list non-negative integers"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[2.0],\"data_offsets\":[0,8]}}", 8),
         "the shape must list non-negative integers"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8e0]}}", 8),
         "data_offsets must be two integers"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0.5,8]}}", 8),
         "data_offsets must be two integers"},
        // two tensors that share bytes; an empty one anywhere shares none
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]},"
                  "\"b\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[4,12]}}", 12),
         "tensors 'a' and 'b' overlap"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[3],\"data_offsets\":[0,12]},"
                  "\"e\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[4,4]},"
                  "\"z\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[8,12]}}", 12),
         "tensors 'a' and 'z' overlap"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[4294967296,4294967296],\"data_offsets\":[0,8]}}", 8),
         "shape too large"},
        {st_bytes("{\"a\":{\"shape\":[2],\"data_offsets\":[0,8]}}", 8), "needs a dtype"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0]}}", 8), "needs a dtype"},
        {st_bytes("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]},"
                  "\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[4,8]}}", 8),
         "bad header: the key 'a' appears twice in one object"},
        {st_bytes("{\"a\\nb\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,8]}}", 8),
         "tensor 'a\\nb': data size 8 does not match"},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string path = d / ("f" + std::to_string(i++) + ".safetensors");
        write_file(path, c.content);
        st_file f;
        std::string err;
        EXPECT_FALSE(st_open(path, f, err)) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // metadata, unknown dtypes and empty tensors that share an offset are no fault
    write_file(d / "ok.safetensors",
               st_bytes("{\"__metadata__\":{\"format\":\"pt\"},"
                        "\"m\":{\"dtype\":\"F8_NEW\",\"shape\":[3],\"data_offsets\":[0,5]},"
                        "\"e1\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[5,5]},"
                        "\"e2\":{\"dtype\":\"F32\",\"shape\":[0,2],\"data_offsets\":[5,5]}}", 5));
    st_file f;
    std::string err;
    ASSERT_TRUE(st_open(d / "ok.safetensors", f, err)) << err;
    ASSERT_EQ(f.tensors.size(), 3u);
    // The metadata entry is not listed as a tensor, and the rest are ordered by name: e1, e2, m.
    EXPECT_EQ(f.tensors[2].name, "m");
    // The element size of an unknown dtype cannot be checked against the shape, so the size comes
    // from data_offsets alone: 5 bytes for 3 elements.
    EXPECT_EQ(f.tensors[2].size, 5u);
}

TEST(Conversions, Bf16RoundsToNearestEven) {
    // BF16 is the upper half of the float's bits, and the lower half decides the rounding, with
    // 0x8000 as the tie. 0x3F818000 is a tie above the odd 0x3F81 and goes to 0x3F82. For
    // 0x7F7FFFFF the carry runs from the mantissa into the exponent and gives 0x7F80, infinity.
    struct {
        uint32_t f32;
        uint16_t bf16;
    } cases[] = {
        {0x3F800000, 0x3F80}, // 1
        {0x3F808000, 0x3F80}, // tie, even stays
        {0x3F818000, 0x3F82}, // tie, odd rounds up
        {0x3F808001, 0x3F81}, // above the tie
        {0x7F7FFFFF, 0x7F80}, // largest float overflows to infinity
        {0xFF800000, 0xFF80}, // -inf
        {0x80000000, 0x8000}, // -0
    };
    for (const auto &c : cases) {
        float f;
        // Copies the bits instead of converting the number, so the float has exactly the pattern
        // in the table.
        std::memcpy(&f, &c.f32, 4);
        EXPECT_EQ(f32_to_bf16(f), c.bf16) << std::hex << c.f32;
    }
    // an empty tensor converts without touching its (absent) buffers
    EXPECT_TRUE(st_to_f32("F32", nullptr, 0, nullptr));
    EXPECT_TRUE(st_to_f32("BF16", nullptr, 0, nullptr));
    const uint16_t nan = f32_to_bf16(std::nanf(""));
    // Only the class of the value is checked, not its bits: a NaN must keep some mantissa bit when
    // narrowed, or it would turn into an infinity.
    EXPECT_TRUE(std::isnan(bf16_to_f32(nan)));
    // The shift leaves 0xC049, which is -2 * (1 + 73/128) = -3.140625, the float nearest to -pi
    // with its lower 16 bits cut off.
    EXPECT_EQ(bf16_to_f32(0xC0490FDB >> 16), -3.140625f);
}

// ---------------------------------------------------------------- model file

void write_small_model(const std::string &path, const family &fam) {
    model_hparams h;
    // Agrees with the three words handed to model_write_header below.
    h.n_vocab = 3;
    h.n_embd = 32;
    h.n_head = 4;
    h.n_layer = 1;
    h.n_rot = 4;
    h.use_parallel_residual = 0;
    h.n_mult = 8;
    h.f16 = MODEL_F16;
    FILE *f = fopen(path.c_str(), "wb");
    // The ASSERT macros return from the enclosing function without a value, so this helper has to
    // be void.
    ASSERT_TRUE(f);
    model_sink out;
    out.f = f;
    // The words include an empty one and one with bytes outside ASCII, so reading them back
    // depends on the stored lengths and not on terminators.
    model_write_header(out, fam, h, {"a", "", "\xC4\xA0z"});
    std::vector<uint16_t> w(32 * 3, 0x3C00);
    std::vector<float> b(32, 0.5f);
    // "b" has one dimension, so only its first extent goes into the record; the truncation test
    // counts on that when it subtracts 4 bytes of extents for it.
    const int32_t wne[2] = {32, 3}, bne[2] = {32, 1};
    model_write_tensor(out, "w", 2, wne, MODEL_F16, w.data(), w.size() * 2);
    model_write_tensor(out, "b", 1, bne, MODEL_F32, b.data(), b.size() * 4);
    ASSERT_TRUE(out.ok);
    // Closing flushes what stdio still buffers; the callers read the file back by its path right
    // afterwards.
    fclose(f);
}

TEST(ModelFile, HeaderLayoutOfEachFamily) {
    scratch_dir d("mf");
    // The order of the fields differs by family. With the values of write_small_model, gptj ends
    // with the vocabulary size again, gptneox has use_parallel_residual as 0 before the type, and
    // bloom has n_mult, 8, in third place and no n_rot.
    struct {
        const family &fam;
        std::vector<int32_t> fields; // after the magic
    } cases[] = {
        {gptj_family(), {3, 32, 4, 1, 4, 1, 3}},
        {gptneox_family(), {3, 32, 4, 1, 4, 0, 1}},
        {bloom_family(), {3, 32, 8, 4, 1, 1}},
    };
    for (const auto &c : cases) {
        const std::string path = d / c.fam.name;
        write_small_model(path, c.fam);
        const std::string bytes = read_file(path);
        ASSERT_GE(bytes.size(), 4 + 4 * c.fields.size());
        // The magic is a 32-bit number stored low byte first, so the letters of "ggml" appear
        // backwards in the file.
        EXPECT_EQ(bytes.substr(0, 4), "lmgg");
        for (size_t k = 0; k < c.fields.size(); k++) {
            int32_t v;
            std::memcpy(&v, bytes.data() + 4 + 4 * k, 4);
            EXPECT_EQ(v, c.fields[k]) << c.fam.name << " field " << k;
        }
        // the first vocabulary entry follows right after the header
        const size_t vocab_at = 4 + 4 * c.fields.size();
        int32_t len;
        std::memcpy(&len, bytes.data() + vocab_at, 4);
        EXPECT_EQ(len, 1);
        EXPECT_EQ(bytes[vocab_at + 4], 'a');

        model_info info;
        std::string err;
        ASSERT_TRUE(model_read(path, c.fam, info, err)) << err;
        EXPECT_EQ(info.vocab, (std::vector<std::string>{"a", "", "\xC4\xA0z"}));
        ASSERT_EQ(info.records.size(), 2u);
        EXPECT_EQ(info.records[0].rec.name, "w");
        EXPECT_EQ(info.records[0].rec.ne[1], 3);
        EXPECT_EQ(info.records[0].nbytes, 32u * 3 * 2);
        EXPECT_EQ(info.records[1].rec.n_dims, 1);
        // The last tensor's data must end exactly at the end of the file, which rules out padding
        // or stray bytes after it.
        EXPECT_EQ(info.records[1].rec.offset + info.records[1].nbytes, bytes.size());
    }
}

TEST(ModelFile, EveryTruncationIsCaught) {
    scratch_dir d("trunc");
    const std::string full = d / "full";
    write_small_model(full, gptneox_family());
    const std::string bytes = read_file(full);
    model_info info;
    std::string err;
    ASSERT_TRUE(model_read(full, gptneox_family(), info, err));
    // The offset points at the data, so the record's start lies before it by three 32-bit numbers
    // (dimensions, name length, type), 4 bytes per extent and a name of one letter: 21 bytes for
    // "w" with two extents, 17 for "b" with one.
    const size_t first_record = info.records[0].rec.offset - (12 + 8 + 1);
    const size_t second_record = info.records[1].rec.offset - (12 + 4 + 1);
    // Tries each length from the empty file to one byte short of the whole. The format stores no
    // count of records, so a cut at first_record reads as a model without tensors and one at
    // second_record, 213 bytes later, as a model with "w" alone.
    for (size_t n = 0; n < bytes.size(); n++) {
        write_file(d / "cut", bytes.substr(0, n));
        model_info cut;
        const bool ok = model_read(d / "cut", gptneox_family(), cut, err);
        // only a cut at a record boundary reads as a shorter model
        EXPECT_EQ(ok, n == first_record || n == second_record) << "cut at " << n << ": " << err;
    }
}

TEST(ModelFile, RejectsRecordsItCannotRead) {
    scratch_dir d("rec");
    const std::string base = d / "base";
    model_hparams h;
    // With no words, the file ends right after the header, so a record can be appended to it
    // directly.
    h.n_vocab = 0;
    FILE *f = fopen(base.c_str(), "wb");
    model_sink out;
    out.f = f;
    model_write_header(out, bloom_family(), h, {});
    ASSERT_TRUE(out.ok);
    fclose(f);
    const std::string head = read_file(base);
    // Gives the four raw bytes of a number, to spell out records by hand in the order dimensions,
    // name length, type, extents, name, data.
    auto i32 = [](int32_t v) { return std::string((const char *)&v, 4); };
    // Each record is meant to break one rule. 65536 * 65536 is 2^32 elements, refused for the
    // count itself, and four floats need 16 bytes where 15 are given. Where a case expects an
    // earlier check to refuse it, the data may be missing altogether.
    struct {
        std::string record;
        const char *message;
    } cases[] = {
        {i32(3) + i32(1) + i32(0) + i32(1) + i32(1) + i32(1) + "x", "n_dims = 3"},
        {i32(0) + i32(1) + i32(0) + "x", "tensor 'x' has no extents"},
        {i32(1) + i32(0) + i32(0) + i32(1), "tensor '' has an empty name"},
        {i32(1) + i32(1) + i32(7) + i32(1) + "x" + std::string(4, '\0'), "type code 7"},
        {i32(2) + i32(1) + i32(2) + i32(33) + i32(1) + "x" + std::string(40, '\0'), "type code 2"},
        {i32(2) + i32(1) + i32(0) + i32(65536) + i32(65536) + "x", "too many elements"},
        {i32(1) + i32(1) + i32(0) + i32(-1) + "x", "an extent below 1"},
        {i32(1) + i32(1) + i32(0) + i32(4) + "x" + std::string(15, '\0'), "truncated"},
        // a name from the file is quoted: the message stays one line
        {i32(1) + i32(3) + i32(0) + i32(4) + "a\nb" + std::string(15, '\0'),
         "tensor 'a\\nb' is truncated"},
    };
    for (const auto &c : cases) {
        // The valid header comes first, so an error can only stem from the record behind it.
        write_file(d / "m", head + c.record);
        model_info info;
        std::string err;
        EXPECT_FALSE(model_read(d / "m", bloom_family(), info, err)) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // a vocabulary size that the file cannot hold is refused before any allocation
    std::string huge = head;
    const int32_t big = INT32_MAX;
    // The vocabulary size is the first field after the 4-byte magic. Raising it to INT32_MAX
    // promises words in a file that ends with its header.
    std::memcpy(&huge[4], &big, 4);
    write_file(d / "v", huge);
    model_info info;
    std::string err;
    EXPECT_FALSE(model_read(d / "v", bloom_family(), info, err));
    EXPECT_NE(err.find("runs past the end of the file"), std::string::npos) << err;
}

} // namespace
