#!/usr/bin/python3
"""Checks the manual pages the build makes: every program of the product has
one (section 8 for the daemons and the service manager, 1 for the others),
the settings have theirs in section 5, and each renders with "man -l" and
without a warning of groff, naming the program and the version the
programs report.

Usage: manual_pages_test.py PROGRAM_LIST MAN_DIR
"""
import os
import subprocess
import sys

# A page that takes longer than this to render is hanging.
RUN_TIMEOUT_S = 60
SECTION_8 = {"Kestrin", "Tessaly", "svcctl", "epmapper"}
SECTION_5 = ["Tessaly.cfg", "dmi-registry"]


def render(page):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env,
                           timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
    warned = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True,
                            text=True, env=env, timeout=RUN_TIMEOUT_S)
    return shown, warned


def check(page, name, version):
    if not os.path.isfile(page):
        return [f"{name}: no manual page {page}"]
    faults = []
    shown, warned = render(page)
    if shown.returncode != 0 or shown.stderr:
        faults.append(f"{page}: man -l: exit {shown.returncode}: {shown.stderr.strip()[:200]}")
    if warned.stderr:
        faults.append(f"{page}: groff: {warned.stderr.strip()[:200]}")
    text = shown.stdout
    for heading in ("NAME", "DESCRIPTION", "SEE ALSO"):
        if f"\n{heading}\n" not in text:
            faults.append(f"{page}: no {heading} section")
    if f"\n       {name} - " not in text:
        faults.append(f"{page}: the NAME section does not name {name}")
    if version not in text:
        faults.append(f"{page}: does not give the version {version}")
    return faults


def main(listing, man_dir):
    with open(listing) as f:
        paths = [line.strip() for line in f if line.strip()]
    programs = sorted({os.path.basename(p) for p in paths})
    # The version the programs report ("mifc 2.0.0").
    mifc = next(p for p in paths if os.path.basename(p) == "mifc")
    version = subprocess.run([mifc, "--version"], capture_output=True, text=True,
                             timeout=RUN_TIMEOUT_S).stdout.split()[-1]
    faults = []
    for name in programs:
        section = "8" if name in SECTION_8 else "1"
        faults += check(os.path.join(man_dir, f"man{section}", f"{name}.{section}"), name, version)
    for name in SECTION_5:
        faults += check(os.path.join(man_dir, "man5", f"{name}.5"), name, version)
    for fault in faults:
        print(fault)
    print(f"{len(programs) + len(SECTION_5)} pages, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
