#!/usr/bin/env bash
# Peak memory of `vornix -dj/-d/-dm` against a stored session of about 25 MB,
# beside the size of the stored text. Two sessions are made: one that grew
# over 54 calls, as a real conversation does (each request holds the whole
# conversation so far), and one of a single call whose request is the whole
# 25 MB. Peak RSS from /usr/bin/time -v; wall time from the same run.
#
# Usage: bench/storage/dump_memory.sh path/to/vornix [path/to/other/vornix]
# With a second binary, the outputs of both are compared byte for byte too
# (for a before/after check of a change to the dumps).
set -euo pipefail
bin=$(realpath "${1:-build/bench/vornix}")
other=${2:+$(realpath "$2")}
[ -x "$bin" ] || { echo "no binary at $bin" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export VORNIX_DB_PATH="$tmp/api_calls.db" VORNIX_TOKEN_USAGE_DB_PATH="$tmp/token_usage.db"
export VORNIX_DB_AUTO_ROTATE=0 VORNIX_DATA_DIR="$tmp/data" VORNIX_LOG_LEVEL=ERROR
cd "$tmp"
"$bin" -l >/dev/null  # the program makes its own schema

python3 - "$VORNIX_DB_PATH" <<'EOF'
import json, random, sqlite3, sys, time

rng = random.Random(20241213)
words = ("parser buffer value index config request reply stream token cursor width "
         "height queue cache entry session state offset length").split()

def source_file(size):
    # Code as the Read tool returns it: quotes, backslashes, tabs, a little UTF-8.
    out, n = [], 0
    while n < size:
        w = rng.choice(words)
        line = rng.choice([
            f'    if (!{w} || {w}->size() == 0)\n        return -1;\n',
            f'    LOG_DEBUG("[{w}] %s: %zu bytes\\n", {w}.c_str(), {w}.size());\n',
            f'\tconst char *sep = "\\t"; // naïve {w} split — see notes\n',
            f'    {w}_update(&st, "{rng.choice(words)}\\\\{rng.choice(words)}", {rng.randint(0, 9999)});\n',
        ])
        out.append(line)
        n += len(line)
    return "".join(out)

def message_pair(i):
    call_id = f"call_{i}"
    return [
        {"role": "user", "content": f"Step {i}: look at src/{rng.choice(words)}.cpp and fix the {rng.choice(words)}."},
        {"role": "assistant", "content": "Reading the file.",
         "tool_calls": [{"id": call_id, "type": "function",
                         "function": {"name": "Read", "arguments": json.dumps({"path": f"src/f{i}.cpp"})}}]},
        {"role": "tool", "tool_call_id": call_id,
         "content": json.dumps({"content": source_file(14000), "lines": 400, "ratio": 0.25 + i / 1000})},
        {"role": "assistant", "content": f"Fixed: the {rng.choice(words)} was read past its end."},
    ]

def reply(text):
    return json.dumps({"id": "chatcmpl-1", "object": "chat.completion",
                       "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                    "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 9000, "completion_tokens": 40, "total_tokens": 9040}})

db = sqlite3.connect(sys.argv[1])
now = int(time.time())
def insert(sid, i, request, response):
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now - 1000 + i))
    db.execute("INSERT INTO api_calls (timestamp, session_id, api_base_url, request_json, response_json, model, "
               "status, http_status, duration_ms, tool_count, created_at) VALUES (?, ?, ?, ?, ?, ?, 'success', 200, "
               "900, 0, ?)", (stamp, sid, "https://api.example.com/v1/chat/completions", request, response,
                              "gpt-5.4", now - 1000 + i))

# Grown over 54 calls: about 25 MB stored in all.
messages = [{"role": "system", "content": "You are a coding assistant."}]
for i in range(54):
    messages += message_pair(i)
    insert("9a0000000a", i, json.dumps({"model": "gpt-5.4", "messages": messages, "stream": True}),
           reply(f"Done with step {i}."))
# One call holding it all.
messages = [{"role": "system", "content": "You are a coding assistant."}]
for i in range(1500):
    messages += message_pair(i)
insert("9b0000000b", 100, json.dumps({"model": "gpt-5.4", "messages": messages}), reply("Done."))
db.commit()
EOF

peak() {  # prints "peak_kib wall_s" of one run, its output in $out
    local out=$1; shift
    /usr/bin/time -v "$@" >"$out" 2>"$tmp/time.txt"
    awk -F': ' '/Maximum resident/ {rss=$2} /Elapsed \(wall/ {split($2,t,":"); w=t[1]*60+t[2]} END {print rss, w}' \
        "$tmp/time.txt"
}

printf '%-12s %-7s %12s %12s %8s %9s\n' session format stored peak ratio wall
for sid in 9a0000000a 9b0000000b; do
    stored=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute(
        'SELECT SUM(LENGTH(CAST(request_json AS BLOB)) + LENGTH(CAST(response_json AS BLOB))) FROM api_calls '
        'WHERE session_id = ?', (sys.argv[2],)).fetchone()[0])" "$VORNIX_DB_PATH" "$sid")
    for fmt in -dj -d -dm; do
        read -r rss wall < <(peak "$tmp/out.txt" "$bin" "$fmt" "$sid")
        printf '%-12s %-7s %9.1f MB %9.1f MB %7.2fx %8.2fs\n' "$sid" "$fmt" "$(echo "$stored/1048576" | bc -l)" \
            "$(echo "$rss/1024" | bc -l)" "$(echo "$rss*1024/$stored" | bc -l)" "$wall"
        if [ -n "$other" ]; then
            "$other" "$fmt" "$sid" >"$tmp/other.txt" 2>/dev/null
            cmp -s "$tmp/out.txt" "$tmp/other.txt" && echo "    same output as $other" ||
                echo "    OUTPUT DIFFERS from $other"
        fi
    done
done
