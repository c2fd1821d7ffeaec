#!/usr/bin/env python3
"""Checks that every CTest test of a build carries what its labels and its program need.

Usage: check-test-properties.py BUILD_DIR

Reads the tests through `ctest --show-only=json-v1` and the labels through `ctest --print-labels`,
and fails (exit 1) when a test
  - has no label, or one outside the families the README names, or `unit` with another family;
  - is labelled `dovecot` without the Dovecot fixture and its folder (the fixture's own start and
    stop excepted), or needs the fixture without the label;
  - has no timeout (CTest would wait for a stuck test until the whole run is killed);
  - runs inside the private keyring session without the label `keyring`, or carries the label
    without running there;
  - runs a program linked with Qt GUI without QT_QPA_PLATFORM=offscreen, or without a private
    fontconfig file (FONTCONFIG_FILE) choosing its desktop font (QH_DESKTOP_FONT), or such a program
    runs under only some of the desktop fonts that the others run under;
  - lacks the sanitizer suppressions of a sanitizer build.
"""

import collections
import json
import os
import subprocess
import sys

FAMILIES = {"unit", "sqlite", "keyring", "gmail", "dovecot", "cloud"}
KEYRING_LAUNCHER = "run-in-keyring.sh"


def ctest(build, *args):
    return subprocess.run(["ctest", *args], cwd=build, check=True, capture_output=True, text=True).stdout


def cache_flag(build, name):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip().upper() in {"ON", "1", "TRUE", "YES", "Y"}
    except OSError:
        pass
    return False


_gui_programs = {}


def links_qt_gui(program):
    if program not in _gui_programs:
        try:
            dynamic = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True).stdout
        except (OSError, subprocess.CalledProcessError):
            dynamic = ""
        _gui_programs[program] = "libQt6Gui.so" in dynamic
    return _gui_programs[program]


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def is_positive_number(value):
    try:
        return float(value) > 0
    except (TypeError, ValueError):
        return False


def desktop_font(test):
    """The desktop font the test's run names, or None."""
    for p in test.get("properties", []):
        if p["name"] == "ENVIRONMENT":
            for e in as_list(p["value"]):
                if e.startswith("QH_DESKTOP_FONT="):
                    return e.split("=", 1)[1]
    return None


def problems_of(test, sanitizers):
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = set(as_list(props.get("LABELS")))
    environment = as_list(props.get("ENVIRONMENT"))
    modifications = as_list(props.get("ENVIRONMENT_MODIFICATION"))
    command = test.get("command") or []
    launched = bool(command) and os.path.basename(command[0]) == KEYRING_LAUNCHER
    program = command[1] if launched and len(command) > 1 else (command[0] if command else "")

    found = []
    if not is_positive_number(props.get("TIMEOUT")):
        found.append("no timeout")
    if not labels:
        found.append("no label")
    if labels - FAMILIES:
        found.append("unknown label(s) " + ", ".join(sorted(labels - FAMILIES)))
    if "unit" in labels and len(labels) > 1:
        found.append("label unit together with " + ", ".join(sorted(labels - {"unit"})))

    required = as_list(props.get("FIXTURES_REQUIRED"))
    fixture_itself = "dovecot" in as_list(props.get("FIXTURES_SETUP")) + as_list(props.get("FIXTURES_CLEANUP"))
    if "dovecot" in labels and not fixture_itself:
        if "dovecot" not in required:
            found.append("label dovecot without FIXTURES_REQUIRED dovecot")
        if not any(e.startswith("QH_DOVECOT_DIR=") for e in environment):
            found.append("label dovecot without QH_DOVECOT_DIR")
    if "dovecot" in required and "dovecot" not in labels:
        found.append("needs the Dovecot fixture without label dovecot")

    if launched and "keyring" not in labels:
        found.append("runs in the keyring session without label keyring")
    if "keyring" in labels and not launched:
        found.append("label keyring without the keyring session")

    if program and links_qt_gui(program):
        offscreen = "QT_QPA_PLATFORM=offscreen" in environment or any(
            m.startswith("QT_QPA_PLATFORM=set:offscreen") for m in modifications)
        if not offscreen:
            found.append("Qt GUI program without QT_QPA_PLATFORM=offscreen")
        if not desktop_font(test) or not any(e.startswith("FONTCONFIG_FILE=") for e in environment):
            found.append("Qt GUI program without a private fontconfig for its desktop font")

    for variable in sanitizers:
        if not any(m.startswith(variable + "=") and "suppressions=" in m for m in modifications):
            found.append(f"no {variable} suppressions")
    return found


def failures_of(tests, printed, sanitizers):
    """(program, problem) -> names of the tests that have it, for the tests of a build and the
    labels `ctest --print-labels` printed."""
    carried = set()
    # One line per program and problem: a fault in the build files hits every case of a program.
    failures = collections.defaultdict(list)
    # The desktop fonts each program linked with Qt GUI runs under, and its tests' names.
    fonts_of = collections.defaultdict(set)
    names_of = collections.defaultdict(list)
    for test in tests:
        for p in test.get("properties", []):
            if p["name"] == "LABELS":
                carried.update(as_list(p["value"]))
        command = test.get("command") or []
        if not command:
            failures[("(no program)", "not built")].append(test["name"])
            continue
        launched = os.path.basename(command[0]) == KEYRING_LAUNCHER and len(command) > 1
        program = os.path.basename(command[1] if launched else command[0])
        for problem in problems_of(test, sanitizers):
            failures[(program, problem)].append(test["name"])
        if desktop_font(test):
            fonts_of[program].add(desktop_font(test))
            names_of[program].append(test["name"])

    # A window fitted to one font may not fit another: every program of windows runs under each.
    every_font = set().union(*fonts_of.values())
    for program, fonts in fonts_of.items():
        if fonts != every_font:
            failures[(program, "never runs under " + ", ".join(sorted(every_font - fonts)))] += names_of[program]

    # What --print-labels lists must be exactly the labels the tests carry.
    if printed != carried:
        failures[("ctest --print-labels", "differs from the tests' labels: " +
                  ", ".join(sorted(printed ^ carried)))].append("")
    return failures


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    build = sys.argv[1]
    tests = json.loads(ctest(build, "--show-only=json-v1"))["tests"]
    sanitizers = []
    if cache_flag(build, "QH_TSAN"):
        sanitizers.append("TSAN_OPTIONS")
    if cache_flag(build, "QH_SANITIZE"):
        sanitizers.append("LSAN_OPTIONS")
    printed = {line.strip() for line in ctest(build, "--print-labels").splitlines()[2:] if line.strip()}
    failures = failures_of(tests, printed, sanitizers)

    for (program, problem), names in sorted(failures.items()):
        shown = ", ".join(n for n in names[:3] if n) + (f" and {len(names) - 3} more" if len(names) > 3 else "")
        print(f"test properties: {program}: {problem}" + (f" ({shown})" if shown else ""), file=sys.stderr)
    if failures:
        return 1
    print(f"test properties: {len(tests)} tests carry what their labels and programs need")
    return 0


if __name__ == "__main__":
    sys.exit(main())
