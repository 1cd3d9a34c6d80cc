"""The package's layout holds: no import cycle, and a source named only by
its own package and the table of sources."""

import ast
import os
import re

import pytest

import skarvel

PACKAGE_DIR = os.path.dirname(skarvel.__file__)


def modules():
    """{module name: (path, whether it is a package's __init__)} of the installed package."""
    found = {}
    root = os.path.dirname(PACKAGE_DIR)
    for folder, _, names in os.walk(PACKAGE_DIR):
        for name in names:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                dotted = os.path.relpath(path, root)[:-3].replace(os.sep, ".")
                package = dotted.endswith(".__init__")
                found[dotted[: -len(".__init__")] if package else dotted] = (path, package)
    return found


def imports_of(name, path, package, known):
    """The package's modules `name` imports, at module level or in a function
    (imports for type checking only left out); its own parent packages,
    which Python imports before it anyway, are not counted."""
    tree = ast.parse(open(path, encoding="utf-8").read())
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            node.body = []
    home = name if package else name.rpartition(".")[0]
    targets = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = home.split(".")
                base = ".".join(parts[: len(parts) - node.level + 1] + ([base] if base else []))
            for alias in node.names:
                whole = base + "." + alias.name
                targets.add(whole if whole in known else base)
        elif isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names)
    found = set()
    for target in targets:
        parts = target.split(".")
        found.update(".".join(parts[:end]) for end in range(1, len(parts) + 1))
    parents = {".".join(name.split(".")[:end]) for end in range(1, name.count(".") + 1)}
    return {module for module in found if module in known} - parents - {name}


def cycles(graph):
    """The strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in graph[node]:
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = set()
            while True:
                other = stack.pop()
                on_stack.discard(other)
                group.add(other)
                if other == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in graph:
        if node not in index:
            visit(node)
    return groups


def test_no_import_cycle():
    known = modules()
    graph = {
        name: imports_of(name, path, package, known) for name, (path, package) in known.items()
    }
    assert cycles(graph) == []


def test_the_cycle_check_sees_a_cycle():
    assert cycles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c"]]


@pytest.mark.parametrize("source", ["duffel"])
def test_a_source_is_named_only_in_its_package_and_the_table(source):
    named = re.compile(source, re.IGNORECASE)
    own = os.path.join(PACKAGE_DIR, "service", source) + os.sep
    table = os.path.join(PACKAGE_DIR, "service", "sources.py")
    naming = [
        os.path.relpath(path, PACKAGE_DIR)
        for path, _ in modules().values()
        if not path.startswith(own) and path != table and named.search(open(path).read())
    ]
    assert naming == []


def test_no_test_module_imports_another():
    """Shared test code lives in tests/support; test modules and conftest.py
    import from there, never from each other."""
    folder = os.path.dirname(os.path.abspath(__file__))
    names = {name[:-3] for name in os.listdir(folder) if name.endswith(".py")}
    test_modules = {name for name in names if name.startswith("test_") or name == "conftest"}
    found = []
    for name in sorted(names):
        tree = ast.parse(open(os.path.join(folder, name + ".py"), encoding="utf-8").read())
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and not node.level:
                imported = [node.module or ""]
            elif isinstance(node, ast.Import):
                imported = [alias.name for alias in node.names]
            else:
                continue
            found.extend(
                "{} imports {}".format(name, module)
                for module in imported
                if module.split(".")[0] in test_modules
            )
    assert found == []
