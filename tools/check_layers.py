#!/usr/bin/env python3
"""Fails when a module of src/ includes one it must not.

Reads the rank of every folder from tools/layers.txt and checks every
`#include "folder/module.hpp"` in src/: a folder may include itself, any
folder of lower rank and the same-rank folders its row names. Inside a
folder the modules may include each other, but not in a circle. The logger
is the lowest module of util/ and includes nothing of ours.

Usage: check_layers.py [SRC_DIR [LAYERS_FILE]]; exit 0 when clean, 1 with
one line per offending include otherwise.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LOWEST = {"util/logger"}  # modules that include nothing of ours


def read_layers(path):
    ranks, sideways = {}, {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 2 or not line[0].isdigit():
                sys.exit(f"{path}:{lineno}: expected 'rank folder [folders]'")
            ranks[line[1]] = int(line[0])
            sideways[line[1]] = set(line[2:])
    return ranks, sideways


def scan(src):
    """{module: {included module}} for every .cpp/.hpp under src."""
    graph, where = {}, {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            module = os.path.splitext(rel)[0]
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = os.path.splitext(m.group(1))[0]
                line = text.count("\n", 0, m.start()) + 1
                graph.setdefault(module, set())
                if target != module:
                    graph[module].add(target)
                    where.setdefault((module, target), f"{rel}:{line}")
            graph.setdefault(module, set())
    return graph, where


def cycles_within_folders(graph):
    """Each circle of includes among the modules of one folder, once."""
    found, seen = [], set()
    for start in sorted(graph):
        stack = [(start, [start])]
        while stack:
            node, path = stack.pop()
            for nxt in sorted(graph.get(node, ())):
                if nxt.split("/")[0] != start.split("/")[0]:
                    continue
                if nxt == start:
                    key = frozenset(path)
                    if key not in seen:
                        seen.add(key)
                        found.append(path + [start])
                elif nxt not in path and nxt > start:
                    stack.append((nxt, path + [nxt]))
    return found


def check(src, layers_path):
    ranks, sideways = read_layers(layers_path)
    graph, where = scan(src)
    errors = []
    for module, targets in sorted(graph.items()):
        folder = module.split("/")[0] if "/" in module else None
        if folder is None:
            continue  # src/main.cpp: the executable's own file
        if folder not in ranks:
            errors.append(f"src/{module}: folder '{folder}' has no row in {layers_path}")
            continue
        for target in sorted(targets):
            tfolder = target.split("/")[0] if "/" in target else None
            if tfolder is None or tfolder not in ranks:
                continue  # not one of ours (system or third-party header)
            loc = "src/" + where[(module, target)]
            if module in LOWEST:
                errors.append(f"{loc}: {module} is the lowest module and includes nothing of ours ({target})")
            elif tfolder == folder:
                continue
            elif ranks[tfolder] > ranks[folder]:
                errors.append(f"{loc}: {folder} (rank {ranks[folder]}) includes {target} from a higher layer "
                              f"({tfolder}, rank {ranks[tfolder]})")
            elif ranks[tfolder] == ranks[folder] and tfolder not in sideways[folder]:
                errors.append(f"{loc}: {folder} includes {target} from the same layer; its row does not allow {tfolder}")
    for circle in cycles_within_folders(graph):
        errors.append("circle of includes: " + " -> ".join(circle))
    return errors


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "..", "src")
    layers = argv[2] if len(argv) > 2 else os.path.join(here, "layers.txt")
    errors = check(src, layers)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} include(s) break the layers in {layers}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
