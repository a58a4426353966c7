#!/usr/bin/env bash
# Makes the tests' Python environment: a virtual environment in DIR from
# tests/requirements.txt, reused while its pins are those of the file.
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
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
pins=$(sha256sum "$req" | cut -d' ' -f1)
if [ -f "$dir/.pins" ] && [ "$(cat "$dir/.pins")" = "$pins" ]; then
    echo "pyenv.sh: $dir is up to date"
    exit 0
fi
unavailable() {
    echo "pyenv.sh: $1" >&2
    mkdir -p "$dir"
    echo "$1" > "$dir/.unavailable"
    exit 0
}
rm -rf "$dir"
start=$SECONDS
python3 -m venv "$dir" || unavailable "python3 -m venv failed (Debian: python3-venv)"
"$dir/bin/python" -m pip install --quiet --retries 2 -r "$req" ||
    unavailable "pip could not install tests/requirements.txt (no package index?)"
echo "$pins" > "$dir/.pins"
echo "pyenv.sh: made $dir in $((SECONDS - start)) s"
