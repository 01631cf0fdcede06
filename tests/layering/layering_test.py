#!/usr/bin/env python3
"""The layering rules on small made-up trees, with exact answers."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering  # noqa: E402

# A made-up build in building order: base, then two program trees, then a
# double and a program that keeps its packages in its own folder.
NOTES = """
library base/error base_error
library base/fmt base_fmt base_error
test base/error error_test.cpp DEPS base_error base_fmt
library tools/m/internal/proto m_proto base_fmt
library tools/m/internal/agent m_journal m_proto
library tools/m/internal/agent m_agent m_journal m_proto
test tools/m/internal/agent agent_test.cpp DEPS m_agent fake_service
library tools/m/cmd/m m_cmd m_agent
library apps/d/internal/ipc d_ipc base_fmt
library apps/keeper keeper base_error
library testing/fake-service fake_service m_proto
"""


def Crossings(files, notes=NOTES):
    build = layering.read_build(notes.splitlines())
    return sorted((c.rule, c.source, c.target, c.where) for c in layering.check(build, files))


class CheckTest(unittest.TestCase):
    def test_includes(self):
        cases = [
            # (what, files, crossings)
            ("an include of an earlier package",
             {"tools/m/internal/agent/agent.cpp": [(3, "tools/m/internal/proto/proto.h"), (4, "base/fmt/fmt.h")]},
             []),
            ("an include inside the package",
             {"base/fmt/fmt.cpp": [(1, "base/fmt/fmt.h")]}, []),
            ("base includes a program's package",
             {"base/fmt/fmt.cpp": [(2, "tools/m/internal/proto/proto.h")]},
             [("later", "base/fmt", "tools/m/internal/proto", "base/fmt/fmt.cpp:2")]),
            ("a package includes one after it in its own tree",
             {"tools/m/internal/proto/proto.h": [(7, "tools/m/internal/agent/journal.h")]},
             [("later", "tools/m/internal/proto", "tools/m/internal/agent", "tools/m/internal/proto/proto.h:7")]),
            ("apps includes the tools tree's internal/",
             {"apps/d/internal/ipc/ipc.h": [(9, "tools/m/internal/proto/proto.h")]},
             [("internal", "apps/d/internal/ipc", "tools/m/internal/proto", "apps/d/internal/ipc/ipc.h:9")]),
            ("tools includes the apps tree's internal/: later and another tree's",
             {"tools/m/cmd/m/main.cpp": [(4, "apps/d/internal/ipc/ipc.h")]},
             [("internal", "tools/m/cmd/m", "apps/d/internal/ipc", "tools/m/cmd/m/main.cpp:4"),
              ("later", "tools/m/cmd/m", "apps/d/internal/ipc", "tools/m/cmd/m/main.cpp:4")]),
            ("an internal/ folder of a tree that is no package yet",
             {"apps/d/internal/ipc/ipc.cpp": [(2, "tools/other/internal/x/x.h")]},
             [("internal", "apps/d/internal/ipc", "tools/other", "apps/d/internal/ipc/ipc.cpp:2")]),
            ("a program's cmd/ includes its own tree's internal/",
             {"tools/m/cmd/m/main.cpp": [(1, "tools/m/internal/agent/agent.h")]}, []),
            ("a program folder's own internal/ is its own tree",
             {"apps/keeper/internal/keeper/keeper.cpp": [(1, "apps/keeper/internal/keeper/keeper.h")]}, []),
            ("a double may include what it stands in for",
             {"testing/fake-service/service.cpp": [(5, "tools/m/internal/proto/proto.h")]}, []),
            ("generated headers are not checked",
             {"base/fmt/fmt.cpp": [(1, "config/settings.h")]}, []),
            ("a library includes header-only test support",
             {"base/fmt/fmt.cpp": [(2, "testing/support/temp_dir.h")]},
             [("later", "base/fmt", "testing/support", "base/fmt/fmt.cpp:2")]),
            ("tests and doubles include header-only test support",
             {"base/error/error_test.cpp": [(2, "testing/support/temp_dir.h")],
              "testing/fake-service/service.cpp": [(3, "testing/support/temp_dir.h")]}, []),
            ("an include in angle brackets of the project's own trees",
             {"base/fmt/fmt.cpp": layering.includes_of(["#include <string>\n",
                                                        "#include <tools/m/internal/proto/proto.h>\n"])},
             [("later", "base/fmt", "tools/m/internal/proto", "base/fmt/fmt.cpp:2")]),
            ("a file outside every package is not checked",
             {"tests/e2e/run_test.cpp": [(1, "apps/d/internal/ipc/ipc.h")]}, []),
        ]
        for what, files, want in cases:
            with self.subTest(what):
                self.assertEqual(Crossings(files), sorted(want))

    def test_test_code(self):
        cases = [
            ("a test includes the doubles and its declared deps",
             {"base/error/error_test.cpp": [(1, "base/fmt/fmt.h")],
              "tools/m/internal/agent/agent_test.cpp": [(2, "testing/fake-service/service.h")]}, []),
            ("a test includes a later package it does not declare",
             {"base/error/error_test.cpp": [(3, "tools/m/internal/proto/proto.h")]},
             [("later", "base/error", "tools/m/internal/proto", "base/error/error_test.cpp:3")]),
            ("a library source includes a double",
             {"tools/m/internal/agent/agent.cpp": [(6, "testing/fake-service/service.h")]},
             [("later", "tools/m/internal/agent", "testing/fake-service", "tools/m/internal/agent/agent.cpp:6")]),
            ("a header only tests include is test code",
             {"tools/m/internal/agent/agent_test.cpp": [(1, "tools/m/internal/agent/fixture.h")],
              "tools/m/internal/agent/fixture.h": [(4, "testing/fake-service/service.h")]}, []),
            ("a header that library code includes too is not",
             {"tools/m/internal/agent/agent_test.cpp": [(1, "tools/m/internal/agent/fixture.h")],
              "tools/m/internal/agent/agent.cpp": [(1, "tools/m/internal/agent/fixture.h")],
              "tools/m/internal/agent/fixture.h": [(4, "testing/fake-service/service.h")]},
             [("later", "tools/m/internal/agent", "testing/fake-service", "tools/m/internal/agent/fixture.h:4")]),
        ]
        for what, files, want in cases:
            with self.subTest(what):
                self.assertEqual(Crossings(files), sorted(want))

    def test_declared_deps(self):
        notes = NOTES + "library tools/m/internal/proto m_proto_extra m_agent base_error\n"
        self.assertEqual(Crossings({}, notes),
                         [("dep", "tools/m/internal/proto", "tools/m/internal/agent", "m_proto_extra -> m_agent")])
        # Targets the build does not declare (system libraries) are not packages.
        self.assertEqual(Crossings({}, NOTES + "library base/fmt base_fmt_x Threads::Threads tl::expected\n"), [])


    def test_programs_outside_packages(self):
        # A program whose folder is no package, a test program outside
        # every package, and the same test program noted again as a program
        # (the build notes every executable).
        notes = NOTES + """
