#!/usr/bin/python3
"""The Debian package: builds it with CPack from the build tree, checks its
control data, maintainer scripts and contents (`dpkg-deb -I`, `-c`). As
root it runs the maintainer scripts on the package's files unpacked into a
scratch root and, where the system is not installed and systemd does not
run, installs it with `dpkg -i`, checks what the configuration made, removes
it (the database stays) and purges it (the changing data goes).

Usage: package_test.py BUILD_DIR PREFIX CONFIG_DIR STATE_DIR UNIT_DIR
"""
import fcntl
import glob
import grp
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import time

COMMAND_S = 600
GROUP = "dmiusers"
# How long a package run of someone else may hold the package database
# before the test gives up, and how often it says that it waits.
DATABASE_WAIT_S = 30
DATABASE_POLL_S = 1
DATABASE_TELL_S = 5
# dpkg's locks: the front end's (taken first), then the database's own.
DATABASE_LOCKS = ("lock-frontend", "lock")


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def run(argv, env=None, code=0, cwd=None):
    p = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=COMMAND_S)
    if code is not None and p.returncode != code:
        raise Failure(f"{' '.join(argv)} ended with {p.returncode}, not {code}:\n{p.stdout}")
    return p


def say(text):
    print(f"package: {text}", flush=True)


def adminDir():
    return os.environ.get("DPKG_ADMINDIR") or "/var/lib/dpkg"


