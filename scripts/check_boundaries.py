#!/usr/bin/env python3
"""Checks that the modules' boundaries hold (run by `make test`, before any build).

A module is a folder whose CMakeLists.txt calls qev_module() (cmake/qev.cmake), or a program
made with qev_tool(). The check fails when
  - a file includes a header of a module outside what its module may use: the module itself and
    its DEPS, directly or through their DEPS; test code (*_test.cpp, *_fuzz.cpp, test-support
    headers, and every module under tests/) may also use the module's TEST_DEPS and theirs;
  - modules form a cycle through their DEPS;
  - a module under src/ has a module of tools/ among its DEPS (src/ may use tools/ only in tests,
    through TEST_DEPS);
  - a module under src/ has among its DEPS a module of a layer that it may not use (LAYERS
    below), or stands in no layer.
Benchmarks (bench/) link every library and are not checked. Headers are read as the compiler
would find them: by their path from src/ or from the repository's root, or beside the file.

    scripts/check_boundaries.py [repository root]

scripts/check_boundaries_test.py tests the check (`make boundary-check` runs both).
"""
import os
import re
import sys

SCANNED = ("src", "tools", "tests")
SOURCE_SUFFIXES = (".cpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CALL = re.compile(r"\b(qev_module|qev_tool|target_link_libraries)\s*\(", re.S)
TARGET = re.compile(r"^\$<TARGET_NAME_IF_EXISTS:([^>]+)>$")

# The layers of src/, by the first folder below src/, with their rank. A module may use the
# modules of its own layer and of every layer of a lower rank, except that the multiplexer serves
# only the tunnel client and what stands on it: yamux is used from the client layer up. Only DEPS
# are held to the order: tools/ and tests/ stand in no layer and may use every one, and a unit
# test may drive its code with a piece of a higher layer through its TEST_DEPS (vantik/io's
# tests run over multiplexer streams).
LAYERS = {
    "base": 0,
    "platform": 1,
    "yamux": 1,
    "vantik": 2,
    "assets": 2,
    "pkg": 3,
    "client": 4,
    "internal": 5,
    "cmd": 6,
}
YAMUX_FROM = "client"


class Module:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder  # relative to the repository's root
        self.deps = set()
        self.test_deps = set()
        self.sources = set()  # files named by qev_tool, relative to the root

    @property
    def test_only(self):
        return self.folder.startswith("tests" + os.sep)


def layer_of(folder):
    """The layer of a module's folder (relative to the repository's root): the first folder below
    src/, whether LAYERS knows it or not; None outside src/."""
    parts = folder.split(os.sep)
    return parts[1] if parts[0] == "src" and len(parts) > 1 else None


def may_use(user, dep):
    """Whether a module of layer `user` may use one of layer `dep` (both in LAYERS)."""
    if user == dep:
        return True
    if dep == "yamux":
        return LAYERS[user] >= LAYERS[YAMUX_FROM]
    return LAYERS[dep] < LAYERS[user]


def layer_problem(user, dep):
    """What is wrong with a module of layer `user` using one of layer `dep` (None: layers outside
    src/, which the order does not bind), or None when nothing is."""
    if user is None or dep is None or user not in LAYERS or dep not in LAYERS or may_use(user, dep):
        return None
    below = [name for name in sorted(LAYERS, key=lambda n: (-LAYERS[n], n))
             if name != user and may_use(user, name)]
    return f"against the layer order: {user} " + (f"may use only {', '.join(below)}" if below
                                                  else "may use no other layer")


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


def read_modules(root):
    modules = {}
    links = []
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            if "CMakeLists.txt" not in files:
                continue
            rel = os.path.relpath(folder, root)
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
                        m.sources.add(os.path.relpath(os.path.join(folder, s), root))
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
    """The module a file (relative to the root) belongs to: a program that names it, else the module
    of its folder or of the nearest folder above it."""
    if path in by_source:
        return by_source[path]
    folder = os.path.dirname(path)
    while folder:
        if folder in by_folder:
            return by_folder[folder]
        folder = os.path.dirname(folder)
    return None


def resolve(include, path, root):
    for base in (os.path.dirname(path), "src", ""):
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    """The problems of the repository at `root`, one text each (none when its boundaries hold),
    and the number of its modules."""
    modules = read_modules(root)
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
        layer = layer_of(m.folder)
        if layer is not None and layer not in LAYERS:
            problems.append(f"{m.folder}/CMakeLists.txt: {m.name} stands in no layer (src/{layer} is "
                            "missing from LAYERS in scripts/check_boundaries.py and from the README)")
            continue
        for dep in sorted(m.deps):
            why = layer_problem(layer, layer_of(modules[dep].folder)) if dep in modules else None
            if why:
                problems.append(f"{m.folder}/CMakeLists.txt: {m.name} has {dep} among its DEPS, {why}")

    allowed = {}
    for top in SCANNED:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                module = owner_of(path, by_folder, by_source)
                if module is None:
                    problems.append(f"{path}: belongs to no module")
                    continue
                test = is_test_code(path, module)
                key = (module.name, test)
                if key not in allowed:
                    start = set(module.deps) | (set(module.test_deps) if test else set())
                    allowed[key] = closure(modules, start) | {module.name}
                with open(os.path.join(root, path), errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    header = resolve(match.group(1), path, root)
                    if header is None:
                        continue
                    target = owner_of(header, by_folder, by_source)
                    if target is None or target.name in allowed[key]:
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    what = "DEPS and TEST_DEPS" if test else "DEPS"
                    problems.append(f"{path}:{line}: includes {match.group(1)} of {target.name}, "
                                    f"which is not among the {what} of {module.name}")
    return problems, len(modules)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems, count = check(root)
    for p in problems:
        print("check_boundaries: " + p, file=sys.stderr)
    if problems:
        print(f"check_boundaries: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"check_boundaries: {count} modules, boundaries hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
