#!/usr/bin/env python3
"""scripts/configure-build.sh on a small project: a new folder becomes a Debug build, a folder
configured before keeps what it was configured with."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "configure-build.sh")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


class ConfigureBuildTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.dir.name, "source")
        os.mkdir(self.source)
        with open(os.path.join(self.source, "CMakeLists.txt"), "w", encoding="utf-8") as lists:
            lists.write("cmake_minimum_required(VERSION 3.25)\nproject(probe NONE)\n")

    def tearDown(self):
        self.dir.cleanup()

    def configure(self, build):
        subprocess.run([SCRIPT, self.source, build], check=True, capture_output=True)

    def test_build_type_and_generator_of_each_folder(self):
        # (name, how the folder was configured before or None, expected build type and generator)
        cases = [
            ("a new folder", None, "Debug", "Ninja"),
            ("a Release folder", ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], "Release", "Ninja"),
            ("a Makefile folder", ["-G", "Unix Makefiles", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
             "RelWithDebInfo", "Unix Makefiles"),
        ]
        for name, before, build_type, generator in cases:
            with self.subTest(name):
                build = os.path.join(self.dir.name, name.replace(" ", "-"))
                if before is not None:
                    subprocess.run(["cmake", "-S", self.source, "-B", build, *before], check=True,
                                   capture_output=True)
                self.configure(build)
                self.assertEqual(cache_value(build, "CMAKE_BUILD_TYPE"), build_type)
                self.assertEqual(cache_value(build, "CMAKE_GENERATOR"), generator)


if __name__ == "__main__":
    sys.exit(unittest.main())
