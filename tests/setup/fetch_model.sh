#!/usr/bin/env bash
# scripts/fetch-model against a stand-in model host (model_host.py) serving the fixture
# model: an unreachable host, a missing file and a download cut off halfway each leave no
# model and say where one goes; the published digest refuses the fixture; the digest
# computed here lets it through, and the model stands quantized to q5_0 under its name
# with no temporary file left; a second run does nothing, not even a request; the build's
# layout step (LAYOUT_SCRIPT, run by CMAKE) copies the model beside the program.
#
# Usage: fetch_model.sh FETCH_MODEL WHISPER_QUANTIZE FIXTURE_MODEL CMAKE LAYOUT_SCRIPT
# The cache is a temporary folder, so the machine's own cache and model are never touched.
set -uo pipefail

fetch_model="$1" quantize="$2" fixture="$3" cmake="$4" layout="$5"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for file in "$fetch_model" "$quantize" "$cmake"; do
  [[ -x "$file" ]] || { echo "fetch_model.sh: not found: $file" >&2; exit 2; }
done
for file in "$fixture" "$layout"; do
  [[ -f "$file" ]] || { echo "fetch_model.sh: not found: $file" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/quilm-fetch-model.XXXXXX")"
host_pid=""
cleanup() {
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cache="$work/cache"
models="$cache/models"
model="$models/ggml-tiny.en-q5_0.bin"
mkdir -p "$cache/bin"
ln -s "$quantize" "$cache/bin/whisper-quantize"
requests="$work/requests.log"
: >"$requests"

source "$here/../support/checks.sh"

python3 "$here/model_host.py" "$fixture" "$work/port" "$requests" &
host_pid=$!
for ((i = 0; i < 1500; i++)); do
  [[ -s "$work/port" ]] && break
  sleep 0.02
done
[[ -s "$work/port" ]] || { echo "  FAIL  the model host did not report its port within 30 s"; exit 1; }
host="http://127.0.0.1:$(cat "$work/port")"
# A port nobody listens on: taken from the system, then given back.
closed_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# fetch URL [SHA1]: runs fetch-model with that address (and digest), output in $out.
fetch() {
  local url="$1" sha1="${2:-}"
  local env=(QUILM_WHISPER_CACHE="$cache" QUILM_MODEL_URL="$url")
  [[ -n "$sha1" ]] && env+=(QUILM_MODEL_SHA1="$sha1")
  out="$(env -u QUILM_MODEL_SHA1 "${env[@]}" timeout 120 "$fetch_model" 2>&1)"
  status=$?
}
# What the models folder holds, one name a line.
holds() { [[ "$(ls -A "$models")" == "$(printf '%s\n' "$@")" ]]; }
says() { grep -qF -- "$1" <<<"$out"; }

fixture_sha1="$(sha1sum "$fixture" | cut -d ' ' -f 1)"

echo "refused downloads"
# name | address | digest | what the message names
cases=(
  "host unreachable|http://127.0.0.1:$closed_port/ok/ggml-tiny.en.bin|$fixture_sha1|could not download"
  "file missing on the host|$host/missing/ggml-tiny.en.bin|$fixture_sha1|could not download"
  "download cut off halfway|$host/truncated/ggml-tiny.en.bin|$fixture_sha1|could not download"
  "published digest refuses the fixture|$host/ok/ggml-tiny.en.bin||not the expected c78c86eb1a8faa21b369bcd33207cc90d64ae9df"
  "wrong digest given|$host/ok/ggml-tiny.en.bin|0000000000000000000000000000000000000000|not the expected 0000000000000000000000000000000000000000"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name url sha1 reason <<<"$row"
  fetch "$url" "$sha1"
  check_eq "$name: status 1" 1 "$status"
  check "$name: says why ($reason)" says "$reason"
  check "$name: says where a model goes" says "a ready q5_0 model at $model"
  check "$name: no model stands" test ! -e "$model"
  check "$name: no temporary file left" holds .fetch-model.lock
  ((status == 1)) || printf '%s\n' "$out"
done

echo "accepted download"
: >"$requests"
fetch "$host/ok/ggml-tiny.en.bin" "$fixture_sha1"
check_eq "status 0" 0 "$status"
((status == 0)) || printf '%s\n' "$out"
check "the model stands" test -f "$model"
check_eq "one request" "/ok/ggml-tiny.en.bin" "$(cat "$requests")"
check "a progress bar was drawn" says "100.0%"
check "the digest was verified" says "SHA-1 verified ($fixture_sha1)"
# The file type of a whisper.cpp model: 11th 32-bit field of the header; q5_0 of
# quantization version 2 is 2008, the fixture's own is 1 (16-bit floats).
ftype() { od -An -t d4 -j 44 -N 4 "$1" | tr -d ' '; }
check_eq "the fixture is not quantized" 1 "$(ftype "$fixture")"
check_eq "the model is quantized to q5_0" 2008 "$(ftype "$model" 2>&1)"
check "no temporary file left" holds .fetch-model.lock ggml-tiny.en-q5_0.bin
check_eq "the model is readable by all" 644 "$(stat -c %a "$model" 2>&1)"

echo "second run"
before="$(stat -c '%i %Y %s' "$model")"
: >"$requests"
fetch "$host/ok/ggml-tiny.en.bin" "$fixture_sha1"
check_eq "status 0" 0 "$status"
check "says it is up to date" says "up to date"
check "no request" test ! -s "$requests"
check "the model is untouched" test -f "$model" -a "$(stat -c '%i %Y %s' "$model")" == "$before"

echo "laid out beside the program"
# layout MODELS_DIR: the build's step, with the tools of the cache and the model made here.
layout() {
  "$cmake" -DSOURCE_DIR="$cache/bin" -DTARGET_DIR="$work/build/resources/whisper/bin/linux-x64" \
    -DMODEL_SOURCE="$model" -DMODELS_DIR="$1" -P "$layout" >/dev/null 2>&1
}
beside="$work/build/resources/whisper/models"
layout "$beside"
check "the build copies the model" cmp -s "$model" "$beside/ggml-tiny.en-q5_0.bin"
check "and nothing else into the models folder" test "$(ls -A "$beside")" == ggml-tiny.en-q5_0.bin
cp "$fixture" "$beside/ggml-tiny.en-q5_0.bin"
layout "$beside"
check "a changed model beside the program is replaced" cmp -s "$model" "$beside/ggml-tiny.en-q5_0.bin"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
