#!/usr/bin/env python3
"""test_repeat_report.py DIR: the summary of scripts/test-repeat.sh's runs.

Reads the CTest JUnit reports DIR/<suite>-<run>.xml (and DIR/win-<run>.e2e.log, a failed
end-to-end run of the Windows program) and prints each test that failed: the GoogleTest case when
the output names one, else the CTest test (a crash, a sanitizer report, a time-out), with the
number of runs it failed in and the output of its first failure. Exits 1 when any failed.
"""
import collections
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

RUN = re.compile(r"^\[ RUN      \] (\S+)$", re.M)
FAILED = re.compile(r"^\[  FAILED  \] (\S+) \(", re.M)
TAIL_LINES = 80


def case_output(out, name):
    """The output of one GoogleTest case, from its RUN line to its FAILED line."""
    start = out.find("[ RUN      ] " + name + "\n")
    end = out.find("[  FAILED  ] " + name + " (", max(start, 0))
    if start < 0 or end < 0:
        return out
    return out[start:out.find("\n", end) + 1]


def failures_of(report):
    """(test name, output) for each failure in one JUnit report."""
    try:
        root = ET.parse(report).getroot()
    except ET.ParseError as err:
        yield os.path.basename(report), "unreadable report: %s\n" % err
        return
    for case in root.iter("testcase"):
        if case.get("status") in ("run", "notrun", "disabled") and case.find("failure") is None:
            continue
        out = case.findtext("system-out") or ""
        names = FAILED.findall(out)
        if names:
            for name in dict.fromkeys(names):
                yield "%s (%s)" % (name, case.get("name")), case_output(out, name)
        else:
            # A crash, a sanitizer's report or a time-out: the case that was running, if any.
            running = RUN.findall(out)
            where = running[-1] + " (%s" % case.get("name") if running else "(" + case.get("name")
            tail = "\n".join(out.splitlines()[-TAIL_LINES:])
            yield "%s: no verdict: crash, sanitizer or time-out)" % where, tail


def main():
    folder = sys.argv[1]
    counts = collections.Counter()
    first = {}
    runs = collections.Counter()
    for report in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        suite = os.path.basename(report).split("-")[0]
        runs[suite] += 1
        for name, out in failures_of(report):
            key = "%s: %s" % (suite, name)
            counts[key] += 1
            first.setdefault(key, (report, out))
    for log in sorted(glob.glob(os.path.join(folder, "win-*.e2e.log"))):
        key = "win: the Windows program's end-to-end run"
        counts[key] += 1
        with open(log, errors="replace") as f:
            first.setdefault(key, (log, "\n".join(f.read().splitlines()[-TAIL_LINES:])))
    summary = ", ".join("%s %d" % (s, n) for s, n in sorted(runs.items()))
    if not counts:
        print("test-repeat: no failure in %s runs" % (summary or "no"))
        return 0
    for key, n in counts.most_common():
        report, out = first[key]
        print("=" * 100)
        print("FAILED %dx  %s\n  first in %s" % (n, key, report))
        print("-" * 100)
        print(out.rstrip())
    print("=" * 100)
    print("test-repeat: %d tests failed in %s runs:" % (len(counts), summary))
    for key, n in counts.most_common():
        print("  %3dx  %s" % (n, key))
    return 1


if __name__ == "__main__":
    sys.exit(main())
