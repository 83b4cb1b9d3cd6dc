#!/usr/bin/env python3
"""Checks the #include lines of the sources against the dependencies that the
CMake files declare (kiv_library, kiv_program, kiv_test_support and
kiv_test_folder in cmake/Kiv.cmake, written to <build>/kiv_layers.txt at
configure time).

- A library may include its own headers and those of the libraries it names
  in USES, nothing else; every library it names must be included somewhere
  in it; a header of a dependency outside the system (OpenSSL, curl, ...)
  needs that dependency among its EXTERNAL targets.
- A program, a test folder or a test-support folder may include what it
  links: its own files, the libraries it names and everything they use, and
  the support folders it names.
- The libraries (and the support folders) must not form a cycle.
- An include of ours that names no file is an error too.

Usage: check_layers.py [--build-dir DIR] [--root DIR]; prints every
violation and exits 1 when there is any.
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc')
OUR_PREFIXES = ('keelson/', 'repo/', 'restore/', 'commandline/', 'tools/', 'bench/')

# Headers of dependencies outside the system -> the imported targets that
# provide them (any one of them will do).
EXTERNAL_HEADERS = [
    (re.compile(r'openssl/'), {'OpenSSL::Crypto', 'OpenSSL::SSL'}),
    (re.compile(r'curl/'), {'CURL::libcurl'}),
    (re.compile(r'sqlite3\.h$'), {'SQLite::SQLite3'}),
    (re.compile(r'libxml/'), {'LibXml2::LibXml2'}),
    (re.compile(r'unicode/'), {'ICU::uc', 'ICU::i18n'}),
    (re.compile(r'nlohmann/'), {'nlohmann_json::nlohmann_json'}),
    (re.compile(r'lz4(frame|hc)?\.h$'), {'PkgConfig::LZ4'}),
    (re.compile(r'zlib\.h$'), {'ZLIB::ZLIB'}),
    (re.compile(r'libssh2'), {'PkgConfig::LIBSSH2'}),
    (re.compile(r'(acl/libacl|sys/acl)\.h$'), {'PkgConfig::LIBACL'}),
    (re.compile(r'(gtest|gmock)/'), {'GTest::gtest', 'GTest::gmock'}),
    (re.compile(r'benchmark/'), {'benchmark::benchmark'}),
]
# Headers that CMake writes into the build folder (configure_file).
GENERATED_HEADERS = {'UpdaterBuildSettings.h'}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class Unit:
    def __init__(self, kind, name, paths, uses, external):
        self.kind = kind          # library, program, support, tests
        self.name = name
        self.paths = paths        # folder (library, support, tests) or files (program)
        self.uses = uses          # library names
        self.supports = [u.split(':', 1)[1] for u in uses if u.startswith('support:')]
        self.uses = [u for u in uses if not u.startswith('support:')]
        self.external = set(external)
        self.files = []

    @property
    def key(self):
        return (self.kind, self.name)

    def label(self):
        return {'library': 'library %s', 'program': 'program %s', 'support': 'test support %s',
                'tests': 'test folder %s'}[self.kind] % self.name


def read_units(layers_file):
    units = []
    with open(layers_file) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            fields = line.rstrip('\n').split('\t')
            fields += [''] * (5 - len(fields))
            kind, name, paths, uses, external = fields[:5]
            units.append(Unit(kind, name, paths.split(), uses.split(), external.split()))
    return units


def list_files(units):
    """Gives each unit its files; returns path -> unit."""
    owner = {}
    for u in units:
        if u.kind == 'program':
            for p in u.paths:
                u.files.append(p)
                owner[p] = u
    for u in units:
        if u.kind == 'program':
            continue
        folder = u.paths[0]
        full = os.path.join(ROOT, folder)
        if not os.path.isdir(full):
            continue
        for entry in sorted(os.listdir(full)):
            rel = folder + '/' + entry
            if entry.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(ROOT, rel)) \
                    and rel not in owner:
                u.files.append(rel)
                owner[rel] = u
    return owner


def resolve(including, target):
    """The repository path of a quoted include, or None."""
    candidates = [os.path.normpath(os.path.join(os.path.dirname(including), target)),
                  os.path.normpath(target), os.path.normpath(os.path.join('tests', target))]
    for c in candidates:
        if os.path.isfile(os.path.join(ROOT, c)):
            return c
    return None


def includes_of(path):
    result = []
    with open(os.path.join(ROOT, path), errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                result.append((number, m.group(1), m.group(2)))
    return result


def find_cycle(graph):
    """A cycle in {node: [nodes]} as a list, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if state.get(nxt) is None:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if state.get(node) is None:
            found = visit(node)
            if found:
                return found
    return None


