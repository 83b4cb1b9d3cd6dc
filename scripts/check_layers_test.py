#!/usr/bin/env python3
"""Tests of check_layers.py over small source trees of its own."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        # low <- mid <- top; the program links top.
        self.units = [
            ('library', 'low', 'keelson/low', '', 'ZLIB::ZLIB'),
            ('library', 'mid', 'keelson/mid', 'low', ''),
            ('library', 'top', 'repo', 'mid', ''),
            ('program', 'prog', 'tools/prog/main.cpp', 'top', ''),
            ('support', 'repo', 'tests/repo/support', 'low', ''),
            ('tests', 'repo', 'tests/repo', 'top support:repo', ''),
        ]
        self.write('keelson/low/Low.h', '#include <zlib.h>\n')
        self.write('keelson/low/Low.cpp', '#include "keelson/low/Low.h"\n')
        self.write('keelson/mid/Mid.h', '#include "keelson/low/Low.h"\n')
        self.write('repo/Top.h', '#include "keelson/mid/Mid.h"\n')
        self.write('tools/prog/main.cpp', '#include "repo/Top.h"\n#include "keelson/low/Low.h"\n')
        self.write('tests/repo/support/Fixture.h', '#include "keelson/low/Low.h"\n')
        self.write('tests/repo/Helper.h', '#include <gtest/gtest.h>\n')
        self.write('tests/repo/Top_test.cpp',
                   '#include "repo/Top.h"\n#include "Helper.h"\n#include "repo/support/Fixture.h"\n')

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)

    def run_check(self):
        build = os.path.join(self.root, 'build')
        os.makedirs(build, exist_ok=True)
        with open(os.path.join(build, 'kiv_layers.txt'), 'w') as f:
            f.write('# header\n')
            for unit in self.units:
                f.write('\t'.join(unit) + '\n')
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = check_layers.main(['--root', self.root, '--build-dir', build])
        return status, out.getvalue()

    def assertFails(self, *texts):
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        for text in texts:
            self.assertIn(text, out)

    def test_a_tree_that_keeps_its_layers_passes(self):
        status, out = self.run_check()
        self.assertEqual(status, 0, out)

    def test_a_library_including_a_higher_one_fails(self):
        self.write('keelson/low/Low.cpp', '#include "keelson/low/Low.h"\n#include "repo/Top.h"\n')
        self.assertFails('keelson/low/Low.cpp:2: library low includes "repo/Top.h" of library top '
                         'but does not name it in USES')

    def test_a_library_may_not_rely_on_what_its_dependencies_use(self):
        self.write('repo/Top.cpp', '#include "keelson/low/Low.h"\n')
        self.assertFails('library top includes "keelson/low/Low.h" of library low')

    def test_a_declared_but_unused_library_fails(self):
        self.units[2] = ('library', 'top', 'repo', 'mid low', '')
        self.assertFails('library top names low in USES but includes none of its headers')

    def test_a_cycle_fails(self):
        self.units[0] = ('library', 'low', 'keelson/low', 'top', 'ZLIB::ZLIB')
        self.write('keelson/low/Low.cpp', '#include "keelson/low/Low.h"\n#include "repo/Top.h"\n')
        self.assertFails('the libraries form a cycle: ')

    def test_an_external_header_needs_its_target(self):
        self.write('keelson/mid/Mid.cpp', '#include <openssl/evp.h>\n#include "keelson/mid/Mid.h"\n')
        self.assertFails('keelson/mid/Mid.cpp:1: library mid includes <openssl/evp.h> but does not link')

    def test_tests_may_use_what_they_link_but_not_test_support_they_do_not_name(self):
        self.write('tests/other/support/Other.h', '\n')
        self.units.append(('support', 'other', 'tests/other/support', '', ''))
        self.write('tests/repo/Top_test.cpp', '#include "repo/Top.h"\n#include "other/support/Other.h"\n')
        self.assertFails('tests/repo/Top_test.cpp:2: test folder repo includes "other/support/Other.h" '
                         'but does not name test support other')

    def test_a_library_never_includes_test_code(self):
        self.write('keelson/mid/Mid.cpp', '#include "repo/support/Fixture.h"\n')
        self.assertFails('library mid includes "repo/support/Fixture.h" of test support repo')

    def test_an_include_of_a_missing_file_fails(self):
        self.write('keelson/mid/Mid.cpp', '#include "keelson/mid/Gone.h"\n')
        self.assertFails('keelson/mid/Mid.cpp:1: "keelson/mid/Gone.h" names no file')

    def test_a_library_named_but_not_declared_fails(self):
        self.units[3] = ('program', 'prog', 'tools/prog/main.cpp', 'top nowhere', '')
        self.assertFails('program prog uses nowhere, which is not a library of the build')


if __name__ == '__main__':
    unittest.main()
