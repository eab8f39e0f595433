#!/usr/bin/env python3
"""Runs the modquery binary over the package files in data/ and checks what it prints and the
status it ends with. Expected texts are worked out by hand from the files and the rules.

Usage: cli_test.py --binary PATH --group NAME [--nodefault-binary PATH] [--default-path LIST]
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
DEBIAN = os.path.join(DATA, "debian")
CRAFTED = os.path.join(DATA, "crafted")
UNINSTALLED = os.path.join(DATA, "uninstalled")
ORDER = os.path.join(DATA, "order")
RELOC = os.path.join(DATA, "reloc")

LIBDIR = "/usr/lib/x86_64-linux-gnu"

NOT_FOUND = ("Package {0} was not found in the modquery search path.\n"
             "Perhaps you should add the directory containing `{0}.pc'\n"
             "to the MODQUERY_PATH environment variable\n")


def base_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("MODQUERY_")
           and k not in ("CPATH", "C_INCLUDE_PATH", "CPP_INCLUDE_PATH", "INCLUDE")}
    env["LC_ALL"] = "C"
    env["MODQUERY_LIBDIR"] = DEBIAN
    env.update(extra)
    return env


def case(args, out="", err="", status=0, env=None, err_has=None, out_has=None, stack_kb=None,
         stdout_path=None):
    return dict(args=args, out=out, err=err, status=status, env=env or {}, err_has=err_has,
                out_has=out_has, stack_kb=stack_kb, stdout_path=stdout_path)


def run_case(binary, c):
    env = base_env(**c["env"])
    for k, v in c["env"].items():
        if v is None:
            env.pop(k, None)

    def limit_stack():
        if c["stack_kb"]:
            size = c["stack_kb"] * 1024
            resource.setrlimit(resource.RLIMIT_STACK, (size, size))

    if c["stdout_path"]:
        with open(c["stdout_path"], "wb") as stdout:
            proc = subprocess.run([binary] + c["args"], env=env, stdout=stdout,
                                  stderr=subprocess.PIPE, timeout=60, preexec_fn=limit_stack)
        proc.stdout = b""
    else:
        proc = subprocess.run([binary] + c["args"], env=env, capture_output=True, timeout=60,
                              preexec_fn=limit_stack)
    out = proc.stdout.decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    problems = []
    if proc.returncode != c["status"]:
        problems.append(f"status {proc.returncode}, expected {c['status']}")
    if c["out_has"] is not None:
        for piece in c["out_has"]:
            if piece not in out:
                problems.append(f"stdout lacks {piece!r}")
    elif out != c["out"]:
        problems.append(f"stdout {out!r}, expected {c['out']!r}")
    if c["err_has"] is not None:
        for piece in c["err_has"]:
            if piece not in err:
                problems.append(f"stderr lacks {piece!r}")
    elif err != c["err"]:
        problems.append(f"stderr {err!r}, expected {c['err']!r}")
    return problems


def real_data_cases():
    fc_cflags = "-I/usr/include/freetype2 -I/usr/include/libpng16"
    fc_libs = f"-L{LIBDIR} -lfontconfig -lfreetype"
    fc_static = (f"-L{LIBDIR} -lfontconfig -lexpat -lm -lfreetype -lpng16 -lm -lz -lm -lz "
                 "-lbrotlidec -lbrotlicommon")
    glib_cflags = f"-I/usr/include/glib-2.0 -I{LIBDIR}/glib-2.0/include"
    return [
        case(["--modversion", "fontconfig"], "2.14.1\n"),
        case(["--modversion", "fontconfig", "zlib", "glib-2.0"], "2.14.1\n1.2.13\n2.74.6\n"),
        # Include flags come through private requirements too; /usr/include is a system
        # directory and disappears.
        case(["--cflags", "fontconfig"], fc_cflags + "\n"),
        case(["--cflags-only-I", "fontconfig"], fc_cflags + "\n"),
        case(["--cflags-only-other", "fontconfig"], "\n"),
        case(["--libs", "fontconfig"], fc_libs + "\n"),
        case(["--cflags", "--libs", "fontconfig"], fc_cflags + " " + fc_libs + "\n"),
        case(["--libs", "--cflags", "fontconfig"], fc_cflags + " " + fc_libs + "\n"),
        case(["--libs", "--static", "fontconfig"], fc_static + "\n"),
        case(["--libs-only-L", "--static", "fontconfig"], f"-L{LIBDIR}\n"),
        case(["--libs-only-l", "--static", "fontconfig"],
             "-lfontconfig -lexpat -lm -lfreetype -lpng16 -lm -lz -lm -lz -lbrotlidec "
             "-lbrotlicommon\n"),
        case(["--libs-only-other", "--static", "glib-2.0"], "-pthread\n"),
        case(["--cflags", "glib-2.0"], glib_cflags + "\n"),
        case(["--cflags", "gobject-2.0", "glib-2.0"], glib_cflags + "\n"),
        case(["--libs", "gobject-2.0"], f"-L{LIBDIR} -lgobject-2.0 -lglib-2.0\n"),
        case(["--libs", "--static", "gobject-2.0"],
             f"-L{LIBDIR} -lgobject-2.0 -lffi -lglib-2.0 -pthread -lm -lpcre2-8\n"),
        case(["--libs", "openssl"], f"-L{LIBDIR} -lssl -lcrypto\n"),
        case(["--libs", "--static", "openssl"], f"-L{LIBDIR} -lssl -lcrypto -ldl -pthread\n"),
        case(["--cflags", "--libs", "libgcrypt"], f"-L{LIBDIR} -lgcrypt\n"),
        # A package without flags of the asked kind prints an empty line.
        case(["--cflags", "gpg-error"], "\n"),
        case(["--libs", "libffi"], "-lffi\n"),
        # -L/usr/lib is a system directory (the default list splits on ':').
        case(["--libs", "libselinux"], "-lselinux\n"),
        case(["--libs", "libselinux"], "-L/usr/lib -lselinux\n",
             env={"MODQUERY_ALLOW_SYSTEM_LIBS": "1"}),
        case(["--libs", "libselinux"], f"-L/usr/lib -lselinux\n",
             env={"MODQUERY_SYSTEM_LIBRARY_PATH": "/lib"}),
        case(["--cflags", "zlib"], "\n"),
        case(["--cflags", "zlib"], "-I/usr/include\n", env={"MODQUERY_ALLOW_SYSTEM_CFLAGS": "1"}),
        case(["--cflags", "glib-2.0"], "-I/usr/include/glib-2.0\n",
             env={"CPATH": f"/nowhere:{LIBDIR}/glib-2.0/include"}),
        case(["--cflags", "zlib"], "-I/usr/include\n",
             env={"MODQUERY_SYSTEM_INCLUDE_PATH": "/opt/include"}),
        case(["--msvc-syntax", "--libs", "zlib"], f"/libpath:{LIBDIR} z.lib\n"),
        case(["--print-provides", "fontconfig"], "fontconfig = 2.14.1\n"),
        case(["--print-provides", "zlib", "expat"], "zlib = 1.2.13\nexpat = 2.5.0\n"),
        case(["--print-requires", "fontconfig"], "freetype2 >= 21.0.15\n"),
        case(["--print-requires-private", "fontconfig"], "expat\n"),
        case(["--print-requires", "openssl"], "libssl\nlibcrypto\n"),
        case(["--print-requires", "--print-requires-private", "freetype2"],
             "zlib\nlibpng\nlibbrotlidec\n"),
        case(["--print-requires-private", "glib-2.0"], "libpcre2-8 >= 10.32\n"),
        case(["--print-requires", "--print-requires-private", "gobject-2.0"],
             "glib-2.0\nlibffi >= 3.0.0\n"),
        case(["--print-variables", "zlib"],
             "exec_prefix\nincludedir\nlibdir\npcfiledir\nprefix\nsharedlibdir\n"),
        case(["--print-variables", "zlib", "expat"],
             "exec_prefix\nincludedir\nlibdir\npcfiledir\nprefix\nsharedlibdir\n\n"
             "exec_prefix\nincludedir\nlibdir\npcfiledir\nprefix\n"),
    ]


def variable_cases():
    return [
        case(["--variable=libdir", "fontconfig"], f"{LIBDIR}\n"),
        case(["--variable", "cachedir", "fontconfig"], "/var/cache/fontconfig\n"),
        case(["--variable=prefix", "zlib", "fontconfig"], "/usr /usr\n"),
        case(["--variable=pcfiledir", "zlib"], f"{DEBIAN}\n"),
        # Quoted values come back unquoted.
        case(["--variable=symmetric_ciphers", "libgcrypt"],
             "arcfour blowfish cast5 des aes twofish serpent rfc2268 seed camellia idea salsa20 "
             "gost28147 chacha20 sm4\n"),
        case(["--variable=nothing-like-this", "zlib"], "\n"),
        case(["--variable=pc_sysrootdir", "zlib"], "/\n"),
        case(["--variable=pc_top_builddir", "zlib"], "$(top_builddir)\n"),
        case(["--variable=pc_top_builddir", "zlib"], "/b\n", env={"MODQUERY_TOP_BUILD_DIR": "/b"}),
        case(["--define-variable=prefix=/x", "--variable=libdir", "fontconfig"],
             "/x/lib/x86_64-linux-gnu\n"),
        case(["--define-variable", "  prefix = /y", "--variable=includedir", "zlib"],
             "/y/include\n"),
        case(["--define-variable=prefix=/x", "--cflags", "fontconfig"],
             "-I/x/include -I/usr/include/freetype2 -I/x/include/libpng16 -I/x/include\n"),
        # The per-package environment override wins over --define-variable.
        case(["--define-variable=prefix=/x", "--variable=libdir", "fontconfig"],
             "/opt/lib/x86_64-linux-gnu\n", env={"MODQUERY_FONTCONFIG_PREFIX": "/opt"}),
        case(["--variable=includedir", "glib-2.0"], "/opt/include\n",
             env={"MODQUERY_GLIB_2_0_PREFIX": "/opt"}),
        case(["--variable=libdir", "glib-2.0"], "/direct\n",
             env={"MODQUERY_GLIB_2_0_LIBDIR": "/direct"}),
        case(["--variable", "pc_path", "modquery"], None),  # filled in by main()
        case(["--modversion", "modquery"], "0.29.2\n"),
        case(["--variable=greeting", os.path.join(CRAFTED, "quoted.pc")], "hello world\n"),
        case(["--define-variable=prefix", "zlib"], "",
             "--define-variable argument does not have a value for the variable\n", 1),
        case(["--define-variable=prefix=", "zlib"], "",
             "--define-variable argument does not have a value for the variable\n", 1),
        case(["--define-variable=pc_sysrootdir=/x", "--exists", "zlib"], "",
             "Variable 'pc_sysrootdir' defined twice globally\n", 1),
        case(["--define-variable=a=1", "--define-variable=a=2", "--cflags", "zlib"], "",
             "Variable 'a' defined twice globally\n", 1),
        # Relocation applies only with --define-prefix and to a directory named modquery.
        case(["--variable=libdir", os.path.join(RELOC, "lib", "modquery", "reloc.pc")],
             "/usr/local/lib\n"),
        case(["--define-prefix", "--variable=libdir",
              os.path.join(RELOC, "lib", "modquery", "reloc.pc")], f"{RELOC}/lib\n"),
        case(["--define-prefix", "--cflags", os.path.join(RELOC, "lib", "modquery", "reloc.pc")],
             f"-I{RELOC}/include\n"),
        case(["--define-prefix", "--dont-define-prefix", "--variable=prefix",
              os.path.join(RELOC, "lib", "modquery", "reloc.pc")], "/usr/local\n"),
        case(["--define-prefix", "--prefix-variable=exec_prefix", "--variable=exec_prefix",
              os.path.join(RELOC, "lib", "modquery", "reloc.pc")], f"{RELOC}\n"),
    ]


def version_cases():
    cases = []
    for args, status in [
        (["--atleast-version", "2.14", "fontconfig"], 0),
        (["--atleast-version", "2.14.1", "fontconfig"], 0),
        (["--atleast-version", "2.15", "fontconfig"], 1),
        (["--exact-version", "2.14.1", "fontconfig"], 0),
        (["--exact-version", "2.14", "fontconfig"], 1),
        (["--max-version", "2.14.1", "fontconfig"], 0),
        (["--max-version", "2.14.0", "fontconfig"], 1),
        (["fontconfig >= 2.14"], 0),
        (["fontconfig", ">", "2.14.1"], 1),
        (["fontconfig > 2.14.0"], 0),
        (["fontconfig < 3"], 0),
        (["fontconfig < 2.14.1"], 1),
        (["fontconfig <= 2.14.1"], 0),
        (["fontconfig = 2.14.1"], 0),
        (["fontconfig = 2.14.01"], 0),
        (["fontconfig != 2.14.1"], 1),
        (["fontconfig != 2"], 0),
        (["--exists", "fontconfig >= 3"], 1),
        (["--exists", "--atleast-version", "3", "fontconfig"], 1),
        (["--exists", "--atleast-version", "2", "fontconfig"], 0),
        # The option replaces the operator written with the package.
        (["--atleast-version", "1", "fontconfig < 1"], 0),
        (["--max-version", "1", "fontconfig >= 1", "zlib"], 1),
        (["--atleast-modquery-version", "0.29"], 0),
        (["--atleast-modquery-version", "0.29.2"], 0),
        (["--atleast-modquery-version", "0.30"], 1),
    ]:
        cases.append(case(args, status=status))
    cases += [
        case(["--print-errors", "fontconfig >= 3"], "",
             "Requested 'fontconfig >= 3' but version of Fontconfig is 2.14.1\n", 1),
        case(["--print-errors", "--atleast-version=30", "freetype2"], "",
             "Requested 'freetype2 >= 30' but version of FreeType 2 is 24.3.18\n"
             "You may find new versions of FreeType 2 at https://freetype.org\n", 1),
        case(["--atleast-version", "1", "--exact-version", "9", "fontconfig"], "",
             "Ignoring incompatible output option \"--exact-version\"\n", 0),
        case(["--modversion", "fontconfig >= 2", "zlib < 1"], "",
             "Requested 'zlib < 1' but version of zlib is 1.2.13\n", 1),
        case(["--version"], "0.29.2\n"),
        # Version requirements inside package files.
        case(["--cflags", "needs-new-zlib"], "",
             "Package 'needs-new-zlib' requires 'zlib >= 2' but version of zlib is 1.2.13\n", 1,
             env={"MODQUERY_PATH": CRAFTED}),
        case(["--cflags", "conflicts-zlib"], "",
             "Version 1.2.13 of zlib creates a conflict.\n"
             "(zlib < 2 conflicts with conflicts-zlib 1.0)\n", 1,
             env={"MODQUERY_PATH": CRAFTED}),
        case(["--exists", "conflicts-zlib"], status=1, env={"MODQUERY_PATH": CRAFTED}),
    ]
    return cases


def error_cases():
    return [
        # No output option means --exists: quiet, status only.
        case(["zlib"]),
        case(["nonexistent"], status=1),
        case(["--exists", "nonexistent"], status=1),
        case(["--print-errors", "nonexistent"], "",
             NOT_FOUND.format("nonexistent") + "No package 'nonexistent' found\n", 1),
        case(["--exists", "nonexistent"], "", err_has=["No package 'nonexistent' found\n"],
             status=1, env={"MODQUERY_DEBUG_SPEW": "1"}),
        # Every missing package is told, not just the first.
        case(["--cflags", "nonexistent", "zlib", "missing-too"], "",
             NOT_FOUND.format("nonexistent") + "No package 'nonexistent' found\n" +
             NOT_FOUND.format("missing-too") + "No package 'missing-too' found\n", 1),
        case(["--cflags", "--short-errors", "nonexistent", "missing-too"], "",
             "No package 'nonexistent' found\nNo package 'missing-too' found\n", 1),
        case(["--cflags", "--silence-errors", "nonexistent"], status=1),
        case(["--cflags", "--errors-to-stdout", "--short-errors", "nonexistent"],
             "No package 'nonexistent' found\n", "", 1),
        case(["--libs", "--modversion", "zlib"], f"-L{LIBDIR} -lz\n",
             "Ignoring incompatible output option \"--modversion\"\n"),
        case(["--exists", "--libs", "zlib"], "",
             "Ignoring incompatible output option \"--libs\"\n"),
        case(["--modversion", "--cflags", "zlib"], "1.2.13\n",
             "Ignoring incompatible output option \"--cflags\"\n"),
        case(["--cflags"], "", "Must specify package names on the command line\n", 1),
        case(["--no-such-option", "zlib"], "", "Unknown option --no-such-option\n", 1),
        case(["--cflags", "broken-req"], "",
             NOT_FOUND.format("nope") + "Package 'nope', required by 'broken-req', not found\n",
             1, env={"MODQUERY_PATH": CRAFTED}),
        case(["--cflags", "noname"], "", "Package 'noname' has no Name: field\n", 1,
             env={"MODQUERY_PATH": CRAFTED}),
        case(["--validate", os.path.join(DEBIAN, "fontconfig.pc")]),
        case(["--validate", os.path.join(CRAFTED, "invalid.pc")], "",
             f"Name field occurs twice in '{CRAFTED}/invalid.pc'\n", 1),
        case(["--validate", os.path.join(CRAFTED, "no-such-file.pc")], "",
             f"Failed to open '{CRAFTED}/no-such-file.pc': No such file or directory\n"
             f"No package '{CRAFTED}/no-such-file.pc' found\n", 1),
        case(["--debug", "--exists", "zlib"], "",
             err_has=["Looking for package 'zlib'\n",
                      "Looking for package 'zlib-uninstalled'\n",
                      f"Reading 'zlib' from file '{DEBIAN}/zlib.pc'\n",
                      "Path position of 'zlib' is 1\n"]),
    ]


def lookup_cases():
    uninstalled = {"MODQUERY_LIBDIR": UNINSTALLED}
    both = f"{ORDER}/dir1:{ORDER}/dir2"
    swapped = f"{ORDER}/dir2:{ORDER}/dir1"
    gamma = os.path.join(ORDER, "standalone", "gamma.pc")
    return [
        case(["--modversion", "zlib"], "1.2.13.1\n", env=uninstalled),
        case(["--print-provides", "zlib"], "zlib-uninstalled = 1.2.13.1\n", env=uninstalled),
        case(["--cflags", "--libs", "zlib"], "-I/home/dev/zlib-build -L/home/dev/zlib-build -lz\n",
             env=uninstalled),
        case(["--uninstalled", "zlib"], env=uninstalled),
        case(["--uninstalled", "zlib-user"], env=uninstalled),
        case(["--modversion", "zlib"], "1.2.13\n",
             env={**uninstalled, "MODQUERY_DISABLE_UNINSTALLED": "1"}),
        case(["--uninstalled", "zlib"], status=1,
             env={**uninstalled, "MODQUERY_DISABLE_UNINSTALLED": "1"}),
        case(["--uninstalled", "zlib-user"], status=1,
             env={**uninstalled, "MODQUERY_DISABLE_UNINSTALLED": "1"}),
        case(["--modversion", "zlib-uninstalled"], "1.2.13.1\n", env=uninstalled),
        # A version asked of a name is checked against the "-uninstalled" package answering it.
        case(["--cflags", "needs-zlib-2"], "",
             "Package 'needs-zlib-2' requires 'zlib-uninstalled >= 2' but version of "
             "zlib-uninstalled is 1.2.13.1\n", 1, env=uninstalled),
        case(["--print-requires", "needs-zlib-1"], "zlib-uninstalled >= 1.2.13.1\n",
             env=uninstalled),
        case(["--cflags", "needs-zlib-1"], "",
             "Package 'needs-zlib-1' requires 'zlib >= 1.2.13.1' but version of zlib is 1.2.13\n",
             1, env={**uninstalled, "MODQUERY_DISABLE_UNINSTALLED": "1"}),
        # Search order: MODQUERY_PATH first, then MODQUERY_LIBDIR instead of the default path
        # (the real system has a zlib in the default path).
        case(["--exists", "zlib"], status=1, env={"MODQUERY_PATH": CRAFTED,
                                                  "MODQUERY_LIBDIR": ORDER}),
        case(["--modversion", "zlib"], "1.2.13.1\n",
             env={"MODQUERY_PATH": UNINSTALLED, "MODQUERY_LIBDIR": DEBIAN}),
        # Include flags in path order (a file named directly is position 0); other flags in
        # requirement order; only neighbouring repetitions are dropped.
        case(["--cflags", "alpha", gamma],
             "-DALPHA -DBETA -DGAMMA -I/inc/gamma -I/inc/beta -I/inc/shared -I/inc/alpha\n",
             env={"MODQUERY_PATH": swapped}),
        case(["--cflags", "alpha", gamma],
             "-DALPHA -DBETA -DGAMMA -I/inc/gamma -I/inc/shared -I/inc/alpha -I/inc/beta "
             "-I/inc/shared\n", env={"MODQUERY_PATH": both}),
        case(["--libs", "cycle-a"], "-la -lb\n", env={"MODQUERY_PATH": CRAFTED}),
        case(["--libs", "cycle-b", "cycle-a"], "-la -lb\n", env={"MODQUERY_PATH": CRAFTED}),
        case(["--cflags", "--libs", "quoted"],
             "-DNAME=\\\"x\\\" -I/opt/my\\ dir/include -L/opt/lib -lq -Wl,-rpath,/opt/lib\n",
             env={"MODQUERY_PATH": CRAFTED}),
        # An option left without its operand is dropped, so nothing swallows the next flag.
        case(["--cflags", "--libs", "empty-operand"], "-DFOO -idirafter /opt/after -lfoo\n",
             env={"MODQUERY_PATH": CRAFTED}),
        case(["--cflags", "--libs", "empty-operand"], "-DFOO -idirafter /sr/opt/after -lfoo\n",
             env={"MODQUERY_PATH": CRAFTED, "MODQUERY_SYSROOT_DIR": "/sr"}),
    ]


def sysroot_cases():
    sysroot = {"MODQUERY_SYSROOT_DIR": "/sysroot"}
    return [
        case(["--cflags", "--libs", "fontconfig"],
             "-I/sysroot/usr/include/freetype2 -I/sysroot/usr/include/libpng16 "
             f"-L/sysroot{LIBDIR} -lfontconfig -lfreetype\n", env=sysroot),
        case(["--variable=pc_sysrootdir", "zlib"], "/sysroot\n", env=sysroot),
        case(["--msvc-syntax", "--libs", "zlib"], f"/libpath:/sysroot{LIBDIR} z.lib\n",
             env=sysroot),
        case(["--cflags", "--libs", "isystem"],
             "-isystem /sysroot/opt/sys/include -I/sysroot/opt/plain/include "
             "-L/sysroot/opt/sys/lib -lsys\n", env={**sysroot, "MODQUERY_PATH": CRAFTED}),
        case(["--cflags", "isystem"], "-isystem /opt/sys/include -I/opt/plain/include\n",
             env={"MODQUERY_PATH": CRAFTED}),
    ]


def listing_cases():
    packages = [
        ("expat", "expat", "expat XML parser"),
        ("fontconfig", "Fontconfig", "Font configuration and customization library"),
        ("freetype2", "FreeType 2", "A free, high-quality, and portable font engine."),
        ("glib-2.0", "GLib", "C Utility Library"),
        ("gobject-2.0", "GObject", "GLib Type, Object, Parameter and Signal Library"),
        ("gpg-error", "gpg-error", "GPG Runtime"),
        ("libbrotlicommon", "libbrotlicommon", "Brotli common dictionary library"),
        ("libbrotlidec", "libbrotlidec", "Brotli decoder library"),
        ("libcrypto", "OpenSSL-libcrypto", "OpenSSL cryptography library"),
        ("libffi", "libffi", "Library supporting Foreign Function Interfaces"),
        ("libgcrypt", "libgcrypt", "General purpose cryptographic library"),
        ("libpcre2-8", "libpcre2-8", "PCRE2 - Perl compatible regular expressions C library "
         "(2nd API) with 8 bit character support"),
        ("libpng", "libpng", "Loads and saves PNG files"),
        ("libpng16", "libpng", "Loads and saves PNG files"),
        ("libselinux", "libselinux", "SELinux utility library"),
        ("libsepol", "libsepol", "SELinux policy library"),
        ("libssl", "OpenSSL-libssl", "Secure Sockets Layer and cryptography libraries"),
        ("openssl", "OpenSSL", "Secure Sockets Layer and cryptography libraries and tools"),
        ("zlib", "zlib", "zlib compression library"),
    ]
    width = max(len(key) for key, _, _ in packages) + 1
    listing = "".join(f"{key:<{width}}{name} - {desc}\n" for key, name, desc in packages)
    order_listing = ("alpha alpha - Requires beta\n"
                     "beta  beta - Required by alpha\n")
    return [
        case(["--list-all"], listing),
        # A directory that cannot be opened is skipped; the first package of a key wins.
        case(["--list-all"], order_listing,
             env={"MODQUERY_PATH": f"/no/such/dir:{ORDER}/dir1/:{ORDER}/dir2:{ORDER}/dir1",
                  "MODQUERY_LIBDIR": ""}),
        case(["--list-all"], "alpha alpha - Requires beta\n",
             env={"MODQUERY_LIBDIR": f"{ORDER}/dir1:{ORDER}/dir1"}),
    ]


def log_cases(tmp):
    log = os.path.join(tmp, "requests.log")
    return [
        case(["--exists", "fontconfig >= 2", "nonexistent", "zlib"], status=1,
             env={"MODQUERY_LOG": log}),
        case(["--atleast-version=1", "zlib"], env={"MODQUERY_LOG": log}),
        case(["--exists", "zlib"], "", f"Cannot open log file: {tmp}/no/dir/log\n", 1,
             env={"MODQUERY_LOG": os.path.join(tmp, "no", "dir", "log")}),
    ], log, ("fontconfig >= 2\nnonexistent NOT-FOUND\nzlib (any) (null)\n"
             "zlib >= 1\n")


def deep_cases(tmp):
    depth = 20000
    for i in range(depth):
        with open(os.path.join(tmp, f"p{i}.pc"), "w") as f:
            f.write(f"Name: p{i}\nDescription: link {i} of a chain\nVersion: 1.{i}\n")
            if i + 1 < depth:
                f.write(f"Requires: p{i + 1} >= 1\n")
            f.write(f"Cflags: -I/inc/p{i}\nLibs: -lp{i}\n")
    env = {"MODQUERY_LIBDIR": tmp}
    include = " ".join(f"-I/inc/p{i}" for i in range(depth))
    libs = " ".join(f"-lp{i}" for i in range(depth))
    # A small stack: a recursive walk over this chain would not fit in it.
    return [
        case(["--cflags", "--libs", "p0"], include + " " + libs + "\n", env=env, stack_kb=512),
        case(["--print-requires", "p0"], "p1 >= 1\n", env=env, stack_kb=512),
        case(["--exists", "p0"], env=env, stack_kb=512),
    ]


def output_error_cases():
    # Standard output is a device that refuses every write: whatever was to be printed is lost,
    # so the run fails; a run that prints nothing does not.
    lost = ["Error writing to standard output"]
    full = "/dev/full"
    return [
        case(["--libs", "zlib"], status=1, err_has=lost, stdout_path=full),
        case(["--cflags", "--libs", "fontconfig"], status=1, err_has=lost, stdout_path=full),
        case(["--modversion", "zlib"], status=1, err_has=lost, stdout_path=full),
        case(["--print-variables", "zlib"], status=1, err_has=lost, stdout_path=full),
        case(["--variable=prefix", "zlib"], status=1, err_has=lost, stdout_path=full),
        case(["--list-all"], status=1, err_has=lost, stdout_path=full),
        case(["--version"], status=1, err_has=lost, stdout_path=full),
        case(["--help"], status=1, err_has=lost, stdout_path=full),
        case(["--print-errors", "--errors-to-stdout", "--exists", "nonexistent"], status=1,
             err_has=lost, stdout_path=full),
        case(["--exists", "zlib"], stdout_path=full),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--nodefault-binary")
    parser.add_argument("--default-path", default="")
    parser.add_argument("--group", required=True)
    opts = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="modquery-cli-")
    try:
        log_file = expected_log = None
        binary = opts.binary
        if opts.group == "real-data":
            cases = real_data_cases()
        elif opts.group == "variables":
            cases = variable_cases()
            for c in cases:
                if c["out"] is None:
                    c["out"] = opts.default_path + "\n"
        elif opts.group == "versions":
            cases = version_cases()
        elif opts.group == "errors":
            cases = error_cases()
        elif opts.group == "lookup":
            cases = lookup_cases()
        elif opts.group == "sysroot":
            cases = sysroot_cases()
        elif opts.group == "listing":
            cases = listing_cases()
        elif opts.group == "log":
            cases, log_file, expected_log = log_cases(tmp)
        elif opts.group == "deep-chain":
            cases = deep_cases(tmp)
        elif opts.group == "output-errors":
            cases = output_error_cases()
        elif opts.group == "no-default-path":
            binary = opts.nodefault_binary
            cases = [case(["--exists", "zlib"], "", "Failed to get default search path\n", 1),
                     case(["--exists", "zlib"], "", "Failed to get default search path\n", 1,
                          env={"MODQUERY_LIBDIR": None})]
        else:
            sys.exit(f"unknown group {opts.group}")

        failures = 0
        for c in cases:
            problems = run_case(binary, c)
            if problems:
                failures += 1
                env = {k: v for k, v in c["env"].items()}
                print(f"FAIL: modquery {' '.join(c['args'])} env={env}")
                for p in problems:
                    print(f"    {p}")
        if log_file is not None:
            with open(log_file) as f:
                got = f.read()
            if got != expected_log:
                failures += 1
                print(f"FAIL: log holds {got!r}, expected {expected_log!r}")
        print(f"{opts.group}: {len(cases) - failures} of {len(cases)} cases passed")
        sys.exit(1 if failures else 0)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
