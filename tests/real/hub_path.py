"""README's path from the hub to text, command for command, on the smallest
served model (python hub_path.py): `hf download`, convert to f32 and f16,
quantize to q4_0 and q4_1, generate from each file, and the server on the
converted model spoken to with the openai client."""
import os
import shutil
import subprocess
import sys

import harness

NAME = "EleutherAI/pythia-14m"
PROMPT = "The capital of France is"


def hf_download(name):
    hf = os.path.join(os.path.dirname(sys.executable), "hf")
    r = subprocess.run([hf, "download", name, "--include", "*.json", "--include", "*.safetensors", "-q"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        harness.download(name)  # raises the Skip that names why
        raise AssertionError(f"hf download {name} failed:\n{r.stderr[-2000:]}")
    return r.stdout.strip().splitlines()[-1]


def server_completion(model_file):
    import openai
    with harness.Server(["-m", model_file, "-t", 2]) as server:
        client = openai.OpenAI(base_url=f"{server.base}/v1", api_key="none", max_retries=0)
        model = client.models.list().data[0].id
        return client.completions.create(model=model, prompt=PROMPT, max_tokens=8, seed=1)


def check():
    ckpt = hf_download(NAME)
    out = os.path.join(harness.WORK, "hub-path")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    files = {}
    for kind in ("f32", "f16"):
        files[kind] = os.path.join(out, f"pythia-14m-{kind}.bin")
        harness.tool(["convert", ckpt, files[kind], kind])
        assert os.path.exists(files[kind] + ".tokenizer.json")
    for kind in ("q4_0", "q4_1"):
        files[kind] = os.path.join(out, f"pythia-14m-{kind}.bin")
        harness.tool(["quantize", files["f16"], files[kind], kind])
        assert os.path.exists(files[kind] + ".tokenizer.json")

    # the f32 file's greedy text is HF's greedy text where HF is sure
    tok = harness.hf_tokenizer(ckpt)
    want, margins = harness.hf_greedy(harness.hf_model(ckpt), tok.encode(PROMPT).ids, 12)
    texts = {}
    for kind, path in files.items():
        r = harness.tool(["generate", "-m", path, "--greedy", "--ignore-eos", "-n", 12, "-t", 2, "-q", PROMPT])
        texts[kind] = r.stdout
        assert r.stdout.strip(), f"{kind}: no text"
    if min(margins) > 0.05:
        assert texts["f32"].rstrip("\n") == tok.decode(want), (texts["f32"], tok.decode(want))

    c = server_completion(files["q4_0"])
    assert c.choices[0].text and c.usage.prompt_tokens == len(tok.encode(PROMPT).ids), c
    harness.report({"model": NAME, "generate": texts, "server_q4_0": c.choices[0].text})


if __name__ == "__main__":
    harness.main(check)
