// The family table and what is derived from a row: the tensor plan, the
// arena estimate, the header checks and the creation of a model's tensors.
#include "models/family.h"

#include "models/bloom.h"
#include "models/gpt2.h"
#include "models/gptj.h"
#include "models/gptneox.h"
#include "models/llama.h"
#include "utils/parse_number.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The table is built on the first call, so it does not depend on the order in which other source
// files initialise their statics. Every caller gets the same mutable vector: family_register and
// family_unregister edit what family_table() hands out. Nothing here takes a lock, so the table
// must not be edited while another thread walks it.
std::vector<const family *> &rows() {
    static std::vector<const family *> table = {&gptj_family(), &gptneox_family(),
                                                &bloom_family(), &gpt2_family(),
                                                &llama_family()};
    return table;
}

} // namespace

// Compares addresses, not names, so each row function has to return the same object on every call.
bool family_in_main(const family &f) {
    return &f == &gptj_family() || &f == &gptneox_family() || &f == &bloom_family();
}

const std::vector<const family *> &family_table() { return rows(); }

// Only the address is stored: the row must outlive its place in the table. The push may reallocate
// the vector, which ends any iteration in progress.
void family_register(const family &f) { rows().push_back(&f); }

// Matches by address, so an equal copy of the row would not be found; a row that was never
// registered leaves the table as it is.
void family_unregister(const family &f) {
    std::vector<const family *> &t = rows();
    t.erase(std::remove(t.begin(), t.end(), &f), t.end());
}

// The atomic pre-increment returns the new value: the first call gives 1, and loads on several
// threads get different numbers. 0 stays free to mean "never loaded".
uint64_t family_new_generation() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

family_model::~family_model() {
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
}

// Returns a reference to the pointer itself, so family_create_weights can assign through it. The
// layers must already be sized to hold the index, and the entry's role must be of the matching
// kind: a model field for -1, a layer field otherwise.
ggml_tensor *&family_slot(const family_tensor &t, family_model &m, int layer) {
    return layer < 0 ? m.*t.slot.model : m.layers[layer].*t.slot.layer;
}

namespace {

// Finds the entry by the record field it fills, whatever its name. The fallback returns the first
// entry, so a row without an output tensor must list its embedding first.
const family_tensor &tensor_of(const family &f, ggml_tensor *family_model::*slot) {
    for (const family_tensor &t : f.tensors) {
        if (t.slot.model == slot) {
            return t;
        }
    }
    return f.tensors.front(); // a row without an output tensor ties it to the embedding
}

} // namespace

const family_tensor &family::embedding() const { return tensor_of(*this, &family_model::tok_embd); }
const family_tensor &family::output() const { return tensor_of(*this, &family_model::output); }

// The first match wins, so a registered row that repeats an earlier name is never returned.
const family *family_find(const std::string &name) {
    for (const family *f : family_table()) {
        if (name == f->name) {
            return f;
        }
    }
    return nullptr;
}

// The comparison reads checkpoint.type as a C string, so each row in the table needs a non-null
// type, a test's row included.
const family *family_find_checkpoint(const std::string &model_type) {
    for (const family *f : family_table()) {
        if (model_type == f->checkpoint.type) {
            return f;
        }
    }
    return nullptr;
}

std::string family_names_text() {
    const std::vector<const family *> &table = family_table();
    std::string s;
    for (size_t i = 0; i < table.size(); i++) {
        // The first position is tested before the last, so a single name gets no separator; two
        // names give "a or b", three give "a, b or c".
        s += i == 0 ? "" : i + 1 == table.size() ? " or " : ", ";
        s += table[i]->name;
    }
    return s;
}

// n_ctx, n_ff and f16 stay 0 here; n_ff has to be derived before the header is checked or planned.
model_hparams family_tiny(int32_t n_vocab, int32_t n_embd, int32_t n_head, int32_t n_layer,
                          int32_t n_rot, int32_t n_mult) {
    model_hparams hp;
    hp.n_vocab = n_vocab;
    hp.n_embd = n_embd;
    hp.n_head = n_head;
    hp.n_layer = n_layer;
    hp.n_rot = n_rot;
    hp.n_mult = n_mult;
    return hp;
}

model_hparams family_bench(int32_t n_vocab) {
    model_hparams hp = family_tiny(n_vocab, 1024, 16, 24, 16, 256);
    hp.use_parallel_residual = 1;
    return hp;
}

