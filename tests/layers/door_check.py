#!/usr/bin/env python3
"""io/ is the only door to the file system.

Fails (exit 1, naming file and line) when production code outside io/ calls
a function of the system call table (io/sys.h) directly, or one of the C++,
C or Qt functions that do the same (std::filesystem, std::fopen, QFile's
rename and remove, QSaveFile, QDir's mkdir and mkpath).  Calls through the
table (io::Sys().open(...)) and member functions (file.open(...)) pass.

Production code: every source folder of the programs.  Not production, and
not scanned: io/ (the door itself), tests/, bench/, tools/ (fuzzing and
replay helpers), build trees, scripts/, packaging/, cmake/.

    door_check.py SOURCE_ROOT
"""
import pathlib
import re
import sys

NOT_PRODUCTION = {"io", "tests", "bench", "tools", "scripts", "packaging", "cmake", "build"}

# The table's functions, called as free functions: not after ".", "->" or a
# class or namespace ("Foo::open"), but after "::" alone (the global one).
# close, read and write are also the names of members of the program's own
# classes: those three count when called as ::close, ::read, ::write.
SYSCALLS = ("open|openat|fsync|fdatasync|ftruncate|fchmod|flock|fcntl|stat|lstat|fstat|fstatat|rename|renameat"
            "|renameat2|unlink|unlinkat|mkdir|mkdirat|mkdtemp|mkstemp|rmdir|opendir|fdopendir|readdir|closedir")
FREE = r"(?:^|(?<=[^\w.>:])|(?<=[^\w:]::))"
DIRECT = re.compile(FREE + r"(?:::)?(?:" + SYSCALLS + r")\s*\(|" + FREE + r"::(?:close|read|write)\s*\(")
OTHER = re.compile(r"std::filesystem::|\bstd::fopen\b|(?<![\w.>:])fopen\s*\(|\bstd::(?:rename|remove)\s*\("
                   r"|\bQFile::(?:rename|remove|copy|link)\b|\bQSaveFile\b|\bQDir::(?:mkpath|mkdir|rmdir|rename"
                   r"|removeRecursively)\b|\.(?:mkpath|removeRecursively)\s*\(")

# Calls that stay, each with its reason: (path, the text of the call).
ALLOWED = {
    # A private runtime folder for Qt's offscreen platform while it starts,
    # made and removed once per process: no file of the program's.
    ("pictures/pictures.cpp", "::mkdtemp(runtime.data())"),
    ("pictures/pictures.cpp", "::rmdir(runtime.c_str())"),
}


def code_only(line):
    """The line without string and character literals and // comments."""
    line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
    line = re.sub(r"'(?:\\.|[^'\\])*'", "''", line)
    return line.split("//", 1)[0]


def main():
    root = pathlib.Path(sys.argv[1])
    found = []
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if path.suffix not in (".cpp", ".h", ".hpp", ".cc") or rel.parts[0] in NOT_PRODUCTION:
            continue
        if rel.parts[0].startswith(".") or rel.parts[0].startswith("build"):
            continue
        in_block_comment = False
        for number, raw in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            line = raw
            if in_block_comment:
                if "*/" not in line:
                    continue
                line = line.split("*/", 1)[1]
                in_block_comment = False
            line = re.sub(r"/\*.*?\*/", "", line)
            if "/*" in line:
                line, in_block_comment = line.split("/*", 1)[0], True
            line = code_only(line)
            if not (DIRECT.search(line) or OTHER.search(line)):
                continue
            if any(str(rel) == file and call in raw for file, call in ALLOWED):
                continue
            found.append(f"{rel}:{number}: {raw.strip()}")
    if found:
        print("System calls outside io/ (call them through io::Sys() or io/'s functions):")
        print("\n".join(found))
        return 1
    print("io/ is the only door")
    return 0


if __name__ == "__main__":
    sys.exit(main())
