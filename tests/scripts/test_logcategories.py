#!/usr/bin/env python3
"""Each folder of the product logs in one category of its own.

The category of folder X is "boardlink.X", defined in X/<name>log.cpp and
declared in the header beside it; every log line of X goes to it; the
README's logging section names every category there is and no other.
Exit status 1, with the faults, when any of that does not hold.
"""
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = {"tests", "fuzz", "scripts", "docs", "packaging", "web", "cmake"}
DEFINE = re.compile(r'Q_LOGGING_CATEGORY\(\s*(\w+)\s*,\s*"([^"]+)"')
DECLARE = re.compile(r'Q_DECLARE_LOGGING_CATEGORY\(\s*(\w+)\s*\)')
USE = re.compile(r'\bqC(?:Debug|Info|Warning|Critical)\(\s*(\w+)')
LISTED = re.compile(r'`(boardlink\.[a-z]+)`')


def folders():
    for top in sorted(os.listdir(ROOT)):
        path = os.path.join(ROOT, top)
        if top.startswith((".", "build")) or top in SKIP or not os.path.isdir(path):
            continue
        files = []
        for folder, dirs, names in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            files += [os.path.join(folder, n) for n in sorted(names) if n.endswith((".h", ".cpp"))]
        yield top, files


def main():
    faults = []
    categories = {}  # variable -> (name, folder)
    uses = {}  # folder -> {variable: file}
    for top, files in folders():
        for path in files:
            text = open(path, encoding="utf-8", errors="replace").read()
            rel = os.path.relpath(path, ROOT)
            for variable, name in DEFINE.findall(text):
                if name != "boardlink." + top:
                    faults.append(f"{rel}: {name} is not the category of {top}/ (boardlink.{top})")
                if not os.path.basename(path).endswith("log.cpp"):
                    faults.append(f"{rel}: {name} is defined outside the folder's *log.cpp")
                header = path[: -len(".cpp")] + ".h"
                if not os.path.exists(header) or variable not in DECLARE.findall(open(header).read()):
                    faults.append(f"{rel}: {variable} is not declared in the header beside it")
                if variable in categories:
                    faults.append(f"{rel}: {variable} is defined twice")
                categories[variable] = (name, top)
            for variable in USE.findall(text):
                uses.setdefault(top, {}).setdefault(variable, rel)
    per_folder = {}
    for name, top in categories.values():
        per_folder.setdefault(top, []).append(name)
    for top, names in per_folder.items():
        if len(names) > 1:
            faults.append(f"{top}/ has more than one category: {', '.join(names)}")
    for top, used in uses.items():
        for variable, rel in used.items():
            if variable not in categories:
                continue  # a parameter or a local, not a category
            name, owner = categories[variable]
            if owner != top:
                faults.append(f"{rel}: logs in {name}, the category of {owner}/, not of {top}/")
        if top not in per_folder:
            faults.append(f"{top}/ logs but has no category of its own")

    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = next((p for p in readme.split("\n- **") if "Each module logs in its own" in p), "")
    listed = set(LISTED.findall(section))
    defined = {name for name, _ in categories.values()}
    for name in sorted(defined - listed):
        faults.append(f"README.md: the logging section does not list {name}")
    for name in sorted(listed - defined):
        faults.append(f"README.md: the logging section lists {name}, which no folder defines")

    for fault in faults:
        print(fault)
    print(f"{len(defined)} categories, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
