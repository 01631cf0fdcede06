#!/usr/bin/env python3
"""Checks the layering of the tree against the build's own declarations.

The build writes every package in building order with its declared
dependencies, the sources of every test program, and the sources and links
of every other program (cmake/HvTargets.cmake, tests/layering/CMakeLists.txt).
A package is the folder of the CMakeLists.txt that declares a library; a file
belongs to the deepest package folder that holds it. Three rules:

  dep       a library declares a dependency on a package later in the order;
  later     a file includes a header of a package later in the order; test
            code may include the doubles under testing/ and the packages its
            test program declares (test code: a test program's sources, and
            a header that only test code includes). A program's or test's
            file outside every package (a main in cmd/, tests/e2e) has no
            place in the order: it may include what its program links,
            directly or through their dependencies, and the doubles if it is
            test code;
  internal  a file under apps/ or tools/, in a package or not, includes
            another tree's internal/ package.

A crossing that is known and being removed is listed in the allowlist as
"<rule> <from package> <to package> <reason>"; a line that no longer matches
anything fails the check too, so the list only shrinks.

    layering.py --root SRC --packages BUILD/tests/layering/packages.txt \\
                --allowed tests/layering/allowed.txt
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# A quoted include, or one in angle brackets of the project's own trees
# (which the compiler finds all the same, through the root's include path).
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<((?:apps|base|config|testing|tests|tools|wire)/[^>]+)>)')
PROGRAM_TREES = ("apps/", "tools/")
DOUBLES = "testing/"


@dataclass
class Build:
    order: list = field(default_factory=list)  # package folders, building order
    targets: dict = field(default_factory=dict)  # library target -> folder
    deps: list = field(default_factory=list)  # (folder, target, dependency)
    tests: dict = field(default_factory=dict)  # test program source -> its declared deps
    programs: dict = field(default_factory=dict)  # other program source -> its links
    folders: list = field(default_factory=list)  # folders of programs and tests

    def position(self, folder):
        return self.order.index(folder)


@dataclass(frozen=True)
class Crossing:
    rule: str
    source: str  # the package that depends or includes
    target: str  # the package (or tree) it reaches
    where: str  # what shows it: a file and line, or target -> dependency

    def key(self):
        return (self.rule, self.source, self.target)


def read_build(lines):
    """Reads the build's notes: "library <folder> <target> <deps...>",
    "test <folder> <sources...> DEPS <deps...>" and "program <folder>
    <sources...> DEPS <links...>", in the order the build declared them. A
    test program is noted as both; it is test code."""
    build = Build()
    for line in lines:
        words = line.split()
        if not words:
            continue
        kind, folder, rest = words[0], words[1], words[2:]
        if kind == "library":
            if folder not in build.order:
                build.order.append(folder)
            build.targets[rest[0]] = folder
            build.deps.extend((folder, rest[0], dep) for dep in rest[1:])
        elif kind in ("test", "program"):
            at = rest.index("DEPS") if "DEPS" in rest else len(rest)
            into = build.tests if kind == "test" else build.programs
            for src in rest[:at]:
                into.setdefault(os.path.normpath(os.path.join(folder, src)), set()).update(rest[at + 1:])
            if folder not in build.folders:
                build.folders.append(folder)
        else:
            raise ValueError(f"unknown note: {line!r}")
    return build


def owner(path, build):
    """The deepest package folder that holds `path`, or None."""
    best = None
    for folder in build.order:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def tree_of(path):
    """The program tree of a path under apps/ or tools/: the part before
    /internal/ or /cmd/; None elsewhere."""
    if not path.startswith(PROGRAM_TREES):
        return None
    for marker in ("/internal/", "/cmd/"):
        at = path.find(marker)
        if at >= 0:
            return path[:at]
    return None


def reaches(sources, files):
    """What each file may reach: `sources` (path -> declared deps), then
    every header that only those files include, with what its includers may
    reach."""
    reach = {path: set(deps) for path, deps in sources.items()}
    includers = {}
    for path, includes in files.items():
        for _, include in includes:
            includers.setdefault(include, set()).add(path)
    changed = True
    while changed:
        changed = False
        for header, by in includers.items():
            if header in reach or header not in files or not by <= reach.keys():
                continue
            reach[header] = set().union(*(reach[p] for p in by))
            changed = True
    return reach


def test_code(build, files):
    """Test code and the package folders each may reach."""
    return {path: {build.targets[d] for d in deps if d in build.targets}
            for path, deps in reaches(build.tests, files).items()}


def linked(build, deps):
    """The package folders `deps` reach, directly or through their own."""
    by_target = {}
    for _, target, dep in build.deps:
        by_target.setdefault(target, set()).add(dep)
    seen, todo = set(), [d for d in deps if d in build.targets]
    while todo:
        target = todo.pop()
        if target in seen:
            continue
        seen.add(target)
        todo.extend(d for d in by_target.get(target, ()) if d in build.targets)
    return {build.targets[t] for t in seen}


def loose_code(build, files):
    """The files of programs and tests outside every package, each with the
    package folders it may reach and whether it is test code."""
    loose = {}
    programs = {p: d for p, d in build.programs.items() if p not in build.tests}
    for sources, is_test in ((build.tests, True), (programs, False)):
        for path, deps in reaches(sources, files).items():
            if owner(path, build) is None and path not in loose:
                loose[path] = (linked(build, deps), is_test)
    return loose


def check(build, files):
    """The crossings of `build` and of `files` (path -> [(line, include)])."""
    found = []
    tests = test_code(build, files)
    loose = loose_code(build, files)
    for folder, target, dep in build.deps:
        reached = build.targets.get(dep)
        if reached is not None and build.position(reached) > build.position(folder):
            found.append(Crossing("dep", folder, reached, f"{target} -> {dep}"))
    for path in sorted(files):
        source = owner(path, build)
        if source is None and not path.startswith(PROGRAM_TREES) and path not in loose:
            continue
        folder = source or os.path.dirname(path)
        for line, include in files[path]:
            where = f"{path}:{line}"
            if path.startswith(PROGRAM_TREES) and "/internal/" in include:
                mine = tree_of(path) or folder
                theirs = tree_of(include)
                if theirs is not None and theirs != mine:
                    found.append(Crossing("internal", folder, owner(include, build) or theirs, where))
            reached = owner(include, build)
            if reached is None and include.startswith(DOUBLES):
                # A folder of test support that declares no library (headers
                # only): test code may include it, nothing else.
                reached = os.path.dirname(include)
            if reached is None or reached == source:
                continue
            if source is None:
                if path in loose:
                    reach, is_test = loose[path]
                    if reached not in reach and not (is_test and reached.startswith(DOUBLES)):
                        found.append(Crossing("later", folder, reached, where))
                continue
            if path in tests and (reached.startswith(DOUBLES) or reached in tests[path]):
                continue
            if reached not in build.order:
                # Header-only test support, which the doubles may use too.
                if not source.startswith(DOUBLES):
                    found.append(Crossing("later", source, reached, where))
                continue
            if build.position(reached) < build.position(source):
                continue
            found.append(Crossing("later", source, reached, where))
    return found


def read_allowed(lines):
    """The allowlist: (rule, from, to) -> its line number. Every line names a
    reason after the two packages."""
    allowed, problems = {}, []
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        words = text.split()
        if len(words) < 4 or words[0] not in ("dep", "later", "internal"):
            problems.append(f"allowed line {number}: want '<dep|later|internal> <from> <to> <reason>': {line.strip()}")
            continue
        key = tuple(words[:3])
        if key in allowed:
            problems.append(f"allowed line {number}: repeats line {allowed[key]}")
            continue
        allowed[key] = number
    return allowed, problems


def judge(crossings, allowed):
    """What fails: crossings the allowlist does not name, and allowlist
    lines that name no crossing."""
    failures = [f"{c.rule}: {c.source} -> {c.target} ({c.where})" for c in crossings if c.key() not in allowed]
    seen = {c.key() for c in crossings}
    for key, number in sorted(allowed.items(), key=lambda kv: kv[1]):
        if key not in seen:
            failures.append(f"allowed line {number} ({' '.join(key)}) matches nothing any more: remove it")
    return failures


def includes_of(lines):
    """The includes of a file's lines: [(line number, path)]."""
    return [(n, m.group(1) or m.group(2)) for n, text in enumerate(lines, 1) if (m := INCLUDE.match(text))]


def scan(root, build):
    files = {}
    for folder in build.order + build.folders:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                path = os.path.relpath(full, root)
                if path in files:
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    files[path] = includes_of(f)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--packages", required=True)
    parser.add_argument("--allowed", required=True)
    args = parser.parse_args()
    with open(args.packages, encoding="utf-8") as f:
        build = read_build(f)
    with open(args.allowed, encoding="utf-8") as f:
        allowed, problems = read_allowed(f)
    failures = problems + judge(check(build, scan(args.root, build)), allowed)
    for failure in failures:
        print(failure)
    if failures:
        print(f"layering: {len(failures)} failures", file=sys.stderr)
        return 1
    print(f"layering: {len(build.order)} packages, {len(allowed)} allowed crossings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
