#!/usr/bin/env python3
"""Figures of the HTTP server (a benchmark, not a test).

    bench/server_bench.py [--model M] [--tokenizer DIR] [--threads 4] [--build build]

1. Aggregate generation speed: 1, 2, 4, 8 and 16 streaming clients at once
   (--clients; 16 slots, --slots), each with the same prompt of 8 ids, a seed
   of its own and 48 tokens to generate (--max-tokens): tokens/s over the wall
   time of the whole round, the rate against one client's, and the server's
   resident memory after the rounds of each count. Every seed's text must be
   the same in every round, whatever the number of clients beside it.
2. Time to first token of a 32-token prompt on an idle server (median of 5),
   beside the prompt time `generate` reports for the same prompt.
3. 1,000 requests through wrk (8 connections): failures, and the server's
   resident memory before and after (after a first round of 200 to warm up).

The model defaults to the bench_e2e GPT-NeoX at q4_0; it has no tokenizer
sidecar, so the GPT-2 tokenizer files of the tests' fixtures
(build-fixtures/gpt2, tests/fixtures/fetch.sh) serve for both the
server and generate in 2 and 3. Without them the server takes id prompts
only, and 2 is left out.
"""
import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMPT = ("Once upon a time, in a small village at the edge of a great forest, there lived an "
          "old woodcutter and his three children, who loved to")  # 32 GPT-2 tokens


