#!/usr/bin/env bash
# Text in, text out: encodes the prompt with the checkpoint's own tokenizer, runs
# main on the model file, and decodes every id that main prints between its
# begin and end markers (the prompt's and the generated ones).
set -euo pipefail

usage() {
    cat >&2 <<'USAGE'
usage: tools/generate.sh [-m MODEL_FILE] CHECKPOINT_DIR "prompt text" [main options...]

CHECKPOINT_DIR holds config.json and the tokenizer files (tokenizer.json, or
vocab.json + merges.txt). Without -m the model file is CHECKPOINT_DIR/ggml-model-f16.bin,
converted from the checkpoint's safetensors on first use. Options after the
text go to main, e.g. -n 64 -t 4 -s 1 --temp 0.7. The programs are taken from
build/bin next to this script, or from $ENGINE_BIN_DIR.
USAGE
}

model=""
if [ "${1:-}" = "-m" ]; then
    [ $# -ge 2 ] || { usage; exit 1; }
    model=$2
    shift 2
fi
if [ $# -lt 2 ]; then
    usage
    exit 1
fi
dir=$1
text=$2
shift 2

bindir=${ENGINE_BIN_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}
for tool in convert tokenize main; do
    if [ ! -x "$bindir/$tool" ]; then
        echo "generate.sh: $bindir/$tool not found (build first, or set ENGINE_BIN_DIR)" >&2
        exit 1
    fi
done

family=$("$bindir/convert" --family "$dir")
if [ -z "$model" ]; then
    model=$dir/ggml-model-f16.bin
    if [ ! -f "$model" ]; then
        "$bindir/convert" "$dir" "$model" f16 >&2
    fi
fi

ids=$("$bindir/tokenize" --vocab "$dir" encode "$text")
if [ -z "$ids" ]; then
    echo "generate.sh: the prompt gives no tokens" >&2
    exit 1
fi

if ! out=$("$bindir/main" "$family" -m "$model" -p "$ids" "$@"); then
    printf '%s\n' "$out" >&2
    echo "generate.sh: main failed" >&2
    exit 1
fi
case $out in
*"<|BEGIN> "*" <END|>"*) ;;
*)
    printf '%s\n' "$out" >&2
    echo "generate.sh: main printed no token ids" >&2
    exit 1
    ;;
esac
body=${out#*"<|BEGIN> "}
body=${body%%" <END|>"*}
# a GPT-NeoX pass with a sequential residual prints a line per layer among the ids
body=$(printf '%s\n' "$body" | sed -E 's/use_parallel_residual == -?[0-9]+//g')

printf '%s\n' "$body" | "$bindir/tokenize" --vocab "$dir" decode -f -
echo
