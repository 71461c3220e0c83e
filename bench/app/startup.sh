#!/usr/bin/env bash
# Whole-process cost of the small commands, beside curl --version, which loads
# the same TLS and HTTP libraries. Wall time from hyperfine, peak RSS from
# /usr/bin/time -v. Usage: bench/app/startup.sh path/to/vornix
set -euo pipefail
bin=$(realpath "${1:-build/release/vornix}")
[ -x "$bin" ] || { echo "no binary at $bin" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

peak_rss() {  # prints the median peak RSS in KiB over 11 runs
    for _ in $(seq 11); do
        /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'
    done | sort -n | sed -n 6p
}

printf '%-22s %14s %14s\n' command "wall (mean)" "peak RSS"
for cmd in "$bin --version" "$bin --help" "curl --version"; do
    json="$tmp/h.json"
    hyperfine -N --warmup 20 --runs 300 --export-json "$json" "$cmd" >/dev/null 2>&1
    mean=$(python3 -c "import json;r=json.load(open('$json'))['results'][0];print('%.2f ms ± %.2f' % (r['mean']*1e3, r['stddev']*1e3))")
    # shellcheck disable=SC2086
    rss=$(peak_rss $cmd)
    printf '%-22s %14s %11s KiB\n' "$(basename "${cmd%% *}") ${cmd#* }" "$mean" "$rss"
done
