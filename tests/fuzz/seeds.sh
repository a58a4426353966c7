#!/usr/bin/env bash
# Writes the seed inputs of every fuzz target: small valid inputs of each
# kind, and a few that stop early.
#   tests/fuzz/seeds.sh OUT_DIR [BIN_DIR]
# OUT_DIR/<target>/ receives the seeds of each target. BIN_DIR (default:
# build/bin at the source root) is where gen_model is looked for: when it is
# there, small model files of every family and weight type are written as
# the seeds of the loader targets.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: seeds.sh OUT_DIR [BIN_DIR]}
bin=${2:-$root/build/bin}

seed() { # target name printf-format
  mkdir -p "$out/$1"
  printf -- "$3" > "$out/$1/$2"
}

# JSON vocabulary: a file as a tokenizer ships it, and the odd forms the
# reader accepts.
seed fuzz_json_parse vocab '{"!": 0, "the": 1, "\\u0120the": 2, "\\u010a": 3, "a\\"b": 4, "\\\\": 5, "caf\xc3\xa9": 6}'
seed fuzz_json_parse bare '{"a":1,"b" : 2 ,"c":-3}'
seed fuzz_json_parse values '{"s": "7", "f": 2.5, "t": true, "n": null, "big": 99999999999, "a": 1, "a": 9}'
seed fuzz_json_parse cut '{"a": 1, "b": "2'
seed fuzz_json_parse empty '{}'

# Options (NUL-separated arguments after the program name and model type).
seed fuzz_params run '-m\000model.bin\000-p\0001 2 3\000-t\0004\000-n\00016\000-s\00042'
seed fuzz_params sampling '--top_k\00040\000--top_p\0000.95\000--temp\0000.8\000--repeat_last_n\00064\000--repeat_penalty\0001.3\000--batch_size\0008'
seed fuzz_params long '--seed\000-1\000--threads\0002\000--prompt\0005\000--n_predict\0000\000--model\000m'
seed fuzz_params numbers '-t\0000x10\000--temp\0001e-40\000--top_p\000nan\000-n\0002147483647\000-s\000-2147483648'
seed fuzz_params stops '-p\00012 7\000-h'
seed fuzz_params missing '-p\0001\000-b'
seed fuzz_params prompt '-p\0001 \n2\t3 -4 +5 6x'

# GPT tokenizer: token lines, NUL, text.
seed fuzz_gpt_tokenize words 'a\nab\nabc\n the\nthe\n don\n\x27t\n \n1\n23\n,\n!\000the abcab don\x27t  23, 1!\n'
seed fuzz_gpt_tokenize bytes 'x\n\xc3\n\xa9\n\x01\n\000caf\xc3\xa9 x\n\n  '

# BLOOM tokenizer: lines of id byte then text, NUL, flag byte then text.
seed fuzz_bloom_tokenize words '\x05ab\n\x06a\n\x07b\n\x08abc\n\xffab\n\x09 \000\x01ab abc ba'
seed fuzz_bloom_tokenize repeat '\x03aa\n\x02aa\n\x04a\n\x7fa\n\x80\n\000\x00aaaaa'

# The tools' JSON reader: configuration, tokenizer and index files in small.
# HTTP requests (the first byte: the size of the pieces they are fed in):
# pipelined, chunked with an extension and a trailer, and framed two ways.
seed fuzz_http_request pipelined '\003GET /health HTTP/1.1\r\nHost: x\r\n\r\nPOST /v1/completions HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET /v1/models/a%%20b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n'
seed fuzz_http_request chunked '\001POST /v1/completions HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n5;x=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n'
seed fuzz_http_request framed '\007POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab'

seed fuzz_tool_json config '{"architectures": ["GPTJForCausalLM"], "n_embd": 4096, "n_head": 16,\n "rotary_dim": 64, "layer_norm_epsilon": 1e-05, "tie": false, "x": null, "neg": -0.5E+3}'
seed fuzz_tool_json strings '["\\u0120the", "\\ud83d\\ude00", "\\ud800x", "a\\"b\\\\c\\/\\b\\f\\n\\r\\t", "caf\xc3\xa9"]'
seed fuzz_tool_json nested '{"a": [[], {}, [1, [2, [3, {"b": [true, false]}]]]], "a": 0}'
seed fuzz_tool_json bom '\xef\xbb\xbf {"weight_map": {"w": "model-00001-of-00002.safetensors"}} '
seed fuzz_tool_json bad '{"a": 01, "b": [1,], "c": "\x01"}'

# safetensors files: header length, JSON header, data.
python3 - "$out/fuzz_tool_safetensors" <<'PY'
import json, os, struct, sys
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
def write(name, tensors, meta=None, pad=True):
    h, data = {}, b""
    if meta is not None:
        h["__metadata__"] = meta
    for tname, dtype, shape, raw in tensors:
        h[tname] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    hb = json.dumps(h).encode()
    if pad:
        hb += b" " * (-len(hb) % 8)
    open(os.path.join(d, name), "wb").write(struct.pack("<Q", len(hb)) + hb + data)
write("f32", [("w", "F32", [2, 3], struct.pack("<6f", 1, -2, 3.5, 0, 1e-30, 7))], {"format": "pt"})
write("mixed", [("a", "F16", [2], b"\x00\x3c\x00\xc0"), ("b", "BF16", [1, 2], b"\x80\x3f\x00\x00"),
                ("c", "I64", [1], struct.pack("<q", -1)), ("d", "U8", [0], b""), ("e", "F8_E4M3", [3], b"abc")])
