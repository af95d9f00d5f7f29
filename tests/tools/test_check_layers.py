#!/usr/bin/env python3
"""scripts/check-layers.py on small trees written for each case: what it lets through, what it
reports, and its exit status."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

TABLE = """\
# bottom to top
base: src/platform
middle: src/shared src/stratum
upper: src/stats
top: src/main src/tool
"""

# The tree every case starts from: each folder includes only lower layers, by root-relative
# and by folder-relative names, and one include names a generated file that is not in the tree.
CLEAN = {
    "src/platform/net.hpp": "#pragma once\n",
    "src/platform/net.cpp": '#include "platform/net.hpp"\n#include "net.hpp"\n',
    "src/shared/job.hpp": '#pragma once\n#include "platform/net.hpp"\n',
    "src/shared/nested/deep.cpp": '#include "shared/job.hpp"\n#include "generated.h"\n',
    "src/stratum/session.hpp": '#include "platform/net.hpp"\n',
    "src/stats/stats.cpp": '#include "shared/job.hpp"\n#include <vector>\n',
    "src/tool/tool.hpp": "#pragma once\n",
    "src/main/main.cpp": '#include "shared/job.hpp"\n  #  include "platform/net.hpp"\n',
}


def run(files: dict[str, str], table: str = TABLE, *extra: str) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "layers.txt").write_text(table)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), *extra],
                              capture_output=True, text=True, timeout=60)


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        result = run(CLEAN)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.strip(), "check-layers: every include keeps to layers.txt")

    def test_findings(self):
        cases = [
            ("climb", {"src/shared/job.cpp": '#include "tool/tool.hpp"\n'},
             ['src/shared/job.cpp:1: #include "tool/tool.hpp" climbs from middle to top']),
            ("climb found through a folder-relative name",
             {"src/platform/up.cpp": '\n#include "../tool/tool.hpp"\n'},
             ['src/platform/up.cpp:2: #include "../tool/tool.hpp" climbs from base to top',
              'src/platform/up.cpp:2: #include "../tool/tool.hpp" climbs with "..": name it '
              "from an include root"]),
            ("a climbing include up a layer",
             {"src/shared/job_board.cpp": '#include "../stats/stats.hpp"\n',
              "src/stats/stats.hpp": ""},
             ['src/shared/job_board.cpp:1: #include "../stats/stats.hpp" climbs from middle to '
              "upper",
              'src/shared/job_board.cpp:1: #include "../stats/stats.hpp" climbs with "..": '
              "name it from an include root",
              "folder loop: src/shared <-> src/stats"]),
            ("a climbing include anywhere, even into its own folder or a lower layer",
             {"src/shared/nested/near.cpp": '#include "../job.hpp"\n',
              "src/stats/down.cpp": '#include "stats/../shared/job.hpp"\n',
              "bench/speed.cpp": '#include "../src/platform/net.hpp"\n',
              "tests/area/t.cpp": "#include <..\\..\\src/platform/net.hpp>\n",
              "gui/tests/g.cpp": '#include "../../src/platform/net.hpp"\n'},
             ['bench/speed.cpp:1: #include "../src/platform/net.hpp" climbs with "..": name it '
              "from an include root",
              'gui/tests/g.cpp:1: #include "../../src/platform/net.hpp" climbs with "..": name '
              "it from an include root",
              'src/shared/nested/near.cpp:1: #include "../job.hpp" climbs with "..": name it '
              "from an include root",
              'src/stats/down.cpp:1: #include "stats/../shared/job.hpp" climbs with "..": name '
              "it from an include root",
              "tests/area/t.cpp:1: #include <..\\..\\src/platform/net.hpp> climbs with "
              '"..": name it from an include root']),
            ("installed packages are not ours",
             {"gui/web/test/node_modules/pkg/native.c": '#include "../x.h"\n'}, []),
            ("dots that are no step", {"src/platform/dots.cpp": '#include "./net.hpp"\n'
                                                                '#include "net..hpp"\n',
                                       "tests/area/t.cpp": '#include "a/..b/c.hpp"\n'}, []),
            ("peer in the same layer", {"src/stratum/session.cpp": '#include "shared/job.hpp"\n'},
             ['src/stratum/session.cpp:1: #include "shared/job.hpp" reaches across middle to '
              "src/shared"]),
            ("loop", {"src/shared/up.cpp": '#include "stats/s.hpp"\n', "src/stats/s.hpp": ""},
             ['src/shared/up.cpp:1: #include "stats/s.hpp" climbs from middle to upper',
              "folder loop: src/shared <-> src/stats"]),
            ("unnamed source folder", {"src/text/hex.cpp": "", "src/text/sub/a.hpp": ""},
             ["src/text: a source folder that layers.txt does not name",
              "src/text/sub: a source folder that layers.txt does not name"]),
            ("a folder with no source is no finding", {"src/docs/notes.md": "#include \"x\"\n"},
             []),
            ("climb in <...> form", {"src/shared/job.cpp": "#include <tool/tool.hpp>\n"},
             ["src/shared/job.cpp:1: #include <tool/tool.hpp> climbs from middle to top"]),
            ("a <...> name is not looked up in the includer's folder",
             {"src/platform/up.cpp": "#include <net.hpp>\n#include <string>\n"}, []),
            ("libraries linking up and across",
             {"src/CMakeLists.txt": "kyv_module(platform LINKS Threads::Threads\n"
                                    "  kyv_tool)  # kyv_main only in a comment\n"
                                    "# target_link_libraries(kyv_platform kyv_main)\n"
                                    "kyv_module(stats EXCLUDE kyv_main.cpp LINKS kyv_shared)\n"
                                    'target_link_libraries(kyv_stratum PRIVATE "kyv_shared")\n'},
             ["src/CMakeLists.txt:2: kyv_platform links kyv_tool, which climbs from base to top",
              "src/CMakeLists.txt:5: kyv_stratum links kyv_shared, which reaches across middle "
              "to src/shared"]),
        ]
        for name, added, expected in cases:
            with self.subTest(name):
                result = run({**CLEAN, **added})
                self.assertEqual(result.stdout.splitlines(), expected or
                                 ["check-layers: every include keeps to layers.txt"])
                self.assertEqual(result.returncode, 1 if expected else 0, result.stderr)

    def test_readme_table(self):
        header = "Text\n\n| layer | folders |\n| --- | --- |\n"
        rows = ["| top | `src/main`, `src/tool` |", "| upper | `src/stats` (with `sub/`) |",
                "| middle | `src/shared`, `src/stratum` |", "| base | `src/platform` |"]
        cases = [
            ("same as the table", rows, []),
            ("row missing", rows[:1] + rows[2:],
             ["README.md: the layer table has no row for upper (src/stats in layers.txt)"]),
            ("other folders", rows[:2] + ["| middle | `src/shared` |"] + rows[3:],
             ["README.md:7: the row for middle names src/shared, layers.txt src/shared "
              "src/stratum"]),
            ("row of no layer", rows + ["| floor | `src/floor` |"],
             ["README.md:9: the layer table's row floor is no layer of layers.txt"]),
            ("other order", rows[1:2] + rows[:1] + rows[2:],
             ["README.md:3: the layer table's rows are not in the order of layers.txt (top to "
              "bottom: top, upper, middle, base)"]),
        ]
        for name, table_rows, expected in cases:
            with self.subTest(name):
                result = run({**CLEAN, "README.md": header + "\n".join(table_rows) + "\n\nMore\n"})
                self.assertEqual(result.stdout.splitlines(), expected or
                                 ["check-layers: every include keeps to layers.txt"])
                self.assertEqual(result.returncode, 1 if expected else 0, result.stderr)
        result = run({**CLEAN, "README.md": "No table\n"})
        self.assertEqual(result.stdout.splitlines(),
                         ["README.md: no layer table (a '| layer | folders |' header row)"])

    def test_warn_reports_and_passes(self):
        result = run({**CLEAN, "src/platform/up.cpp": '#include "tool/tool.hpp"\n'}, TABLE,
                     "--warn")
        self.assertEqual(result.returncode, 0)
        self.assertIn("climbs from base to top", result.stdout)
        self.assertIn("1 finding(s)", result.stderr)

    def test_bad_tables(self):
        cases = [
            ("no layer", "# nothing\n", "names no layer"),
            ("line without folders", "base:\n", "layers.txt:1: expected 'layer: folder ...'"),
            ("folder named twice", "a: src/platform\nb: src/platform src/shared\n",
             "layers.txt:2: src/platform is already named on line 1"),
        ]
        for name, table, message in cases:
            with self.subTest(name):
                result = run(CLEAN, table)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_named_folder_missing_from_the_tree(self):
        result = run(CLEAN, TABLE + "extra: src/gone\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("layers.txt: src/gone is not a folder of the tree", result.stdout)


if __name__ == "__main__":
    unittest.main()
