"""The shared pieces of the real-model tests.

Checkpoints come from the model hub by name (huggingface_hub, into its cache
folder: ~/.cache/huggingface/hub, or $HF_HUB_CACHE / $HF_HOME, shared by every
test and program of a run and by later runs), or are made here with random
weights for a family the hub serves nothing small of. The engine's files made
from them (convert, quantize) live in BUILD/real/KEY/. They are shared by the
tests of a run that use them at the same time and removed when the last of
those ends (a build folder would otherwise keep gigabytes of them); with
ENGINE_KEEP_REAL=1 they stay and are reused while their checkpoint and the
tools that made them are the same.

A model that cannot be had is a Skip: the test prints "skipped: NAME: REASON"
and ends with status 77, which CTest reports as a skip.

To judge another model, add an entry to MODELS (and its key to REAL_MODELS in
CMakeLists.txt); `reference_patch` covers the activations by their class
names, so a family whose activation is one of the usual modules needs nothing
more.
"""
import atexit
import contextlib
import dataclasses
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
from typing import Callable, Optional

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("ENGINE_BUILD_DIR") or os.path.join(ROOT, "build"))
BIN = os.path.join(BUILD, "bin")
WORK = os.path.join(BUILD, "real")

# what the engine reads of a checkpoint; never a pickle (.bin)
CHECKPOINT_FILES = ["config.json", "generation_config.json", "*.safetensors", "model.safetensors.index.json",
                    "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "vocab.json",
                    "merges.txt"]


class Skip(Exception):
    """The test cannot run here; the message names what is missing and why."""


def _available_memory() -> int:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 1 << 62


