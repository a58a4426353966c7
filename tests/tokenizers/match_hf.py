#!/usr/bin/env python3
"""The engine's tokenizer against HF tokenizers, id for id.

    match_hf.py TOKENIZE_BIN NAME

NAME is a served model (its own tokenizer.json, read from its checkpoint
files as convert reads them) or one of the tokenizers built here from GPT-2's
vocabulary with the pre-tokenizer rules of a model that is not served (bloom,
qwen2) or with added tokens of every flag (flags). The corpus covers prose,
code and numbers, runs of white space, other scripts, emoji, the model's
added tokens written in the text, random mixes of all of these, and invalid
UTF-8. Each text is encoded by
both; the engine's ids decode back to the bytes HF decodes them to, with and
without the special tokens. Exits 77 (skipped) with the reason when the
model or the Python packages cannot be had.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

SKIP = 77

MODELS = {
    "gpt2": "openai-community/gpt2",
    "pythia": "EleutherAI/pythia-14m",
    "smollm2": "HuggingFaceTB/SmolLM2-135M",
    "smollm2-instruct": "HuggingFaceTB/SmolLM2-135M-Instruct",
}
BUILT = {"bloom", "qwen2", "flags"}
FILES = ["tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json",
         "generation_config.json"]

BLOOM_PRE = {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": " ?[^(\\s|[.,!?\u2026\u3002\uff0c\u3001\u0964\u06d4\u060c])]+"},
     "behavior": "Isolated", "invert": False},
    {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]}
QWEN2_PRE = {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},
     "behavior": "Isolated", "invert": False},
    {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]}

PROSE = """It was the best of times, it was the worst of times, it was the age of wisdom, it was the age of
foolishness... "Don't," she said; "we'll see. I'd rather you'd've asked." THE END'S NEAR, ISN'T IT?
Mr. O'Neil's 3rd-floor flat (No. 42) costs $1,250.99/month — or €1.100,50 — about 15% more than in 2019."""
CODE = """#include <stdio.h>
int main(int argc, char **argv) {
\tfor (int i = 0; i < argc; ++i) printf("%d: %s\\n", i, argv[i]);
\treturn 0x1F & ~0b1010;
}

def fib(n: int) -> int:
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)  # O(2^n)
"""
NUMBERS = "0 1 12 123 1234 12345 123456789 3.14159 -2.5e-10 1,000,000 0x7fff 2024-01-04T13:01:36Z ١٢٣ ४५६ Ⅻ ½ ²³"
SPACES = ["  ", "   x", "x   ", "a  b   c    d", "\n", "\n\n\n", "a\n\nb", " \n \n ", "\t\t\tindent",
          "line\r\nline\r\n", "trailing   \n", "   ", "\u00a0nbsp\u00a0\u00a0x", "\u3000ideographic\u3000space",
          "mixed \t\n\r\x0b\x0c end", " " * 30 + "x", "x" + " " * 25, "\n" * 9 + "x"]
SCRIPTS = ["Привет, мир! Съешь же ещё этих мягких французских булок.", "Γειά σου Κόσμε· ἀρχή",
           "中文字符，日本語のテキスト。한국어 문장입니다.", "مرحبا بالعالم، كيف حالك؟", "שלום עולם",
           "हिन्दी में लिखा गया वाक्य। বাংলা", "ภาษาไทย ไม่มีช่องว่าง", "Tiếng Việt có dấu: Nguyễn",
           "café naïve façade Ångström", "e\u0301 cafe\u0301 A\u030a n\u0303 \u1100\u1161\u11a8 \u0041\u0301\u0323",
           "ﬁ ﬂ Ⅸ ① ｆｕｌｌｗｉｄｔｈ", "Ω\u2126 K\u212a Å\u212b", "q\u0307\u0323 \u0d4a \u0b47\u0b3e",
           # long runs of marks out of their classes' order, some composing after it
           "q" + "\u0307\u0323" * 300 + " a\u0302" + "\u0323" * 40 + " x" + "\u0315\u0300\u0301" * 30 + "!"]
EMOJI = ["😀 👍🏽 👨‍👩‍👧‍👦 🇫🇷 ❤️ 🤖", "emoji😀glued👍🏽text", "✨✨✨ ☕️", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝟙𝟚𝟛"]
EDGES = ["", " ", "a", "'", "'s", "''s", "'S 'RE 'Ll", "x's y'll z'D", "a'b", "?!...", " ,,", "(ok)|[x]",
         "it's 3.5%", "end.  ", "Hello, world!", "foo_bar-baz/qux\\quux", "a1b2c3", " 1", "1 ", "12 34",
         "x\u200dy\u200c", "\ufeffbom", "\x00\x01\x7f", "tab\tafter", "snake_case camelCase PascalCase"]
INVALID = [b"\xff\xfe ab", b"ab\xc3", b"\xc3(", b"x\x80y", b"\xed\xa0\x80 surrogate", b"\xf0\x9f\x98 cut",
           b"ok \xe2\x82", b"\xc0\xafslash"]


# pieces whose mixes a random draw makes: classes the splitting rules tell
# apart, characters NFC changes, markers of the served tokenizers
PIECES = ["a", "Z", "é", "e\u0301", "\u0301", "\u0323", "中", "한", "\u1100", "\u1161", "ก", "\u0e31", "ا", "1",
          "٣", "Ⅻ", "½", " ", "  ", "\t", "\n", "\r\n", "\r", "\u00a0", "\u3000", "\u2028", "\u0085", "\u200b",
          "\ufeff", "'", "'s", "'S", "'ll", "'Re", ".", ",", "!", "?", "…", "。", "，", "(", ")", "|", "-", "_", "<",
          "<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|padding|>", "😀", "👍🏽", "\u200d", "$", "\\", "\"", "x"]


def random_texts(n, seed=0):
    rng = random.Random(seed)
    return ["".join(rng.choice(PIECES) for _ in range(rng.randint(1, 30))) for _ in range(n)]


def added_texts(added):
    """Texts that write the added tokens as a user would, and near misses."""
    out = []
    for a in added[:6] + added[-3:]:
        t = a["content"]
        if not t.strip():
            continue
        out += [t, "Hello " + t + " world", "x" + t + "y", t + t, t + "\n" + t, " " + t + " ",
                t[:-1], t[1:], t[:-1] + " " + t[-1:]]
    contents = [a["content"] for a in added if a["content"].strip()][:4]
    out.append("<|im_start|>user\nHi there!<|im_end|>\n<|im_start|>assistant\n" + "".join(contents))
    out.append(" ".join(a["content"] for a in added))
    return out


def fetch(repo):
    """The model's tokenizer files in a directory of their own."""
    from huggingface_hub import hf_hub_download
    from huggingface_hub.utils import EntryNotFoundError
    d = None
    for f in FILES:
        try:
            p = hf_hub_download(repo, f)
        except EntryNotFoundError:
            if f == "tokenizer.json":
                raise
            continue
        d = d or os.path.dirname(p)
    return d


