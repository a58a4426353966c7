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
fi
