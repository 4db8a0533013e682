#!/usr/bin/env bash
# Runs the pairing file fuzz target for a bounded time on a seed corpus made here and now.
#   run-pairing-fuzz.sh <build-dir> <seconds>
# The build directory must be configured with -DORVELLE_FUZZ=ON and clang, e.g.
#   cmake -S . -B build-fuzz -G Ninja -DORVELLE_FUZZ=ON -DCMAKE_C_COMPILER=clang \
#         -DCMAKE_CXX_COMPILER=clang++ && cmake --build build-fuzz --target pairing_fuzz
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <build-dir> <seconds>" >&2
  exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
fuzzer="$build_dir/tests/pairing_fuzz"
if [ ! -x "$fuzzer" ]; then
  echo "$fuzzer is missing: build the pairing_fuzz target with ORVELLE_FUZZ=ON and clang" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds="$work/seeds"
corpus="$work/corpus"
mkdir "$seeds" "$corpus"

repeat() { local i; for ((i = 0; i < $2; i++)); do printf '%s' "$1"; done; }

# Valid pairing files around a fresh self-signed certificate (nothing secret is checked in).
printf 'cn = "fuzz kit"\nexpiration_days = 1\n' > "$work/template"
certtool --generate-privkey --key-type=ecdsa --outfile "$work/key.pem" >/dev/null 2>&1
certtool --generate-self-signed --load-privkey "$work/key.pem" --template "$work/template" \
  --outfile "$work/certificate.pem" >/dev/null 2>&1
python3 - "$work/certificate.pem" "$seeds" <<'PY'
import json, sys
pem = open(sys.argv[1]).read()
block = pem[pem.index("-----BEGIN"):pem.index("-----END")] + "-----END CERTIFICATE-----\n"
bare = "".join(l for l in block.splitlines() if not l.startswith("-----"))
token = "0123456789abcdef" * 4
files = {
    "pem-lf": {"host": "kit.local", "token": token, "certificate": block},
    "pem-crlf": {"host": "kit.local", "token": token + "\r\n", "certificate": block.replace("\n", "\r\n")},
    "bare": {"certificate": bare, "token": token, "host": " ", "other": [1, {"a": None}]},
}
for name, members in files.items():
    with open(f"{sys.argv[2]}/{name}", "w") as out:
        json.dump(members, out, indent=2)
PY

# Shapes at the edges of the reader: empty, scalars, arrays, and nesting 30,000 deep.
printf '' > "$seeds/empty"
printf '"kit"' > "$seeds/string"
printf '[]' > "$seeds/array"
printf '{}' > "$seeds/object"
repeat '[' 30000 > "$seeds/deep-open"
{ repeat '[' 30000; repeat ']' 30000; } > "$seeds/deep-closed"
{ printf '{"deep": '; repeat '{"a":' 10000; printf '1'; repeat '}' 10000; printf '}'; } \
  > "$seeds/deep-objects"

"$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/pairing.dict" -print_final_stats=1 -artifact_prefix="$build_dir/pairing-fuzz-" \
  "$corpus" "$seeds"
