#!/usr/bin/env python3
"""Whole-process figures of the full screen, measured on a real pseudo-terminal.

    bench/tui/tui_latency.py [path/to/vornix] [runs]

For each run Vornix starts in a 100x30 pseudo-terminal against the scripted
model server (zero latency), and the script reads everything it writes:

- start: from fork to the first full screen (the input prompt drawn with the banner);
- idle peak RSS: VmHWM one second after start-up, nothing typed;
- Enter to first character: from writing the Enter key to the first byte of
  the answer appearing in the terminal output (plain reply, then streamed).

Then one run streams a 1 MB answer (100-character chunks) and reports how
long it took, the longest pause between two screen updates while it arrived,
and the peak RSS before and after.

Prints the median and the worst of each. Python standard library only.
"""

import fcntl
import json
import os
import pty
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVER = os.path.join(ROOT, "tests", "support", "model_server.py")


def start_server():
    proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", "--watch-stdin"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().split()[1])
    return proc, port


def load_script(port, turns):
    req = urllib.request.Request("http://127.0.0.1:%d/__control/script" % port,
                                 data=json.dumps(turns).encode(), method="POST")
    urllib.request.urlopen(req).read()


def read_until(fd, needle, buf, timeout):
    """Reads fd into buf until needle is in it; the time it appeared, or None."""
    end = time.monotonic() + timeout
    while needle not in buf:
        left = end - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:
            return None
        if not data:
            return None
        buf.extend(data)
    return time.monotonic()


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def spawn(binary, port, home, streaming):
    """Vornix in a 100x30 pseudo-terminal: (pid, fd of the terminal's master side)."""
    env = {
        "HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm-256color",
        "LANG": "C.UTF-8", "OPENAI_API_BASE": "http://127.0.0.1:%d/v1" % port, "OPENAI_API_KEY": "k",
        "OPENAI_MODEL": "bench-model", "VORNIX_NO_NERD_FONT": "1",
    }
    if streaming:
        env["VORNIX_ENABLE_STREAMING"] = "1"
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(home)
        os.execve(binary, [binary], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    return pid, fd


def finish(pid, fd):
    """Ctrl+D, then make sure the process is gone."""
    os.write(fd, b"\x04")
    read_until(fd, b"Goodbye", bytearray(), 5)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)


def one_run(binary, port, home, streaming):
    t0 = time.monotonic()
    pid, fd = spawn(binary, port, home, streaming)
    buf = bytearray()
    shown = read_until(fd, "\u276f".encode(), buf, 10)
    start_ms = (shown - t0) * 1000 if shown else float("nan")
    time.sleep(1.0)
    rss = vm_hwm_kb(pid)
    os.write(fd, b"hi")
    time.sleep(0.2)
    buf.clear()
    t1 = time.monotonic()
    os.write(fd, b"\r")
    seen = read_until(fd, b"ZQ", buf, 10)
    enter_ms = (seen - t1) * 1000 if seen else float("nan")
    time.sleep(0.3)
    finish(pid, fd)
    return start_ms, rss, enter_ms


def stream_run(binary, port, home):
    words = []
    size = 0
    i = 0
    while size < 1 << 20:
        w = "word%d " % i
        if i % 12 == 11:
            w += "\n"
        words.append(w)
        size += len(w)
        i += 1
    reply = "".join(words) + "\nEND-OF-STREAM"
    load_script(port, [{"text": reply, "chunk_chars": 100}, {"text": "title"}])
    pid, fd = spawn(binary, port, home, True)
    buf = bytearray()
    read_until(fd, "\u276f".encode(), buf, 10)
    time.sleep(1.0)
    rss_before = vm_hwm_kb(pid)
    os.write(fd, b"go\r")
    t0 = time.monotonic()
    last = t0
    longest = 0.0
    updates = 0
    tail = bytearray()
    done = None
    while time.monotonic() - t0 < 120:
        r, _, _ = select.select([fd], [], [], 1.0)
        if not r:
            continue
        data = os.read(fd, 65536)
        if not data:
            break
        now = time.monotonic()
        if updates:
            longest = max(longest, now - last)
        last = now
        updates += 1
        tail = (tail + data)[-4096:]
        if b"END-OF-STREAM" in tail:
            done = now
            break
    time.sleep(0.5)
    rss_after = vm_hwm_kb(pid)
    finish(pid, fd)
    total = (done - t0) if done else float("nan")
    print("1 MB streamed answer: %.2f s to the end, %d screen updates (%.0f a second), longest pause %.1f ms"
          % (total, updates, updates / total if done else 0, longest * 1000))
    print("1 MB streamed answer: peak RSS %.1f MB before, %.1f MB after" % (rss_before / 1024, rss_after / 1024))


def main():
    binary = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "vornix")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    server, port = start_server()
    try:
        for streaming in (False, True):
            starts, rsses, enters = [], [], []
            for _ in range(runs):
                load_script(port, [{"text": "ZQ answer with a few words"}, {"text": "title"}])
                with tempfile.TemporaryDirectory() as home:
                    s, r, e = one_run(binary, port, home, streaming)
                starts.append(s)
                rsses.append(r)
                enters.append(e)
            label = "streamed" if streaming else "plain"
            print("%-8s start to first screen: median %.1f ms, worst %.1f ms" %
                  (label, statistics.median(starts), max(starts)))
            print("%-8s idle peak RSS: median %.1f MB, worst %.1f MB" %
                  (label, statistics.median(rsses) / 1024, max(rsses) / 1024))
            print("%-8s Enter to first answer character: median %.1f ms, worst %.1f ms" %
                  (label, statistics.median(enters), max(enters)))
        with tempfile.TemporaryDirectory() as home:
            stream_run(binary, port, home)
    finally:
        server.stdin.close()
        server.wait(timeout=5)


if __name__ == "__main__":
    main()
