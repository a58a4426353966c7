"""The engine against HF transformers on one checkpoint (python judge.py KEY).

- exact side: the f32 file's logits at every position of a 128-token text
  within 1e-3 x the largest logit magnitude of HF's model patched to the
  engine's table semantics (every real weight mapped right);
- f32 text: greedy continuations of 8 prompts have unpatched HF's ids up to
  the first step where HF's top-two margin is at most 0.05 (after a
  legitimate divergence the two continue from different texts);
- f16 text: the same for the f16 file, with the margin 0.2.
"""
import sys

import numpy as np

import harness

TEXT = (
    "The history of the printing press begins in the fifteenth century, when Johannes Gutenberg "
    "combined movable metal type, oil-based inks and a wooden press adapted from those used for wine. "
    "Within a few decades printing shops had spread to more than two hundred cities across Europe, and "
    "the price of books fell so far that ordinary merchants could own a small library. Scholars argue "
    "about how quickly the new technology changed the way people read, but nearly all agree that it "
    "made the spread of ideas faster than ever before.\n\n"
    "def fibonacci(n):\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b\n    return a\n"
)

PROMPTS = [
    "The capital of France is",
    "Once upon a time, in a small village by the sea,",
    "The most important thing to remember when learning a new language is",
    "Water boils at a temperature of",
    "In 1969, the first humans",
    "def add(a, b):\n    return",
    "for (int i = 0; i < n; i++) {",
    "import numpy as np\n\nx = np.",
]

N_TOKENS = 128
N_PREDICT = 48


def greedy_side(model_file, hf, tok, threshold):
    """The worst step: per prompt, the ids match up to the first step whose
    HF margin is at most threshold."""
    matched, compared = 0, 0
    for prompt in PROMPTS:
        ids = tok.encode(prompt, add_special_tokens=False).ids
        assert harness.engine_encode(model_file, prompt) == ids, f"the engine's tokenizer differs on {prompt!r}"
        want, margins = harness.hf_greedy(hf, ids, N_PREDICT)
        got = harness.engine_greedy(model_file, prompt, N_PREDICT)
        assert len(got) == N_PREDICT, f"{prompt!r}: {len(got)} ids, not {N_PREDICT}"
        for step, (g, w, m) in enumerate(zip(got, want, margins)):
            if m <= threshold:
                break  # a near tie: either choice is HF's within its own rounding
            assert g == w, (f"{model_file}: prompt {prompt!r}, step {step}: engine {g}, HF {w} "
                            f"with a margin of {m:.4f} > {threshold}\n engine {got}\n HF     {want}")
            compared += 1
        if got == want:
            matched += 1
    return matched, compared


def judge(key):
    m = harness.MODELS[key]
    ckpt = m.checkpoint(key)
    tok = harness.hf_tokenizer(ckpt)
    hf = harness.hf_model(ckpt)
    f32 = harness.engine_file(key, ckpt, "f32")
    f16 = harness.engine_file(key, ckpt, "f16")

    ids = tok.encode(TEXT * 4, add_special_tokens=False).ids[:N_TOKENS]
    assert len(ids) == N_TOKENS
    engine = harness.engine_logits(f32, ids)
    plain = harness.hf_logits(hf, ids)
    with harness.reference_patch(hf):
        patched = harness.hf_logits(hf, ids)
    n = min(engine.shape[1], patched.shape[1])
    engine16 = harness.engine_logits(f16, ids)
    # at each position, the largest difference over that position's largest
    # logit magnitude; the worst position
    scale = np.abs(patched[:, :n]).max(axis=1)
    worst = lambda a, b: float((np.abs(a[:, :n] - b[:, :n]).max(axis=1) / scale).max())
    exact, unpatched, f16_diff = worst(engine, patched), worst(engine, plain), worst(engine16, plain)

    figures = {"model": m.hub or key, "family": m.family, "max_logit": float(scale.max()),
               "exact_worst_over_max_logit": exact, "unpatched_worst_over_max_logit": unpatched,
               "f16_worst_over_max_logit": f16_diff}
    harness.report(figures)
    assert exact <= 1e-3, f"{key}: the f32 logits differ from the patched reference by {exact:.3g} x the position's largest"

    f32_matched, f32_steps = greedy_side(f32, hf, tok, 0.05)
    f16_matched, f16_steps = greedy_side(f16, hf, tok, 0.2)
    harness.report({**figures,
                    "f32_prompts_identical": f"{f32_matched}/{len(PROMPTS)}", "f32_steps_compared": f32_steps,
                    "f16_prompts_identical": f"{f16_matched}/{len(PROMPTS)}", "f16_steps_compared": f16_steps})


if __name__ == "__main__":
    harness.main(lambda: judge(sys.argv[1]))
