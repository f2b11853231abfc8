#!/usr/bin/env python3
"""Writes the benchmarks' generated project tree: COUNT text files of 1-10 KB
in pkgN/modN/partN folders (each line `value_I = I*7 # filler ...`, 10 lines
with NEEDLE_marker_text), and 2,000 small files in node_modules/dep. With
--sources, also a few source files that the search patterns look for.

usage: bench_tree.py ROOT COUNT [--sources]"""
import os
import random
import sys

root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
for i in range(count):
    d = os.path.join(root, f"pkg{i % 50}", f"mod{(i // 50) % 20}", f"part{(i // 1000) % 5}")
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(1024, 10240)
    line = f"value_{i} = {i * 7} # filler text for the benchmark tree\n"
    text = (line * (size // len(line) + 1))[:size]
    if i % 5000 == 17:
        # A few needles for the search: 10 matching lines in all.
        text = text[: size // 2] + f"\nNEEDLE_marker_text {i}\n" + text[size // 2 :]
    with open(os.path.join(d, f"file{i}.txt"), "w") as f:
        f.write(text)
nm = os.path.join(root, "node_modules", "dep")
os.makedirs(nm, exist_ok=True)
for i in range(2000):
    with open(os.path.join(nm, f"m{i}.js"), "w") as f:
        f.write("module.exports = %d;\n" % i)

if "--sources" in sys.argv[3:]:
    src = os.path.join(root, "src")
    os.makedirs(src, exist_ok=True)
    # 80 classes and 80 tests: fewer matches than search_files' limit.
    for i in range(4):
        with open(os.path.join(src, f"controllers{i}.py"), "w") as f:
            for j in range(20):
                f.write(f"class Foo{j}Bar{i}Controller(Base):\n    def handle(self):\n        return {j}\n\n")
        with open(os.path.join(src, f"lib{i}.rs"), "w") as f:
            for j in range(20):
                f.write(f"#[test]\nfn case_{i}_{j}_test() {{\n    assert_eq!({j}, {j});\n}}\n\n")
