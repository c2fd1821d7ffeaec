#!/usr/bin/env python3
"""The rules of scripts/check-test-properties.py, one made-up test record per rule."""

import importlib.util
import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_found = importlib.util.spec_from_file_location("check_test_properties",
                                               os.path.join(ROOT, "scripts", "check-test-properties.py"))
check = importlib.util.module_from_spec(_found)
_found.loader.exec_module(check)

PROGRAM = "/build/tests/core_test"
GUI_PROGRAM = "/build/tests/app_unit_tests"
KEYRING = "/src/tests/support/Keyring/run-in-keyring.sh"
DOVECOT_DIR = "QH_DOVECOT_DIR=/build/tests/dovecot-fixture"
OFFSCREEN = "QT_QPA_PLATFORM=set:offscreen"
NOTO = ["FONTCONFIG_FILE=/build/tests/fonts/NotoSans.conf", "QH_DESKTOP_FONT=Noto Sans"]
DEJAVU = ["FONTCONFIG_FILE=/build/tests/fonts/DejaVuSans.conf", "QH_DESKTOP_FONT=DejaVu Sans"]


def record(labels=("unit",), command=(PROGRAM,), timeout=60, **properties):
    """A test as `ctest --show-only=json-v1` gives it; keyword arguments add properties."""
    props = [{"name": "LABELS", "value": list(labels)}] if labels else []
    if timeout is not None:
        props.append({"name": "TIMEOUT", "value": timeout})
    props += [{"name": name, "value": value} for name, value in properties.items()]
    return {"name": "Suite.Case", "command": list(command), "properties": props}


# (what the record shows, the record, the sanitizer builds' variables, the problems expected)
CASES = [
    ("a unit test with all it needs", record(), [], []),
    ("no timeout", record(timeout=None), [], ["no timeout"]),
    ("a zero timeout", record(timeout=0), [], ["no timeout"]),
    ("no label", record(labels=()), [], ["no label"]),
    ("a label of no family", record(labels=("slow",)), [], ["unknown label(s) slow"]),
    ("unit with another family", record(labels=("unit", "sqlite")), [], ["label unit together with sqlite"]),
    ("dovecot with its fixture and folder",
     record(labels=("dovecot",), FIXTURES_REQUIRED=["dovecot"], ENVIRONMENT=[DOVECOT_DIR]), [], []),
    ("dovecot without the fixture", record(labels=("dovecot",), ENVIRONMENT=[DOVECOT_DIR]), [],
     ["label dovecot without FIXTURES_REQUIRED dovecot"]),
    ("dovecot without the folder", record(labels=("dovecot",), FIXTURES_REQUIRED=["dovecot"]), [],
     ["label dovecot without QH_DOVECOT_DIR"]),
    ("the fixture's own start", record(labels=("dovecot",), FIXTURES_SETUP="dovecot"), [], []),
    ("the fixture needed without the label", record(labels=("sqlite",), FIXTURES_REQUIRED=["dovecot"]), [],
     ["needs the Dovecot fixture without label dovecot"]),
    ("a keyring test in its session", record(labels=("keyring",), command=(KEYRING, PROGRAM)), [], []),
    ("the keyring session without the label", record(command=(KEYRING, PROGRAM)), [],
     ["runs in the keyring session without label keyring"]),
    ("the label without the keyring session", record(labels=("keyring",)), [],
     ["label keyring without the keyring session"]),
    ("a GUI program offscreen", record(command=(GUI_PROGRAM,), ENVIRONMENT_MODIFICATION=[OFFSCREEN], ENVIRONMENT=NOTO),
     [], []),
    ("a GUI program without offscreen", record(command=(GUI_PROGRAM,), ENVIRONMENT=NOTO), [],
     ["Qt GUI program without QT_QPA_PLATFORM=offscreen"]),
    ("a GUI program on the machine's fonts", record(command=(GUI_PROGRAM,), ENVIRONMENT_MODIFICATION=[OFFSCREEN]), [],
     ["Qt GUI program without a private fontconfig for its desktop font"]),
    ("a GUI program naming a font it does not choose",
     record(command=(GUI_PROGRAM,), ENVIRONMENT_MODIFICATION=[OFFSCREEN], ENVIRONMENT=NOTO[1:]), [],
     ["Qt GUI program without a private fontconfig for its desktop font"]),
    ("a sanitizer build with suppressions",
     record(ENVIRONMENT_MODIFICATION=["TSAN_OPTIONS=string_append: suppressions=/src/tsan.supp"]),
     ["TSAN_OPTIONS"], []),
    ("a sanitizer build without suppressions", record(), ["TSAN_OPTIONS"], ["no TSAN_OPTIONS suppressions"]),
]


class CheckTestPropertiesTest(unittest.TestCase):
    def setUp(self):
        # Which programs link Qt GUI is read from the files; these programs exist only here.
        self.links_qt_gui = check.links_qt_gui
        check.links_qt_gui = lambda program: program == GUI_PROGRAM

    def tearDown(self):
        check.links_qt_gui = self.links_qt_gui

    def test_each_rule_reports_its_problem_alone(self):
        for name, test, sanitizers, expected in CASES:
            with self.subTest(name):
                self.assertEqual(check.problems_of(test, sanitizers), expected)

    def test_a_build_reports_unbuilt_programs_and_labels_ctest_lists_wrongly(self):
        unbuilt = record(command=())
        built = record(labels=("sqlite",))
        cases = [
            ("every test built and listed", [built], {"sqlite"}, set()),
            ("a test not built", [built, unbuilt], {"sqlite", "unit"}, {("(no program)", "not built")}),
            ("a label ctest lists that no test carries", [built], {"sqlite", "gmail"},
             {("ctest --print-labels", "differs from the tests' labels: gmail")}),
        ]
        for name, tests, printed, expected in cases:
            with self.subTest(name):
                self.assertEqual(set(check.failures_of(tests, printed, [])), expected)

    def test_every_gui_program_runs_under_every_desktop_font(self):
        def gui(program, font):
            return record(command=(program,), ENVIRONMENT_MODIFICATION=[OFFSCREEN], ENVIRONMENT=font)
        other = "/build/tests/other_gui_tests"
        check.links_qt_gui = lambda program: program in (GUI_PROGRAM, other)
        cases = [
            ("both under both", [gui(GUI_PROGRAM, NOTO), gui(GUI_PROGRAM, DEJAVU), gui(other, NOTO), gui(other, DEJAVU)],
             set()),
            ("one under one only", [gui(GUI_PROGRAM, NOTO), gui(GUI_PROGRAM, DEJAVU), gui(other, NOTO)],
             {("other_gui_tests", "never runs under DejaVu Sans")}),
        ]
        for name, tests, expected in cases:
            with self.subTest(name):
                self.assertEqual(set(check.failures_of(tests, {"unit"}, [])), expected)


if __name__ == "__main__":
    sys.exit(unittest.main())