def main(argv=None):
    global ROOT
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build-dir', default=None)
    parser.add_argument('--root', default=ROOT, help='the source tree (default: this repository)')
    args = parser.parse_args(argv)
    ROOT = os.path.abspath(args.root)
    if args.build_dir is None:
        args.build_dir = os.path.join(ROOT, 'build')
    layers_file = os.path.join(args.build_dir, 'kiv_layers.txt')
    if not os.path.isfile(layers_file):
        print('%s is missing: configure the build first' % layers_file, file=sys.stderr)
        return 2

    units = read_units(layers_file)
    libraries = {u.name: u for u in units if u.kind == 'library'}
    supports = {u.name: u for u in units if u.kind == 'support'}
    owner = list_files(units)
    errors = []

    for u in units:
        for dep in u.uses:
            if dep not in libraries:
                errors.append('%s uses %s, which is not a library of the build' % (u.label(), dep))
        for s in u.supports:
            if s not in supports:
                errors.append('%s uses test support %s, which is not declared' % (u.label(), s))

    cycle = find_cycle({('library', n): [('library', d) for d in u.uses if d in libraries]
                        for n, u in libraries.items()})
    if cycle:
        errors.append('the libraries form a cycle: ' + ' -> '.join(n for _, n in cycle))
    cycle = find_cycle({('support', n): [('support', s) for s in u.supports if s in supports]
                        for n, u in supports.items()})
    if cycle:
        errors.append('the test support folders form a cycle: ' + ' -> '.join(n for _, n in cycle))

    def closure(unit):
        """Libraries, support folders and external targets a unit links."""
        libs, sups, ext = set(), set(), set(unit.external)
        todo_l, todo_s = list(unit.uses), list(unit.supports)
        while todo_l or todo_s:
            if todo_s:
                s = todo_s.pop()
                if s in sups or s not in supports:
                    continue
                sups.add(s)
                todo_l += supports[s].uses
                todo_s += supports[s].supports
                ext |= supports[s].external
                continue
            lib = todo_l.pop()
            if lib in libs or lib not in libraries:
                continue
            libs.add(lib)
            todo_l += libraries[lib].uses
            ext |= libraries[lib].external
        return libs, sups, ext

    for u in units:
        if u.kind == 'library':
            allowed_libs, allowed_sups, allowed_ext = set(u.uses), set(), set(u.external)
        else:
            allowed_libs, allowed_sups, allowed_ext = closure(u)
        if u.kind in ('support', 'tests'):
            allowed_ext |= {'GTest::gtest', 'GTest::gmock'}
        used = set()
        for path in u.files:
            for number, quote, target in includes_of(path):
                where = '%s:%d' % (path, number)
                if quote == '<':
                    for pattern, targets in EXTERNAL_HEADERS:
                        if pattern.match(target) and not (targets & allowed_ext):
                            errors.append('%s: %s includes <%s> but does not link %s'
                                          % (where, u.label(), target, ' or '.join(sorted(targets))))
                    continue
                resolved = resolve(path, target)
                if resolved is None:
                    if target in GENERATED_HEADERS:
                        continue
                    if target.startswith(OUR_PREFIXES) or '/' not in target:
                        errors.append('%s: "%s" names no file' % (where, target))
                    continue
                other = owner.get(resolved)
                if other is None or other is u:
                    if other is None:
                        errors.append('%s: %s includes "%s", which belongs to no unit of the build'
                                      % (where, u.label(), target))
                    continue
                if other.kind == 'library':
                    used.add(other.name)
                    if other.name not in allowed_libs:
                        how = 'does not name it in USES' if u.kind == 'library' else 'does not link it'
                        errors.append('%s: %s includes "%s" of library %s but %s'
                                      % (where, u.label(), target, other.name, how))
                elif other.kind == 'support' and u.kind != 'library':
                    if other.name not in allowed_sups:
                        errors.append('%s: %s includes "%s" but does not name test support %s'
                                      % (where, u.label(), target, other.name))
                else:
                    errors.append('%s: %s includes "%s" of %s' % (where, u.label(), target,
                                                                  other.label()))
        if u.kind == 'library':
            for dep in u.uses:
                if dep in libraries and dep not in used:
                    errors.append('library %s names %s in USES but includes none of its headers'
                                  % (u.name, dep))

    for e in errors:
        print(e)
    if errors:
        print('%d layering error(s); the declarations are in CMakeLists.txt, tools/CMakeLists.txt '
              'and tests/CMakeLists.txt' % len(errors))
        return 1
    print('layers: %d libraries, %d programs, %d test folders, %d test support folders: '
          'includes match the declared dependencies'
          % (len(libraries), sum(u.kind == 'program' for u in units),
             sum(u.kind == 'tests' for u in units), len(supports)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
