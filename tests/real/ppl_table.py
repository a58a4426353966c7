"""README's perplexity table: each model of the command line (hub names) at
f32, f16, q4_0 and q4_1 on the Book of Ruth (King James Bible), windows of
1024 tokens with a stride of 512, as a Markdown table on standard output.
    tests/real/run.sh build tests/real/ppl_table.py [-t N] NAME...
"""
import argparse
import json
import os

import harness

KINDS = ("f32", "f16", "q4_0", "q4_1")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("-t", type=int, default=4)
    p.add_argument("names", nargs="+")
    a = p.parse_args()
    text_file = os.path.join(harness.WORK, "ruth.txt")
    os.makedirs(harness.WORK, exist_ok=True)
    with open(text_file, "w") as f:
        f.write(harness.ruth())
    print("| model | tokens | f32 | f16 | q4_0 | q4_1 |")
    print("|---|---|---|---|---|---|")
    for name in a.names:
        try:
            ckpt = harness.download(name)
        except harness.Skip as e:
            print(f"| {name} | {e} | | | | |", flush=True)
            continue
        key = "table-" + name.replace("/", "--")
        cells, tokens = [], None
        for kind in KINDS:
            r = harness.tool(["perplexity", "-m", harness.engine_file(key, ckpt, kind), "-f", text_file,
                              "-c", 1024, "--stride", 512, "-t", a.t, "--json"])
            j = json.loads(r.stdout)
            tokens = j["tokens"]
            cells.append(f"{j['perplexity']:.3f} ({j['tokens_per_second']:.0f} t/s)")
        print(f"| {name} | {tokens} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    harness.main(main)