def lockHolder(path):
    """The pid holding a write lock on PATH as dpkg takes it (fcntl over the
    whole file), or None when it is free or there is no such file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        # struct flock: l_type, l_whence, l_start, l_len, l_pid.
        query = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        kind, _, _, _, pid = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, query))
        return None if kind == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)


def programOf(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
        return " ".join(w.decode(errors="replace") for w in words if w) or "?"
    except OSError:
        return "?"


def awaitPackageDatabase():
    """Waits a short while for another package run to let go of the package
    database, saying so, and fails naming the lock and its holder when it
    does not."""
    deadline = time.monotonic() + DATABASE_WAIT_S
    told = None
    while True:
        held = [(os.path.join(adminDir(), name), lockHolder(os.path.join(adminDir(), name)))
                for name in DATABASE_LOCKS]
        held = [(path, pid) for path, pid in held if pid is not None]
        if not held:
            return
        path, pid = held[0]
        cause = f"{path} is locked by pid {pid} ({programOf(pid)})"
        now = time.monotonic()
        if now >= deadline:
            raise Failure(f"the package database is in use by another package run: {cause}; "
                          f"waited {DATABASE_WAIT_S} s")
        if told is None or now - told >= DATABASE_TELL_S:
            say(f"waiting for the package database: {cause}")
            told = now
        time.sleep(DATABASE_POLL_S)


def dpkg(argv, env):
    """A dpkg run once the package database is free; its own report of a
    lock taken in between is told as such."""
    awaitPackageDatabase()
    say(" ".join(argv))
    p = run(argv, env=env, code=None)
    if p.returncode != 0:
        if "lock" in p.stdout and "locked by another process" in p.stdout:
            raise Failure(f"the package database is in use by another package run:\n{p.stdout}")
        raise Failure(f"{' '.join(argv)} ended with {p.returncode}, not 0:\n{p.stdout}")
    return p


def contents(deb):
    """path -> (mode text, link target or None) of every entry."""
    out = {}
    for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        fields = line.split(None, 5)
        name = fields[5]
        target = None
        if " -> " in name:
            name, target = name.split(" -> ", 1)
        out[name.rstrip("/")] = (fields[0], fields[1], target)
    return out


def sharedFolders(config, state):
    """The system's folders that hold the configuration and the changing
    data (/etc/opt, /var/opt): no package owns them."""
    return sorted({os.path.dirname(config), os.path.dirname(state)})


def checkPackage(deb, prefix, config, state, unit, work):
    info = run(["dpkg-deb", "-I", deb]).stdout
    for want in ("Package: dmi\n", " postinst", " prerm", " postrm"):
        expect(want in info, f"dpkg-deb -I has no {want.strip()!r}:\n{info}")
    depends = [line for line in info.splitlines() if line.startswith(" Depends: ")]
    expect(depends and "libc6" in depends[0] and "adduser" in depends[0],
           f"the dependencies:\n{info}")
    files = contents(deb)
    p = "." + prefix
    for path in (f"{p}/bin/Kestrin", f"{p}/bin/Tessaly", f"{p}/bin/svcctl", f"{p}/bin/dmireg",
                 f"{p}/bin/epmapper", f"{p}/bin/libWendle.mapping.so", f"{p}/bin/Mif/Tessaly.Mif",
                 f"{p}/lib/libColdra.so.2.0.0", f"{p}/lib/pkgconfig/dmi-coldra.pc",
                 f"{p}/include/dmi/coldra.h", f"{p}/share/dmi/registry.reg",
                 f"{p}/share/dmi/Kestrin.mif", f".{unit}/dmi.service",
                 f"{p}/share/doc/dmi/copyright", f"{p}/share/doc/dmi/changelog.gz",
                 f"{p}/share/man/man1/dmi1.1.gz", "./etc/profile.d/dmi.sh"):
        expect(path in files, f"the package lacks {path}")
        expect(files[path][1] == "root/root", f"{path} is owned by {files[path][1]}")
    expect(files[f"{p}/lib/libColdra.so"][2] == "libColdra.so.2", "the libColdra.so link")
    pages = [name for name in files if f"{p}/share/man/man" in name and files[name][0][0] == "-"]
    expect(pages and all(name.endswith(".gz") for name in pages), f"the manual pages: {pages}")
    # The registry is the administrator's and the DMI path the service's:
    # postinst makes them. A folder the package held under /etc/opt or
    # /var/opt would be deleted with it when empty.
    for folder in sharedFolders(config, state):
        inside = [name for name in files if (name + "/").startswith("." + folder + "/")]
        expect(not inside, f"the package holds {folder}: {inside}")

    control = os.path.join(work, "control")
    run(["dpkg-deb", "-e", deb, control])
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        expect(os.access(path, os.X_OK), f"{script} is not executable")
        run(["sh", "-n", path])
    with open(os.path.join(control, "conffiles")) as f:
        expect(f.read().split() == ["/etc/profile.d/dmi.sh"], "the conffiles")
    with open(os.path.join(control, "postinst")) as f:
        postinst = f.read()
    for want in ("addgroup --quiet --system", "create --auto RPCSS", "create --auto --depend RPCSS Kestrin",
                 "Tessaly\" -Install", "deb-systemd-helper enable dmi.service"):
        expect(want in postinst, f"postinst lacks {want!r}")
    with open(os.path.join(control, "postrm")) as f:
        postrm = f.read()
    purge = postrm[postrm.index('"$1" = purge'):]
    expect(f'rm -rf "{state}"' in purge and f'rm -rf "{state}"' not in postrm[:postrm.index('"$1" = purge')],
           "postrm deletes the changing data outside purge")


def runScripts(deb, prefix, config, state, work):
    """The maintainer scripts against the package's files unpacked into a
    scratch root, their paths pointed there, with addgroup and
    deb-systemd-helper replaced by recorders (so the machine's units stay as
    they are). The DMI users group, which the scripts give the event log,
    is made for the run when the machine has none, and deleted after."""
    madeGroup = not groupExists()
    if madeGroup:
        run(["addgroup", "--quiet", "--system", GROUP])
    try:
        scratchScripts(deb, prefix, config, state, work)
    finally:
        if madeGroup:
            run(["delgroup", "--quiet", "--system", GROUP], code=None)


def groupExists():
    try:
        grp.getgrnam(GROUP)
        return True
    except KeyError:
        return False


def scratchScripts(deb, prefix, config, state, work):
    root = os.path.join(work, "root")
    run(["dpkg-deb", "-x", deb, root])
    control = os.path.join(work, "control")
    scripts = os.path.join(work, "scripts")
    os.makedirs(scripts)
    for name in ("postinst", "prerm", "postrm"):
        with open(os.path.join(control, name)) as f:
            text = f.read()
        for path in (config, state, prefix):
            text = text.replace('"' + path, '"' + root + path)
        with open(os.path.join(scripts, name), "w") as f:
            f.write(text)
    fake = os.path.join(work, "fakebin")
    os.makedirs(fake)
    calls = os.path.join(work, "calls")
    for tool in ("addgroup", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        with open(os.path.join(fake, tool), "w") as f:
            f.write(f'#!/bin/sh\necho "{tool} $*" >> "{calls}"\n')
        os.chmod(os.path.join(fake, tool), 0o755)
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("DMI_")}
    env.update(PATH=fake + ":" + os.environ["PATH"], DMI_RUNTIME_DIR=runtime)
    registry = root + config + "/registry.reg"
    dmipath = root + state + "/win32"

    def script(name, arg):
        return run(["sh", "-e", os.path.join(scripts, name), arg], env=env)

    def query(key, value):
        return run([root + prefix + "/bin/dmireg", "query", key, "/v", value], code=None,
                   env=dict(env, DMI_REGISTRY=registry)).stdout

    def recorded():
        return open(calls).read() if os.path.exists(calls) else ""

    for attempt in ("first", "again"):
        script("postinst", "configure")
        expect(os.path.isfile(registry) and os.stat(registry).st_mode & 0o777 == 0o644,
               f"postinst ({attempt}) made no registry of mode 0644")
        for name in ("RPCSS", "Kestrin", "Tessaly"):
            key = f"HKLM\\SYSTEM\\CurrentControlSet\\Services\\{name}"
            expect("REG_DWORD    0x2" in query(key, "Start"), f"{name} is no automatic service")
            expect(root + prefix + "/bin/" in query(key, "ImagePath"), f"{name}'s program")
        expect("RPCSS" in query("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kestrin",
                                "DependOnService"), "Kestrin does not depend on RPCSS")
        expect(os.stat(dmipath).st_mode & 0o777 == 0o755, "the DMI path's mode")
        expect(os.path.isfile(dmipath + "/mifs/backup/Kestrin.mif"), "postinst put no own MIF")
        events = os.stat(root + state + "/eventlog")
        expect(events.st_gid == grp.getgrnam(GROUP).gr_gid and events.st_mode & 0o7777 == 0o2755,
               f"the event log folder: mode {oct(events.st_mode)}, gid {events.st_gid}")
    expect("deb-systemd-helper enable dmi.service" in recorded(), f"the unit:\n{recorded()}")

    os.makedirs(dmipath + "/mifdb", exist_ok=True)
    with open(dmipath + "/mifdb/sldb.dmi", "wb") as f:
        f.write(b"database")
    script("prerm", "remove")
    expect("REG_DWORD" not in query("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Kestrin",
                                    "Start"), "remove kept the service entries")
    script("postrm", "remove")
    expect(os.path.isfile(dmipath + "/mifdb/sldb.dmi"), "remove deleted the database")
    expect(os.path.isfile(registry), "remove deleted the registry")
    script("postrm", "purge")
    expect(not os.path.exists(root + state), "purge left the changing data")
    expect(not os.path.exists(registry), "purge left the registry")


def machineAllowsInstall(prefix, config, state):
    if os.geteuid() != 0 or shutil.which("dpkg") is None:
        return "not root"
    if os.path.isdir("/run/systemd/system"):
        return "systemd runs: the package would start the real service"
    for path in (prefix, config, state):
        if os.path.lexists(path):
            return f"{path} exists"
    status = run(["dpkg-query", "-W", "-f=${Status}", "dmi"], code=None)
    words = status.stdout.split()
    if status.returncode == 0 and words and words[-1] != "not-installed":
        return f"the package is known to dpkg ({status.stdout.strip()})"
    return None


def asMember(user, argv, code=0):
    """ARGV as USER with the groups of a new login (the DMI users group
    among them) and a login's plain environment."""
    entry = pwd.getpwnam(user)
    env = {"PATH": "/usr/bin:/bin", "HOME": "/", "LANG": "C.UTF-8", "USER": user,
           "LOGNAME": user}
    p = subprocess.run(argv, env=env, cwd="/", user=entry.pw_uid, group=entry.pw_gid,
                       extra_groups=[grp.getgrnam(GROUP).gr_gid], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=COMMAND_S)
    if code is not None and p.returncode != code:
        raise Failure(f"as a member of {GROUP}: {' '.join(argv)} ended with {p.returncode}, "
                      f"not {code}:\n{p.stdout}")
    return p