library tools/p/internal/core p_core base_fmt
library tools/p/internal/extra p_extra base_fmt
program tools/p/cmd/p main.cpp DEPS p_core
test tests/e2e run_test.cpp DEPS d_ipc m_agent
program tests/e2e run_test.cpp DEPS d_ipc m_agent GTest::gtest
"""
        main = "tools/p/cmd/p/main.cpp"
        cases = [
            ("a main includes what it links, directly or through its deps",
             {main: [(1, "tools/p/internal/core/core.h"), (2, "base/fmt/fmt.h")]}, []),
            ("a main includes another tree's internal/",
             {main: [(3, "apps/d/internal/ipc/ipc.h")]},
             [("internal", "tools/p/cmd/p", "apps/d/internal/ipc", f"{main}:3"),
              ("later", "tools/p/cmd/p", "apps/d/internal/ipc", f"{main}:3")]),
            ("a main includes its own tree's package it does not link",
             {main: [(4, "tools/p/internal/extra/extra.h")]},
             [("later", "tools/p/cmd/p", "tools/p/internal/extra", f"{main}:4")]),
            ("a main may not include the doubles",
             {main: [(5, "testing/fake-service/service.h")]},
             [("later", "tools/p/cmd/p", "testing/fake-service", f"{main}:5")]),
            ("a header only the main includes is the main's",
             {main: [(1, "tools/p/cmd/p/words.h")], "tools/p/cmd/p/words.h": [(2, "apps/d/internal/ipc/ipc.h")]},
             [("internal", "tools/p/cmd/p", "apps/d/internal/ipc", "tools/p/cmd/p/words.h:2"),
              ("later", "tools/p/cmd/p", "apps/d/internal/ipc", "tools/p/cmd/p/words.h:2")]),
            ("a file under apps/ of no program nor package",
             {"apps/d/cmd/x/x.cpp": [(1, "tools/m/internal/proto/proto.h")]},
             [("internal", "apps/d/cmd/x", "tools/m/internal/proto", "apps/d/cmd/x/x.cpp:1")]),
            ("an end-to-end test includes any tree's internal/ it links, and the doubles",
             {"tests/e2e/run_test.cpp": [(1, "apps/d/internal/ipc/ipc.h"), (2, "tools/m/internal/proto/proto.h"),
                                         (3, "testing/fake-service/service.h")]}, []),
            ("an end-to-end test includes a package it does not link",
             {"tests/e2e/run_test.cpp": [(4, "apps/keeper/keeper.h")]},
             [("later", "tests/e2e", "apps/keeper", "tests/e2e/run_test.cpp:4")]),
        ]
        for what, files, want in cases:
            with self.subTest(what):
                self.assertEqual(Crossings(files, notes), sorted(want))
        build = layering.read_build(notes.splitlines())
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "tools/p/cmd/p"))
            with open(os.path.join(root, main), "w") as f:
                f.write('#include "apps/d/internal/ipc/ipc.h"\n')
            self.assertEqual(layering.scan(root, build), {main: [(1, "apps/d/internal/ipc/ipc.h")]})

class AllowedTest(unittest.TestCase):
    def test_judge(self):
        crossing = layering.Crossing("internal", "apps/d/internal/ipc", "tools/m/internal/proto", "ipc.h:9")
        allowed, problems = layering.read_allowed([
            "# a comment",
            "",
            "internal apps/d/internal/ipc tools/m/internal/proto the framing moves to wire/",
            "later tools/m/internal/proto tools/m/internal/agent gone already",
        ])
        self.assertEqual(problems, [])
        self.assertEqual(layering.judge([crossing], allowed), [
            "allowed line 4 (later tools/m/internal/proto tools/m/internal/agent) matches nothing any more: remove it"])
        self.assertEqual(layering.judge([crossing], {}), [
            "internal: apps/d/internal/ipc -> tools/m/internal/proto (ipc.h:9)"])

    def test_malformed_lines(self):
        _, problems = layering.read_allowed([
            "internal apps/d/internal/ipc tools/m/internal/proto",
            "sideways a b because",
            "dep a b reason",
            "dep a b reason again",
        ])
        self.assertEqual(problems, [
            "allowed line 1: want '<dep|later|internal> <from> <to> <reason>': "
            "internal apps/d/internal/ipc tools/m/internal/proto",
            "allowed line 2: want '<dep|later|internal> <from> <to> <reason>': sideways a b because",
            "allowed line 4: repeats line 3",
        ])


class ScanTest(unittest.TestCase):
    def test_scan_reads_quoted_includes_of_package_files(self):
        build = layering.read_build(NOTES.splitlines())
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "base/fmt"))
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, "base/fmt/fmt.cpp"), "w") as f:
                f.write('#include "base/fmt/fmt.h"\n#include <string>\n  #  include "base/error/error.h"\n'
                        '// #include "x.h" in a comment\n')
            with open(os.path.join(root, "base/fmt/notes.txt"), "w") as f:
                f.write('#include "base/fmt/fmt.h"\n')
            with open(os.path.join(root, "docs/a.cpp"), "w") as f:
                f.write('#include "tools/m/internal/agent/agent.h"\n')
            self.assertEqual(layering.scan(root, build),
                             {"base/fmt/fmt.cpp": [(1, "base/fmt/fmt.h"), (3, "base/error/error.h")]})


if __name__ == "__main__":
    unittest.main()