def build(name, work):
    """A tokenizer.json of GPT-2's vocabulary with another model's rules."""
    from tokenizers import AddedToken, Tokenizer
    src = Tokenizer.from_file(os.path.join(fetch(MODELS["gpt2"]), "tokenizer.json"))
    doc = json.loads(src.to_str())
    doc["added_tokens"] = []
    if name == "bloom":
        doc["pre_tokenizer"] = BLOOM_PRE
    elif name == "qwen2":
        doc["pre_tokenizer"] = QWEN2_PRE
        doc["normalizer"] = {"type": "NFC"}
    tok = Tokenizer.from_str(json.dumps(doc))
    if name == "bloom":
        tok.add_special_tokens(["<unk>", "<s>", "</s>", "<pad>"])
    elif name == "qwen2":
        tok.add_special_tokens(["<|endoftext|>", "<|im_start|>", "<|im_end|>"])
        tok.add_tokens(["<tool_call>", "</tool_call>"])
    else:
        tok.add_special_tokens([AddedToken("<sep>", normalized=False),
                                AddedToken("<mask>", lstrip=True, normalized=False),
                                AddedToken("[END]", rstrip=True, normalized=False),
                                AddedToken("<both>", lstrip=True, rstrip=True, normalized=False)])
        tok.add_tokens([AddedToken("sw", single_word=True, normalized=False),
                        AddedToken("wordy", single_word=True, normalized=True),
                        AddedToken("  ", normalized=True), AddedToken("ab", normalized=False),
                        AddedToken("bc", normalized=True), AddedToken("é!", normalized=True)])
    d = os.path.join(work, name)
    os.makedirs(d)
    tok.save(os.path.join(d, "tokenizer.json"))
    return d


def byte_chars():
    """GPT-2's printable stand-in character of each byte."""
    keep = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    out, n = {}, 0
    for b in range(256):
        if b in keep:
            out[b] = chr(b)
        else:
            out[b] = chr(256 + n)
            n += 1
    return out


