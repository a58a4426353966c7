"""The perplexity program against HF's sliding-window computation on the same
tokens and windows (python perplexity.py KEY): f32 within a relative 1e-3 of
HF's model patched to the engine's table semantics and within 0.5 % of
unpatched HF; f16 within 1 % of unpatched HF."""
import json
import math
import os
import sys

import harness

CTX, STRIDE = 512, 256


def hf_perplexity(model, ids, ctx, stride):
    """HF's fixed-length method: windows of ctx tokens stride apart, each
    scoring only the tokens after the previous window (labels -100 before
    them); the model's mean loss weighted by the tokens it scored."""
    import torch
    nll, scored, prev_end = 0.0, 0, 0
    with torch.no_grad():
        for begin in range(0, len(ids), stride):
            end = min(begin + ctx, len(ids))
            x = torch.tensor([ids[begin:end]])
            labels = x.clone()
            labels[:, :-(end - prev_end)] = -100
            n = int((labels[:, 1:] != -100).sum())
            nll += float(model(x, labels=labels).loss) * n
            scored += n
            prev_end = end
            if end == len(ids):
                break
    return math.exp(nll / scored), scored


def engine_perplexity(model_file, text_file):
    r = harness.tool(["perplexity", "-m", model_file, "-f", text_file, "-c", CTX, "--stride", STRIDE, "-t", 2,
                      "--json"])
    return json.loads(r.stdout)


def check(key):
    m = harness.MODELS[key]
    ckpt = m.checkpoint(key)
    text = harness.ruth()
    text_file = os.path.join(harness.WORK, "ruth.txt")
    with harness.locked("ruth"):
        with open(text_file + ".tmp", "w") as f:
            f.write(text)
        os.replace(text_file + ".tmp", text_file)
    ids = harness.hf_tokenizer(ckpt).encode(text, add_special_tokens=False).ids
    hf = harness.hf_model(ckpt)
    plain, scored = hf_perplexity(hf, ids, CTX, STRIDE)
    with harness.reference_patch(hf):
        patched, _ = hf_perplexity(hf, ids, CTX, STRIDE)

    got = {kind: engine_perplexity(harness.engine_file(key, ckpt, kind), text_file) for kind in ("f32", "f16")}
    for kind, g in got.items():
        assert g["tokens"] == len(ids), f"{kind}: the engine's tokenizer gives {g['tokens']} tokens, HF's {len(ids)}"
        assert g["scored"] == scored, f"{kind}: {g['scored']} tokens scored, HF {scored}"
    rel = lambda a, b: abs(a - b) / b
    figures = {"model": m.hub or key, "tokens": len(ids), "ctx": CTX, "stride": STRIDE, "hf": plain,
               "hf_patched": patched, "f32": got["f32"]["perplexity"], "f16": got["f16"]["perplexity"],
               "f32_vs_patched": rel(got["f32"]["perplexity"], patched),
               "f32_vs_hf": rel(got["f32"]["perplexity"], plain), "f16_vs_hf": rel(got["f16"]["perplexity"], plain)}
    harness.report(figures)
    assert figures["f32_vs_patched"] <= 1e-3, figures
    assert figures["f32_vs_hf"] <= 5e-3, figures
    assert figures["f16_vs_hf"] <= 1e-2, figures


if __name__ == "__main__":
    harness.main(lambda: check(sys.argv[1]))
