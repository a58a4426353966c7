// The model-file reader of the quantize tool, and the quantizer itself, on
// arbitrary file bytes. The first input byte picks the family (its value
// modulo 3) and the 4-bit type (bit 2); the rest is the file. The reader
// either refuses the file with a message or describes records that lie
// inside it; the quantizer succeeds exactly for f32/f16 files whose matrix
// rows are whole blocks, and what it writes reads back with the same
// header, vocabulary and records, matrices in the 4-bit type and vectors in
// f32.
#include "fuzz_file.h"
#include "models/model_file.h"
#include "checkpoint/quantize_model.h"

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const family &fam = *family_table()[data[0] % family_table().size()];
    const int32_t qtype = (data[0] & 4) ? MODEL_Q4_1 : MODEL_Q4_0;
    const std::string in =
        fuzz_write_file(fuzz_memory_file("model"), data + 1, size - 1);

    model_info info;
    std::string err;
    if (!model_read(in, fam, info, err)) {
        FUZZ_CHECK(!err.empty() && err.find('\n') == std::string::npos);
        std::string qerr;
        FUZZ_CHECK(!quantize_model(in, fuzz_scratch_dir() + "/out.bin", fam, qtype, nullptr,
                                   qerr));
        return 0;
    }
    FUZZ_CHECK(info.vocab.size() == (size_t)info.hp.n_vocab);
    bool quantizable = info.hp.f16 == MODEL_F32 || info.hp.f16 == MODEL_F16;
    for (const model_info::record &e : info.records) {
        const model_record &r = e.rec;
        FUZZ_CHECK(r.offset <= size - 1 && e.nbytes <= size - 1 - r.offset);
        FUZZ_CHECK(r.n_dims == 1 || r.n_dims == 2);
        quantizable = quantizable && (r.ftype == MODEL_F32 || r.ftype == MODEL_F16) &&
                      (r.n_dims == 1 || r.ne[0] % 32 == 0);
    }

    const std::string out = fuzz_scratch_dir() + "/out.bin";
    std::string qerr;
    const bool ok = quantize_model(in, out, fam, qtype, nullptr, qerr);
    FUZZ_CHECK(ok == quantizable);
    if (!ok) {
        FUZZ_CHECK(!qerr.empty());
        FUZZ_CHECK(access(out.c_str(), F_OK) != 0 && access((out + ".tmp").c_str(), F_OK) != 0);
        return 0;
    }

    model_info q;
    std::string rerr;
    FUZZ_CHECK(model_read(out, fam, q, rerr));
    FUZZ_CHECK(q.hp.f16 == qtype && q.hp.n_vocab == info.hp.n_vocab &&
               q.hp.n_embd == info.hp.n_embd && q.hp.n_head == info.hp.n_head &&
               q.hp.n_layer == info.hp.n_layer);
    FUZZ_CHECK(q.vocab == info.vocab);
    FUZZ_CHECK(q.records.size() == info.records.size());
    for (size_t i = 0; i < q.records.size(); i++) {
        const model_record &a = info.records[i].rec, &b = q.records[i].rec;
        FUZZ_CHECK(a.name == b.name && a.n_dims == b.n_dims && a.ne[0] == b.ne[0] &&
                   a.ne[1] == b.ne[1]);
        FUZZ_CHECK(b.ftype == (a.n_dims == 2 ? qtype : MODEL_F32));
    }
    std::remove(out.c_str());
    return 0;
}