class Engine:
    """The tokenize program on one tokenizer."""

    def __init__(self, bin_path, vocab, work):
        self.bin, self.vocab, self.work = bin_path, vocab, work

    def run(self, args):
        r = subprocess.run([self.bin, "--vocab", self.vocab] + args, capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("tokenize %s failed: %s" % (args[0], r.stderr.decode(errors="replace").strip()))
        return r.stdout

    def encode(self, raw, index=0):
        path = os.path.join(self.work, "text%d" % index)
        with open(path, "wb") as f:
            f.write(raw)
        return [int(x) for x in self.run(["encode", "-f", path]).split()]

    def decode(self, ids, skip=False):
        return self.run(["decode"] + (["--skip-special"] if skip else []) + [" ".join(map(str, ids))])


def hf_decode(hf, added, ids, skip):
    """HF's text of the ids. HF decodes an added token's text through the
    byte map as if it were a vocabulary entry (so "é!" comes back as
    "\ufffd!"); the engine gives its text as it is, which makes the round
    trip exact: the expected text takes such tokens as they are."""
    mapped = {a["id"]: a for a in added if any(ord(ch) > 0x7E for ch in a["content"])}
    out, run = "", []
    for i in ids + [None]:
        if i is None or i in mapped:
            out += hf.decode(run, skip_special_tokens=skip) if run else ""
            if i is not None and not (skip and mapped[i]["special"]):
                out += mapped[i]["content"]
            run = []
        else:
            run.append(i)
    return out


def mismatch(hf, name, text, want, got):
    at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
    return "MISMATCH %s on %r\n  at id %d: hf     %s\n            engine %s" % (
        name, text[:80], at, [hf.id_to_token(i) for i in want[at:at + 6]], [hf.id_to_token(i) for i in got[at:at + 6]])


def main():
    bin_path, name = sys.argv[1], sys.argv[2]
    try:
        from tokenizers import Tokenizer
        import huggingface_hub  # noqa: F401
    except ImportError as e:
        print("SKIP %s: the Python packages tokenizers and huggingface_hub are missing (%s)" % (name, e))
        return SKIP
    with tempfile.TemporaryDirectory() as work:
        try:
            d = build(name, work) if name in BUILT else fetch(MODELS[name])
        except Exception as e:  # not served, no network
            print("SKIP %s (%s): cannot download its tokenizer: %s" % (name, MODELS.get(name, "gpt2's vocabulary"),
                                                                       str(e).splitlines()[0] if str(e) else type(e).__name__))
            return SKIP
        hf = Tokenizer.from_file(os.path.join(d, "tokenizer.json"))
        added = json.load(open(os.path.join(d, "tokenizer.json")))["added_tokens"]
        eng = Engine(bin_path, d, work)
        texts = ([PROSE, CODE, NUMBERS, PROSE + "\n\n" + CODE] + SPACES + SCRIPTS + EMOJI + EDGES +
                 added_texts(added) + ["sw", "a sw b", "asw", "sw_", "-sw-", "x <mask> y", "x  <mask>", "[END]  z",
                                       "a <both>  b", "wordy, wordy!", "é! e\u0301!", "abc", "xbc", "  <mask>"] +
                 random_texts(500))
        # The texts in one, between special tokens that take no white space:
        # both encoders take the text on each side of an added token on its
        # own, so this is each text encoded alone, in one run of the program.
        sep = next(a["content"] for a in added if a["special"] and not (a["lstrip"] or a["rstrip"] or a["single_word"]))
        failures = []
        want = hf.encode(sep.join(texts), add_special_tokens=False).ids
        if eng.encode(sep.join(texts).encode()) != want:
            # which texts: each on its own
            def one(t):
                w = hf.encode(t[1], add_special_tokens=False).ids
                g = eng.encode(t[1].encode(), t[0] + 1)
                return None if g == w else mismatch(hf, name, t[1], w, g)
            with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
                failures += [r for r in pool.map(one, enumerate(texts)) if r]
            failures = failures or ["MISMATCH %s on the texts in one" % name]
        for skip in (False, True):
            try:
                back = eng.decode(want, skip).decode("utf-8", errors="replace")
            except RuntimeError as e:
                failures.append(str(e))
                continue
            ref = hf_decode(hf, added, want, skip)
            if back != ref:
                at = next((i for i in range(min(len(back), len(ref))) if back[i] != ref[i]), min(len(back), len(ref)))
                failures.append("DECODE %s%s at character %d:\n  hf     %r\n  engine %r" % (
                    name, " (skipping special tokens)" if skip else "", at, ref[at:at + 60], back[at:at + 60]))
        # bytes HF takes no text of (those the vocabulary has byte tokens
        # for): the engine gives them back as they were
        byte_char = byte_chars()
        invalid = [raw for raw in INVALID if all(hf.token_to_id(byte_char[b]) is not None for b in raw)]
        raw = sep.encode().join(invalid)
        try:
            back = eng.decode(eng.encode(raw))
        except RuntimeError as e:
            back = str(e)
        if back != raw:
            failures.append("ROUND TRIP %s on %r: %r" % (name, raw, back))
        for f in failures:
            print(f)
        print("%s: %d texts and %d of invalid UTF-8, %d failures" % (name, len(texts), len(invalid), len(failures)))
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
