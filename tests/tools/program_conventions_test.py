#!/usr/bin/python3
"""Runs every program the product builds with --help, with -h, with
--version and with an unknown option, and checks the conventions each
follows: help prints the usage on standard output and exits 0; --version
prints "NAME VERSION" on standard output and exits 0; a usage error prints
one line "NAME: what was wrong", then the usage, on standard error and
exits 2. Nothing else is started: no program may try to
reach a service or run as one for these.

Usage: program_conventions_test.py PROGRAM_LIST

PROGRAM_LIST holds one program path a line (the build writes it from the
folders of the product, so programs added later are covered too).
"""
import os
import re
import subprocess
import sys
import tempfile

# A program that takes longer than this for its usage is hanging.
RUN_TIMEOUT_S = 30
UNKNOWN_OPTION = "--no-such-option"
VERSION = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+")

# Programs that must be found, and the switches their usage names (the
# daemons); every other program found is checked the same way.
SWITCHES = {
    "Kestrin": ["-c", "-i", "-m", "-r", "-s", "-t", "-o INSTALL"],
    "Tessaly": ["-Install", "-Manual", "-Uninstall", "-App"],
    "epmapper": ["--port", "--ncalrpc-dir", "--trusted-uid"],
    "svcctl": ["create", "start", "stop"],
    "wmictl": ["--namespace", "--endpoint"],
    "dmi1": ["components", "listen"],
    "mifc": ["--bif", "--install"],
    "sldb-dump": ["--content"],
    "wmi-dump": ["FOLDER"],
    "kestrin-status": ["--wait"],
}


def run(program, arg, env):
    try:
        p = subprocess.run([program, arg], capture_output=True, text=True, env=env,
                           timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None
    return p


def check(program, env):
    name = os.path.basename(program)
    faults = []
    helps = {}
    for arg in ("--help", "-h"):
        p = run(program, arg, env)
        if p is None:
            faults.append(f"{name} {arg}: no answer in {RUN_TIMEOUT_S} s")
            continue
        if p.returncode != 0:
            faults.append(f"{name} {arg}: exit {p.returncode}, not 0 ({p.stderr.strip()[:120]})")
        if not p.stdout.startswith("usage: "):
            faults.append(f"{name} {arg}: standard output does not begin with the usage")
        if p.stderr:
            faults.append(f"{name} {arg}: wrote to standard error: {p.stderr.strip()[:120]}")
        helps[arg] = p.stdout
    if len(helps) == 2 and helps["--help"] != helps["-h"]:
        faults.append(f"{name}: --help and -h print different texts")
    for switch in SWITCHES.get(name, []):
        if switch not in helps.get("--help", ""):
            faults.append(f"{name} --help: the usage does not name {switch}")

    p = run(program, "--version", env)
    if p is None:
        faults.append(f"{name} --version: no answer in {RUN_TIMEOUT_S} s")
    else:
        words = p.stdout.split(" ")
        if p.returncode != 0 or len(words) != 2 or words[0] != name or \
                not VERSION.fullmatch(words[1].rstrip("\n")) or not p.stdout.endswith("\n"):
            faults.append(f"{name} --version: exit {p.returncode}, printed {p.stdout[:80]!r}")
        if p.stderr:
            faults.append(f"{name} --version: wrote to standard error: {p.stderr.strip()[:120]}")

    p = run(program, UNKNOWN_OPTION, env)
    if p is None:
        faults.append(f"{name} {UNKNOWN_OPTION}: no answer in {RUN_TIMEOUT_S} s")
    else:
        if p.returncode != 2:
            faults.append(f"{name} {UNKNOWN_OPTION}: exit {p.returncode}, not 2")
        if "usage: " not in p.stderr:
            faults.append(f"{name} {UNKNOWN_OPTION}: no usage on standard error")
        first = p.stderr.split("\n", 1)[0]
        if not first.startswith(name + ": ") or len(first) <= len(name) + 2:
            faults.append(f"{name} {UNKNOWN_OPTION}: no line saying what was wrong before "
                          f"the usage: {first[:120]!r}")
        if p.stdout:
            faults.append(f"{name} {UNKNOWN_OPTION}: wrote to standard output")
    return faults


def main(listing):
    with open(listing) as f:
        programs = [line.strip() for line in f if line.strip()]
    names = {os.path.basename(p) for p in programs}
    faults = [f"{n}: not among the programs built" for n in sorted(SWITCHES) if n not in names]
    with tempfile.TemporaryDirectory(prefix="conventions.") as scratch:
        # Should a program reach for its files, they are the test's own.
        env = dict(os.environ)
        env["WIN32DMIPATH"] = os.path.join(scratch, "dmi")
        env["DMI_RUNTIME_DIR"] = os.path.join(scratch, "run")
        env["DMI_RPC_DIR"] = os.path.join(scratch, "rpc")
        env["DMI_WMI_DIR"] = os.path.join(scratch, "wmi")
        os.makedirs(env["DMI_RUNTIME_DIR"], mode=0o700)
        for program in programs:
            faults += check(program, env)
    for fault in faults:
        print(fault)
    print(f"{len(programs)} programs, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
