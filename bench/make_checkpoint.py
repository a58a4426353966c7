#!/usr/bin/env python3
"""Writes a GPT-J checkpoint directory of random f16 weights, of any shape (by
default GPT-J-6B's: 28 layers of 4096, vocabulary 50,400), for measuring the
tools on a checkpoint of real size:

    python3 bench/make_checkpoint.py /tmp/gptj-6b-random
    /usr/bin/time -v build/bin/convert /tmp/gptj-6b-random /tmp/gptj-6b-f16.bin

The weights go into safetensors shards of at most --shard-gib GiB with their
index, as published checkpoints are; each tensor is drawn and written a few
million values at a time, so the script holds little memory. The tokenizer is
GPT-2's (GPT-J's own), from the Hugging Face hub when it can be had, else a
byte-level one of 256 tokens.  Nothing here is meant to be committed: the
directory is some 12 GB.
"""
import argparse
import json
import os
import shutil
import struct
import sys

import numpy as np

CHUNK = 1 << 22  # values drawn at once


def plan(layers, embd, vocab):
    """(name, shape, scale, offset) in file order."""
    t = [("transformer.wte.weight", (vocab, embd), 0.02, 0.0)]
    for i in range(layers):
        p = f"transformer.h.{i}."
        t += [(p + "ln_1.weight", (embd,), 0.02, 1.0), (p + "ln_1.bias", (embd,), 0.02, 0.0)]
        for m in ("q_proj", "k_proj", "v_proj", "out_proj"):
            t.append((p + f"attn.{m}.weight", (embd, embd), 0.02, 0.0))
        t += [(p + "mlp.fc_in.weight", (4 * embd, embd), 0.02, 0.0),
              (p + "mlp.fc_in.bias", (4 * embd,), 0.02, 0.0),
              (p + "mlp.fc_out.weight", (embd, 4 * embd), 0.02, 0.0),
              (p + "mlp.fc_out.bias", (embd,), 0.02, 0.0)]
    t += [("transformer.ln_f.weight", (embd,), 0.02, 1.0), ("transformer.ln_f.bias", (embd,), 0.02, 0.0),
          ("lm_head.weight", (vocab, embd), 0.02, 0.0), ("lm_head.bias", (vocab,), 0.02, 0.0)]
    return t


def count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def write_shard(path, tensors, rng):
    header, pos = {}, 0
    for name, shape, _, _ in tensors:
        size = 2 * count(shape)
        header[name] = {"dtype": "F16", "shape": list(shape), "data_offsets": [pos, pos + size]}
        pos += size
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for name, shape, scale, offset in tensors:
            left = count(shape)
            while left:
                n = min(left, CHUNK)
                v = rng.standard_normal(n, dtype=np.float32) * np.float32(scale) + np.float32(offset)
                v.astype(np.float16).tofile(f)
                left -= n


def tokenizer(out):
    try:
        from huggingface_hub import hf_hub_download
        shutil.copy(hf_hub_download("openai-community/gpt2", "tokenizer.json"), os.path.join(out, "tokenizer.json"))
        return "GPT-2's tokenizer.json"
    except Exception as e:  # no hub: a byte-level tokenizer
        chars = [c for c in range(ord("!"), ord("~") + 1)] + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
        table, extra = {}, 0
        for b in range(256):
            if b in chars:
                table[b] = chr(b)
            else:
                table[b] = chr(256 + extra)
                extra += 1
        vocab = {table[b]: b for b in range(256)}
        vocab["<|endoftext|>"] = 256
        with open(os.path.join(out, "vocab.json"), "w") as f:
            json.dump(vocab, f)
        with open(os.path.join(out, "merges.txt"), "w") as f:
            f.write("#version: 0.2\n")
        return f"a byte-level tokenizer (no hub: {e})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--layers", type=int, default=28)
    ap.add_argument("--embd", type=int, default=4096)
    ap.add_argument("--heads", type=int, default=16)
    ap.add_argument("--vocab", type=int, default=50400)
    ap.add_argument("--shard-gib", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    config = {"model_type": "gptj", "architectures": ["GPTJForCausalLM"], "vocab_size": a.vocab,
              "n_embd": a.embd, "n_head": a.heads, "n_layer": a.layers, "rotary_dim": 64,
              "n_positions": 2048, "n_inner": None, "activation_function": "gelu_new",
              "layer_norm_epsilon": 1e-5, "bos_token_id": 50256, "eos_token_id": 50256,
              "torch_dtype": "float16"}
    with open(os.path.join(a.out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)

    shards, cur, size, limit = [], [], 0, int(a.shard_gib * (1 << 30))
    for t in plan(a.layers, a.embd, a.vocab):
        if cur and size + 2 * count(t[1]) > limit:
            shards.append(cur)
            cur, size = [], 0
        cur.append(t)
        size += 2 * count(t[1])
    shards.append(cur)
    rng = np.random.default_rng(a.seed)
    weight_map, total = {}, 0
    for i, s in enumerate(shards):
        name = f"model-{i + 1:05d}-of-{len(shards):05d}.safetensors"
        write_shard(os.path.join(a.out, name), s, rng)
        for t in s:
            weight_map[t[0]] = name
            total += 2 * count(t[1])
        print(f"wrote {name}", file=sys.stderr)
    with open(os.path.join(a.out, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {"total_size": total}, "weight_map": weight_map}, f, indent=2)
    print(f"{a.out}: {total / 1e9:.2f} GB of f16 weights in {len(shards)} shards, {tokenizer(a.out)}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
