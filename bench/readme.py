# SPDX-License-Identifier: MIT
"""Puts a generated text into README.md between its two marker comments,
so that the tables and figures there are the ones the benchmarks last wrote."""


def replace_between(path, name, text, kind="table"):
    begin = f"<!-- {name} {kind}: written by the benchmark, do not edit -->"
    end = f"<!-- end of {name} {kind} -->"
    with open(path) as f:
        readme = f.read()
    start = readme.find(begin)
    stop = readme.find(end)
    if start < 0 or stop < start:
        raise SystemExit(f"{path}: no markers for the {name} {kind}")
    readme = readme[:start + len(begin)] + "\n" + text.rstrip("\n") + "\n" + readme[stop:]
    with open(path, "w") as f:
        f.write(readme)
