#!/usr/bin/env bash
# Makes the tests' Python environment: a virtual environment from
# tests/requirements.txt at DIR, reused while its pins are those of the file.
#   tests/real/pyenv.sh build/pyenv
# When it cannot be made (no Python venv module, no package index), DIR holds
# .unavailable with the reason, the status is still 0, and the tests that
# need it skip with that reason. ENGINE_PYTHON names an interpreter to use
# instead (a development environment); then nothing is made.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:?usage: pyenv.sh DIR}
req=$root/tests/requirements.txt
if [ -n "${ENGINE_PYTHON:-}" ]; then
    echo "pyenv.sh: using ENGINE_PYTHON=$ENGINE_PYTHON"
    exit 0
fi
pins=$(sha256sum "$req" | cut -d' ' -f1)
# The environment itself is made once per machine and set of pins (6 GB: PyPI's
# torch brings its CUDA libraries) and linked from DIR, so that every build
# folder (the sanitizers' too) and later runs share it.
store=${ENGINE_PYENV_STORE:-${XDG_CACHE_HOME:-$HOME/.cache}/engine-tests}
env=$store/pyenv-${pins:0:16}
mkdir -p "$store" "$(dirname "$dir")"
exec 9>"$env.lock"
flock 9
link() {
    if [ "$(readlink "$dir" 2>/dev/null)" != "$env" ]; then
        rm -rf "$dir"
        ln -s "$env" "$dir"
    fi
}
if [ -f "$env/.pins" ] && [ "$(cat "$env/.pins")" = "$pins" ]; then
    link
    echo "pyenv.sh: $dir -> $env, up to date"
    exit 0
fi
unavailable() {
    echo "pyenv.sh: $1" >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "$1" > "$dir/.unavailable"
    exit 0
}
rm -rf "$env"
start=$SECONDS
python3 -m venv "$env" || unavailable "python3 -m venv failed (Debian: python3-venv)"
"$env/bin/python" -m pip install --quiet --retries 2 -r "$req" ||
    unavailable "pip could not install tests/requirements.txt (no package index?)"
echo "$pins" > "$env/.pins"
link
echo "pyenv.sh: made $env in $((SECONDS - start)) s, linked from $dir"
