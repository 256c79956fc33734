#!/usr/bin/python3
"""dmireg against a scratch registry: every type written and read back, the
file in its own form, replacing only with /f, the three deletes, the usage
errors, and the files it must refuse and leave alone.

Usage: dmireg_test.py DMIREG
"""
import os
import subprocess
import sys
import tempfile

KEY = r"HKLM\SOFTWARE\Test\Sub"


def main():
    dmireg = sys.argv[1]
    work = tempfile.mkdtemp(prefix="dmireg-", dir=os.getcwd())
    os.chmod(work, 0o755)
    reg = os.path.join(work, "registry.reg")
    env = dict(os.environ, DMI_REGISTRY=reg)
    failures = []

    def run(*args):
        p = subprocess.run([dmireg, *args], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def check(what, cond, detail=""):
        if not cond:
            failures.append(f"{what}: {detail}")

    def fileText():
        with open(reg, encoding="utf-8") as f:
            return f.read()

    # (what, add arguments, the query's line, the file's line)
    types = [
        ("REG_SZ", ["/v", "Text", "/d", "h\u00e9 there"], "    Text    REG_SZ    h\u00e9 there",
         '"Text"="h\u00e9 there"'),
        ("default REG_SZ", ["/ve", "/d", "dflt"], "    (Default)    REG_SZ    dflt", '@="dflt"'),
        ("REG_EXPAND_SZ", ["/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%HOME%/x"],
         "    Path    REG_EXPAND_SZ    %HOME%/x",
         '"Path"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,2f,00,78,00,00,00'),
        ("REG_MULTI_SZ", ["/v", "Deps", "/t", "REG_MULTI_SZ", "/d", r"RPCSS\0Two words"],
         r"    Deps    REG_MULTI_SZ    RPCSS\0Two words",
         '"Deps"=hex(7):52,00,50,00,43,00,53,00,53,00,00,00,54,00,77,00,6f,00,20,00,77,00,6f,'),
        ("REG_MULTI_SZ with /s", ["/v", "List", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b"],
         r"    List    REG_MULTI_SZ    a\0b", '"List"=hex(7):61,00,00,00,62,00,00,00,00,00'),
        ("REG_DWORD hex", ["/v", "Port", "/t", "REG_DWORD", "/d", "0x87"],
         "    Port    REG_DWORD    0x87", '"Port"=dword:00000087'),
        ("REG_DWORD decimal", ["/v", "Max", "/t", "reg_dword", "/d", "4294967295"],
         "    Max    REG_DWORD    0xffffffff", '"Max"=dword:ffffffff'),
        ("REG_BINARY", ["/v", "Blob", "/t", "REG_BINARY", "/d", "00aBff"],
         "    Blob    REG_BINARY    00ABFF", '"Blob"=hex:00,ab,ff'),
    ]
    for what, args, queried, stored in types:
        code, out, err = run("add", KEY, *args)
        check(f"add {what}", code == 0, err)
        name = args[1] if args[0] == "/v" else None
        code, out, err = run("query", KEY, *(["/v", name] if name else ["/ve"]))
        check(f"query {what}", code == 0 and out == f"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Sub\n{queried}\n\n",
              repr(out) + err)
        check(f"file form of {what}", stored in fileText(), fileText())
    code, out, err = run("query", r"HKEY_LOCAL_MACHINE\SOFTWARE\Test", "/s")
    check("recursive query", code == 0 and out.startswith("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\n\n"
                                                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Sub\n"),
          out)
    check("recursive query lists every value", all(q in out for _, _, q, _ in types), out)

    # Replacing needs /f.
    code, out, err = run("add", KEY, "/v", "Text", "/d", "other")
    check("add over a value without /f", code == 1 and "/f replaces it" in err, err)
    check("the value kept", '"Text"="h\u00e9 there"' in fileText())
    code, out, err = run("add", KEY, "/v", "Text", "/d", "other", "/f")
    check("add /f", code == 0 and '"Text"="other"' in fileText(), err)

    # Usage errors: nothing written.
    before = fileText()
    for args in (["add", KEY, "/v", "X", "/t", "REG_DWORD", "/d", "12x"],
                 ["add", KEY, "/v", "X", "/t", "REG_DWORD", "/d", "-1"],
                 ["add", KEY, "/v", "X", "/t", "REG_DWORD", "/d", "4294967296"],
                 ["add", KEY, "/v", "X", "/t", "REG_BINARY", "/d", "abc"],
                 ["add", KEY, "/v", "X", "/t", "REG_MULTI_SZ", "/d", r"a\0\0b"],
                 ["add", KEY, "/v", "X", "/t", "REG_QWORD", "/d", "1"],
                 ["add", KEY, "/v", "X", "/s", ",", "/d", "a"],
                 ["add", KEY, "/d", "nameless"],
                 ["add", r"HKCU\Software\X", "/v", "X", "/d", "1"],
                 ["query", KEY, "/f"],
                 ["remove", KEY],
                 ["delete", "HKLM", "/f"],
                 ["query"]):
        code, out, err = run(*args)
        check(f"usage error {args}", code == 2 and "usage: dmireg" in err, f"{code} {err}")
    check("usage errors write nothing", fileText() == before)

    # Deletes: /f needed; a value, every value, the key.
    code, out, err = run("delete", KEY, "/v", "Text")
    check("delete without /f", code == 1 and "Text" in fileText(), err)
    code, out, err = run("delete", KEY, "/v", "Text", "/f")
    check("delete a value", code == 0 and '"Text"' not in fileText(), err)
    code, out, err = run("query", KEY, "/v", "Text")
    check("query a deleted value", code == 1 and "does not exist (error 2)" in err, err)
    code, out, err = run("delete", KEY, "/va", "/f")
    check("delete every value", code == 0 and out == "" and "Port" not in fileText(), fileText())
    code, out, err = run("query", KEY)
    check("the key stays", code == 0 and out == "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Sub\n\n", out)
    code, out, err = run("delete", r"HKLM\SOFTWARE\Test", "/f")
    check("delete a key", code == 0 and "Test" not in fileText(), err)
    code, out, err = run("query", KEY)
    check("query a deleted key", code == 1, out)

    # Files the registry refuses stay as they are.
    run("add", KEY, "/v", "Kept", "/d", "yes")
    os.chmod(reg, 0o664)
    before = fileText()
    code, out, err = run("add", KEY, "/v", "New", "/d", "no")
    check("a group-writable registry is refused", code == 1 and "access denied" in err, err)
    check("and left alone", fileText() == before)
    os.chmod(reg, 0o644)
    with open(reg, "a", encoding="utf-8") as f:
        f.write("this line does not parse\n")
    before = fileText()
    code, out, err = run("add", KEY, "/v", "New", "/d", "no")
    check("a registry that does not parse whole is refused", code == 1, err)
    check("and never rewritten", fileText() == before)

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
