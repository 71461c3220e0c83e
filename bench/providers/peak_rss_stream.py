#!/usr/bin/env python3
"""Peak resident memory of the built program receiving one large streamed reply.

Runs `vornix <prompt>` (one-shot mode, streaming on) against the scripted model
server of the tests, twice: once with a tiny reply (the baseline: start-up,
configuration, the stores) and once with a reply of --mb MiB of text. The
difference of the two peaks, divided by the reply size, is what one large
streamed reply costs the whole program: the stream accumulation, the rebuilt
reply, the history record, the conversation and the screen output together.

Usage:
    peak_rss_stream.py [--vornix PATH] [--mb 20] [--chunk-chars 4096]

The default program is build/bench/vornix next to this checkout.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVER = os.path.join(ROOT, "tests", "support", "model_server.py")


def start_server():
    proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", "--watch-stdin"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().split()
    if len(first) != 2 or first[0] != "PORT":
        proc.kill()
        raise SystemExit("model server did not report its port")
    return proc, int(first[1])


def load_script(port, turns):
    body = json.dumps({"turns": turns}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/__control/script", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as reply:
        reply.read()


def run_one(vornix, port, text_bytes, chunk_chars):
    with tempfile.TemporaryDirectory() as home:
        turns = [{"text": "x" * text_bytes, "chunk_chars": chunk_chars}, {"text": "Title", "repeat": 8}]
        load_script(port, turns)
        env = dict(os.environ)
        env.update({"HOME": home, "OPENAI_API_BASE": f"http://127.0.0.1:{port}/v1", "OPENAI_API_KEY": "sk-bench",
                    "OPENAI_MODEL": "bench-model", "VORNIX_ENABLE_STREAMING": "1"})
        pid = os.fork()
        if pid == 0:
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.chdir(home)
            try:
                os.execve(vornix, [vornix, "say something long"], env)
            finally:
                os._exit(127)
        # The peak of this child alone, in KiB on Linux.
        _, status, usage = os.wait4(pid, 0)
        if status != 0:
            raise SystemExit(f"vornix failed (wait status {status})")
        return usage.ru_maxrss


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vornix", default=os.path.join(ROOT, "build", "bench", "vornix"))
    ap.add_argument("--mb", type=float, default=20.0, help="reply text in MiB")
    ap.add_argument("--chunk-chars", type=int, default=4096, help="characters per streamed delta")
    args = ap.parse_args(argv)
    args.vornix = os.path.abspath(args.vornix)
    reply_bytes = int(args.mb * 1024 * 1024)
    server, port = start_server()
    try:
        base = run_one(args.vornix, port, 16, args.chunk_chars)
        big = run_one(args.vornix, port, reply_bytes, args.chunk_chars)
    finally:
        server.stdin.close()
        server.wait(timeout=30)
    delta = big - base
    print(f"peak-rss baseline={base / 1024:.1f}MB reply={reply_bytes / 1048576:.1f}MB "
          f"with_reply={big / 1024:.1f}MB delta={delta / 1024:.1f}MB ({delta * 1024 / reply_bytes:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