def checkMember(prefix, state, env):
    """What a member of the DMI users group finds and may use on the
    installed system, with the endpoint mapper and Kestrin started as the
    machine's services (the machine's own folders, no test settings)."""
    user = f"dmitest{os.getpid()}"
    run(["adduser", "--quiet", "--system", "--no-create-home", "--shell", "/bin/sh", user], env=env)
    try:
        shell = asMember(user, ["sh", "-lc", "command -v dmi1; man -w dmi1"]).stdout.split()
        expect(shell[:1] == [f"{prefix}/bin/dmi1"], f"a login shell's dmi1: {shell}")
        expect(len(shell) == 2 and shell[1].startswith(f"{prefix}/share/man/man1/dmi1.1"),
               f"man -w dmi1: {shell}")
        say("starting the endpoint mapper and Kestrin as installed")
        for name in ("RPCSS", "Kestrin"):
            run([f"{prefix}/bin/svcctl", "start", name], env=env)
        try:
            bin_ = f"{prefix}/bin"
            deadline = time.monotonic() + COMMAND_S
            while True:
                got = asMember(user, [f"{bin_}/dmi2", "--transport", "dce", "--protocol",
                                      "ncalrpc", "components"], code=None)
                if got.returncode == 0:
                    break
                expect(time.monotonic() < deadline, f"dmi2 over dce:\n{got.stdout}")
                time.sleep(1)
            asMember(user, [f"{bin_}/kestrin-status"])
            log = f"{state}/eventlog/Application.jsonl"
            if not os.path.exists(log):
                # A record as the writers make it, in the folder the
                # package gave the group.
                with open(log, "w") as f:
                    f.write('{"time":5,"source":"Tessaly","type":4,"category":0,"eventId":0,'
                            '"userSid":"","strings":["written by the package test"]}\n')
                os.chmod(log, 0o640)
            events = asMember(user, [f"{bin_}/eventlog"]).stdout
            expect(events.strip() != "", "a member reads no event")
            mode = os.stat(log).st_mode & 0o777
            os.chmod(log, 0o600)
            try:
                got = asMember(user, [f"{bin_}/eventlog"], code=1).stdout
                expect(f"eventlog: cannot read {log}: Permission denied" in got,
                       f"eventlog on an unreadable log:\n{got}")
            finally:
                os.chmod(log, mode)
        finally:
            run([f"{prefix}/bin/svcctl", "shutdown"], env=env, code=None)
    finally:
        run(["deluser", "--quiet", "--system", user], env=env, code=None)


