#!/usr/bin/python3
"""The mapper's WMI side end to end: mapper_test_host over a copy of the
fixture machine, changed by wmictl from this process, as its DUMP file
shows the mapping database.

Usage: test_host_test.py MAPPER_TEST_HOST WMICTL MACHINE_FOLDER
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

READY_TIMEOUT_S = 60
CHANGE_TIMEOUT_S = 15
# The core's stop bound (the event thread's and the worker's waits) and slack.
STOP_TIMEOUT_S = 20
MAPPING_NS = "root\\DmiNodes\\MappedToDmi"


def fail(why):
    print("FAIL: " + why)
    sys.exit(1)


def main(host, wmictl, machine):
    for args, code in ((["--help"], 0), (["--no-such-option"], 2)):
        p = subprocess.run([host] + args, capture_output=True, text=True, timeout=30)
        if p.returncode != code:
            fail(f"{args}: exit {p.returncode}, not {code}")
    work = tempfile.mkdtemp(prefix="mapper-host-")
    os.chmod(work, 0o700)
    folder = os.path.join(work, "machine")
    shutil.copytree(machine, folder)
    os.chmod(folder, 0o700)
    dump = os.path.join(work, "dump")
    env = dict(os.environ, DMI_WMI_DIR=folder)
    proc = subprocess.Popen([host, "--dump", dump, "--log", os.path.join(work, "Tessaly.log"),
                             "--level", "0x200000"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        start = time.monotonic()
        line = proc.stdout.readline().strip()
        if line != "ready":
            fail(f"the host said {line!r}, not ready")
        print(f"ready after {time.monotonic() - start:.1f} s")

        def text():
            try:
                with open(dump, encoding="utf-8") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        def wait(what, pred):
            end = time.monotonic() + CHANGE_TIMEOUT_S
            while time.monotonic() < end:
                t = text()
                if pred(t):
                    return t
                time.sleep(0.05)
            fail(what + ":\n" + text())

        def ctl(*args, ns=None):
            cmd = [wmictl] + (["--namespace", ns] if ns else []) + list(args)
            p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=30)
            if p.returncode != 0:
                fail(f"{cmd}: {p.stderr.strip()}")

        disk = 'path Lab_DiskDrive.DeviceID="DISK9"'
        wait("the fixture machine is mapped", lambda t: 'row 0x00000003 path Lab_SolidStateDisk.DeviceID="SSD0" keys 1=2' in t)
        ctl("create", "Lab_DiskDrive", "DeviceID=DISK9", "Slot=7", "Model=Lab Nine")
        wait("a new disk gets the next row and its Slot as key", lambda t: f"row 0x00000004 {disk} keys 1=7" in t)
        ctl("modify", "Lab_DiskDrive", "DeviceID=DISK9", "Slot=8")
        wait("a changed Slot changes the key", lambda t: f"row 0x00000004 {disk} keys 1=8" in t)
        ctl("delete", "Lab_DiskDrive", "DeviceID=DISK9")
        wait("a deleted disk loses its row", lambda t: disk not in t and "SSD0" in t)

        view = 'view DmiComponentView.DmiComponentIdentifier="NEW1"'
        ctl("create", "DmiComponentView", "DmiComponentIdentifier=NEW1", "DmiLanguage=en|US|iso8859-1",
            'MappedGroups={"Lab_ProcessorView"}', ns=MAPPING_NS)
        t = wait("a created component view is discovered and activated",
                 lambda t: f"state 2 ident NEW1 {view}\n  group 0x10000000 class \"LAB|Processor|001\"" in t)
        ctl("modify", "DmiComponentView", "DmiComponentIdentifier=NEW1",
            'MappedGroups={"Lab_ProcessorView","Lab_SystemView"}', ns=MAPPING_NS)
        wait("a changed MappedGroups adds a group",
             lambda t: 'group 0x10000001 class "LAB|System|001" view Lab_SystemView' in t.split(view)[-1])
        ctl("modify", "DmiComponentView", "DmiComponentIdentifier=NEW1", "MappedGroups={}", ns=MAPPING_NS)
        wait("an empty MappedGroups leaves the component without groups, not served",
             lambda t: f"state 3 ident NEW1 {view}\n" in t and "group" not in t.split(view)[-1].split("\ncomponent")[0])
        ctl("modify", "DmiComponentView", "DmiComponentIdentifier=NEW1",
            'MappedGroups={"Lab_ProcessorView"}', ns=MAPPING_NS)
        wait("a list after the empty one is served",
             lambda t: f"state 2 ident NEW1 {view}\n  group 0x10000000 class \"LAB|Processor|001\"" in t)
        ctl("delete", "DmiComponentView", "DmiComponentIdentifier=NEW1", ns=MAPPING_NS)
        wait("a deleted component view removes its component", lambda t: "NEW1" not in t and "SSD0" in t)

        late = 'view DmiComponentView.DmiComponentIdentifier="LATE"'
        ctl("create", "DmiComponentView", "DmiComponentIdentifier=LATE", "DmiLanguage=en|US|iso8859-1",
            ns=MAPPING_NS)
        wait("a view without MappedGroups has a component without groups", lambda t: f"state 3 ident LATE {late}" in t)
        ctl("modify", "DmiComponentView", "DmiComponentIdentifier=LATE",
            'MappedGroups={"Lab_ProcessorView"}', ns=MAPPING_NS)
        wait("a list given later is served",
             lambda t: f"state 2 ident LATE {late}\n  group 0x10000000 class \"LAB|Processor|001\"" in t)
        ctl("delete", "DmiComponentView", "DmiComponentIdentifier=LATE", ns=MAPPING_NS)
        wait("the late view's deletion removes its component", lambda t: "LATE" not in t)

        ctl("raise", "Lab_DiskFault", "Disk=DISK0", "Severity=2", "Text=hot")
        t = wait("a raised disk fault is recorded", lambda t: "extrinsic Lab_DiskFault" in t)
        time.sleep(0.5)
        if text().count("extrinsic Lab_DiskFault") != 1:
            fail("the disk fault was recorded more than once:\n" + text())

        start = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            fail(f"SIGTERM did not end the host in {STOP_TIMEOUT_S} s")
        if code != 0:
            fail(f"the host ended with {code} after SIGTERM")
        print(f"stopped in {time.monotonic() - start:.1f} s")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    main(*sys.argv[1:])
