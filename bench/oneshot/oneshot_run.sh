#!/usr/bin/env bash
# Whole `vornix "PROMPT"` process for a five-tool-call task (Write, Read, Edit,
# Bash, Grep, then the answer) against the scripted model server on
# 127.0.0.1, which answers at once: what is left is the program's own time.
# Beside it, the bare cost of `vornix --version` in the same run.
# Wall time from hyperfine (the script is reloaded before each run, outside
# the timing), peak RSS and CPU time from /usr/bin/time -v.
# Usage: bench/oneshot/oneshot_run.sh path/to/vornix
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-build/release/vornix}")
[ -x "$bin" ] || { echo "no binary at $bin" >&2; exit 1; }
tmp=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

mkfifo "$tmp/port"
python3 "$here/tests/support/model_server.py" --port 0 >"$tmp/port" &
server_pid=$!
read -r _ port <"$tmp/port"
base="http://127.0.0.1:$port"

repo="$tmp/repo"
mkdir -p "$repo" "$tmp/home"
git init -q "$repo"
printf '# demo\n' >"$repo/README.md"

python3 - "$repo" >"$tmp/script.json" <<'PY'
import json, sys
root = sys.argv[1]
def call(i, name, args):
    return {"id": i, "name": name, "arguments": json.dumps(args)}
print(json.dumps([
    {"tool_calls": [call("c1", "Write", {"file_path": "hello.py", "content": "print('hello')\n"})]},
    {"tool_calls": [call("c2", "Read", {"file_path": root + "/hello.py"})]},
    {"tool_calls": [call("c3", "Edit", {"file_path": "hello.py", "old_string": "hello", "new_string": "hi"})]},
    {"tool_calls": [call("c4", "Bash", {"command": "echo ran"})]},
    {"tool_calls": [call("c5", "Grep", {"pattern": "print"})]},
    {"text": "Done."},
    {"text": "Five step task"},  # the session title asked for after the turn
]))
PY
# hyperfine -N runs --prepare without a shell too, so the steps live in a script.
cat >"$tmp/prepare.sh" <<SH
rm -f "$repo/hello.py"
curl -sf -o /dev/null -X POST --data-binary @"$tmp/script.json" "$base/__control/script"
SH
prepare="sh $tmp/prepare.sh"

export HOME="$tmp/home" OPENAI_API_BASE="$base/v1" OPENAI_API_KEY=sk-bench-0123456789 OPENAI_MODEL=bench-model
export VORNIX_DATA_DIR="$tmp/data"
cd "$repo"

$prepare
"$bin" "do the task" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; echo "the task failed" >&2; exit 1; }
[ "$(cat hello.py)" = "print('hi')" ] || { echo "the task did not edit the file" >&2; exit 1; }

printf '%-26s %16s %12s %12s\n' run "wall (mean)" "user+sys (mean)" "peak RSS"
measure() {  # name, prepare command, command...
    local name=$1 prep=$2; shift 2
    local json="$tmp/h.json" quoted
    quoted=$(printf '%q ' "$@")
    hyperfine -N --warmup 3 --runs 40 --prepare "$prep" --export-json "$json" "$quoted" >/dev/null 2>&1
    local mean
    local mean cpu
    mean=$(python3 -c "import json;r=json.load(open('$json'))['results'][0];print('%.1f ms ± %.1f' % (r['mean']*1e3, r['stddev']*1e3))")
    cpu=$(python3 -c "import json;r=json.load(open('$json'))['results'][0];print('%.1f' % ((r['user']+r['system'])*1e3))")
    $prep
    local rss
    rss=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}')
    printf '%-26s %16s %9s ms %8s KiB\n' "$name" "$mean" "$cpu" "$rss"
}
measure "vornix --version" "true" "$bin" --version
measure "one-shot, 5 tool calls" "$prepare" "$bin" "do the task"
VORNIX_NO_STORAGE=1 measure "same, VORNIX_NO_STORAGE=1" "$prepare" "$bin" "do the task"

# The program's own CPU time, children (git, sh, rg, diff) excluded: what is
# left of a run once the model and the tools' programs are taken away.
if command -v perf >/dev/null 2>&1; then
    own=()
    for _ in $(seq 15); do
        $prepare
        own+=("$(perf stat --no-inherit -x, -e task-clock "$bin" "do the task" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}')")
    done
    printf '%s\n' "${own[@]}" | sort -n | awk '{a[NR]=$1} END {printf "one-shot own CPU (median of %d, perf --no-inherit): %.1f ms\n", NR, a[int((NR+1)/2)]}'
else
    echo "perf not installed: own CPU time not measured"
fi