def installAndRemove(deb, prefix, config, state):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DMI_")}
    hadGroup = True
    try:
        grp.getgrnam(GROUP)
    except KeyError:
        hadGroup = False
    shared = [folder for folder in sharedFolders(config, state) if os.path.isdir(folder)]

    def sharedKept(step):
        for folder in shared:
            expect(os.path.isdir(folder), f"{step} deleted {folder}")

    try:
        dpkg(["dpkg", "-i", deb], env)
        expect(grp.getgrnam(GROUP) is not None, "no group")
        expect(os.path.isfile(f"{state}/win32/mifs/backup/Kestrin.mif"), "no own MIF installed")
        checkMember(prefix, state, env)
        expect(os.path.isfile(f"{config}/registry.reg"), "postinst made no registry")
        for name in ("RPCSS", "Kestrin", "Tessaly"):
            out = run([f"{prefix}/bin/dmireg", "query",
                       f"HKLM\\SYSTEM\\CurrentControlSet\\Services\\{name}", "/v", "Start"],
                      env=env).stdout
            expect("REG_DWORD    0x2" in out, f"{name} has no automatic start:\n{out}")
        mode = os.stat(f"{state}/win32").st_mode & 0o777
        expect(mode == 0o755, f"the DMI path's mode {oct(mode)}")
        os.makedirs(f"{state}/win32/mifdb", exist_ok=True)
        with open(f"{state}/win32/mifdb/sldb.dmi", "wb") as f:
            f.write(b"database")
        with open(f"{config}/registry.reg", "a") as f:
            f.write("; the administrator's\n")
        dpkg(["dpkg", "-i", deb], env)
        expect(os.path.isfile(f"{state}/win32/mifdb/sldb.dmi"), "reinstall deleted the database")
        expect("; the administrator's" in open(f"{config}/registry.reg").read(),
               "reinstall replaced the registry")
        dpkg(["dpkg", "-r", "dmi"], env)
        expect(os.path.isfile(f"{state}/win32/mifdb/sldb.dmi"), "remove deleted the database")
        expect(os.path.isfile(f"{config}/registry.reg"), "remove deleted the registry")
        expect(not os.path.exists(f"{prefix}/bin/Kestrin"), "remove left the programs")
        sharedKept("remove")
        dpkg(["dpkg", "--purge", "dmi"], env)
        expect(not os.path.exists(state), "purge left the changing data")
        expect(not os.path.exists(f"{config}/registry.reg"), "purge left the registry")
        expect(not os.path.exists(config), "purge left the configuration folder")
        sharedKept("purge")
        # A removal right after the install, nothing made since: the
        # package's folders hold no other file then.
        dpkg(["dpkg", "-i", deb], env)
        dpkg(["dpkg", "-r", "dmi"], env)
        sharedKept("remove after a bare install")
        dpkg(["dpkg", "--purge", "dmi"], env)
        sharedKept("purge after a bare install")
    finally:
        try:
            awaitPackageDatabase()
        except Failure as e:
            say(f"cannot purge what this run installed: {e}")
        run(["dpkg", "--purge", "dmi"], env=env, code=None)
        if not hadGroup:
            run(["delgroup", "--quiet", "--system", GROUP], env=env, code=None)


def main():
    build, prefix, config, state, unit = sys.argv[1:6]
    why = machineAllowsInstall(prefix, config, state)
    if why is None:
        # Before the long steps: a package database someone else holds
        # fails the run now, not after the package is built.
        awaitPackageDatabase()
    else:
        say(f"will not install with dpkg: {why}")
    work = tempfile.mkdtemp(prefix="package-", dir=os.getcwd())
    say("building the package with cpack")
    out = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
               os.path.join(work, "out")], cwd=work).stdout
    debs = glob.glob(os.path.join(work, "out", "*.deb"))
    expect(len(debs) == 1, f"cpack made {debs}:\n{out}")
    say(f"checking {os.path.basename(debs[0])}")
    checkPackage(debs[0], prefix, config, state, unit, work)
    if os.geteuid() == 0:
        say("running the maintainer scripts in a scratch root")
        runScripts(debs[0], prefix, config, state, work)
    if why is None:
        installAndRemove(debs[0], prefix, config, state)
        print("package: contents, scripts, install, reinstall, remove and purge as expected")
    else:
        print(f"package: contents and scripts as expected; not installed ({why})")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)
