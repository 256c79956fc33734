#!/usr/bin/python3
"""The Debian package: builds it with CPack from the build tree, checks its
control data, maintainer scripts and contents (`dpkg-deb -I`, `-c`), and,
as root on a machine where the system is not installed and systemd does not
run, installs it with `dpkg -i`, checks what the configuration made, removes
it (the database stays) and purges it (the changing data goes).

Usage: package_test.py BUILD_DIR PREFIX CONFIG_DIR STATE_DIR UNIT_DIR
"""
import glob
import grp
import os
import shutil
import subprocess
import sys
import tempfile

COMMAND_S = 600
GROUP = "dmiusers"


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
                 f".{state}/win32/mifs/backup/Kestrin.mif", f".{unit}/dmi.service"):
        expect(path in files, f"the package lacks {path}")
        expect(files[path][1] == "root/root", f"{path} is owned by {files[path][1]}")
    expect(files[f"{p}/lib/libColdra.so"][2] == "libColdra.so.2", "the libColdra.so link")
    expect(files[f".{state}/win32"][0] == "drwxr-xr-x", f"the DMI path's mode {files[f'.{state}/win32']}")
    # The registry is the administrator's: postinst makes it, no package file.
    expect(f".{config}/registry.reg" not in files, "the package holds the registry")

    control = os.path.join(work, "control")
    run(["dpkg-deb", "-e", deb, control])
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        expect(os.access(path, os.X_OK), f"{script} is not executable")
        run(["sh", "-n", path])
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


def machineAllowsInstall(prefix, config, state):
    if os.geteuid() != 0 or shutil.which("dpkg") is None:
        return "not root"
    if os.path.isdir("/run/systemd/system"):
        return "systemd runs: the package would start the real service"
    for path in (prefix, config, state):
        if os.path.lexists(path):
            return f"{path} exists"
    status = run(["dpkg-query", "-W", "-f=${Status}", "dmi"], code=None).stdout
    if "installed" in status:
        return "the package is installed"
    return None


def installAndRemove(deb, prefix, config, state):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DMI_")}
    hadGroup = True
    try:
        grp.getgrnam(GROUP)
    except KeyError:
        hadGroup = False
    try:
        run(["dpkg", "-i", deb], env=env)
        expect(grp.getgrnam(GROUP) is not None, "no group")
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
        run(["dpkg", "-r", "dmi"], env=env)
        expect(os.path.isfile(f"{state}/win32/mifdb/sldb.dmi"), "remove deleted the database")
        expect(os.path.isfile(f"{config}/registry.reg"), "remove deleted the registry")
        expect(not os.path.exists(f"{prefix}/bin/Kestrin"), "remove left the programs")
        run(["dpkg", "--purge", "dmi"], env=env)
        expect(not os.path.exists(state), "purge left the changing data")
        expect(not os.path.exists(f"{config}/registry.reg"), "purge left the registry")
    finally:
        run(["dpkg", "--purge", "dmi"], env=env, code=None)
        if not hadGroup:
            run(["delgroup", "--quiet", "--system", GROUP], env=env, code=None)


def main():
    build, prefix, config, state, unit = sys.argv[1:6]
    work = tempfile.mkdtemp(prefix="package-", dir=os.getcwd())
    out = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B",
               os.path.join(work, "out")], cwd=work).stdout
    debs = glob.glob(os.path.join(work, "out", "*.deb"))
    expect(len(debs) == 1, f"cpack made {debs}:\n{out}")
    checkPackage(debs[0], prefix, config, state, unit, work)
    why = machineAllowsInstall(prefix, config, state)
    if why is None:
        installAndRemove(debs[0], prefix, config, state)
        print("package: contents, scripts, install, remove and purge as expected")
    else:
        print(f"package: contents and scripts as expected; not installed ({why})")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)