bool family_ff_four_embd(model_hparams &hp, std::string &why) {
    // The limit is 536870911, whose fourfold 2147483644 still fits; 536870912 would give
    // 2147483648, one past INT32_MAX.
    if (hp.n_embd > INT32_MAX / 4) {
        hp.n_ff = 0;
        why = "model dimensions too large";
        return false;
    }
    // A width below 1 still returns true; family_check_header then refuses it and names n_embd.
    hp.n_ff = hp.n_embd < 1 ? 0 : 4 * hp.n_embd;
    return true;
}

std::string family_loader_name(const family &f) { return std::string(f.name) + "_model_load"; }
std::string family_eval_name(const family &f) { return std::string(f.name) + "_eval"; }
std::string family_driver_name(const family &f) { return std::string("main_") + f.name; }

int32_t family_kv_width(const model_hparams &hp) {
    // Covers headers without key/value heads and also keeps the division below away from a zero
    // n_head. Otherwise n_embd 4096 with 32 heads and 8 key/value heads gives 128 * 8 = 1024.
    if (hp.n_head_kv <= 0 || hp.n_head <= 0) {
        return hp.n_embd;
    }
    return (int32_t)std::min<int64_t>(INT32_MAX, (int64_t)(hp.n_embd / hp.n_head) * hp.n_head_kv);
}

