#!/usr/bin/python3
"""Checks that the system's libraries bind their calls to their own exports
to themselves, even when another library exporting the same names sits in
the global scope first (as the front end does for the data library's names
in a program linked with it).

Usage: library_bindings_test.py PROGRAM LIBDIR...

1. Every library (*.so) of the LIBDIRs that exports a name another of them
   exports too is linked -Bsymbolic (DT_FLAGS holds SYMBOLIC).
2. PROGRAM, run under the loader's binding trace with every symbol bound
   at load, exits 0, and no library of the LIBDIRs has a reference to a
   name it exports itself bound to another object.
"""
import os
import re
import subprocess
import sys
from collections import defaultdict

BINDING = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: \S+ symbol `([^'@]+)")


def exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TDBRVWiu":
            names.add(parts[2].split("@")[0])
    return names


def symbolic(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return "SYMBOLIC" in out


def main(program, libdirs):
    faults = []
    libs = {}
    for libdir in libdirs:
        for name in sorted(os.listdir(libdir)):
            path = os.path.join(libdir, name)
            if name.endswith(".so") and os.path.isfile(path):
                libs[os.path.realpath(path)] = exports(path)

    owners = defaultdict(set)
    for lib, names in libs.items():
        for n in names:
            owners[n].add(lib)
    for lib, names in libs.items():
        shared = sorted(n for n in names if len(owners[n]) > 1)
        if shared and not symbolic(lib):
            faults.append(f"{os.path.basename(lib)} shares {len(shared)} exported names "
                          f"(e.g. {shared[0]}) with another library but is not linked -Bsymbolic")

    env = dict(os.environ, LD_DEBUG="bindings", LD_BIND_NOW="1")
    run = subprocess.run([program], capture_output=True, text=True, env=env, timeout=120)
    if run.returncode != 0:
        faults.append(f"{program} exited {run.returncode}: {run.stdout}"
                      + "\n".join(l for l in run.stderr.splitlines() if "failed:" in l))
    seen = set()
    for line in run.stderr.splitlines():
        m = BINDING.search(line)
        if not m:
            continue
        src, dst, sym = os.path.realpath(m.group(1)), os.path.realpath(m.group(2)), m.group(3)
        if src not in libs:
            continue
        seen.add(src)
        if sym in libs[src] and dst != src:
            faults.append(f"{os.path.basename(src)}: its own {sym} bound to {dst}")
    if not seen:
        faults.append("the trace showed no binding of any library of " + " ".join(libdirs))

    for f in sorted(set(faults)):
        print(f)
    print(f"{len(libs)} libraries, {len(seen)} traced, {len(set(faults))} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
