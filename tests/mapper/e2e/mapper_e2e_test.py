#!/usr/bin/python3
"""The mapper end to end, as a user meets it: Kestrin on a scratch DMI path,
a copy of the mapper's install tree (bin/ with Tessaly, its plug-in, Mif/
and a Tessaly.cfg; lib/ with the client libraries) over a copy of the
fixture machine, and tools/dmi1, tools/dmi2 and wmictl as the users.

Usage: mapper_e2e_test.py BIN_DIR LIB_DIR SOURCE_DIR

Every wait is bounded by one of the named constants below; a step that
fails prints what it saw, the end of Tessaly.log and Kestrin's output.
"""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

# Kestrin answering its first call after a start (sanitizer build, loaded machine).
KESTRIN_UP_S = 60
# Tessaly's start: registration, the own component, DiscoveryPause, discovery, activation.
MAPPED_S = 90
# A WMI change (an event handled by the mapper) or a DMI change seen by the other side.
CHANGE_S = 30
# The mapped values back after Kestrin came back on the same database.
BACK_S = 10
# One call of a tool: above the service layer's 20 s bound for an instrumentation.
CALL_S = 45
# A process stopping after SIGTERM (the mapper's own stop bound is 13 s).
STOP_S = 30
POLL_S = 0.2

OWN_NAME = "Tessaly DMI Mapper"
# Text 47, the own component's class, as a class filter (without its version).
OWN_CLASS = "Quennel|Tessaly Component Id 0C5F14FD-ABAC-4313-8073-F3F8BFE1989F|"
MAPPED_NAME = "Lab machine"
MAPPING_NS = "root\\DmiNodes\\MappedToDmi"
# The mapper's own libraries beside the program: the client front end, its
# ordinal table library and the "local" transport.
CLIENT_LIBS = ("libColdra.so", "libTamsel.so", "libLunmark.so")


class Failure(Exception):
    pass