// Copies the bits rather than converting the number: 1065353216 (0x3F800000) becomes 1.0f.
// family_real_bits is the exact inverse, so a value survives the trip through an integer header
// field.
float family_real(int32_t bits) {
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

int32_t family_real_bits(float value) {
    int32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A null condition counts as met, so an entry with neither is present in every model; one with
// both needs both to hold.
bool family_tensor_present(const family_tensor &t, const model_hparams &hp) {
    return (t.if_set == nullptr || hp.*t.if_set != 0) &&
           (t.if_unset == nullptr || hp.*t.if_unset == 0);
}

int32_t family_dim_value(family_dim d, const model_hparams &hp) {
    switch (d) {
    case DIM_ONE: return 1;
    case DIM_EMBD: return hp.n_embd;
    // saturated: a header not checked yet (a file whose family is being
    // judged by its names) may hold any n_embd; a checked one never gets here
    case DIM_QKV:
        return (int32_t)std::max<int64_t>(INT32_MIN,
                                          std::min<int64_t>(INT32_MAX, 3 * (int64_t)hp.n_embd));
    case DIM_FF: return hp.n_ff;
    case DIM_VOCAB: return hp.n_vocab;
    case DIM_POS: return hp.n_positions;
    case DIM_KV: return family_kv_width(hp);
    }
    return 1;
}

namespace {

// The extent in 64 bits, for checks made before any product is formed.
int64_t dim_wide(family_dim d, const model_hparams &hp) {
    // Triples in 64 bits instead of taking the saturated DIM_QKV, which would hide how far a width
    // is over the limit.
    return d == DIM_QKV ? 3 * (int64_t)hp.n_embd : (int64_t)family_dim_value(d, hp);
}

// The plan keeps a pointer to the row's entry, so the row must outlive the plan and its tensor
// lists must not be resized meanwhile.
model_tensor_plan plan_entry(const family_tensor &t, const std::string &name,
                             const model_hparams &hp, ggml_type wtype, int layer) {
    return {name,
            family_tensor_type(t, wtype),
            t.ne1 != DIM_ONE ? 2 : 1,
            family_dim_value(t.ne0, hp),
            family_dim_value(t.ne1, hp),
            &t,
            layer};
}

// Lets family_check_header skip fields the family does not store: their default of 0 would
// otherwise be refused, as with n_positions.
bool has_field(const family &f, int32_t model_hparams::*value) {
    for (const family_field &h : f.header) {
        if (h.value == value) {
            return true;
        }
    }
    return false;
}

} // namespace

ggml_type family_tensor_type(const family_tensor &t, ggml_type wtype) {
    if (t.ne1 == DIM_ONE) {
        return GGML_TYPE_F32;
    }
    const bool blocks = wtype == GGML_TYPE_Q4_0 || wtype == GGML_TYPE_Q4_1;
    // With q4_0 weights a keep_f16 matrix becomes f16, while with f32 or f16 weights it follows
    // the others.
    return t.keep_f16 && blocks ? GGML_TYPE_F16 : wtype;
}

std::vector<model_tensor_plan> family_plan(const family &f, const model_hparams &hp,
                                           ggml_type wtype) {
    std::vector<model_tensor_plan> plan;
    // An upper bound, since conditional tensors may be left out. The max keeps a negative n_layer
    // from turning into a huge size_t.
    plan.reserve(f.tensors.size() + f.layer_tensors.size() * (size_t)std::max(0, hp.n_layer));
    for (const family_tensor &t : f.tensors) {
        if (family_tensor_present(t, hp)) {
            plan.push_back(plan_entry(t, t.name, hp, wtype, -1));
        }
    }
    for (int il = 0; il < hp.n_layer; il++) {
        const std::string prefix = f.layer_prefix + std::to_string(il);
        for (const family_tensor &t : f.layer_tensors) {
            if (family_tensor_present(t, hp)) {
                plan.push_back(plan_entry(t, prefix + t.name, hp, wtype, il));
            }
        }
    }
    return plan;
}

uint64_t family_ctx_estimate(const family &f, const model_hparams &hp, ggml_type wtype,
                             ggml_type memory_type) {
    uint64_t size = 0;
    // A float holds 24 significant bits, so large sums are rounded: 16777216 + 1 stays 16777216.
    // The result therefore depends on the order of the terms, and reordering them can change the
    // estimate.
    auto add = [&size](float term) { size = (uint64_t)((float)size + term); };
    // one term: the bytes per element times the element count formed in 32 bits
    auto term = [&](const family_tensor &t) {
        const float b = ggml_type_sizef(family_tensor_type(t, wtype));
        const int32_t ne0 = family_dim_value(t.counted != DIM_ONE ? t.counted : t.ne0, hp);
        return b * (ne0 * family_dim_value(t.ne1, hp));
    };
    // These are positions in f.tensors, so inserting or moving an entry there means renumbering
    // estimate_order.
    for (int i : f.estimate_order) {
        if (family_tensor_present(f.tensors[i], hp)) {
            add(term(f.tensors[i]));
        }
    }
    // the layers' terms, the factor n_layer last
    for (const family_tensor &t : f.layer_tensors) {
        if (family_tensor_present(t, hp)) {
            add(term(t) * hp.n_layer);
        }
    }
    const float bm = ggml_type_sizef(memory_type);
    const int32_t kv = family_kv_width(hp);
    add(bm * (kv * hp.n_layer * hp.n_ctx)); // key_memory
    add(bm * (kv * hp.n_layer * hp.n_ctx)); // value_memory
    // Added in integers, so the allowance itself is not rounded.
    size += (uint64_t)(f.objects_fixed + f.objects_per_layer * hp.n_layer) * 256;
    return size;
}

// An unknown code leaves type untouched, which is why family_check_header sets its own before
// calling.
bool family_weight_type(int32_t code, ggml_type &type) {
    switch (code) {
    case 0: type = GGML_TYPE_F32; return true;
    case 1: type = GGML_TYPE_F16; return true;
    case 2: type = GGML_TYPE_Q4_0; return true;
    case 3: type = GGML_TYPE_Q4_1; return true;
    default: return false;
    }
}

// Reports the first failing test only, and the order matters: n_head is known to be at least 1
// before it divides n_embd, and the later tests rely on that too. On success why is left empty.
bool family_check_header(const family &f, const model_hparams &hp, std::string &why) {
    char buf[256];
    why.clear();
    ggml_type wtype = GGML_TYPE_F32;
    const bool known_type = family_weight_type(hp.f16, wtype);
    const bool blocks = wtype == GGML_TYPE_Q4_0 || wtype == GGML_TYPE_Q4_1;
    if (!known_type) {
        snprintf(buf, sizeof buf, "bad f16 value %d", hp.f16);
    } else if (hp.n_vocab < 1) {
        snprintf(buf, sizeof buf, "bad n_vocab %d", hp.n_vocab);
    } else if (hp.n_embd < 1) {
        snprintf(buf, sizeof buf, "bad n_embd %d", hp.n_embd);
    } else if (hp.n_head < 1) {
        snprintf(buf, sizeof buf, "bad n_head %d", hp.n_head);
    } else if (hp.n_layer < 0) {
        snprintf(buf, sizeof buf, "bad n_layer %d", hp.n_layer);
    } else if (hp.n_embd % hp.n_head != 0) {
        snprintf(buf, sizeof buf, "n_embd %d is not a multiple of n_head %d", hp.n_embd,
                 hp.n_head);
    } else if (has_field(f, &model_hparams::n_rot) &&
               (hp.n_rot < 0 || hp.n_rot % 2 != 0 || hp.n_rot > hp.n_embd / hp.n_head)) {
        snprintf(buf, sizeof buf, "bad n_rot %d for a head width of %d", hp.n_rot,
                 hp.n_embd / hp.n_head);
    } else if (has_field(f, &model_hparams::n_head_kv) &&
               (hp.n_head_kv < 1 || hp.n_head % hp.n_head_kv != 0)) {
        snprintf(buf, sizeof buf, "bad n_head_kv %d for %d heads", hp.n_head_kv, hp.n_head);
    } else if (has_field(f, &model_hparams::n_positions) && hp.n_positions < 1) {
        snprintf(buf, sizeof buf, "bad n_positions %d", hp.n_positions);
    } else if (hp.n_ff < 1) {
        snprintf(buf, sizeof buf, "bad feed-forward width %d", hp.n_ff);
    } else if (blocks && (hp.n_embd % 32 != 0 || hp.n_ff % 32 != 0)) {
        snprintf(buf, sizeof buf,
                 "4-bit weights need rows that are multiples of 32 (n_embd %d, feed-forward "
                 "width %d)",
                 hp.n_embd, hp.n_ff);
    } else {
        // every element count must fit the library's signed 32-bit counts, and
        // every weight matrix a product addresses must stay below 2 GiB, since
        // byte offsets inside kernels are 32-bit
        const int64_t lim = INT32_MAX;
        // Counts 4-bit elements as a whole byte, more than they take. As no factor is below 1, the
        // one comparison bounds both the bytes and the element count.
        auto bytes = [](ggml_type type) -> int64_t {
            return type == GGML_TYPE_F32 ? 4 : type == GGML_TYPE_F16 ? 2 : 1;
        };
        // Allows n_embd up to 23170: 4 * 23170 * 23170 is 2147395600, while 23171 gives
        // 2147580964, over the limit.
        bool fits = 4 * (int64_t)hp.n_embd * hp.n_embd <= lim;
        for (const std::vector<family_tensor> *list : {&f.tensors, &f.layer_tensors}) {
            for (const family_tensor &t : *list) {
                const int64_t n = dim_wide(t.ne0, hp) * dim_wide(t.ne1, hp);
                // Conditional tensors are measured even when this header leaves them out.
                fits = fits && n * bytes(family_tensor_type(t, wtype)) <= lim;
            }
        }
        if (fits) {
            return true;
        }
        snprintf(buf, sizeof buf, "model dimensions too large");
    }
    why = buf;
    return false;
}

uint64_t family_weights_bytes(const model_hparams &hp, const std::vector<model_tensor_plan> &plan,
                              ggml_type memory_type) {
    ggml_init_params params = {SIZE_MAX, nullptr, true};
    ggml_context *ctx = ggml_init(params);
    if (ctx == nullptr) {
        return UINT64_MAX;
    }
    family_model model; // its context stays none: ctx is freed here
    model.memory_type = memory_type;
    std::string why;
    // Runs the same creation code as a real load, so alignment and per-tensor overhead are counted
    // the same way.
    const bool made = family_create_weights(model, hp, plan, ctx, why);
    const uint64_t bytes = made ? ggml_used_mem(ctx) : UINT64_MAX;
    ggml_free(ctx);
    return bytes;
}

uint64_t family_memories_bytes(const model_hparams &hp, ggml_type memory_type) {
    // With an empty plan only the two memories are created.
    return family_weights_bytes(hp, {}, memory_type);
}

void family_clear_memory(ggml_tensor *memory) {
    char *data = (char *)memory->data;
    if (data == nullptr) {
        return; // a measuring context's
    }
    const size_t bytes = ggml_nbytes(memory);
    // a thread per 32 MiB, at most 8 and no more than the processors
    const size_t per_thread = (size_t)32 << 20;
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    // 100 MiB gives 100 / 32 + 1 = 4 threads, given at least 4 processors; anything under 32 MiB
    // stays on the calling thread.
    const size_t n = std::min<size_t>({bytes / per_thread + 1, 8, processors});
    // whole pages to each thread but the last
    const size_t chunk = (bytes / n + 4095) & ~(size_t)4095;
    std::vector<std::thread> threads;
    size_t begin = 0;
    // Starts at 1 because the calling thread clears the last stretch itself. Rounding chunk up
    // could carry begin past the end, so the second test stops while some bytes are left.
    for (size_t i = 1; i < n && begin + chunk < bytes; i++) {
        try {
            // Captures by value: begin moves on while the thread runs, and a reference would make
            // it clear the wrong range.
            threads.emplace_back([=] { memset(data + begin, 0, chunk); });
        } catch (const std::system_error &) {
            break; // the rest on this thread
        }
        begin += chunk;
    }
    // Takes whatever no thread was given, including the share of one that failed to start, since
    // begin advances only after a successful start.
    memset(data + begin, 0, bytes - begin);
    // Every thread must be joined before the vector goes: destroying a joinable std::thread ends
    // the process.
    for (std::thread &t : threads) {
        t.join();
    }
}

bool family_create_weights(family_model &model, const model_hparams &hp,
                           const std::vector<model_tensor_plan> &plan, ggml_context *ctx,
                           std::string &why) {
    // Replaces old layers with empty ones, so slots the plan does not fill are null. It must come
    // before family_slot indexes them, and n_layer must not be negative.
    model.layers.assign((size_t)hp.n_layer, model_layer());
    for (const model_tensor_plan &t : plan) {
        // matrices with every row aligned, for the products' loads
        ggml_tensor *tensor = t.n_dims == 1 ? ggml_new_tensor_1d(ctx, t.type, t.ne0)
                                            : ggml_new_tensor_2d_aligned(ctx, t.type, t.ne0, t.ne1);
        // On failure the record keeps the tensors made so far; they live in ctx, which this
        // function does not free.
        if (tensor == nullptr) {
            why = "tensor '" + t.name + "'";
            return false;
        }
        family_slot(*t.entry, model, t.layer) = tensor;
        model.tensors[t.name] = tensor;
    }
    // One row of the key/value width per layer and position: 1024 wide, 24 layers and n_ctx 512
    // make 12582912 elements. The sizes come from hp, not from model.hp.
    const int n_elements = family_kv_width(hp) * hp.n_layer * hp.n_ctx;
    model.key_memory = ggml_new_tensor_1d(ctx, model.memory_type, n_elements);
    model.value_memory = model.key_memory == nullptr
                             ? nullptr
                             : ggml_new_tensor_1d(ctx, model.memory_type, n_elements);
    // The value memory is tried only after the key memory succeeded, so this one test covers both.
    if (model.value_memory == nullptr) {
        why = "the key/value memory";
        return false;
    }
    family_clear_memory(model.key_memory);
    family_clear_memory(model.value_memory);
    return true;
}

// Any other name, plain "gelu" included, adds a note but does not stop the conversion.
void family_note_gelu(const std::string &activation, std::vector<std::string> &notes) {
    if (activation != "gelu_new" && activation != "gelu_fast" &&
        activation != "gelu_pytorch_tanh") {
        notes.push_back("activation '" + gpt_quote_text(activation) +
                        "' is computed with the tanh approximation of GELU");
    }
}

void family_note_norm_eps(double eps, std::vector<std::string> &notes) {
    // The tolerance absorbs rounding in the parsed number, while 1e-6 is 9e-6 away and gets the
    // note.
    if (std::fabs(eps - 1e-5) > 1e-12) {
        notes.push_back("layer norm epsilon " + std::to_string(eps) + " is computed as 1e-5");
    }
}

bool family_config_ff_four(family_config &c, const char *key, const char *embd,
                           const model_hparams &h) {
    int32_t inner = 0;
    // The key is optional with default 0, so 0 below means absent and is accepted. On failure the
    // reader has already set err.
    if (!c.count({key}, inner, false, 0)) {
        return false;
    }
    // Compared in 64 bits, so a large n_embd cannot wrap around into a false match; n_embd 1024
    // accepts only 4096.
    if (inner != 0 && (int64_t)inner != 4 * (int64_t)h.n_embd) {
        return c.refuse(std::string(key) + " " + std::to_string(inner) + " is not 4 * " + embd);
    }
    return true;
}
