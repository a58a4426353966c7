#!/usr/bin/env python3
"""CTranslate2 (PyPI) as a peer on a real checkpoint: EleutherAI/pythia-410m, converted with
CTranslate2's own converter, in int8 and float32, at each thread count (intra_threads).

It measures what bench_e2e measures, on ids drawn as bench_e2e draws them:

  ms/token   greedy generation after a 32-token prompt: (time of the prompt and 1 + --gen new
             tokens - time of the prompt and 1 new token) / --gen, medians of --reps runs;
  p32 tok/s  the 32-token prompt and one new token, in tokens per second (median of --reps).

Usage: peer_ct2.py [--threads 1,4,8] [--types int8,float32] [--gen N] [--reps N] [--dir DIR]
                   [--json FILE]

Run it with a Python that has ctranslate2 beside transformers and torch (for the converter):
build/ct2-venv, a venv of the bench's own that sees the tests' environment (see
bench/README.md). The converted models are kept in --dir (default build/bench_models). Prints
a table, then one line per configuration in bench_e2e --peer's form:
  peer name=ct2-4.9.5 model=EleutherAI/pythia-410m type=int8 threads=4 ms_per_token=... \
       prompt32_tokens_per_second=...
or, without ctranslate2, "peer unavailable: <reason>" (status 0).
"""
import argparse
import json
import os
import statistics
import sys
import time

try:
    import ctranslate2
    from huggingface_hub import snapshot_download
    from transformers import AutoTokenizer
except ImportError as e:
    print(f"peer unavailable: {e}", flush=True)
    sys.exit(0)

MODEL = "EleutherAI/pythia-410m"
PROMPT = 32


def prompt_ids(n, n_vocab, seed):
    # bench_e2e's deterministic ids
    ids, x = [], seed
    for _ in range(n):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        ids.append((x >> 8) % n_vocab)
    return ids


def converted(src, out_dir, quantization):
    path = os.path.join(out_dir, "ct2-pythia-410m-" + quantization)
    if not os.path.isfile(os.path.join(path, "model.bin")):
        conv = ctranslate2.converters.TransformersConverter(src)
        conv.convert(path, quantization=quantization, force=True)
    return path


def timed(gen, tokens, new):
    t0 = time.perf_counter()
    gen.generate_batch([tokens], max_length=new, min_length=new, sampling_topk=1,
                       include_prompt_in_result=False)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,4,8")
    ap.add_argument("--types", default="int8,float32")
    ap.add_argument("--gen", type=int, default=16)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default="build/bench_models")
    ap.add_argument("--json")
    a = ap.parse_args()

    src = snapshot_download(MODEL, allow_patterns=["*.json", "*.safetensors", "*.txt"])
    tok = AutoTokenizer.from_pretrained(src)
    n_vocab = len(tok)
    tokens = tok.convert_ids_to_tokens(prompt_ids(PROMPT, min(n_vocab, 50277), 32))
    os.makedirs(a.dir, exist_ok=True)

    results = []
    for qt in a.types.split(","):
        path = converted(src, a.dir, qt)
        for nt in [int(t) for t in a.threads.split(",")]:
            gen = ctranslate2.Generator(path, device="cpu", compute_type=qt, intra_threads=nt,
                                        inter_threads=1)
            timed(gen, tokens, 2)  # warm-up
            first = [timed(gen, tokens, 1) for _ in range(a.reps)]
            full = [timed(gen, tokens, 1 + a.gen) for _ in range(a.reps)]
            t1, tn = statistics.median(first), statistics.median(full)
            r = {"type": qt, "threads": nt, "ms_per_token": 1000.0 * (tn - t1) / a.gen,
                 "prompt32_tokens_per_second": PROMPT / t1}
            results.append(r)
            print("ct2 %-8s %3d threads: %8.2f ms/token, p32 %8.1f tokens/s" %
                  (r["type"], nt, r["ms_per_token"], r["prompt32_tokens_per_second"]),
                  file=sys.stderr)
            del gen
    for r in results:
        print("peer name=ct2-%s model=%s type=%s threads=%d ms_per_token=%.4f "
              "prompt32_tokens_per_second=%.3f" % (ctranslate2.__version__, MODEL, r["type"],
                                                   r["threads"], r["ms_per_token"],
                                                   r["prompt32_tokens_per_second"]))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"peer": "ctranslate2 " + ctranslate2.__version__, "model": MODEL,
                       "prompt": PROMPT, "gen": a.gen, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
