#!/usr/bin/env python3
"""Tests of scripts/check_boundaries.py: the layer order edge by edge, and the whole check on a
small repository made for each case. `make boundary-check` runs them before the check itself."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_boundaries as cb  # noqa: E402


class LayerOrderTest(unittest.TestCase):
    def test_edges(self):
        # (layer of the user, layer of what it uses, allowed)
        cases = [
            ("platform", "base", True),
            ("platform", "platform", True),
            ("base", "platform", False),
            ("platform", "vantik", False),
            ("platform", "yamux", False),
            ("yamux", "base", True),
            ("yamux", "platform", False),
            ("vantik", "platform", True),
            ("vantik", "yamux", False),
            ("vantik", "assets", False),
            ("assets", "platform", True),
            ("assets", "vantik", False),
            ("pkg", "vantik", True),
            ("pkg", "assets", True),
            ("pkg", "yamux", False),
            ("pkg", "client", False),
            ("client", "yamux", True),
            ("client", "pkg", True),
            ("client", "internal", False),
            ("internal", "yamux", True),
            ("internal", "client", True),
            ("internal", "cmd", False),
            ("cmd", "internal", True),
            ("cmd", "base", True),
            # Outside src/ nothing is bound by the order.
            (None, "cmd", True),
            ("base", None, True),
        ]
        for user, dep, allowed in cases:
            with self.subTest(user=user, dep=dep):
                self.assertEqual(cb.layer_problem(user, dep) is None, allowed)

    def test_the_message_names_what_the_layer_may_use(self):
        self.assertEqual(cb.layer_problem("platform", "vantik"),
                         "against the layer order: platform may use only base")
        self.assertEqual(cb.layer_problem("pkg", "yamux"),
                         "against the layer order: pkg may use only assets, vantik, platform, base")
        self.assertEqual(cb.layer_problem("base", "yamux"),
                         "against the layer order: base may use no other layer")

    def test_layer_of_a_folder(self):
        cases = [
            ("src/base", "base"),
            ("src/pkg/util/http", "pkg"),
            ("src/cmd/qevc-launcher", "cmd"),
            ("src/newthing", "newthing"),
            ("tools/relay", None),
            ("tests/e2e", None),
        ]
        for folder, layer in cases:
            with self.subTest(folder=folder):
                self.assertEqual(cb.layer_of(folder.replace("/", os.sep)), layer)


class CheckTest(unittest.TestCase):
    """The whole check over a repository of a few modules, each case one edge."""

    def check(self, files):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            problems, _ = cb.check(root)
            return problems

    BASE = {
        "src/base/CMakeLists.txt": "qev_module()\n",
        "src/base/io.h": "#pragma once\n",
        "src/vantik/io/CMakeLists.txt": "qev_module(DEPS qev_base)\n",
        "src/vantik/io/io.h": '#include "base/io.h"\n',
    }

    def test_a_module_below_its_dependency_fails(self):
        problems = self.check(self.BASE | {
            "src/platform/socks5/CMakeLists.txt": "qev_module(DEPS qev_base qev_vantik_io)\n",
            "src/platform/socks5/server.cpp": '#include "vantik/io/io.h"\n',
        })
        self.assertEqual(problems, [
            "src/platform/socks5/CMakeLists.txt: qev_platform_socks5 has qev_vantik_io among its "
            "DEPS, against the layer order: platform may use only base"])

    def test_a_test_may_reach_up_through_its_test_deps(self):
        problems = self.check(self.BASE | {
            "src/platform/socks5/CMakeLists.txt": "qev_module(DEPS qev_base TEST_DEPS qev_vantik_io)\n",
            "src/platform/socks5/server_test.cpp": '#include "vantik/io/io.h"\n',
        })
        self.assertEqual(problems, [])

    def test_a_module_in_no_layer_fails(self):
        problems = self.check(self.BASE | {
            "src/web/CMakeLists.txt": "qev_module(DEPS qev_base)\n",
            "src/web/web.h": '#include "base/io.h"\n',
        })
        self.assertEqual(len(problems), 1)
        self.assertTrue(problems[0].startswith("src/web/CMakeLists.txt: qev_web stands in no layer"),
                        problems[0])

    def test_tools_may_use_every_layer(self):
        problems = self.check(self.BASE | {
            "tools/relay/CMakeLists.txt": "qev_module(DEPS qev_vantik_io)\n",
            "tools/relay/relay.cpp": '#include "vantik/io/io.h"\n',
        })
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