class Server:
    def __init__(self, exe, args):
        self.log = tempfile.NamedTemporaryFile(prefix="server_bench_", suffix=".log", delete=False)
        self.proc = subprocess.Popen([exe, *args, "--port", "0"], stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        deadline = time.time() + 300
        while time.time() < deadline:
            text = open(self.log.name).read()
            m = re.search(r"listening on http://[0-9.]+:([0-9]+)\n", text)
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                sys.exit("the server ended:\n" + text)
            time.sleep(0.05)
        sys.exit("the server did not start")

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+([0-9]+) kB", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        code = self.proc.wait(timeout=120)
        os.unlink(self.log.name)
        return code


def stream(port, body):
    """A streaming completion: (seconds to the first token, seconds in all, tokens, text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.perf_counter()
    conn.request("POST", "/v1/completions", json.dumps({**body, "stream": True}),
                 {"Content-Type": "application/json"})
    resp = conn.getresponse()
    if resp.status != 200:
        sys.exit(f"status {resp.status}: {resp.read()!r}")
    first = None
    tokens = 0
    text = []
    buf = b""
    done = False
    while not done:
        part = resp.read1(65536)
        if not part:
            break
        buf += part
        while b"\n\n" in buf:
            event, buf = buf.split(b"\n\n", 1)
            data = event[len(b"data: "):]
            if data == b"[DONE]":
                done = True
                break
            chunk = json.loads(data)
            text.append(chunk["choices"][0]["text"])
            if chunk["choices"][0]["finish_reason"] is None:
                tokens += 1
                if first is None:
                    first = time.perf_counter() - start
    total = time.perf_counter() - start
    conn.close()
    return first, total, tokens, "".join(text)


# the prompt of the aggregate rounds: 8 ids (a tokenizer is not needed)
PROMPT_IDS = [464, 3290, 318, 257, 922, 1110, 11, 290]


def aggregate(port, model, clients, max_tokens):
    """clients streams at once: (tokens/s in all, tokens, wall seconds, {seed: text})."""
    results = [None] * clients

    def run(i):
        # the same prompt, a seed for each client
        results[i] = stream(port, {"model": model, "prompt": PROMPT_IDS, "max_tokens": max_tokens,
                                   "seed": 100 + i, "temperature": 0.8})

    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    tokens = sum(r[2] for r in results)
    return tokens / wall, tokens, wall, {100 + i: r[3] for i, r in enumerate(results)}


def generate_prompt_ms(args, tokenizer):
    out = subprocess.run([os.path.join(args.build, "bin", "generate"), "-m", args.model,
                          "--tokenizer", tokenizer, "-t", str(args.threads), "-n", "1", "-s", "1",
                          PROMPT], capture_output=True, text=True, check=True)
    m = re.search(r"prompt\s+=\s+([0-9.]+) ms for\s+([0-9]+) tokens", out.stderr)
    return float(m.group(1)), int(m.group(2))


def metric(port, name):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    m = re.search("^" + re.escape(name) + r" ([0-9.e+]+)$", text, re.M)
    return float(m.group(1)) if m else 0.0


def wrk_round(port, model, requests, connections=8):
    """requests completions through wrk: (answered, failed, wrk's report)."""
    prompt = [464, 3290, 318, 257, 922, 1110, 11, 290]
    body = json.dumps({"model": model, "prompt": prompt, "max_tokens": 8, "seed": 1})
    threads = 4
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    # each thread stops after its share; wrk itself sleeps out its duration
    # unless interrupted, so it is interrupted once the server took them all
    script.write(f"""
wrk.method = "POST"
wrk.body = '{body}'
wrk.headers["Content-Type"] = "application/json"
local done = 0
function response(status, headers, body)
  done = done + 1
  if done >= {requests // threads} then wrk.thread:stop() end
end
""")
    script.close()
    base = metric(port, "server_prompt_tokens_total")
    proc = subprocess.Popen(["wrk", "-t", str(threads), "-c", str(connections), "-d", "3600s",
                             "--timeout", "120s", "-s", script.name,
                             f"http://127.0.0.1:{port}/v1/completions"],
                            stdout=subprocess.PIPE, text=True)
    while metric(port, "server_prompt_tokens_total") < base + len(prompt) * requests:
        time.sleep(0.2)
    while metric(port, "server_slots_active") > 0:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out = proc.communicate(timeout=120)[0]
    os.unlink(script.name)
    total = int(re.search(r"([0-9]+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: ([0-9]+)", out)
    errors = re.search(r"Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)", out)
    failed = (int(non2xx.group(1)) if non2xx else 0) + (sum(int(g) for g in errors.groups()) if errors else 0)
    return total, failed, out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--model", default="/work/bench_models/gptneox-l24-e1024-v50304-q4_0.bin")
    p.add_argument("--tokenizer", default=os.path.join(ROOT, "build-fixtures", "gpt2"))
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--slots", type=int, default=16)
    p.add_argument("--clients", default="1,2,4,8,16", help="streaming clients of the rounds")
    p.add_argument("--max-tokens", type=int, default=48)
    p.add_argument("--parts", default="ttft,aggregate,wrk", help="which figures (comma-separated)")
    p.add_argument("--repeat", type=int, default=3, help="rounds of the aggregate figures (median)")
    args = p.parse_args()
    parts = args.parts.split(",")
    exe = os.path.join(args.build, "bin", "server")
    model = os.path.basename(args.model)
    cpu = re.search(r"model name\s*:\s*(.*)", open("/proc/cpuinfo").read()).group(1)
    print(f"cpu: {cpu}, {os.cpu_count()} processors", flush=True)
    print(f"load before: {open('/proc/loadavg').read().strip()}")
    print(f"model: {args.model}, -t {args.threads}, {args.slots} slots")

    tokenizer = os.path.isdir(args.tokenizer) or os.path.isfile(args.tokenizer)
    if not tokenizer and "ttft" in parts:
        print(f"time to first token: left out (no tokenizer at {args.tokenizer})")
        parts.remove("ttft")
    server = Server(exe, ["-m", args.model, "-t", str(args.threads), "--slots", str(args.slots),
                          "--quiet"] + (["--tokenizer", args.tokenizer] if tokenizer else []))
    stream(server.port, {"model": model, "prompt": PROMPT_IDS, "max_tokens": 4})  # warm
    print(f"resident memory, idle: {server.rss_kb() / 1024:.1f} MiB", flush=True)

    # 2. time to first token, idle
    if "ttft" in parts:
        # in alternating rounds, since the machine's speed drifts between minutes
        firsts, prompts = [], []
        for _ in range(5):
            firsts.append(stream(server.port, {"model": model, "prompt": PROMPT, "max_tokens": 1,
                                               "seed": 1})[0] * 1000)
            prompt_ms, n = generate_prompt_ms(args, args.tokenizer)
            prompts.append(prompt_ms)
        ttft, prompt_ms = statistics.median(firsts), statistics.median(prompts)
        print(f"time to first token ({n}-token prompt, idle): {ttft:.1f} ms; generate's prompt "
              f"time {prompt_ms:.1f} ms; ratio {ttft / prompt_ms:.2f} (target <= 1.2; medians of "
              f"5 alternating rounds: {', '.join(f'{a:.0f}/{b:.0f}' for a, b in zip(firsts, prompts))})")

    # 1. aggregate tokens/s at each number of clients, in alternating rounds
    if "aggregate" in parts:
        counts = [int(x) for x in args.clients.split(",")]
        rates = {n: [] for n in counts}
        rss = {}
        texts = {}  # seed -> the text of its first round
        differ = []
        for _ in range(args.repeat):
            for n in counts:
                rate, _, _, got = aggregate(server.port, model, n, args.max_tokens)
                rates[n].append(rate)
                rss.setdefault(n, server.rss_kb())  # after its first round
                for seed, text in got.items():
                    if texts.setdefault(seed, text) != text:
                        differ.append((seed, n))
        one = statistics.median(rates[counts[0]])
        for n in counts:
            rate = statistics.median(rates[n])
            print(f"{n:2d} streaming clients: {rate:7.1f} tokens/s, {rate / one:.2f}x "
                  f"{counts[0]} (rounds: {', '.join(f'{x:.1f}' for x in rates[n])}); "
                  f"resident {rss[n] / 1024:.1f} MiB", flush=True)
        print("every seed's text the same in every round" if not differ else
              f"TEXTS DIFFER: (seed, clients) {differ}")

    # 3. wrk: 1,000 requests, failures and resident memory
    if "wrk" in parts:
        wrk_round(server.port, model, 200)
        rss_before = server.rss_kb()
        start = time.perf_counter()
        total, failed, _ = wrk_round(server.port, model, 1000)
        wall = time.perf_counter() - start
        rss_after = server.rss_kb()
        print(f"wrk: {total} requests in {wall:.1f} s, {failed} failed; resident memory "
              f"{rss_before / 1024:.1f} MiB before, {rss_after / 1024:.1f} MiB after "
              f"({(rss_after - rss_before) / 1024:+.1f} MiB)")
    print(f"load after: {open('/proc/loadavg').read().strip()}")
    print(f"server exit status: {server.stop()}")


if __name__ == "__main__":
    main()
