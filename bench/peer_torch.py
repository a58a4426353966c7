#!/usr/bin/env python3
"""The bench_e2e GPT-NeoX written directly in PyTorch, as a peer to measure against.

24 layers, n_embd 1024, 16 heads, rotary position embedding on the first 16 dimensions of each
head, parallel residual, vocabulary 50,304; random weights (no model hub), in f32 and bf16. For
each type and thread count (torch.set_num_threads) it measures what bench_e2e measures:

  ms/token   generation with a key/value cache: the median time of a one-token pass over --gen
             tokens following a 32-token prompt (positions 32 and up);
  p32 tok/s  a 32-token prompt at position 0 (median of --reps passes), in tokens per second.

Usage: peer_torch.py [--threads 1,2,4] [--types f32,bf16] [--gen N] [--reps N] [--json FILE]

Each figure is the better of two forms of the model: the dense one and a copy converted to
oneDNN (torch.utils.mkldnn) where the build has it. Which is faster depends on the release:
Debian's 1.13 multiplies dense f32 matrices with its generic BLAS (fine for one row, many
times slower than oneDNN for 32), and PyPI's 2.x runs f32 generation of this model faster
through oneDNN as well.

Run it with any Python that has torch: PyPI's 2.x (the tests' environment, build/pyenv) or
Debian's python3-torch (/usr/bin/python3). Prints one line per configuration that
bench_e2e --peer reads, then a table:
  peer name=torch-2.16.0 model=bench-gptneox type=bf16 threads=4 ms_per_token=... \
       prompt32_tokens_per_second=...
or, without torch, "peer unavailable: <reason>" (status 0).
"""
import argparse
import json
import math
import os
import statistics
import sys
import time

try:
    import torch
except ImportError as e:
    print(f"peer unavailable: {e}", flush=True)
    sys.exit(0)

N_LAYER = 24
N_EMBD = 1024
N_HEAD = 16
N_ROT = 16
N_VOCAB = 50304
N_CTX = 512
PROMPT = 32


