#!/usr/bin/python3
"""The installed system, as an administrator gets it from `make install`.

Installs the build into a scratch DESTDIR, checks the layout against the
list below (modes, links, run paths), that a second install keeps a
changed registry, then runs the system from the installed files alone with
its settings pointing into the scratch tree: the services created as the
package creates them, `svcctl boot` starting the endpoint mapper, Kestrin
and Tessaly in dependency order, dmi1 and dmi2 answered, a C11 program
built with `pkg-config --cflags --libs dmi-coldra` reading a value from a
scratch folder, and `svcctl shutdown` stopping them in reverse order. Where
systemd-analyze exists, the unit passes `verify`.

Usage: install_test.py BUILD_DIR SOURCE_DIR PREFIX CONFIG_DIR STATE_DIR UNIT_DIR SANITIZE
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

# A service that started answers its first call within this (sanitizer
# build, loaded machine).
ANSWER_S = 60
COMMAND_S = 120

SECURITY_KEY = r"HKLM\SOFTWARE\Ombrel\Halvard\Current Version\Service Provider\Security"
ENV_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def run(argv, env=None, cwd=None, code=0, timeout=COMMAND_S):
    p = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if code is not None and p.returncode != code:
        raise Failure(f"{' '.join(argv)} ended with {p.returncode}, not {code}:\n{p.stdout}")
    return p


def layout(prefix, config, state, unit):
    """(path, kind, mode or None) every install must give; kind is 'f' a
    file, 'x' a program, 'd' a folder, 'l' a link."""
    p = prefix.lstrip("/")
    rows = [(f"{p}/bin/{name}", "x", None) for name in (
        "Kestrin", "Tessaly", "epmapper", "svcctl", "dmireg", "dmi1", "dmi2", "mifc",
        "sldb-dump", "kestrin-status", "dmi-passwd", "wmictl", "wmi-dump", "mapper-views",
        "varnel-call")]
    rows += [
        (f"{p}/bin/libWendle.mapping.so", "f", None),
        (f"{p}/bin/Mif/Tessaly.Mif", "f", None),
        (f"{p}/lib/libColdra.so", "l", None),
        (f"{p}/lib/libColdra.so.2", "l", None),
        (f"{p}/lib/libColdra.so.2.0.0", "f", None),
        (f"{p}/lib/libBrevik.so", "l", None),
        (f"{p}/lib/libBrevik.so.1", "l", None),
        (f"{p}/lib/libBrevik.so.1.0.0", "f", None),
        (f"{p}/lib/pkgconfig/dmi-coldra.pc", "f", None),
        (f"{p}/lib/pkgconfig/dmi-brevik.pc", "f", None),
        (f"{p}/include/dmi/coldra.h", "f", None),
        (f"{p}/include/dmi/brevik.h", "f", None),
        (f"{p}/include/dmi/dmi_api.h", "f", None),
        (f"{p}/share/doc/dmi/README.md", "f", None),
        (f"{p}/share/doc/dmi/settings.md", "f", None),
        (f"{p}/share/doc/dmi/programming.md", "f", None),
        (f"{p}/share/dmi/registry.reg", "f", None),
        (f"{config.lstrip('/')}/registry.reg", "f", 0o644),
        (f"{state.lstrip('/')}/win32", "d", 0o755),
        (f"{state.lstrip('/')}/win32/mifs", "d", 0o755),
        (f"{state.lstrip('/')}/win32/mifs/backup", "d", 0o755),
        (f"{state.lstrip('/')}/win32/mifs/backup/Kestrin.mif", "f", None),
        (f"{state.lstrip('/')}/eventlog", "d", 0o755),
        (f"{unit.lstrip('/')}/dmi.service", "f", None),
    ]
    rows += [(f"{p}/lib/lib{name}.so", "f", None) for name in (
        "Tamsel", "Lunmark", "Dunholt", "Varnel", "Ormsby", "Fennick", "KestrinAudit",
        "Ruddock", "Ebbrook")]
    return rows


def checkLayout(dest, rows):
    for rel, kind, mode in rows:
        path = os.path.join(dest, rel)
        expect(os.path.lexists(path), f"missing from the install: /{rel}")
        st = os.lstat(path)
        if kind == "l":
            expect(stat.S_ISLNK(st.st_mode), f"/{rel} is no link")
            expect(os.path.isfile(path), f"/{rel} points nowhere")
        elif kind == "d":
            expect(stat.S_ISDIR(st.st_mode), f"/{rel} is no folder")
        else:
            expect(stat.S_ISREG(st.st_mode), f"/{rel} is no file")
            if kind == "x":
                expect(st.st_mode & 0o111 == 0o111, f"/{rel} is not executable by all")
        if mode is not None:
            expect(stat.S_IMODE(st.st_mode) == mode,
                   f"/{rel} has mode {oct(stat.S_IMODE(st.st_mode))}, not {oct(mode)}")


def checkNoBuildPaths(dest, prefix, build):
    """Installed programs and libraries find theirs beside them, never in
    the build tree."""
    for sub in ("bin", "lib"):
        folder = os.path.join(dest, prefix.lstrip("/"), sub)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            dyn = run(["readelf", "-d", path]).stdout
            expect(build not in dyn, f"{path} names the build tree:\n{dyn}")
            if sub == "bin" and "(NEEDED)" in dyn and "libTamsel" in dyn:
                expect("$ORIGIN/../lib" in dyn, f"{path} does not look in lib/:\n{dyn}")
    soname = run(["readelf", "-d", os.path.join(dest, prefix.lstrip("/"), "lib",
                                                "libColdra.so.2.0.0")]).stdout
    expect("[libColdra.so.2]" in soname, f"libColdra's soname:\n{soname}")


def killLeftOvers(bin_, env):
    """A service the shutdown left running (the test failed) is killed."""
    for name in ("Tessaly", "Kestrin", "RPCSS"):
        out = run([f"{bin_}/svcctl", "query", name], env=env, code=None).stdout
        if "STATE: 1 STOPPED" in out:
            continue
        for line in out.splitlines():
            if line.startswith("PID: ") and line[5:].strip() not in ("", "0"):
                try:
                    os.kill(int(line[5:]), 9)
                except ProcessLookupError:
                    pass


def build_program(folder, src, name, flags, sanitize, env):
    """A strict C11 program of tests/install built in `folder` with `flags`."""
    extra = ["-fsanitize=address,undefined"] if sanitize == "ON" else []
    source = os.path.join(folder, name + ".c")
    shutil.copy(os.path.join(src, "tests/install", name + ".c"), source)
    run(["cc", "-std=c11", "-pedantic-errors", "-Wall", "-Werror", "-o",
         os.path.join(folder, name), source] + flags + extra, env=env)


def install(build, dest):
    env = dict(os.environ, DESTDIR=dest)
    return run(["cmake", "--install", build], env=env).stdout


def main():
    build, src, prefix, config, state, unit, sanitize = sys.argv[1:8]
    work = tempfile.mkdtemp(prefix="install-", dir=os.getcwd())
    os.chmod(work, 0o755)
    # Another prefix is refused before anything is copied: the programs
    # would read settings it did not install.
    elsewhere = os.path.join(work, "elsewhere")
    got = run(["cmake", "--install", build, "--prefix", "/usr/local"],
              env=dict(os.environ, DESTDIR=elsewhere), code=None)
    expect(got.returncode != 0 and "the prefix /usr/local is not supported" in got.stdout,
           f"an install to /usr/local:\n{got.stdout}")
    left = [os.path.join(d, f) for d, _, fs in os.walk(elsewhere) for f in fs]
    expect(not left, f"the refused install copied {left[:5]}")
    dest = os.path.join(work, "D")
    install(build, dest)
    checkLayout(dest, layout(prefix, config, state, unit))
    checkNoBuildPaths(dest, prefix, build)

    bin_ = os.path.join(dest, prefix.lstrip("/"), "bin")
    registry = os.path.join(dest, config.lstrip("/"), "registry.reg")
    dmipath = os.path.join(dest, state.lstrip("/"), "win32")
    run_ = os.path.join(work, "run")
    os.makedirs(run_)
    os.chmod(run_, 0o700)
    wmi = os.path.join(work, "wmi")
    shutil.copytree(os.path.join(src, "tests/mapper/fixtures/machine"), wmi)
    os.chmod(wmi, 0o700)
    env = dict(os.environ, DMI_REGISTRY=registry,
               DMI_EVENTLOG_DIR=os.path.join(dest, state.lstrip("/"), "eventlog"),
               DMI_RUNTIME_DIR=run_, DMI_RPC_DIR=os.path.join(run_, "rpc"),
               DMI_IPC_DIR=os.path.join(work, "ipc"), DMI_WMI_DIR=wmi)
    env.pop("WIN32DMIPATH", None)

    # The shipped defaults, read back through the registry tool.
    out = run([f"{bin_}/dmireg", "query", SECURITY_KEY, "/v", "DmiUsersGroup"], env=env).stdout
    expect("    DmiUsersGroup    REG_SZ    dmiusers\n" in out, f"the users group:\n{out}")
    out = run([f"{bin_}/dmireg", "query", ENV_KEY, "/v", "WIN32DMIPATH"], env=env).stdout
    expect(f"REG_SZ    {state}/win32\n" in out, f"the DMI path:\n{out}")
    # The DMI path into the scratch tree; a second install keeps it.
    run([f"{bin_}/dmireg", "add", ENV_KEY, "/v", "WIN32DMIPATH", "/d", dmipath, "/f"], env=env)
    again = install(build, dest)
    expect("Kept: " in again, f"the second install did not keep the registry:\n{again}")
    out = run([f"{bin_}/dmireg", "query", ENV_KEY, "/v", "WIN32DMIPATH"], env=env).stdout
    expect(f"REG_SZ    {dmipath}\n" in out, f"the registry was replaced:\n{out}")

    # The services, as the package's configuration creates them.
    run([f"{bin_}/svcctl", "create", "--auto", "RPCSS", f"{bin_}/epmapper", "--port", "0"],
        env=env)
    run([f"{bin_}/svcctl", "create", "--auto", "--depend", "RPCSS", "Kestrin",
         f"{bin_}/Kestrin"], env=env)
    run([f"{bin_}/Tessaly", "-Install"], env=env, code=1)  # 1: installed

    try:
        out = run([f"{bin_}/svcctl", "boot"], env=env).stdout
        expect(out == "started RPCSS\nstarted Kestrin\nstarted Tessaly\n",
               f"the boot order:\n{out}")
        deadline = time.monotonic() + ANSWER_S
        while True:
            got = run([f"{bin_}/dmi1", "get", "1", "1", "1"], env=env, cwd=work, code=None)
            if got.returncode == 0:
                break
            expect(time.monotonic() < deadline, f"dmi1 got no answer:\n{got.stdout}")
            time.sleep(0.2)
        dmi2 = run([f"{bin_}/dmi2", "get", "1", "1", "1"], env=env, cwd=work).stdout
        expect(dmi2.strip() != "" and dmi2.strip() in got.stdout,
               f"dmi2 and dmi1 differ:\n{dmi2}\n{got.stdout}")
        out = run([f"{bin_}/svcctl", "query", "Tessaly"], env=env).stdout
        expect("STATE: 4 RUNNING\n" in out, f"Tessaly:\n{out}")

        # A program of the administrator's, built against the installed tree.
        scratch = tempfile.mkdtemp(prefix="program-", dir=work)
        pcenv = dict(env, PKG_CONFIG_PATH=os.path.join(dest, prefix.lstrip("/"), "lib",
                                                        "pkgconfig"))
        flags = run(["pkg-config", "--define-prefix", "--cflags", "--libs", "dmi-coldra"],
                    env=pcenv).stdout.split()
        expect(any(f.startswith("-I" + dest) for f in flags), f"the include path: {flags}")
        build_program(scratch, src, "read_value", flags, sanitize, pcenv)
        value = run(["./read_value"], env=env, cwd=scratch).stdout
        expect(value.startswith('value "') and value[6:].strip() in got.stdout,
               f"the program read {value!r}, dmi1 {got.stdout!r}")
        flags = run(["pkg-config", "--define-prefix", "--cflags", "--libs", "dmi-brevik"],
                    env=pcenv).stdout.split()
        build_program(scratch, src, "register_dmi1", flags, sanitize, pcenv)
        out = run(["./register_dmi1"], env=env, cwd=scratch).stdout
        expect(out.startswith("registered, handle "), f"the DMI 1.x program: {out!r}")
    finally:
        down = run([f"{bin_}/svcctl", "shutdown"], env=env, code=None)
        killLeftOvers(bin_, env)
    expect(down.returncode == 0 and
           down.stdout == "stopped Tessaly\nstopped Kestrin\nstopped RPCSS\n",
           f"the shutdown:\n{down.stdout}")
    for name in ("Tessaly", "Kestrin", "RPCSS"):
        out = run([f"{bin_}/svcctl", "query", name], env=env).stdout
        expect("STATE: 1 STOPPED\n" in out, f"{name} after the shutdown:\n{out}")

    # The unit, with its programs where this install put them.
    analyze = shutil.which("systemd-analyze")
    if analyze:
        units = os.path.join(work, "units")
        os.makedirs(units)
        with open(os.path.join(dest, unit.lstrip("/"), "dmi.service")) as f:
            text = f.read()
        with open(os.path.join(units, "dmi.service"), "w") as f:
            f.write(text.replace(prefix + "/", os.path.join(dest, prefix.lstrip("/")) + "/"))
        got = run([analyze, "verify", os.path.join(units, "dmi.service")], code=None)
        problems = [line for line in got.stdout.splitlines()
                    if "dmi.service" in line]
        expect(got.returncode == 0 and not problems, f"systemd-analyze verify:\n{got.stdout}")
    print("install: layout, boot, clients, program and shutdown as expected")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)