class Road:
    def __init__(self, bindir, libdir, srcdir):
        self.bindir = bindir
        self.srcdir = srcdir
        self.work = tempfile.mkdtemp(prefix="mapper-e2e-", dir=os.getcwd())
        os.chmod(self.work, 0o755)
        w = self.work
        self.dmi = os.path.join(w, "dmi")
        os.makedirs(os.path.join(self.dmi, "mifs", "backup"))
        shutil.copy(os.path.join(srcdir, "servicelayer/runtime/startup/Kestrin.mif"),
                    os.path.join(self.dmi, "mifs", "backup"))
        self.app = os.path.join(w, "app", "bin")
        os.makedirs(os.path.join(self.app, "Mif"))
        os.makedirs(os.path.join(w, "app", "lib"))
        for name in ("Tessaly", "libWendle.mapping.so"):
            shutil.copy2(os.path.join(bindir, name), self.app)
        shutil.copy2(os.path.join(bindir, "Mif", "Tessaly.Mif"), os.path.join(self.app, "Mif"))
        for name in CLIENT_LIBS:
            shutil.copy2(os.path.join(libdir, name), os.path.join(w, "app", "lib"))
        with open(os.path.join(self.app, "Tessaly.cfg"), "w") as f:
            f.write("DiscoveryPause = 1\nLoggingLevel = 0x00200000\n")
        self.wmi = os.path.join(w, "wmi")
        shutil.copytree(os.path.join(srcdir, "tests/mapper/fixtures/machine"), self.wmi)
        os.chmod(self.wmi, 0o700)
        run = os.path.join(w, "run")
        os.makedirs(run)
        os.chmod(run, 0o700)
        self.env = dict(os.environ, WIN32DMIPATH=self.dmi, DMI_RUNTIME_DIR=run,
                        DMI_REGISTRY=os.path.join(w, "registry.reg"),
                        DMI_EVENTLOG_DIR=os.path.join(w, "eventlog"),
                        DMI_RPC_DIR=os.path.join(w, "rpc"), DMI_WMI_DIR=self.wmi)
        self.kestrin = None
        self.tessaly = None
        self.kestrinStarts = 0

    # --- the processes ------------------------------------------------------
    def startKestrin(self):
        self.kestrinStarts += 1
        out = open(os.path.join(self.work, f"kestrin-{self.kestrinStarts}.out"), "w")
        self.kestrin = subprocess.Popen([os.path.join(self.bindir, "Kestrin"), "-c", "-i"],
                                        stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                        cwd=self.work)
        self.waitFor("Kestrin answers", lambda: self.dmi1("get", "1", "1", "3").code == 0,
                     KESTRIN_UP_S, alive=self.kestrin)

    def startTessaly(self, wait=True):
        out = open(os.path.join(self.work, "tessaly.out"), "a")
        self.tessaly = subprocess.Popen([os.path.join(self.app, "Tessaly"), "-App"], stdout=out,
                                        stderr=subprocess.STDOUT, env=self.env, cwd=self.app)
        if wait:
            self.waitFor("Tessaly serves the mapped component",
                         lambda: self.mappedServed(), MAPPED_S, alive=self.tessaly)

    def stop(self, proc, what):
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=STOP_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise Failure(f"{what} did not stop within {STOP_S} s of SIGTERM")
        if code != 0:
            raise Failure(f"{what} ended with {code} after SIGTERM")

    def kill(self, proc):
        proc.kill()
        proc.wait()

    def cleanUp(self):
        for p in (self.tessaly, self.kestrin):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()

    # --- the users ----------------------------------------------------------
    class Run:
        def __init__(self, code, out):
            self.code = code
            self.out = out

    def tool(self, name, *args, bound=CALL_S, env=None, preexec=None):
        try:
            p = subprocess.run([os.path.join(self.bindir, name)] + list(args), capture_output=True,
                               text=True, env=env or self.env, timeout=bound,
                               preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name} {' '.join(args)} did not end within {bound} s")
        return Road.Run(p.returncode, p.stdout + p.stderr)

    def dmi1(self, *args):
        return self.tool("dmi1", *args)

    def dmi2(self, *args):
        return self.tool("dmi2", *args)

    def wmictl(self, *args, ns=None):
        r = self.tool("wmictl", *((["--namespace", ns] if ns else []) + list(args)))
        if r.code != 0:
            raise Failure(f"wmictl {' '.join(args)}: {r.out.strip()}")
        return r.out

    # --- what they see ------------------------------------------------------
    def components(self):
        """{id: name} of the components dmi1 lists."""
        r = self.dmi1("components")
        if r.code != 0:
            return {}
        return {int(m.group(1)): m.group(2)
                for m in re.finditer(r'^component (\d+) "(.*)"$', r.out, re.M)}

    def idsNamed(self, name):
        return [c for c, n in self.components().items() if n == name]

    def ownId(self):
        ids = self.idsNamed(OWN_NAME)
        return ids[0] if len(ids) == 1 else None

    def groupsByClass(self, component):
        r = self.dmi1("groups", str(component))
        return {m.group(2): int(m.group(1))
                for m in re.finditer(r'^group (\d+) ".*" class "([^"]*)"', r.out, re.M)}

    def mappedServed(self):
        ids = self.idsNamed(MAPPED_NAME)
        if len(ids) != 1:
            return False
        group = self.groupsByClass(ids[0]).get("LAB|System|001")
        return group is not None and self.dmi1("get", str(ids[0]), str(group), "1").code == 0

    def waitFor(self, what, pred, bound, alive=None, seen=None):
        end = time.monotonic() + bound
        while True:
            if pred():
                return
            if alive is not None and alive.poll() is not None:
                raise Failure(f"{what}: the process ended with {alive.returncode}")
            if time.monotonic() >= end:
                raise Failure(f"{what}: not within {bound} s" + ("\n" + seen() if seen else ""))
            time.sleep(POLL_S)

    def log(self):
        try:
            with open(os.path.join(self.app, "Tessaly.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def tails(self):
        text = "--- Tessaly.log (end)\n" + self.log()[-3000:]
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".out"):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    text += f"\n--- {name} (end)\n" + f.read()[-1500:]
        return text


def expect(cond, why, seen=""):
    if not cond:
        raise Failure(why + ("\n" + seen if seen else ""))


def getValue(run):
    """The value text of a dmi1 or dmi2 get."""
    m = re.search(r" = (.*)$", run.out.strip(), re.M)
    return m.group(1) if run.code == 0 and m else None


def statusOf(run):
    m = re.search(r"status (0x[0-9A-Fa-f]+)", run.out)
    return int(m.group(1), 16) if m else None


def main(bindir, libdir, srcdir):
    road = Road(bindir, libdir, srcdir)
    try:
        for step in STEPS:
            start = time.monotonic()
            print(f"step {step.__name__}", flush=True)
            step(road)
            print(f"ok {step.__name__} ({time.monotonic() - start:.1f} s)", flush=True)
    except Failure as f:
        print(f"FAIL {step.__name__}: {f}\n{road.tails()}")
        road.cleanUp()
        sys.exit(1)
    road.cleanUp()
    shutil.rmtree(road.work, ignore_errors=True)
    print("ok")


# --- the steps, in order; each leaves both programs serving ------------------
class Ids:
    own = None
    mapped = None
    groups = {}


def keyOf(cls):
    return {"LAB|Disk|001": "integer", "LAB|Processor|001": "string",
            "LAB|Network|001": "string", "LAB|Partition|001": "string"}.get(cls)


def get(road, tool, cls, attr, key=None):
    args = ["get", str(Ids.mapped), str(Ids.groups[cls]), str(attr)]
    if key is not None:
        args += ["--key", f"1={keyOf(cls)}:{key}"]
    return tool(*args)


def theOwnComponentIsInstalledAndServed(road):
    road.startKestrin()
    road.startTessaly()
    Ids.own = road.ownId()
    expect(Ids.own is not None, "no single own component", road.dmi1("components").out)
    r = road.dmi1("components", "--class", OWN_CLASS)
    expect(f"component {Ids.own} " in r.out, "the own component by its class", r.out)
    Ids.mapped = road.idsNamed(MAPPED_NAME)[0]
    Ids.groups = road.groupsByClass(Ids.mapped)
    v = getValue(road.dmi1("get", str(Ids.own), "1", "3"))
    expect(v == '"1.1.16.108"', f"own (1,3) reads {v}")
    v = getValue(road.dmi1("get", str(Ids.own), "2", "1"))
    expect(v == '"' + road.app + '"', f"own (2,1) reads {v}")
    rows = road.dmi1("rows", str(Ids.own), "5").out
    expect(f'row 1={Ids.mapped} : 1={Ids.mapped} 2="{MAPPED_NAME}"' in rows,
           "the hot-wire list lacks the mapped component", rows)


# What the fixture machine implies, read with dmi1 and dmi2: (class, attribute,
# key, value as the tools print it).
VALUES = [
    ("LAB|System|001", 1, None, '"LAB1"'),
    ("LAB|System|001", 3, None, "16384"),                      # bytes to MB
    ("LAB|System|001", 4, None, "20260101080000.000000+000"),  # date
    ("LAB|System|001", 5, None, "7"),                          # association count
    ("LAB|System|001", 6, None, "1"),                          # value map of an array
    ("LAB|Disk|001", 2, 0, '"Lab \\"Fast\\" C:\\\\Disk"'),    # quote and backslash
    ("LAB|Disk|001", 3, 0, "500107862016"),                    # counter64
    ("LAB|Disk|001", 4, 0, '"Removable"'),
    ("LAB|Disk|001", 5, 0, "3"),                               # enumeration of true
    ("LAB|Disk|001", 5, 1, "4"),                               # and of false
    # A sint8 read as a DMI integer keeps its 8 bits (-5 is 0xFB), as the
    # value translation's table has it.
    ("LAB|Disk|001", 6, 0, "251"),
    ("LAB|Disk|001", 8, 1, '"unknown"'),                       # the default of a null
    ("LAB|Disk|001", 2, 2, '"Lab Flash 1"'),                   # a subclass instance
    ("LAB|Processor|001", 3, "CPU1", "87"),                    # gauge
    ("LAB|Processor|001", 4, "CPU0", "3"),                     # enumeration 198 -> 3
    ("LAB|Processor|001", 5, "CPU0", "7"),                     # bit mask
    ("LAB|Network|001", 3, "NET1", "10000"),
    ("LAB|Network|001", 4, "NET1", '"198.51.100.20"'),         # association path
    ("LAB|Partition|001", 3, "DISK0-P1", "2"),
    ("LAB|Partition|001", 4, "SSD0-P1", '"Lab Flash 1"'),      # associator
]


def valuesOfEveryMappedTypeRead(road):
    for cls, attr, key, want in VALUES:
        for name, tool in (("dmi1", road.dmi1), ("dmi2", road.dmi2)):
            r = get(road, tool, cls, attr, key)
            expect(getValue(r) == want, f"{name} {cls} {attr} key {key}: {r.out.strip()}, not {want}")


def tablesWalked(road):
    rows = road.dmi1("rows", str(Ids.mapped), str(Ids.groups["LAB|Disk|001"]))
    expect(rows.code == 0, "rows of the disks", rows.out)
    lines = rows.out.strip().splitlines()
    expect(len(lines) == 3, "three disk rows", rows.out)
    expect(lines[0].startswith('row 1=0 : 1=0 2="Lab'), "the first disk row", rows.out)
    rows = road.dmi1("rows", str(Ids.mapped), str(Ids.groups["LAB|Processor|001"]))
    expect(rows.code == 0 and 'row 1="CPU1" : 1="CPU1" 2=2400 3=87 4=2 5=2' in rows.out,
           "the processor rows", rows.out)


def wmiChangesAreSeen(road):
    road.wmictl("modify", "Lab_DiskDrive", "DeviceID=DISK1", "Label=changed")
    road.waitFor("a WMI modify seen at the next read",
                 lambda: getValue(get(road, road.dmi1, "LAB|Disk|001", 7, 1)) == '"changed"',
                 CHANGE_S)


def setsReachWmi(road):
    for name, tool, text in (("dmi1", road.dmi1, "fromdmi1"), ("dmi2", road.dmi2, "fromdmi2")):
        g = str(Ids.groups["LAB|Disk|001"])
        r = tool("set", str(Ids.mapped), g, "7", f"string:{text}", "--key", "1=integer:1")
        expect(r.code == 0, f"{name} set of a disk label", r.out)
        listing = road.wmictl("list", "Lab_DiskDrive")
        expect(f'Label = "{text}"' in listing, f"the {name} set is not in WMI", listing)
        v = getValue(get(road, road.dmi1, "LAB|Disk|001", 7, 1))
        expect(v == f'"{text}"', f"the label after the {name} set reads {v}")


def refusedSets(road):
    g = str(Ids.groups["LAB|Disk|001"])
    r = road.dmi1("set", str(Ids.mapped), g, "1", "integer:5", "--key", "1=integer:1")
    expect(statusOf(r) == 0x106, "a set of the WMI key property", r.out)
    r = road.dmi1("set", str(Ids.mapped), g, "7", "string:x", "--key", "1=integer:99")
    expect(statusOf(r) == 0x10A, "a set of a missing row", r.out)
    r = get(road, road.dmi1, "LAB|Disk|001", 7, 99)
    expect(statusOf(r) == 0x10A, "a get of a missing row", r.out)


def createdAndDeletedInstancesAreRows(road):
    g = str(Ids.groups["LAB|Disk|001"])
    rows = lambda: road.dmi1("rows", str(Ids.mapped), g).out
    # Every property set: a row walk stops at a value WMI has not (0x10F).
    road.wmictl("create", "Lab_DiskDrive", "DeviceID=DISK9", "Slot=7", "Model=Lab Nine",
                "SizeBytes=1000", "InterfaceType=Fixed", "MediaLoaded=TRUE", "Temperature=20",
                "Label=nine", "SerialNumber=SN-9")
    road.waitFor("a created disk is a row", lambda: 'row 1=7 : 1=7 2="Lab Nine"' in rows(),
                 CHANGE_S, seen=rows)
    road.wmictl("modify", "Lab_DiskDrive", "DeviceID=DISK9", "Slot=8")
    road.waitFor("a changed key property changes the row's keys",
                 lambda: 'row 1=8 : 1=8 2="Lab Nine"' in rows() and "row 1=7 " not in rows(),
                 CHANGE_S, seen=rows)
    road.wmictl("delete", "Lab_DiskDrive", "DeviceID=DISK9")
    road.waitFor("a deleted disk is no row",
                 lambda: "row 1=8 " not in rows(), CHANGE_S, seen=rows)
    expect(statusOf(get(road, road.dmi1, "LAB|Disk|001", 2, 8)) == 0x10A, "the deleted row reads")


# What each listener prints of the disk fault.
LISTENED = {
    "dmi1": ['row component {c} class "EventGeneration|LAB Disk|001"',
             'row component {c} class "LAB|Disk|001"'],
    "dmi2": ['indication event component {c} language "en|US|iso8859-1" at ',
             # severity 2 maps to 16, the message is the event's Text
             'class "EventGeneration|LAB Disk|001" keys 5="LAB|Disk|001" : 1=1 2=16 3=0 4=0 '
             '5="LAB|Disk|001" 6=0 7=0 10="too hot"',
             # row 1 keyed by the generator's key: DISK1's Slot
             'class "LAB|Disk|001" keys 1=1 :'],
}


def wmiEventsArriveAtListeners(road):
    outs = {}
    procs = {}
    for name in ("dmi1", "dmi2"):
        outs[name] = os.path.join(road.work, f"listen-{name}.txt")
        procs[name] = subprocess.Popen([os.path.join(road.bindir, name), "listen", "--count", "1"],
                                       stdout=open(outs[name], "w"), stderr=subprocess.STDOUT,
                                       env=road.env)

    def text(name):
        with open(outs[name], errors="replace") as f:
            return f.read()
    try:
        road.waitFor("the listeners registered",
                     lambda: all(text(n).startswith("listening") for n in outs), CHANGE_S)
        # The originator link holds the object path of the disk at fault.
        road.wmictl("raise", "Lab_DiskFault", 'Disk=Lab_DiskDrive.DeviceID="DISK1"', "Severity=2",
                    "Text=too hot")
        for name, p in procs.items():
            try:
                p.wait(timeout=CHANGE_S)
            except subprocess.TimeoutExpired:
                raise Failure(f"{name} listen got no indication within {CHANGE_S} s:\n{text(name)}")
            t = text(name)
            expect(p.returncode == 0, f"{name} listen ended with {p.returncode}", t)
            print(f"{name} listen:\n{t}", end="")
            for want in LISTENED[name]:
                want = want.format(c=Ids.mapped)
                expect(want in t, f"{name} listen lacks {want!r}", t)
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()


LAB1_GROUPS = ["Lab_SystemView", "Lab_PartitionView", "Lab_DiskView", "Lab_ProcessorView",
               "Lab_NetworkView"]


def mofArray(names):
    return "MappedGroups={" + ",".join(f'"{n}"' for n in names) + "}"


def viewsGainAndLoseGroups(road):
    cls = "LAB|Adapter Configuration|001"
    road.wmictl("modify", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-1",
                mofArray(LAB1_GROUPS + ["Lab_AdapterConfigView"]), ns=MAPPING_NS)
    read = lambda: road.dmi1("get", str(Ids.mapped), str(road.groupsByClass(Ids.mapped).get(cls, 0)),
                             "2", "--key", "1=integer:2")
    road.waitFor("a group the view gained is installed and served",
                 lambda: getValue(read()) == '"198.51.100.20"', CHANGE_S, seen=lambda: read().out)
    expect(road.idsNamed(MAPPED_NAME) == [Ids.mapped], "the component changed its id")
    road.wmictl("modify", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-1",
                mofArray(LAB1_GROUPS), ns=MAPPING_NS)
    road.waitFor("a group the view lost is no longer served", lambda: statusOf(read()) == 0x10B,
                 CHANGE_S, seen=lambda: read().out)
    expect(cls in road.groupsByClass(Ids.mapped), "the group the view lost stays installed")
    expect(getValue(get(road, road.dmi1, "LAB|System|001", 1)) == '"LAB1"',
           "the other groups are served")


def hotWired(road, own):
    rows = road.dmi1("rows", str(own), "5").out
    return {int(m.group(1)) for m in re.finditer(r"^row 1=(\d+) ", rows, re.M)} - {0}


def newViewsAndUninstalledComponents(road):
    road.wmictl("create", "--mof", os.path.join(road.srcdir, "tests/mapper/fixtures/second_view.mof"),
                ns=MAPPING_NS)
    two = lambda: road.idsNamed("Lab machine two")
    road.waitFor("a new view becomes a component", lambda: len(two()) == 1, CHANGE_S)
    second = two()[0]
    groups = road.groupsByClass(second)
    cpu = lambda: road.dmi1("get", str(second), str(groups.get("LAB|Processor|001", 0)), "2",
                            "--key", "1=string:CPU0")
    road.waitFor("the new component is served", lambda: getValue(cpu()) == "3200", CHANGE_S,
                 seen=lambda: road.dmi1("groups", str(second)).out + cpu().out)
    road.waitFor("the new component is hot-wired", lambda: second in hotWired(road, Ids.own), CHANGE_S)
    r = road.dmi1("uninstall", str(second))
    expect(r.code == 0, "dmi1 uninstall of a mapped component", r.out)
    road.waitFor("an uninstalled mapped component is let go",
                 lambda: hotWired(road, Ids.own) == {Ids.mapped}, CHANGE_S,
                 seen=lambda: road.dmi1("rows", str(Ids.own), "5").out)
    expect(two() == [], "the uninstalled component came back", road.dmi1("components").out)
    expect(getValue(get(road, road.dmi1, "LAB|Disk|001", 2, 1)) == '"Lab Store 2"',
           "the other component is served on")
    road.wmictl("delete", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-2", ns=MAPPING_NS)

    # A deleted view: its component is no longer served and is uninstalled.
    road.wmictl("create", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-3",
                "DmiLanguage=en|US|iso8859-1", 'MappedGroups={"Lab_ProcessorView"}',
                "Name=Lab machine three", "ComponentIDclassString=DMTF|ComponentID|001",
                ns=MAPPING_NS)
    three = lambda: road.idsNamed("Lab machine three")
    road.waitFor("a third view becomes a component", lambda: len(three()) == 1, CHANGE_S)
    third = three()[0]
    group = road.groupsByClass(third).get("LAB|Processor|001", 0)
    cpu = lambda: road.dmi1("get", str(third), str(group), "2", "--key", "1=string:CPU1")
    road.waitFor("the third component is served", lambda: getValue(cpu()) == "2400", CHANGE_S)
    road.wmictl("delete", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-3", ns=MAPPING_NS)
    road.waitFor("a deleted view's component is uninstalled", lambda: three() == [], CHANGE_S,
                 seen=lambda: road.dmi1("components").out)
    expect(getValue(cpu()) is None, "the deleted view's component answers", cpu().out)
    expect(hotWired(road, Ids.own) == {Ids.mapped}, "the deleted view's component is hot-wired",
           road.dmi1("rows", str(Ids.own), "5").out)


# A view of many distinct groups: installing it takes the mapper long, and
# the other component is served meanwhile.
LARGE_GROUPS = 500
LARGE_NAME = "Lab machine large"
LARGE_CLASS = "LAB|Large {}|001"
# The large view installed and served, and uninstalled once deleted.
LARGE_S = 240


def largeViewMof(path):
    with open(path, "w") as f:
        for n in range(LARGE_GROUPS):
            f.write(f'[PrimarySourceClass("Lab_ComputerSystem"), '
                    f'MappingString("MappedToDmi.{LARGE_CLASS.format(n)}")]\n'
                    f'class Lab_Large{n}View {{\n'
                    '  [ViewSource("Lab_ComputerSystem.Name"), DmiAid(1), DmiDataType(8), DmiAccess(1)]\n'
                    '  string Name;\n};\n')
        f.write('instance of DmiComponentView {\n'
                '  DmiComponentIdentifier = "LAB-MACHINE-LARGE";\n'
                '  DmiLanguage = "en|US|iso8859-1";\n'
                f'  MappedGroups = {{{", ".join(f"{chr(34)}Lab_Large{n}View{chr(34)}" for n in range(LARGE_GROUPS))}}};\n'
                f'  Name = "{LARGE_NAME}";\n'
                '  ComponentIDclassString = "DMTF|ComponentID|001";\n'
                '};\n')


def anotherComponentIsServedWhileALargeViewInstalls(road):
    mof = os.path.join(road.work, "large_view.mof")
    largeViewMof(mof)
    def installed():
        # The large component's groups the service provider holds so far,
        # None before it is there.
        ids = road.idsNamed(LARGE_NAME)
        if len(ids) != 1:
            return None
        return sum(1 for cls in road.groupsByClass(ids[0]) if cls.startswith("LAB|Large "))
    road.wmictl("load", mof, ns=MAPPING_NS)
    answered = refused = 0
    end = time.monotonic() + LARGE_S
    while True:
        before = installed()
        if before == LARGE_GROUPS:
            break
        expect(time.monotonic() < end, f"the large view is not installed within {LARGE_S} s "
               f"({before} groups)", road.dmi1("components").out)
        expect(road.tessaly.poll() is None, "Tessaly ended while the large view installs")
        r = get(road, road.dmi1, "LAB|System|001", 1)
        # Counted only while the install went on before and after the get.
        after = installed()
        if before and after is not None and after < LARGE_GROUPS:
            if getValue(r) == '"LAB1"':
                answered += 1
            else:
                refused += 1
    print(f"  gets on the other component during the install: {answered} answered, {refused} not",
          flush=True)
    expect(answered >= 2, f"gets on the other component while the large view installs: "
           f"{answered} answered, {refused} not")
    large = road.idsNamed(LARGE_NAME)[0]
    group = road.groupsByClass(large).get(LARGE_CLASS.format(LARGE_GROUPS - 1), 0)
    read = lambda: road.dmi1("get", str(large), str(group), "1")
    road.waitFor("the large component is served", lambda: getValue(read()) == '"LAB1"', LARGE_S,
                 alive=road.tessaly, seen=lambda: read().out)
    road.wmictl("delete", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-LARGE",
                ns=MAPPING_NS)
    road.waitFor("the deleted large view's component is uninstalled",
                 lambda: (lambda listed: bool(listed) and large not in listed)(road.components()),
                 LARGE_S, alive=road.tessaly, seen=lambda: road.dmi1("components").out)


def aMappedGroupUninstalled(road):
    g = Ids.groups["LAB|Network|001"]
    r = road.dmi1("uninstall-group", str(Ids.mapped), str(g))
    expect(r.code == 0, "dmi1 uninstall-group of a mapped group", r.out)
    road.waitFor("the uninstalled group is gone", lambda: "LAB|Network|001" not in
                 road.groupsByClass(Ids.mapped), CHANGE_S)
    r = road.dmi1("get", str(Ids.mapped), str(g), "3", "--key", "1=string:NET1")
    expect(r.code != 0 and getValue(r) is None, "the uninstalled group answers", r.out)
    expect(getValue(get(road, road.dmi1, "LAB|Disk|001", 2, 1)) == '"Lab Store 2"',
           "the component's other groups are served on")
    expect(hotWired(road, Ids.own) == {Ids.mapped}, "the component left the hot-wire list")


def theOwnComponentUninstalledComesBack(road):
    old = Ids.own
    r = road.dmi1("uninstall", str(old))
    expect(r.code == 0, "dmi1 uninstall of the own component", r.out)
    road.waitFor("the own component is installed again",
                 lambda: road.ownId() not in (None, old), CHANGE_S,
                 seen=lambda: road.dmi1("components").out)
    Ids.own = road.ownId()
    road.waitFor("group 5 is rebuilt", lambda: hotWired(road, Ids.own) == {Ids.mapped}, CHANGE_S,
                 seen=lambda: road.dmi1("rows", str(Ids.own), "5").out)
    v = getValue(road.dmi1("get", str(Ids.own), "1", "3"))
    expect(v == '"1.1.16.108"', f"the new own component's (1,3) reads {v}")


def servedAgainAfterKestrinCameBack(road, how):
    how()
    road.startKestrin()
    start = time.monotonic()
    road.waitFor(f"the mapped values back within {BACK_S} s",
                 lambda: getValue(get(road, road.dmi1, "LAB|Disk|001", 2, 1)) == '"Lab Store 2"',
                 BACK_S, alive=road.tessaly)
    print(f"values back {time.monotonic() - start:.1f} s after Kestrin answered")
    expect(road.idsNamed(MAPPED_NAME) == [Ids.mapped], "a second mapped component or a new id",
           road.dmi1("components").out)
    expect(road.ownId() == Ids.own, "the own component changed", road.dmi1("components").out)
    expect(hotWired(road, Ids.own) == {Ids.mapped}, "group 5 is not whole",
           road.dmi1("rows", str(Ids.own), "5").out)


def kestrinKilledAndStarted(road):
    servedAgainAfterKestrinCameBack(road, lambda: road.kill(road.kestrin))


def kestrinStoppedAndStarted(road):
    servedAgainAfterKestrinCameBack(road, lambda: road.stop(road.kestrin, "Kestrin"))


def viewLoaded(road, mof, name, what):
    # The id of the component the view in `mof` becomes.
    road.wmictl("load", mof, ns=MAPPING_NS)
    ids = lambda: road.idsNamed(name)
    road.waitFor(f"the {what} view becomes a component", lambda: len(ids()) == 1, CHANGE_S,
                 seen=lambda: road.dmi1("components").out)
    return ids()[0]


def viewDeletedAndUninstalled(road, identifier, what, component):
    # The view's component is uninstalled by the mapper once the view is
    # deleted.
    road.wmictl("delete", "DmiComponentView", f"DmiComponentIdentifier={identifier}", ns=MAPPING_NS)
    road.waitFor(f"the deleted {what} view's component is uninstalled",
                 lambda: (lambda listed: bool(listed) and component not in listed)(road.components()),
                 CHANGE_S,
                 seen=lambda: road.dmi1("components").out)


def aDateKeyFindsItsRowOnly(road):
    # A group keyed by a date: a get by the row's date answers, any other
    # date names no row, a walk gives the row with its date.
    c = viewLoaded(road, os.path.join(road.srcdir, "tests/mapper/fixtures/date_key_view.mof"),
                   "Lab machine dated", "dated")
    group = lambda: road.groupsByClass(c).get("LAB|Boot|001", 0)
    read = lambda date: road.dmi1("get", str(c), str(group()), "2", "--key", f"1=date:{date}")
    boot = "20260101080000.000000+000"
    road.waitFor("the dated component is served by its date", lambda: getValue(read(boot)) == '"LAB1"',
                 CHANGE_S, seen=lambda: read(boot).out)
    for other in ("20990101000000.000000+000", "20260101080000.000000+060"):
        r = read(other)
        expect(statusOf(r) == 0x10A, f"the date {other} names a row", r.out)
    rows = road.dmi1("rows", str(c), str(group()))
    expect(rows.code == 0 and boot in rows.out and '"LAB1"' in rows.out, "the walk of the dated group",
           rows.out)
    viewDeletedAndUninstalled(road, "LAB-MACHINE-D", "dated", c)


LONG = 100 * 1024


def longTextsAreCutToTheirDeclaredSize(road):
    # A WMI string of 100 KB in a display string attribute: a value is read
    # cut to the attribute's size, a key is held cut, so that the row is
    # walked whole and found by its cut key.
    source = os.path.join(road.work, "long_text.mof")
    with open(source, "w") as f:
        f.write("class Lab_LongText {\n  [key] string Id;\n  string Text;\n};\n"
                f'instance of Lab_LongText {{ Id = "L1"; Text = "{"x" * LONG}"; }};\n'
                f'instance of Lab_LongText {{ Id = "{"k" * LONG}"; Text = "long key"; }};\n')
    view = os.path.join(road.work, "long_text_view.mof")
    with open(view, "w") as f:
        f.write('[PrimarySourceClass("Lab_LongText"), MappingString("MappedToDmi.LAB|Long|001")]\n'
                "class Lab_LongTextView {\n"
                '  [ViewSource("Lab_LongText.Id"), DmiAid(1), DmiDataType(8), DmiAccess(1), key]\n'
                "  string Id;\n"
                '  [ViewSource("Lab_LongText.Text"), DmiAid(2), DmiDataType(8), DmiAccess(1)]\n'
                "  string Text;\n};\n"
                'instance of DmiComponentView {\n  DmiComponentIdentifier = "LAB-MACHINE-L";\n'
                '  DmiLanguage = "en|US|iso8859-1";\n  MappedGroups = {"Lab_LongTextView"};\n'
                '  Name = "Lab machine long";\n  ComponentIDclassString = "DMTF|ComponentID|001";\n};\n')
    road.wmictl("load", source)
    c = viewLoaded(road, view, "Lab machine long", "long")
    group = lambda: road.groupsByClass(c).get("LAB|Long|001", 0)
    read = lambda key: road.dmi1("get", str(c), str(group()), "2", "--key", f"1=string:{key}")
    road.waitFor("the long component is served", lambda: getValue(read("L1")) is not None,
                 CHANGE_S, seen=lambda: read("L1").out)
    size = len(getValue(read("L1"))) - 2
    expect(0 < size < LONG, f"a value of {size} characters", read("L1").out[:300])
    cutKey = "k" * size
    r = read(cutKey)
    expect(getValue(r) == '"long key"', "the row of the cut key", r.out[:300])
    for name, tool in (("dmi1", road.dmi1), ("dmi2", road.dmi2)):
        rows = tool("rows", str(c), str(group()))
        expect(rows.code == 0 and f'"{"x" * size}"' in rows.out and '"long key"' in rows.out
               and f'"{cutKey}"' in rows.out, f"{name} rows of the long group", rows.out[:600])
    viewDeletedAndUninstalled(road, "LAB-MACHINE-L", "long", c)


def aViewChangedWhileKestrinWasAway(road):
    # Kestrin stops, the view loses a group, Kestrin starts: the component is
    # served again with the groups left, under its id, without anyone acting.
    road.stop(road.kestrin, "Kestrin")
    road.wmictl("modify", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-1",
                mofArray([g for g in LAB1_GROUPS if g != "Lab_PartitionView"]), ns=MAPPING_NS)
    # The mapper meets the change while Kestrin is away.
    time.sleep(3)
    road.startKestrin()
    road.waitFor(f"served again within {BACK_S} s with the groups left",
                 lambda: getValue(get(road, road.dmi1, "LAB|Disk|001", 2, 1)) == '"Lab Store 2"',
                 BACK_S, alive=road.tessaly, seen=lambda: road.log()[-2000:])
    expect("has been disabled by user intervention" not in road.log(),
           "the component was taken as inhibited", road.log()[-2000:])
    expect(road.idsNamed(MAPPED_NAME) == [Ids.mapped], "a second mapped component or a new id",
           road.dmi1("components").out)
    expect(hotWired(road, Ids.own) == {Ids.mapped}, "group 5 is not whole",
           road.dmi1("rows", str(Ids.own), "5").out)
    road.wmictl("modify", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-1",
                mofArray(LAB1_GROUPS), ns=MAPPING_NS)
    partition = lambda: road.dmi1("rows", str(Ids.mapped), str(Ids.groups["LAB|Partition|001"]))
    road.waitFor("the group the view got back is served", lambda: partition().code == 0, CHANGE_S,
                 seen=lambda: partition().out)


def aUnicodeViewIsOneComponentAcrossRestarts(road):
    # Name and pragma set: the identifier goes into a group of its own, held
    # in UCS-2; every restart of Tessaly finds that component again. The
    # view is a file of the machine, so that every restart reads it.
    before = set(road.components())
    view = os.path.join(road.wmi, "30_unicode_view.mof")
    with open(view, "w", encoding="utf-8") as f:
        f.write('#pragma namespace("\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi")\n'
                'instance of DmiComponentView {\n'
                '  DmiComponentIdentifier = "LAB-MACHINE-U";\n'
                '  DmiLanguage = "en|US|unicode";\n'
                '  MappedGroups = {"Lab_ProcessorView"};\n'
                '  Name = "\u03a9mega \u263a box";\n'
                '  ComponentPragma = "LAB-U";\n'
                '  ComponentIDclassString = "DMTF|ComponentID|001";\n'
                '};\n')
    cpuOf = lambda c: road.dmi1("get", str(c), str(road.groupsByClass(c).get("LAB|Processor|001", 0)),
                                "2", "--key", "1=string:CPU0")
    served = lambda: [c for c in set(road.components()) - before if getValue(cpuOf(c)) == "3200"]
    unicode = None
    for run in range(3):
        road.stop(road.tessaly, "Tessaly")
        road.startTessaly()
        road.waitFor(f"the unicode view served after start {run + 1}", lambda: len(served()) == 1,
                     MAPPED_S, alive=road.tessaly, seen=lambda: road.dmi1("components").out)
        (now,) = served()
        expect(set(road.components()) - before == {now} and unicode in (None, now),
               f"start {run + 1} installed the unicode view again", road.dmi1("components").out)
        unicode = now
    cpu = lambda: cpuOf(unicode)
    os.remove(view)
    road.wmictl("delete", "DmiComponentView", "DmiComponentIdentifier=LAB-MACHINE-U", ns=MAPPING_NS)
    road.waitFor("the deleted unicode view's component is uninstalled",
                 lambda: (lambda listed: bool(listed) and unicode not in listed)(road.components()),
                 CHANGE_S, seen=lambda: cpu().out)


def churnView(road, n, folder=None):
    """Writes the view "Lab machine churn N" (identifier LAB-CHURN-N, the
    processor group) into `folder` (default: a scratch file for wmictl
    create); the file's path."""
    path = os.path.join(folder or road.work, f"50_churn_{n}.mof")
    with open(path, "w") as f:
        if folder:
            f.write('#pragma namespace("\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi")\n')
        f.write('instance of DmiComponentView {\n'
                f'  DmiComponentIdentifier = "LAB-CHURN-{n}";\n'
                '  DmiLanguage = "en|US|iso8859-1";\n'
                '  MappedGroups = {"Lab_ProcessorView"};\n'
                f'  Name = "Lab machine churn {n}";\n'
                '  ComponentIDclassString = "DMTF|ComponentID|001";\n'
                '};\n')
    return path


def churnSettled(road, kept, deleted):
    """None once each view of `kept` is one served component, no component
    of `deleted` is left and group 5 lists exactly the served components;
    else what differs."""
    listed = road.components()
    if not listed:
        return "no component list"
    ids = {}
    for n in kept:
        named = [c for c, name in listed.items() if name == f"Lab machine churn {n}"]
        if len(named) != 1:
            return f"view {n}: components {named}"
        group = road.groupsByClass(named[0]).get("LAB|Processor|001", 0)
        if getValue(road.dmi1("get", str(named[0]), str(group), "2", "--key", "1=string:CPU0")) != "3200":
            return f"view {n}: component {named[0]} not served"
        ids[n] = named[0]
    left = [c for c, name in listed.items() for n in deleted if name == f"Lab machine churn {n}"]
    if left:
        return f"components of deleted views left: {left}"
    hot = hotWired(road, Ids.own)
    if hot != set(ids.values()) | {Ids.mapped}:
        return f"group 5 lists {sorted(hot)}, served {sorted(ids.values())} and {Ids.mapped}"
    return None


def waitChurnSettled(road, kept, deleted, bound, what):
    road.waitFor(what, lambda: churnSettled(road, kept, deleted) is None, bound, alive=road.tessaly,
                 seen=lambda: f"{churnSettled(road, kept, deleted)}\n{road.dmi1('components').out}")


def deleteChurnViews(road, views):
    for n in views:
        road.wmictl("delete", "DmiComponentView", f"DmiComponentIdentifier=LAB-CHURN-{n}", ns=MAPPING_NS)
    waitChurnSettled(road, [], views, CHANGE_S, "the churn views' components are uninstalled")


def aViewDeletedWhileTessalyWasStopped(road):
    # The view is a file of the machine: Tessaly serves it, stops cleanly
    # (which clears group 5), the file goes, Tessaly starts again: the
    # view's component is uninstalled, group 5 lists what is served.
    view = churnView(road, 0, folder=road.wmi)
    road.stop(road.tessaly, "Tessaly")
    road.startTessaly()
    waitChurnSettled(road, [0], [], MAPPED_S, "the view of the machine's files is served")
    road.stop(road.tessaly, "Tessaly")
    os.remove(view)
    road.startTessaly()
    waitChurnSettled(road, [], [0], MAPPED_S,
                     "the component of the view deleted while Tessaly was stopped is uninstalled")


CHURN_VIEWS = 9


def viewsMadeAndDeletedAsTessalyStarts(road):
    # Views made, and some deleted again, from the moment Tessaly's WMI
    # answers until it serves: before, during and after its discovery and
    # its subscriptions. Once settled, the served components and group 5
    # are exactly the views WMI holds.
    road.stop(road.tessaly, "Tessaly")
    road.startTessaly(wait=False)
    kept, deleted = [], []
    end = time.monotonic() + MAPPED_S
    n = 1
    while n <= CHURN_VIEWS and time.monotonic() < end:
        r = road.tool("wmictl", "--namespace", MAPPING_NS, "create", "--mof", churnView(road, n))
        if r.code != 0:
            if road.tessaly.poll() is not None:
                raise Failure(f"Tessaly ended with {road.tessaly.returncode} during its start")
            time.sleep(POLL_S)
            continue
        kept.append(n)
        if n % 3 == 0:
            road.wmictl("delete", "DmiComponentView", f"DmiComponentIdentifier=LAB-CHURN-{n - 1}",
                        ns=MAPPING_NS)
            kept.remove(n - 1)
            deleted.append(n - 1)
        n += 1
        time.sleep(0.3)
    expect(n > CHURN_VIEWS, "wmictl did not answer during Tessaly's start")
    road.waitFor("Tessaly serves the mapped component", road.mappedServed, MAPPED_S, alive=road.tessaly)
    waitChurnSettled(road, kept, deleted, MAPPED_S, "the views made and deleted during the start settle")
    deleteChurnViews(road, kept)


def viewsMadeAndDeletedAtAKestrinKill(road):
    # One view served, Kestrin killed, that view deleted and another made,
    # Kestrin started: the deleted view's component is uninstalled, the new
    # one served, group 5 exact.
    road.wmictl("create", "--mof", churnView(road, 20), ns=MAPPING_NS)
    waitChurnSettled(road, [20], [], CHANGE_S, "the view made before the kill is served")
    road.kill(road.kestrin)
    road.wmictl("delete", "DmiComponentView", "DmiComponentIdentifier=LAB-CHURN-20", ns=MAPPING_NS)
    road.wmictl("create", "--mof", churnView(road, 21), ns=MAPPING_NS)
    time.sleep(1)
    road.startKestrin()
    waitChurnSettled(road, [21], [20], CHANGE_S, "the views changed while Kestrin was dead settle")
    expect(road.idsNamed(MAPPED_NAME) == [Ids.mapped], "a second mapped component or a new id",
           road.dmi1("components").out)
    deleteChurnViews(road, [21])


def tessalyKilledWhileAClientReads(road):
    results = []
    done = threading.Event()

    def reader():
        while not done.is_set():
            try:
                results.append(get(road, road.dmi1, "LAB|System|001", 1))
            except Failure as f:
                results.append(f)
    t = threading.Thread(target=reader)
    t.start()
    try:
        road.waitFor("the reader reads", lambda: len(results) >= 3, CHANGE_S)
        road.kill(road.tessaly)
        seen = len(results)
        road.waitFor("the reader meets 0x10B once Kestrin dropped the registrations",
                     lambda: any(not isinstance(r, Failure) and statusOf(r) == 0x10B
                                 for r in results[seen:]), CALL_S)
    finally:
        done.set()
        t.join()
    for r in results:
        expect(not isinstance(r, Failure), str(r))
        expect(r.code in (0, 1) and (getValue(r) == '"LAB1"' or statusOf(r) is not None),
               "a get that ended with neither a value nor a status", r.out)
    expect(road.dmi1("get", "1", "1", "3").code == 0, "Kestrin serves on")
    road.startTessaly()
    expect(road.idsNamed(MAPPED_NAME) == [Ids.mapped] and road.ownId() == Ids.own,
           "the next Tessaly serves other ids", road.dmi1("components").out)
    expect(hotWired(road, Ids.own) == {Ids.mapped}, "group 5 after the restart",
           road.dmi1("rows", str(Ids.own), "5").out)


def anotherAccountReachesNeither(road):
    if os.geteuid() != 0:
        print("skipped: the test cannot switch accounts (it does not run as root)")
        return

    def other():
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
    for name, args in (("dmi1", ["get", "1", "1", "3"]),
                       ("dmi1", ["set", str(Ids.own), "1", "4", "string:anything"]),
                       ("dmi1", ["set", str(Ids.own), "3", "1", f"counter:{Ids.mapped}"]),
                       ("wmictl", ["list", "Lab_DiskDrive"])):
        r = road.tool(name, *args, preexec=other)
        expect(r.code != 0 and " = " not in r.out and "Lab_DiskDrive." not in r.out,
               f"another account ran {name} {' '.join(args)}", r.out)
    expect(hotWired(road, Ids.own) == {Ids.mapped}, "the hot-wire list changed")


def aWritableOwnMifIsRefused(road):
    road.stop(road.tessaly, "Tessaly")
    r = road.dmi1("uninstall", str(Ids.own))
    expect(r.code == 0, "dmi1 uninstall of the own component", r.out)
    mif = os.path.join(road.app, "Mif", "Tessaly.Mif")
    os.chmod(mif, 0o666)
    road.startTessaly(wait=False)
    try:
        code = road.tessaly.wait(timeout=MAPPED_S)
    except subprocess.TimeoutExpired:
        raise Failure(f"Tessaly ran on for {MAPPED_S} s over a Tessaly.Mif others can write")
    expect(road.ownId() is None, "a Tessaly.Mif others can write was installed")
    log = road.log()
    expect("Could not install Tessaly DMI Component" in log and mif in log,
           f"the log after exit {code}", log[-2000:])
    os.chmod(mif, 0o644)


def hotWiringInhibited(road):
    road.startTessaly()
    Ids.own = road.ownId()
    expect(road.idsNamed(MAPPED_NAME) == [Ids.mapped], "the mapped component after the reinstall")
    r = road.dmi1("set", str(Ids.own), "3", "1", f"counter:{Ids.mapped}")
    expect(r.code == 0, "the hot-wire inhibit", r.out)
    road.waitFor("an inhibited component is no longer served",
                 lambda: statusOf(get(road, road.dmi1, "LAB|Disk|001", 2, 1)) == 0x10B, CHANGE_S)
    expect(hotWired(road, Ids.own) == set(), "the inhibited component is hot-wired",
           road.dmi1("rows", str(Ids.own), "5").out)
    inhibitors = road.dmi1("rows", str(Ids.own), "4").out
    expect(f"row 1={Ids.mapped} " in inhibitors, "no inhibitor row", inhibitors)
    road.stop(road.tessaly, "Tessaly")
    road.startTessaly(wait=False)
    road.waitFor("the next Tessaly leaves it alone",
                 lambda: "Hot-wiring for DMI Component " + str(Ids.mapped) in road.log(), MAPPED_S,
                 alive=road.tessaly)
    expect(statusOf(get(road, road.dmi1, "LAB|Disk|001", 2, 1)) == 0x10B,
           "the inhibited component is served after a restart")


STEPS = [
    theOwnComponentIsInstalledAndServed,
    valuesOfEveryMappedTypeRead,
    tablesWalked,
    wmiChangesAreSeen,
    setsReachWmi,
    refusedSets,
    createdAndDeletedInstancesAreRows,
    wmiEventsArriveAtListeners,
    viewsGainAndLoseGroups,
    newViewsAndUninstalledComponents,
    anotherComponentIsServedWhileALargeViewInstalls,
    aMappedGroupUninstalled,
    theOwnComponentUninstalledComesBack,
    kestrinKilledAndStarted,
    kestrinStoppedAndStarted,
    aViewChangedWhileKestrinWasAway,
    aDateKeyFindsItsRowOnly,
    longTextsAreCutToTheirDeclaredSize,
    aUnicodeViewIsOneComponentAcrossRestarts,
    aViewDeletedWhileTessalyWasStopped,
    viewsMadeAndDeletedAsTessalyStarts,
    viewsMadeAndDeletedAtAKestrinKill,
    tessalyKilledWhileAClientReads,
    anotherAccountReachesNeither,
    aWritableOwnMifIsRefused,
    hotWiringInhibited,
]


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        sys.exit(0)
    # The number of steps, from which the test's time limit is set.
    if len(sys.argv) == 2 and sys.argv[1] == "--steps":
        print(len(STEPS))
        sys.exit(0)
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(*sys.argv[1:])