class Layer(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.ln_1 = torch.nn.LayerNorm(N_EMBD)
        self.ln_2 = torch.nn.LayerNorm(N_EMBD)
        self.qkv = torch.nn.Linear(N_EMBD, 3 * N_EMBD)
        self.out = torch.nn.Linear(N_EMBD, N_EMBD)
        self.up = torch.nn.Linear(N_EMBD, 4 * N_EMBD)
        self.down = torch.nn.Linear(4 * N_EMBD, N_EMBD)


class GptNeox(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embed_in = torch.nn.Embedding(N_VOCAB, N_EMBD)
        self.layers = torch.nn.ModuleList([Layer() for _ in range(N_LAYER)])
        self.ln_f = torch.nn.LayerNorm(N_EMBD)
        self.embed_out = torch.nn.Linear(N_EMBD, N_VOCAB, bias=False)
        inv_freq = 1.0 / (10000.0 ** (torch.arange(0, N_ROT, 2, dtype=torch.float32) / N_ROT))
        angles = torch.outer(torch.arange(N_CTX, dtype=torch.float32), inv_freq)
        angles = torch.cat([angles, angles], dim=-1)  # [N_CTX, N_ROT]
        self.register_buffer("cos", angles.cos(), persistent=False)
        self.register_buffer("sin", angles.sin(), persistent=False)

    def rotate(self, x, pos):
        # x: [n_head, T, head_dim]; rotary on the first N_ROT dimensions of each head
        rot, rest = x[..., :N_ROT], x[..., N_ROT:]
        cos = self.cos[pos].to(x.dtype)
        sin = self.sin[pos].to(x.dtype)
        half = N_ROT // 2
        rotated = torch.cat([-rot[..., half:], rot[..., :half]], dim=-1)
        return torch.cat([rot * cos + rotated * sin, rest], dim=-1)

    def forward(self, ids, n_past, cache):
        """ids: [T] token ids at positions n_past ...; cache: per layer (keys, values), each
        [n_head, N_CTX, head_dim], written in place. Returns the logits of the last position."""
        T = ids.shape[0]
        hd = N_EMBD // N_HEAD
        pos = torch.arange(n_past, n_past + T)
        x = self.embed_in(ids)  # [T, n_embd]
        mask = torch.full((T, n_past + T), float("-inf"), dtype=x.dtype).triu(n_past + 1)
        for layer, (kc, vc) in zip(self.layers, cache):
            h = layer.ln_1(x)
            q, k, v = layer.qkv(h).view(T, N_HEAD, 3 * hd).transpose(0, 1).split(hd, dim=-1)
            q, k = self.rotate(q, pos), self.rotate(k, pos)
            kc[:, n_past:n_past + T] = k
            vc[:, n_past:n_past + T] = v
            keys, values = kc[:, :n_past + T], vc[:, :n_past + T]
            att = (q @ keys.transpose(1, 2)) * (1.0 / math.sqrt(hd)) + mask
            att = torch.softmax(att.float(), dim=-1).to(x.dtype)
            a = (att @ values).transpose(0, 1).reshape(T, N_EMBD)
            m = layer.down(torch.nn.functional.gelu(layer.up(layer.ln_2(x))))
            # parallel residual: attention and feed-forward both read x
            x = x + layer.out(a) + m
        return self.embed_out(self.ln_f(x[-1:]))


def model_forms(dtype):
    """Random weights (the same for every type) in each form the build runs, one after the
    other: ("dense", the model), then ("mkldnn", the same model with its linear layers converted
    to oneDNN in place), so that only one form's weights are held at a time."""
    torch.manual_seed(1)
    model = GptNeox()
    for p in model.parameters():
        p.normal_(0.0, 0.02)
    model = model.to(dtype)
    yield "dense", model
    if torch.backends.mkldnn.is_available():
        from torch.utils import mkldnn as mkldnn_utils
        try:
            model = mkldnn_utils.to_mkldnn(model, dtype)
        except (RuntimeError, TypeError) as e:
            print(f"peer_torch: no oneDNN form for {dtype}: {e}", file=sys.stderr)
            return
        yield "mkldnn", model


def new_cache(dtype):
    hd = N_EMBD // N_HEAD
    return [(torch.zeros(N_HEAD, N_CTX, hd, dtype=dtype), torch.zeros(N_HEAD, N_CTX, hd, dtype=dtype))
            for _ in range(N_LAYER)]


def ids_of(n, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(0, N_VOCAB, (n,), generator=g)


def measure(model, dtype, threads, gen, reps):
    torch.set_num_threads(threads)
    prompt = ids_of(PROMPT, 32)
    steps = ids_of(gen, 77)
    cache = new_cache(dtype)
    model(ids_of(4, 4), 0, cache)  # warm-up
    model(ids_of(1, 5), 4, cache)

    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        model(prompt, 0, cache)
        times.append(time.perf_counter() - t0)
    prompt32_tps = PROMPT / statistics.median(times)

    model(prompt, 0, cache)
    times = []
    for i in range(gen):
        t0 = time.perf_counter()
        model(steps[i:i + 1], PROMPT + i, cache)
        times.append(time.perf_counter() - t0)
    return {"ms_per_token": 1000.0 * statistics.median(times),
            "ms_per_token_mean": 1000.0 * statistics.mean(times),
            "prompt32_tokens_per_second": prompt32_tps}


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--threads", default="1,2,4")
    ap.add_argument("--types", default="f32,bf16")
    ap.add_argument("--gen", type=int, default=16)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--json")
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",") if t]
    types = [t for t in a.types.split(",") if t]
    dtypes = {"f32": torch.float32, "bf16": torch.bfloat16}
    if not threads or min(threads) < 1 or a.gen < 1 or a.reps < 1 or any(t not in dtypes for t in types):
        ap.error("thread counts, --gen and --reps must be positive; types are f32 and bf16")

    results = []
    label = "torch-" + torch.__version__.split("+")[0]
    load_start = load_average()
    with torch.inference_mode():
        for name in types:
            each = {t: {} for t in threads}
            for form, model in model_forms(dtypes[name]):
                for t in threads:
                    each[t][form] = measure(model, dtypes[name], t, a.gen, a.reps)
                del model
            for t in threads:
                forms = each[t]
                gen_form = min(forms, key=lambda f: forms[f]["ms_per_token"])
                prompt_form = max(forms, key=lambda f: forms[f]["prompt32_tokens_per_second"])
                r = {"type": name, "threads": t,
                     "ms_per_token": forms[gen_form]["ms_per_token"],
                     "ms_per_token_mean": forms[gen_form]["ms_per_token_mean"],
                     "prompt32_tokens_per_second": forms[prompt_form]["prompt32_tokens_per_second"],
                     "generation_form": gen_form, "prompt_form": prompt_form, "forms": forms}
                results.append(r)
                print(f"peer name={label} model=bench-gptneox type={name} threads={t} "
                      f"ms_per_token={r['ms_per_token']:.4f} "
                      f"prompt32_tokens_per_second={r['prompt32_tokens_per_second']:.3f}", flush=True)
    load_end = load_average()

    print(f"\nPyTorch {torch.__version__} peer (GPT-NeoX {N_LAYER} x {N_EMBD}, vocabulary {N_VOCAB}), "
          f"load average {load_start} (start) / {load_end} (end)")
    print(f"{'type':5} {'thr':>3} {'ms/token':>9} {'p32 tok/s':>10}  forms (generation, prompt)")
    for r in results:
        print(f"{r['type']:5} {r['threads']:3d} {r['ms_per_token']:9.2f} "
              f"{r['prompt32_tokens_per_second']:10.1f}  {r['generation_form']}, {r['prompt_form']}")
    if a.json:
        report = {"peer": "pytorch", "torch": torch.__version__, "load_average_start": load_start,
                  "load_average_end": load_end, "results": results}
        with open(a.json, "w") as f:
            json.dump(report, f, indent=2)
            f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