write("odd", [("scalar", "F32", [], struct.pack("<f", 2.0)), ("x", "Q9", [5], b"12")], pad=False)
PY

# BPE tokenizer files (first byte even: tokenizer.json; odd: vocab.json and
# merges.txt), NUL, the text to encode.
seed fuzz_tool_bpe_load gpt2 '\x00{"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"\xc4\xa0":3,"\xc4\xa0a":4,"c":5},"merges":["a b",["\xc4\xa0","a"]],"ignore_merges":false},"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":true},"normalizer":null,"added_tokens":[{"id":6,"content":"<x>","special":false},{"id":7,"content":"<|s|>","special":true}]}\000ab a<x>c<|s|>'
seed fuzz_tool_bpe_load bloom '\x02{"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"\xc4\xa0":3,".":4},"merges":["a b"]},"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":" ?[^(\\\\s|[.,!?])]+"},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":false}]},"normalizer":{"type":"NFC"}}\000ab. ab'
seed fuzz_tool_bpe_load files '\x01{"a": 0, "b": 1, "ab": 2, "\xc4\xa0": 3, "\xc4\xa0ab": 4}\000#version: 0.2\na b\n\xc4\xa0 ab\n\000ab abab'

# BPE encoder with the fixed tokenizers (first byte: which), then the text.
seed fuzz_tool_bpe_encode gpt2 '\x00 the cat'"'"'s hello, hellllo aaaaa 123 00\n\n  caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xff\xfe\t\t...'
seed fuzz_tool_bpe_encode bloom '\x01Hello, world! (ok)\xe2\x80\xa6  and the aaa.'
seed fuzz_tool_bpe_encode added '\x02a  b<pad>  <pad>hello'

# Tokenizer sidecars, NUL, a stop string, NUL, ids of two bytes each (ids
# 0x61 'a', 0x62 'b', 2 "ab", 7 the end of text, 8 an unused id, 0xC3 0xA9
# bytes of a split character).
seed fuzz_tool_text sidecar '{"format":"tokenizer sidecar","version":1,"n_vocab":300,"end_of_text":[7],"special_tokens":{"eos_token":"<e>"},"tokenizer":{"model":{"type":"BPE","vocab":{"a":97,"b":98,"ab":2,"\u00c3":195,"\u00a9":169},"merges":["a b"]},"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false},"added_tokens":[{"id":7,"content":"<e>","special":true}]}}\000b\000\x61\x00\x02\x00\x08\x00\xc3\x00\xa9\x00\x62\x00\x07\x00'
seed fuzz_tool_text plain '{"model":{"type":"BPE","vocab":{"a":0,"b":1,"</s>":2},"merges":[]},"pre_tokenizer":{"type":"ByteLevel"}}\000ba\000\x00\x00\x01\x00\x00\x00\x02\x00'
seed fuzz_tool_text version '{"format":"tokenizer sidecar","version":2}\000\000'

# Model files for the loader targets, once gen_model exists: every family and
# weight type, as small as each type allows (4-bit rows hold 32 weights).
if [ -x "$bin/gen_model" ]; then
  for family in gptj gptneox bloom; do
    mkdir -p "$out/fuzz_${family}_load"
    for type in f32 f16 q4_0 q4_1; do
      case $type in q4_*) embd=32 ;; *) embd=8 ;; esac
      "$bin/gen_model" "$family" "$out/fuzz_${family}_load/$type.bin" --n_vocab 8 \
        --n_embd $embd --n_head 2 --n_layer 1 --n_rot 2 --n_mult 8 --type "$type" >/dev/null
    done
  done
  # the quantizer's reader: the family byte (0 gptj, 1 gptneox, 2 bloom; +4
  # for q4_1), then an f32 or f16 file with whole-block rows
  mkdir -p "$out/fuzz_tool_quantize"
  fam=0
  for family in gptj gptneox bloom; do
    for type in f32 f16; do
      "$bin/gen_model" "$family" "$out/fuzz_tool_quantize/model.tmp" --n_vocab 4 --n_embd 32 \
        --n_head 2 --n_layer 1 --n_rot 2 --n_mult 32 --type "$type" >/dev/null
      code=$fam
      [ "$type" = f16 ] && code=$((fam + 4))
      { printf "\\$(printf %o "$code")"; cat "$out/fuzz_tool_quantize/model.tmp"; } \
        >"$out/fuzz_tool_quantize/$family-$type.bin"
    done
    fam=$((fam + 1))
  done
  rm -f "$out/fuzz_tool_quantize/model.tmp"
fi

# Chat templates: a ChatML one with the loop's variables, whitespace control
# and a namespace, one that raises, and one cut short.
seed fuzz_chat_template chatml '{%%- set ns = namespace(n=0) %%}{%% for m in messages %%}{%% if loop.first and m.role != "system" %%}{{ "<|im_start|>system\\nHi<|im_end|>\\n" }}{%% endif %%}{{- "<|im_start|>" + m["role"] + "\\n" + m.content | trim + "<|im_end|>\\n" -}}{%% set ns.n = ns.n + 1 %%}{%% endfor %%}{%% if add_generation_prompt %%}<|im_start|>assistant\\n{%% endif %%}'
seed fuzz_chat_template raises '{%% if messages[0]["role"] == "system" %%}{{ raise_exception("no system " ~ messages | length) }}{%% endif %%}{# c #}{{ messages[1:] | tojson(indent=2) }}'
seed fuzz_chat_template cut '{%% for m in messages %%}{{ m.content.split()[0][::-1] if m.content else none }}'
