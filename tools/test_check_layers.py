#!/usr/bin/env python3
"""Shows that check_layers.py catches what it must, on small planted trees.

Each case writes a tiny src/ tree and a layer table into a temporary folder,
runs the checker on it and compares the exit status and the offending lines.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layers.py")

LAYERS = """\
30 agent
20 tools   providers
20 providers
10 util
"""

BASE = {
    "util/logger.hpp": "#pragma once\n#include <cstdio>\n",
    "util/files.cpp": '#include "util/files.hpp"\n#include "util/logger.hpp"\n',
    "util/files.hpp": "#pragma once\n",
    "providers/p.cpp": '#include "providers/p.hpp"\n#include "util/files.hpp"\n',
    "providers/p.hpp": "#pragma once\n",
    "tools/t.cpp": '#include "tools/t.hpp"\n#include "providers/p.hpp"\n',
    "tools/t.hpp": "#pragma once\n",
    "agent/a.cpp": '#include "agent/a.hpp"\n#include "tools/t.hpp"\n#include <nlohmann/json.hpp>\n',
    "agent/a.hpp": "#pragma once\n",
}

# name, files changed from BASE, expected status, texts every error line set must hold
CASES = [
    ("clean tree", {}, 0, []),
    ("backward include", {"util/files.cpp": '#include "util/files.hpp"\n#include "agent/a.hpp"\n'}, 1,
     ["src/util/files.cpp:2", "agent/a from a higher layer"]),
    ("backward include in a header", {"providers/p.hpp": '#pragma once\n#include "tools/t.hpp"\n'}, 1,
     ["src/providers/p.hpp:2", "same layer"]),
    ("same rank allowed by its row", {}, 0, []),
    ("lowest module includes ours", {"util/logger.hpp": '#pragma once\n#include "util/files.hpp"\n'}, 1,
     ["lowest module"]),
    ("circle inside a folder",
     {"agent/b.hpp": '#pragma once\n#include "agent/a.hpp"\n', "agent/a.hpp": '#pragma once\n#include "agent/b.hpp"\n'},
     1, ["circle of includes", "agent/a", "agent/b"]),
    ("folder without a row", {"web/w.cpp": '#include "util/files.hpp"\n'}, 1, ["folder 'web' has no row"]),
]


def run_case(name, changes, status, texts):
    with tempfile.TemporaryDirectory() as tmp:
        files = dict(BASE)
        files.update(changes)
        for rel, text in files.items():
            path = os.path.join(tmp, "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        layers = os.path.join(tmp, "layers.txt")
        with open(layers, "w", encoding="utf-8") as f:
            f.write(LAYERS)
        proc = subprocess.run([sys.executable, CHECK, os.path.join(tmp, "src"), layers],
                              capture_output=True, text=True)
        problems = []
        if proc.returncode != status:
            problems.append(f"exit {proc.returncode}, expected {status}")
        for t in texts:
            if t not in proc.stdout:
                problems.append(f"missing {t!r}")
        if status == 0 and proc.stdout.strip():
            problems.append("clean tree printed errors")
        return problems, proc.stdout


def main():
    failed = 0
    for name, changes, status, texts in CASES:
        problems, out = run_case(name, changes, status, texts)
        if problems:
            failed += 1
            print(f"FAIL {name}: {'; '.join(problems)}\n{out}")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
