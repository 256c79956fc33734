#!/usr/bin/python3
"""Checks every #include of the tree against the layering: a folder may
include only from itself and from the folders listed for it, so that
dependencies point down. Usage: include_direction_test.py SOURCE_DIR

A file's folder is the longest key of LAYERS that prefixes its path; an
include is resolved against the including file's folder, then the top of the
tree, then include/. System headers (<...>) are not checked here.
"""
import os
import re
import sys

PLATFORM = ["base", "include", "platform/os"]
LOW = PLATFORM + ["platform/ipc", "platform/service", "platform/com",
                  "platform/rpc", "platform/wmi", "common"]

# folder -> folders it may include from (besides itself)
LAYERS = {
    "base": [],
    # Public headers: wire layouts, and the DMI 2.0 types and API a program
    # sees, which need nothing outside include/.
    "include": ["base"],
    "platform/os": ["base", "include"],
    "platform/ipc": PLATFORM,
    "platform/com": PLATFORM,
    "platform/rpc": PLATFORM,
    "platform/service": PLATFORM + ["platform/ipc"],
    "platform/wmi": PLATFORM + ["platform/com"],
    "common": LOW[:-1],
    # The data library stands below the service layer's helpers in common/;
    # its public headers are in include/.
    "datatypes": [f for f in LOW if f != "common"],
    "servicelayer/platform": LOW,
    "servicelayer/messages": LOW,
    "servicelayer/db": LOW + ["servicelayer/platform"],
    "servicelayer/mif": LOW + ["servicelayer/platform", "servicelayer/db"],
    "servicelayer/dbfiles": LOW + ["servicelayer/platform", "servicelayer/db",
                                   "servicelayer/mif"],
    "servicelayer/runtime": LOW + ["datatypes", "servicelayer/platform",
                                   "servicelayer/db", "servicelayer/mif",
                                   "servicelayer/dbfiles", "servicelayer/messages"],
    "servicelayer/host": LOW + ["datatypes", "servicelayer"],
    "clients": LOW + ["datatypes"],
    "extensions": LOW + ["datatypes", "clients"],
    "remote": LOW + ["datatypes", "clients", "extensions"],
    "mapper": LOW + ["datatypes", "clients"],
    # What sits on top of everything.
    "tools": None,
    "tests": None,
    "bench": None,
    "fuzz": None,
    "scripts": None,
}

SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def folder_of(rel):
    best = None
    for key in LAYERS:
        if rel == key or rel.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def allowed(src_folder, dst_folder):
    if src_folder == dst_folder:
        return True
    rule = LAYERS[src_folder]
    if rule is None:
        return True
    return any(dst_folder == r or dst_folder.startswith(r + "/") for r in rule)


def main(top):
    faults = []
    checked = 0
    for root, dirs, files in os.walk(top):
        rel_root = os.path.relpath(root, top)
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in files:
            if not SOURCE.search(name):
                continue
            rel = os.path.normpath(os.path.join(rel_root, name))
            src_folder = folder_of(rel)
            if src_folder is None:
                faults.append(f"{rel}: in a folder the layering does not know")
                continue
            with open(os.path.join(top, rel), encoding="latin-1") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                checked += 1
                here = os.path.normpath(os.path.join(rel_root, inc))
                if os.path.exists(os.path.join(top, here)):
                    target = here
                elif os.path.exists(os.path.join(top, inc)):
                    target = os.path.normpath(inc)
                elif os.path.exists(os.path.join(top, "include", inc)):
                    target = os.path.join("include", inc)
                else:
                    faults.append(f"{rel}: includes \"{inc}\", which is not in the tree")
                    continue
                dst_folder = folder_of(target)
                if dst_folder is None or not allowed(src_folder, dst_folder):
                    faults.append(f"{rel}: {src_folder} may not include {target}")
    for fault in faults:
        print(fault)
    print(f"{checked} includes checked, {len(faults)} against the layering")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