def wait_for_memory(need: int = 3 << 30, patience: float = 300.0) -> None:
    """On a machine whose memory is nearly taken (several suites at once), a
    test that loads a reference model starts only when there is room for it,
    one at a time, so that none is killed for want of memory; after the
    patience it starts anyway."""
    if _available_memory() >= 2 * need:
        return
    store = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    os.makedirs(os.path.join(store, "engine-tests"), exist_ok=True)
    with open(os.path.join(store, "engine-tests", "memory.lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        deadline = time.monotonic() + patience
        while _available_memory() < need and time.monotonic() < deadline:
            time.sleep(2)
        time.sleep(5)  # the room it found is taken before the next one looks


def main(body: Callable[[], None]) -> None:
    try:
        wait_for_memory()
        body()
    except Skip as e:
        print(f"skipped: {e}", flush=True)
        sys.exit(77)


# ---------------------------------------------------------------- the hub

def download(name: str, patterns=None) -> str:
    """The snapshot folder of a hub model, downloaded when missing. The hub
    client writes each file as BLOB.incomplete and renames it when it is
    whole, so a failed download leaves nothing a tool would read."""
    try:
        from huggingface_hub import snapshot_download
    except ImportError as e:
        raise Skip(f"{name}: huggingface_hub is not installed ({e})")
    try:
        return snapshot_download(name, allow_patterns=patterns or CHECKPOINT_FILES)
    except Exception as e:  # the hub client's errors differ by version and cause
        status = getattr(getattr(e, "response", None), "status_code", None)
        if status is None:  # a wrapped error: its text names the status
            found = re.search(r"\b(401|403|404)\b", str(e))
            status = int(found.group(1)) if found else None
        if status in (401, 403, 404):
            raise Skip(f"{name}: not served by the hub here (HTTP {status})")
        reason = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise Skip(f"{name}: cannot be downloaded ({type(e).__name__}: {reason})")


# ---------------------------------------------------------------- models

@dataclasses.dataclass
class Model:
    family: str
    hub: Optional[str] = None        # a hub name
    make: Optional[Callable] = None  # or a maker of a random-weight checkpoint in a folder
    note: str = ""

    def checkpoint(self, key: str) -> str:
        if self.hub:
            return download(self.hub)
        return random_checkpoint(key, self.make)


def _random_config(cls, **kw):
    # weights ten times the usual spread, so that activations and attention
    # leave their near-linear ranges and the greedy choices are clear
    return cls(initializer_range=0.2, **kw)


def make_random_gptj(out: str) -> None:
    from transformers import GPTJConfig, GPTJForCausalLM
    tok = download("openai-community/gpt2")  # GPT-J's tokenizer is GPT-2's
    config = _random_config(GPTJConfig, vocab_size=50257, n_positions=2048, n_embd=64, n_layer=2, n_head=4,
                            rotary_dim=8, bos_token_id=50256, eos_token_id=50256)
    _save_random(GPTJForCausalLM, config, tok, out)


def make_random_bloom(out: str) -> None:
    from transformers import BloomConfig, BloomForCausalLM
    tok = download("openai-community/gpt2")  # BLOOM's own tokenizer is not served
    config = _random_config(BloomConfig, vocab_size=50257, hidden_size=64, n_layer=2, n_head=4,
                            bos_token_id=50256, eos_token_id=50256)
    _save_random(BloomForCausalLM, config, tok, out)


def _save_random(cls, config, tokenizer_dir: str, out: str) -> None:
    import torch
    torch.manual_seed(1234)
    model = cls(config).eval()
    model.save_pretrained(out, safe_serialization=True)
    for f in ("tokenizer.json", "tokenizer_config.json", "vocab.json", "merges.txt"):
        if os.path.exists(os.path.join(tokenizer_dir, f)):
            shutil.copyfile(os.path.join(tokenizer_dir, f), os.path.join(out, f))


# The smallest model of each family: served ones by name, and random-weight
# checkpoints for the families whose small checkpoints the hub does not serve.
MODELS = {
    "pythia-14m": Model("gptneox", hub="EleutherAI/pythia-14m"),
    "bloom-560m": Model("bloom", hub="bigscience/bloom-560m"),
    "tiny-random-gptj": Model("gptj", hub="hf-internal-testing/tiny-random-GPTJForCausalLM"),
    "random-gptj": Model("gptj", make=make_random_gptj, note="random weights made by the test (GPTJConfig)"),
    "random-bloom": Model("bloom", make=make_random_bloom, note="random weights made by the test (BloomConfig)"),
    "gpt2": Model("gpt2", hub="openai-community/gpt2"),
    "distilgpt2": Model("gpt2", hub="distilbert/distilgpt2"),
    "smollm2-135m": Model("llama", hub="HuggingFaceTB/SmolLM2-135M"),
    "smollm2-135m-instruct": Model("llama", hub="HuggingFaceTB/SmolLM2-135M-Instruct"),
    "smollm2-360m-instruct": Model("llama", hub="HuggingFaceTB/SmolLM2-360M-Instruct"),
}


@contextlib.contextmanager
def locked(name: str):
    """One process at a time makes the files of a key."""
    os.makedirs(WORK, exist_ok=True)
    with open(os.path.join(WORK, name + ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def random_checkpoint(key: str, make: Callable) -> str:
    out = os.path.join(WORK, key, "checkpoint")
    with locked(key + "-checkpoint"):
        if not os.path.exists(os.path.join(out, ".done")):
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            make(out)
            open(os.path.join(out, ".done"), "w").close()
    return out


def _digest(folder: str) -> str:
    h = hashlib.sha256()
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        if os.path.isfile(p):
            st = os.stat(p)
            h.update(f"{name} {st.st_size} {int(st.st_mtime)}\n".encode())
    return h.hexdigest()


def _stamp(ckpt: str) -> str:
    """What a made file depends on: its checkpoint and the tools' builds."""
    tools = "".join(f"{t} {os.stat(os.path.join(BIN, t)).st_size} {os.stat(os.path.join(BIN, t)).st_mtime_ns}\n"
                    for t in ("convert", "quantize"))
    return _digest(ckpt) + hashlib.sha256(tools.encode()).hexdigest()


# The files this process uses: each held by a shared lock on PATH.use until
# the process ends; the last user to leave removes the file.
_in_use = {}


def _release_all() -> None:
    for (key, kind), (path, fd) in list(_in_use.items()):
        with locked(f"{key}-{kind}"):
            fcntl.flock(fd, fcntl.LOCK_UN)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue  # another test still reads it
            for p in (path, path + ".source", path + ".tokenizer.json"):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(p)
            os.close(fd)
    _in_use.clear()


atexit.register(_release_all)


def engine_file(key: str, ckpt: str, kind: str) -> str:
    """The engine's model file of a checkpoint: f32 or f16 by convert, q4_0 or
    q4_1 by quantize from the f16 file; made once for the tests that use it at
    the same time."""
    folder = os.path.join(WORK, key)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"model-{kind}.bin")
    stamp = path + ".source"
    digest = _stamp(ckpt)
    with locked(f"{key}-{kind}"):
        if not (os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == digest):
            if kind in ("f32", "f16"):
                tool(["convert", ckpt, path, kind])
            else:
                tool(["quantize", engine_file(key, ckpt, "f16"), path, kind])
            with open(stamp, "w") as f:
                f.write(digest)
        if (key, kind) not in _in_use and os.environ.get("ENGINE_KEEP_REAL") != "1":
            fd = os.open(path + ".use", os.O_RDWR | os.O_CREAT, 0o644)
            fcntl.flock(fd, fcntl.LOCK_SH)
            _in_use[(key, kind)] = (path, fd)
    return path


def tool(args, input_text=None, check=True) -> subprocess.CompletedProcess:
    """Runs a built program; a failure ends the test with its output."""
    cmd = [os.path.join(BIN, args[0])] + [str(a) for a in args[1:]]
    r = subprocess.run(cmd, input=input_text, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} ended with {r.returncode}:\n{r.stdout[-2000:]}{r.stderr[-4000:]}")
    return r


# ---------------------------------------------------------------- texts

def kjv_text(first: str, last: str) -> str:
    """A public-domain English text: verses of the King James Bible that the
    Debian package bible-kjv-text ships, printed by bible-kjv's `bible`, as
    plain prose (the verse marks taken out, a blank line between chapters)."""
    if not shutil.which("bible"):
        raise Skip("the King James text: the Debian packages bible-kjv and bible-kjv-text are not installed")
    r = subprocess.run(["bible", "-f", f"{first}-{last}"], capture_output=True, text=True, check=True)
    out, chapter = [], None
    for line in r.stdout.splitlines():
        m = re.match(r"^\S*?(\d+):(\d+) (.*)$", line)
        if not m:
            continue
        if chapter is not None and m.group(1) != chapter:
            out.append("\n\n")
        elif out:
            out.append(" ")
        chapter = m.group(1)
        out.append(m.group(3).strip())
    return "".join(out) + "\n"


# The text of the perplexity tests and of README's table: the Book of Ruth.
def ruth() -> str:
    return kjv_text("Ruth 1:1", "Ruth 4:22")


# ---------------------------------------------------------------- the engine

def engine_logits(model_file: str, ids, threads: int = 2) -> np.ndarray:
    """The engine's logits at every position of ids, one fresh sequence."""
    folder = os.path.dirname(model_file)
    ids_path = os.path.join(folder, f"ids-{os.getpid()}.txt")
    out = os.path.join(folder, f"logits-{os.getpid()}.f32")
    with open(ids_path, "w") as f:
        f.write(" ".join(map(str, ids)))
    try:
        tool(["perplexity", "-m", model_file, "-f", ids_path, "--ids", "-c", len(ids), "--stride", len(ids),
              "-t", threads, "--logits", out, "--json"])
        return np.fromfile(out, dtype=np.float32).reshape(len(ids), -1)
    finally:
        for p in (ids_path, out):
            with contextlib.suppress(FileNotFoundError):
                os.remove(p)


def engine_greedy(model_file: str, prompt: str, n: int, threads: int = 2):
    # a short context: the continuation needs no more, and a model trained on a
    # longer one than its size can hold in one pass would be refused
    r = tool(["generate", "-m", model_file, "--greedy", "--ids", "--ignore-eos", "-q", "-n", n, "-t", threads,
              "-c", 1024, "-p", prompt])
    return [int(x) for x in r.stdout.split()]


def engine_encode(model_file: str, text: str):
    r = tool(["tokenize", "--vocab", model_file + ".tokenizer.json", "encode", text])
    return [int(x) for x in r.stdout.split()]



class Server:
    """The build's server on a free port (`--port 0`), as a context manager:
    started and waited for until it prints where it listens, stopped with
    SIGTERM at the end, which it must survive with status 0. Its log
    (standard error) is read all along, so that the pipe never fills, and
    shown when it does not start in time, ends badly, or the body fails."""

    START_SECONDS = 120  # loading a model on a busy machine
    STOP_SECONDS = 120   # the grace of the running completions

    def __init__(self, args):
        self.args = [os.path.join(BIN, "server")] + [str(a) for a in args] + ["--port", "0"]
        self.lines = []
        self.base = None
        self._listening = threading.Event()

    def __enter__(self) -> "Server":
        self.start()
        return self

    def __exit__(self, kind, value, tb):
        self.stop(failed=kind is not None)

    def start(self) -> None:
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + self.START_SECONDS
        while not self._listening.wait(0.1):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                why = (f"ended with {self.proc.returncode}" if self.proc.poll() is not None
                       else f"did not listen within {self.START_SECONDS} s")
                self._end()
                raise AssertionError(f"the server {why}: {' '.join(self.args)}\n{self.log()}")

    def _read(self) -> None:
        for line in self.proc.stderr:
            self.lines.append(line)
            m = self.base is None and re.search(r"listening on (http://[0-9.]+:[0-9]+)$", line.rstrip("\n"))
            if m:
                self.base = m.group(1)
                self._listening.set()

    def log(self, since: int = 0) -> str:
        return "".join(self.lines[since:])

    def _end(self) -> Optional[int]:
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            code = self.proc.wait(timeout=self.STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = None
        self._reader.join()
        self.proc.stderr.close()
        return code

    def stop(self, failed: bool = False) -> None:
        code = self._end()
        if failed:
            sys.stderr.write(f"the server's log:\n{self.log()}")
        elif code != 0:
            raise AssertionError(f"the server ended with {code} after SIGTERM:\n{self.log()}")


class ServerTestCase(unittest.TestCase):
    """Tests against one server of the class, started once: `server_args`
    gives its options. A failing test shows the server's log of its time."""

    @classmethod
    def server_args(cls) -> list:
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.server_args()).__enter__()
        cls.base = cls.server.base

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run(self, result=None):
        server = getattr(self, "server", None)
        since = len(server.lines) if server else 0
        faults = (len(result.failures) + len(result.errors)) if result is not None else 0
        out = super().run(result)
        if server and result is not None and len(result.failures) + len(result.errors) > faults:
            sys.stderr.write(f"the server's log during {self.id()}:\n{server.log(since)}")
        return out

# ---------------------------------------------------------------- the reference

def hf_model(ckpt: str):
    import torch
    from transformers import AutoModelForCausalLM
    torch.set_num_threads(2)
    return AutoModelForCausalLM.from_pretrained(ckpt, dtype=torch.float32, attn_implementation="eager",
                                                use_safetensors=True).eval()


def hf_tokenizer(ckpt: str):
    from tokenizers import Tokenizer
    return Tokenizer.from_file(os.path.join(ckpt, "tokenizer.json"))


def hf_logits(model, ids) -> np.ndarray:
    import torch
    with torch.no_grad():
        return model(torch.tensor([ids])).logits[0].float().numpy()


def hf_greedy(model, ids, n: int):
    """HF's greedy continuation (do_sample=False) step by step, with the
    margin between its best and second-best logit at each step."""
    import torch
    out, margins = [], []
    with torch.no_grad():
        r = model(torch.tensor([ids]), use_cache=True)
        for _ in range(n):
            logits = r.logits[0, -1].float()
            top = torch.topk(logits, 2)
            out.append(int(top.indices[0]))
            margins.append(float(top.values[0] - top.values[1]))
            r = model(torch.tensor([[out[-1]]]), past_key_values=r.past_key_values, use_cache=True)
    return out, margins


# The engine's activations and soft-max exponent read 65,536-entry tables
# indexed by the half-precision bits of their input: each function evaluated
# in double from the half's value, rounded to f32, then to half.

def _table(fn) -> np.ndarray:
    x = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16).astype(np.float64)
    with np.errstate(all="ignore"):
        return fn(x).astype(np.float32).astype(np.float16).astype(np.float32)


def _gelu(x):
    return (x * 0.5) * (np.tanh(((x * 0.044715) * x + 1.0) * (x * 0.79788456)) + 1.0)


def _silu(x):
    return x / (np.exp(-x) + 1.0)


def _lookup(table, x):
    import torch
    idx = x.to(torch.float32).to(torch.float16).view(torch.int16).to(torch.int64) & 0xFFFF
    return table[idx]


class _TableActivation:
    def __init__(self, fn):
        import torch
        self.table = torch.from_numpy(_table(fn))

    def __call__(self, x):
        return _lookup(self.table, x).to(x.dtype)


def _table_softmax(table):
    import torch

    def softmax(x, dim=None, _stacklevel=3, dtype=None):
        assert dim in (-1, x.dim() - 1), "only the last dimension"
        x = x.to(torch.float32)
        m = x.max(dim=-1, keepdim=True).values
        e = _lookup(table, x - m)
        e = torch.where(torch.isneginf(x), torch.zeros_like(e), e)
        t = (1.0 / e.double().sum(dim=-1, keepdim=True)).float()
        p = e * t
        return p.to(dtype) if dtype is not None else p
    return softmax


@contextlib.contextmanager
def reference_patch(model):
    """HF's model with the engine's table semantics: every GELU and SiLU
    module and the soft-max read the tables."""
    import torch
    gelu, silu = _TableActivation(_gelu), _TableActivation(_silu)
    replaced = []
    for parent in model.modules():
        for name, child in list(parent.named_children()):
            kind = type(child).__name__.lower()
            act = gelu if "gelu" in kind else silu if ("silu" in kind or "swish" in kind) else None
            if act is not None:
                wrapper = torch.nn.Module()
                wrapper.forward = act
                setattr(parent, name, wrapper)
                replaced.append((parent, name, child))
    if not replaced:
        raise AssertionError(f"no activation module found to patch in {type(model).__name__}")
    saved = torch.nn.functional.softmax
    torch.nn.functional.softmax = _table_softmax(torch.from_numpy(_table(np.exp)))
    try:
        yield
    finally:
        torch.nn.functional.softmax = saved
        for parent, name, child in replaced:
            setattr(parent, name, child)


def report(figures: dict) -> None:
    """The test's figures, one JSON line for the logs."""
    print("figures: " + json.dumps(figures, sort_keys=True), flush=True)
