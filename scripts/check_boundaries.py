#!/usr/bin/env python3
"""Checks that the modules' boundaries hold (run by `make test`, before any build).

A module is a folder whose CMakeLists.txt calls qev_module() (cmake/qev.cmake), or a program
made with qev_tool(). The check fails when
  - a file includes a header of a module outside what its module may use: the module itself and
    its DEPS, directly or through their DEPS; test code (*_test.cpp, *_fuzz.cpp, test-support
    headers, and every module under tests/) may also use the module's TEST_DEPS and theirs;
  - modules form a cycle through their DEPS;
  - a module under src/ has a module of tools/ among its DEPS (src/ may use tools/ only in tests,
    through TEST_DEPS).
Benchmarks (bench/) link every library and are not checked. Headers are read as the compiler
would find them: by their path from src/ or from the repository's root, or beside the file.

    scripts/check_boundaries.py [repository root]
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SCANNED = ("src", "tools", "tests")
SOURCE_SUFFIXES = (".cpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CALL = re.compile(r"\b(qev_module|qev_tool|target_link_libraries)\s*\(", re.S)
TARGET = re.compile(r"^\$<TARGET_NAME_IF_EXISTS:([^>]+)>$")


class Module:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder  # relative to ROOT
        self.deps = set()
        self.test_deps = set()
        self.sources = set()  # files named by qev_tool, relative to ROOT

    @property
    def test_only(self):
        return self.folder.startswith("tests" + os.sep)


def module_name(folder):
    rel = os.path.relpath(folder, "src") if folder.startswith("src" + os.sep) else folder
    return "qev_" + rel.replace(os.sep, "_")


def strip_comments(text):
    return "\n".join(re.sub(r"#.*$", "", line) for line in text.splitlines())


def call_arguments(text, start):
    """The words of the call whose opening parenthesis ends at `start`."""
    depth, i = 1, start
    while i < len(text) and depth:
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        i += 1
    return text[start:i - 1].split()


def split_keywords(words, keywords):
    out, current = {k: [] for k in keywords}, None
    head = []
    for w in words:
        if w in keywords:
            current = w
        elif current:
            out[current].append(w)
        else:
            head.append(w)
    return head, out


def project_targets(words):
    names = []
    for w in words:
        m = TARGET.match(w)
        name = m.group(1) if m else w
        if name.startswith("qev_"):
            names.append(name)
    return names


def read_modules():
    modules = {}
    links = []
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            if "CMakeLists.txt" not in files:
                continue
            rel = os.path.relpath(folder, ROOT)
            with open(os.path.join(folder, "CMakeLists.txt")) as f:
                text = strip_comments(f.read())
            for call in CALL.finditer(text):
                words = call_arguments(text, call.end())
                kind = call.group(1)
                if kind == "qev_module":
                    _, parts = split_keywords(words, ("DEPS", "TEST_DEPS", "TEST_TIMEOUT"))
                    m = modules.setdefault(module_name(rel), Module(module_name(rel), rel))
                    m.deps.update(project_targets(parts["DEPS"]))
                    m.test_deps.update(project_targets(parts["TEST_DEPS"]))
                elif kind == "qev_tool":
                    head, parts = split_keywords(words, ("SOURCES", "DEPS"))
                    m = modules.setdefault("tool:" + head[0], Module("tool:" + head[0], rel))
                    m.deps.update(project_targets(parts["DEPS"]))
                    for s in parts["SOURCES"]:
                        s = s.replace("${CMAKE_CURRENT_SOURCE_DIR}", folder)
                        m.sources.add(os.path.relpath(os.path.join(folder, s), ROOT))
                else:
                    head, parts = split_keywords(words, ("PUBLIC", "PRIVATE", "INTERFACE"))
                    if head and head[0].startswith("qev_"):
                        links.append((head[0], project_targets(sum(parts.values(), []))))
    for target, deps in links:
        if target in modules:
            modules[target].deps.update(deps)
    return modules


def closure(modules, start):
    seen, todo = set(), list(start)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name in modules:
            todo.extend(modules[name].deps)
    return seen


def cycles(modules):
    """Each cycle of the DEPS graph once, as a list of names."""
    found, state, stack = [], {}, []

    def visit(name):
        state[name] = "open"
        stack.append(name)
        for dep in sorted(modules[name].deps):
            if dep not in modules:
                continue
            if state.get(dep) == "open":
                found.append(stack[stack.index(dep):] + [dep])
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[name] = "done"

    sys.setrecursionlimit(10000)
    for name in sorted(modules):
        if name not in state:
            visit(name)
    return found


def is_test_code(path, module):
    base = os.path.basename(path)
    return (module.test_only or base.endswith("_test.cpp") or base.endswith("_fuzz.cpp")
            or (base.endswith(".h") and "test" in base))


def owner_of(path, by_folder, by_source):
    """The module a file (relative to ROOT) belongs to: a program that names it, else the module
    of its folder or of the nearest folder above it."""
    if path in by_source:
        return by_source[path]
    folder = os.path.dirname(path)
    while folder:
        if folder in by_folder:
            return by_folder[folder]
        folder = os.path.dirname(folder)
    return None


def resolve(include, path):
    for base in (os.path.dirname(path), "src", ""):
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def main():
    modules = read_modules()
    by_folder = {m.folder: m for m in modules.values() if not m.name.startswith("tool:")}
    by_source = {s: m for m in modules.values() for s in m.sources}
    problems = []

    for cycle in cycles(modules):
        problems.append("modules form a cycle: " + " -> ".join(cycle))
    for m in sorted(modules.values(), key=lambda m: m.name):
        if m.folder.startswith("src" + os.sep):
            for dep in sorted(m.deps):
                if dep.startswith("qev_tools_"):
                    problems.append(f"{m.folder}/CMakeLists.txt: {m.name} has {dep} among its DEPS; "
                                    "src/ may use tools/ only through TEST_DEPS")
        for dep in sorted(m.deps | m.test_deps):
            if dep not in modules:
                problems.append(f"{m.folder}/CMakeLists.txt: {m.name} names {dep}, which no module defines")

    allowed = {}
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), ROOT)
                module = owner_of(path, by_folder, by_source)
                if module is None:
                    problems.append(f"{path}: belongs to no module")
                    continue
                test = is_test_code(path, module)
                key = (module.name, test)
                if key not in allowed:
                    start = set(module.deps) | (set(module.test_deps) if test else set())
                    allowed[key] = closure(modules, start) | {module.name}
                with open(os.path.join(ROOT, path), errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    header = resolve(match.group(1), path)
                    if header is None:
                        continue
                    target = owner_of(header, by_folder, by_source)
                    if target is None or target.name in allowed[key]:
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    what = "DEPS and TEST_DEPS" if test else "DEPS"
                    problems.append(f"{path}:{line}: includes {match.group(1)} of {target.name}, "
                                    f"which is not among the {what} of {module.name}")

    for p in problems:
        print("check_boundaries: " + p, file=sys.stderr)
    if problems:
        print(f"check_boundaries: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"check_boundaries: {len(modules)} modules, boundaries hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
