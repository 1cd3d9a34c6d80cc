"""The .pyi stubs of the compiled modules against the modules themselves:
the same public names, the same signatures, re-exports from where the
binary imports them.

The stubs are read beside the installed binaries, so this also checks that
the wheel ships them.
"""

import ast
import importlib
import importlib.util
import inspect
import pathlib
import sys
import types

import pytest

import skarvel.towerdesk as towerdesk
import skarvel.tripscope as tripscope

MODULES = [tripscope, towerdesk]

KINDS = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
}


def stub_path(module):
    # tripscope.abi3.so (or any other suffix) -> tripscope.pyi beside it
    binary = pathlib.Path(module.__file__)
    return binary.with_name(module.__name__.rpartition(".")[2] + ".pyi")


def parse_stub(module):
    return ast.parse(stub_path(module).read_text(encoding="utf-8"))


def stub_functions(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_reexports(module, tree):
    """{name: (source module name, attribute or None)} of what the stub
    re-exports: only `import a as a` and `from m import a as a` do in a stub."""
    package = module.__name__.rpartition(".")[0]
    found = {}
    for node in tree.body:
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname == alias.name:
                    found[alias.name] = (alias.name, None)
        elif isinstance(node, ast.ImportFrom):
            source = "." * node.level + (node.module or "")
            source = importlib.util.resolve_name(source, package) if node.level else source
            for alias in node.names:
                if alias.asname == alias.name:
                    found[alias.name] = (source, alias.name)
    return found


def stub_assigned(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def stub_public_names(module, tree):
    names = set(stub_functions(tree)) | set(stub_reexports(module, tree)) | stub_assigned(tree)
    return {name for name in names if not name.startswith("_")}


def stub_parameters(function):
    """(name, kind, default) of each parameter of the stub's `def`."""
    arguments = function.args
    assert arguments.vararg is None and arguments.kwarg is None, function.name
    positional = list(getattr(arguments, "posonlyargs", [])) + list(arguments.args)
    # Defaults belong to the last positional parameters.
    defaults = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults))
    defaults += [ast.literal_eval(d) for d in arguments.defaults]
    kinds = [KINDS["posonlyargs"]] * len(getattr(arguments, "posonlyargs", []))
    kinds += [KINDS["args"]] * len(arguments.args)
    found = [(a.arg, k, d) for a, k, d in zip(positional, kinds, defaults)]
    for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults):
        default = inspect.Parameter.empty if d is None else ast.literal_eval(d)
        found.append((a.arg, KINDS["kwonlyargs"], default))
    return found


def real_parameters(function):
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


def own_functions(module):
    """The public functions the binary itself defines (not those it imports)."""
    return {
        name
        for name, value in vars(module).items()
        if not name.startswith("_")
        and callable(value)
        and not isinstance(value, type)
        and getattr(value, "__module__", None) == module.__name__
    }


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stub_names_are_the_module_public_names(module):
    tree = parse_stub(module)
    public = {name for name in vars(module) if not name.startswith("_")}
    assert stub_public_names(module, tree) == public


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stub_defines_each_function_of_the_binary(module):
    assert own_functions(module), module.__name__
    assert set(stub_functions(parse_stub(module))) == own_functions(module)


@pytest.mark.parametrize(
    "module, name",
    [(m, name) for m in MODULES for name in sorted(own_functions(m))],
    ids=lambda v: getattr(v, "__name__", v),
)
def test_stub_signature_is_the_real_one(module, name):
    function = stub_functions(parse_stub(module))[name]
    assert stub_parameters(function) == real_parameters(getattr(module, name))


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stub_reexports_from_where_the_binary_imports(module):
    for name, (source, attribute) in stub_reexports(module, parse_stub(module)).items():
        imported = importlib.import_module(source)
        expected = imported if attribute is None else getattr(imported, attribute)
        actual = getattr(module, name)
        if isinstance(expected, types.ModuleType) or callable(expected):
            assert actual is expected, name
        else:
            # a plain value a run may rebind in the module for its length
            assert type(actual) is type(expected), name


@pytest.mark.skipif(sys.version_info < (3, 8), reason="positional-only syntax is 3.8's")
def test_stub_parameters_reads_kinds_and_defaults():
    # The reader the tests above rely on, on a stub of every kind of parameter.
    tree = ast.parse("def f(a, /, b, c=None, *, d, e=1): ...")
    assert stub_parameters(stub_functions(tree)["f"]) == [
        ("a", inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.empty),
        ("b", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("c", inspect.Parameter.POSITIONAL_OR_KEYWORD, None),
        ("d", inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty),
        ("e", inspect.Parameter.KEYWORD_ONLY, 1),
    ]
