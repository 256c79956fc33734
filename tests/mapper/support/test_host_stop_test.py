#!/usr/bin/python3
"""The stop of the mapper during discovery of a cyclic association:
mapper_test_host over a copy of the fixture machine with the cyclic
fixture, stopped by SIGTERM while a component view created with wmictl is
discovered, at random moments of its start-up discovery, and while the
discovery of a created view is held up on one slow instance (within the
core's bounds, heedless of the stop: the stop waits for the worker before
it frees the database). Each stop ends the host within the bound with exit
0 (a count of stops that timed out is asserted to be 0), and the address
sanitizer (when built in) reports nothing.

Usage: test_host_stop_test.py MAPPER_TEST_HOST WMICTL FIXTURES_FOLDER [STOPS]
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

READY_TIMEOUT_S = 120
# The core's bounds (6.5 s for each thread) and slack.
STOP_TIMEOUT_S = 15
# Roots of the view created while the host runs: its discovery takes
# many seconds, and the stop comes STOP_AFTER_S after its creation.
ROOTS = 300
STOP_AFTER_S = 3.0
MAPPING_NS = "root\\DmiNodes\\MappedToDmi"
# An instance the discovery of the created cyclic view meets, and how long
# it takes there: well within the stop's wait for the worker (6.5 s).
SLOW_INSTANCE = 'Cy_Node.Name="N3"'
SLOW_MS = 3000
TIME_OUT_LINES = ("1000: Time out while waiting for thread.", "1001: Time out while waiting for event thread.")


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


class Host:
    """One run of the test host over a fresh copy of the machine."""

    def __init__(self, host, fixtures, with_view, roots=0, slow=None):
        self.work = tempfile.mkdtemp(prefix="mapper-stop-")
        os.chmod(self.work, 0o700)
        self.folder = os.path.join(self.work, "machine")
        shutil.copytree(os.path.join(fixtures, "machine"), self.folder)
        shutil.copy(os.path.join(fixtures, "cyclic", "30_cyclic.mof"), self.folder)
        # More roots make the discovery long enough to be stopped midway.
        with open(os.path.join(self.folder, "35_cyclic_roots.mof"), "w", encoding="utf-8") as f:
            f.write('#pragma namespace("\\\\\\\\.\\\\root\\\\cimv2")\n')
            for i in range(roots):
                f.write(f'instance of Cy_Root {{ Name = "R{i}"; }};\n'
                        f'instance of Cy_RootNode {{ Antecedent = "Cy_Root.Name=\\"R{i}\\""; '
                        f'Dependent = "Cy_Node.Name=\\"N{i % 10}\\""; }};\n')
        if with_view:
            with open(os.path.join(fixtures, "cyclic_view.mof"), encoding="utf-8") as f:
                view = f.read()
            with open(os.path.join(self.folder, "40_cyclic_view.mof"), "w", encoding="utf-8") as f:
                f.write('#pragma namespace("\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi")\n' + view)
        os.chmod(self.folder, 0o700)
        self.log = os.path.join(self.work, "Tessaly.log")
        self.err = open(os.path.join(self.work, "stderr"), "w+", encoding="utf-8")
        self.env = dict(os.environ, DMI_WMI_DIR=self.folder)
        args = ["--slow", slow] if slow else []
        self.proc = subprocess.Popen([host, "--dump", os.path.join(self.work, "dump"), "--log", self.log] + args,
                                     stdout=subprocess.PIPE, stderr=self.err, text=True, env=self.env)

    def wait_stderr(self, line):
        end = time.monotonic() + READY_TIMEOUT_S
        while line not in self.stderr():
            if time.monotonic() > end or self.proc.poll() is not None:
                fail(f"the host did not say {line!r}:\n{self.stderr()}")
            time.sleep(0.01)

    def log_text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_started(self):
        """Until the host takes the signals: it then starts its log."""
        end = time.monotonic() + READY_TIMEOUT_S
        while not os.path.exists(self.log):
            if time.monotonic() > end or self.proc.poll() is not None:
                fail(f"the host did not start:\n{self.stderr()}")
            time.sleep(0.01)

    def wait_ready(self):
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            fail(f"the host said {line!r}, not ready:\n{self.stderr()}")

    def stderr(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def stop(self, what):
        """SIGTERM, then the checks of an orderly stop."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            fail(f"{what}: SIGTERM did not end the host in {STOP_TIMEOUT_S} s")
        err = self.stderr()
        if "AddressSanitizer" in err or "LeakSanitizer" in err:
            fail(f"{what}: the sanitizer reported:\n{err}")
        if code == 1:
            log = self.log_text()
            if not any(line in log for line in TIME_OUT_LINES):
                fail(f"{what}: exit 1 without a time-out line:\n{err}")
        elif code != 0:
            fail(f"{what}: the host ended with {code}:\n{err}")
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        shutil.rmtree(self.work, ignore_errors=True)


def main(host, wmictl, fixtures, stops):
    def create_view(run):
        p = subprocess.run([wmictl, "--namespace", MAPPING_NS, "create", "--mof",
                            os.path.join(fixtures, "cyclic_view.mof")],
                           capture_output=True, text=True, env=run.env, timeout=30)
        if p.returncode != 0:
            fail(f"wmictl create: {p.stderr.strip()}")

    # A view created while the host runs, stopped while it is discovered.
    run = Host(host, fixtures, with_view=False, roots=ROOTS)
    try:
        run.wait_ready()
        create_view(run)
        time.sleep(STOP_AFTER_S)
        run.stop("a stop while a created view is discovered")
    finally:
        run.close()

    # The start-up over the cyclic view, once to its end, then stopped at
    # random moments of it.
    run = Host(host, fixtures, with_view=True)
    try:
        run.wait_started()
        start = time.monotonic()
        run.wait_ready()
        ready = time.monotonic() - start
        run.stop("a stop after the start-up")
    finally:
        run.close()
    print(f"start-up over the cyclic view: {ready:.1f} s")
    rng = random.Random(os.environ.get("MAPPER_STOP_SEED", "cyclic"))
    codes = []
    for i in range(stops):
        run = Host(host, fixtures, with_view=True)
        try:
            run.wait_started()
            time.sleep(rng.uniform(0, ready))
            codes.append(run.stop(f"stop {i + 1}"))
        finally:
            run.close()
    print(f"{stops} stops during the start-up, exits {codes}")
    timed_out = codes.count(1)
    if timed_out != 0:
        fail(f"{timed_out} of {stops} stops during the start-up timed out")

    # The worker is held up on one instance of a created view while the
    # event thread, its handler given up at the stop, is done: the stop
    # waits for the worker before it empties the database under it.
    run = Host(host, fixtures, with_view=False, roots=ROOTS, slow=f"{SLOW_INSTANCE}={SLOW_MS}")
    try:
        run.wait_ready()
        create_view(run)
        run.wait_stderr("slow " + SLOW_INSTANCE)
        start = time.monotonic()
        code = run.stop("a stop while the worker is on a slow instance")
        took = time.monotonic() - start
        if code != 0:
            fail(f"the stop on a slow instance timed out after {took:.1f} s")
    finally:
        run.close()
    print(f"a stop on a slow instance in {took:.1f} s")
    print("ok")


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        print(__doc__)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) == 5 else 20)
