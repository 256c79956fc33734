#!/usr/bin/python3
"""The package test while another package run holds the package database:
it says that it waits, then fails naming the lock and its holder, well
before the package is built. The database is a scratch one (DPKG_ADMINDIR),
so the machine's package runs are not held up.

Usage: package_locked_test.py BUILD_DIR PREFIX CONFIG_DIR STATE_DIR UNIT_DIR
(the package test's own arguments, passed on to it)
"""
import fcntl
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# A guard against a hang only: the package test gives up on its own well
# before this.
GUARD_S = 300
SKIP = 77


def runPackageTest(env):
    """The package test's output and status; status None (the test is
    stopped) once it says it will not install, as nothing waits then."""
    p = subprocess.Popen([sys.executable, os.path.join(HERE, "package_test.py")] + sys.argv[1:],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = ""
    try:
        for line in p.stdout:
            out += line
            if line.startswith("package: will not install with dpkg: "):
                p.terminate()
                p.wait(timeout=GUARD_S)
                return out, None
        return out, p.wait(timeout=GUARD_S)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()


def main():
    admin = tempfile.mkdtemp(prefix="dpkg-", dir=os.getcwd())
    failures = []
    # Either lock dpkg takes is a package run in progress.
    for name in ("lock-frontend", "lock"):
        for other in ("lock-frontend", "lock"):
            open(os.path.join(admin, other), "a").close()
        fd = os.open(os.path.join(admin, name), os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        env = dict(os.environ, DPKG_ADMINDIR=admin)
        try:
            out, code = runPackageTest(env)
        finally:
            os.close(fd)
        if code is None:
            print(f"skipped: the package test would not install here:\n{out}")
            sys.exit(SKIP)
        p = subprocess.CompletedProcess([], code, out)
        lock = os.path.join(admin, name)
        for want in (f"waiting for the package database: {lock} is locked by pid {os.getpid()}",
                     f"FAILED: the package database is in use by another package run: "
                     f"{lock} is locked by pid {os.getpid()}"):
            if want not in p.stdout:
                failures.append(f"{name}: no {want!r} in:\n{p.stdout}")
        if p.returncode != 1:
            failures.append(f"{name}: the package test ended with {p.returncode}:\n{p.stdout}")
        if "building the package" in p.stdout:
            failures.append(f"{name}: the package was built before the lock was seen:\n{p.stdout}")
    if failures:
        print("FAILED: " + "\n".join(failures))
        sys.exit(1)
    print("package: a held package database fails the run, naming the lock and its holder")


if __name__ == "__main__":
    main()
