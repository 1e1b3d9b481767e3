# SPDX-License-Identifier: MIT
# The type stub _ipcm.pyi, kept by hand, against the module it describes:
# the same names, the same members of each class (methods and properties
# told apart), the same parameters in the same order, with defaults where
# the module has them.
import ast
import pathlib
import re

import ipcm  # noqa: F401  (adds __aiter__ to the channels)
from ipcm import _ipcm

STUB = pathlib.Path(_ipcm.__file__).with_name("_ipcm.pyi")
# Dunder members a stub must describe; the others are object's own.
DUNDERS = {"__init__", "__enter__", "__exit__", "__len__", "__aiter__"}


def _stub():
    """{name: ("class", {member: (kind, params)}) | ("function", params) | ("value", None)}"""
    tree = ast.parse(STUB.read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for m in node.body:
                if isinstance(m, ast.FunctionDef):
                    prop = any(isinstance(d, ast.Name) and d.id == "property"
                               for d in m.decorator_list)
                    members[m.name] = ("property", None) if prop else ("method", _stub_params(m, True))
                elif isinstance(m, ast.AnnAssign):
                    members[m.target.id] = ("value", None)
            out[node.name] = ("class", members)
        elif isinstance(node, ast.FunctionDef):
            out[node.name] = ("function", _stub_params(node, False))
        elif isinstance(node, ast.AnnAssign):
            out[node.target.id] = ("value", None)
    return out


def _stub_params(fn, method):
    a = fn.args
    positional = a.args[1:] if method else a.args
    first_default = len(positional) - len(a.defaults)
    params = [(p.arg, i >= first_default) for i, p in enumerate(positional)]
    if a.vararg:
        params.append(("*", False))
    return params


def _split_top(text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def _module_params(fn, name, method):
    """The parameters of a pybind11 function, read from its signature line."""
    first = (fn.__doc__ or "").lstrip().splitlines()[0]
    m = re.match(re.escape(name) + r"\((.*)\) -> .*$", first)
    assert m, f"{name}: no signature in {first!r}"
    params = []
    for p in _split_top(m.group(1)):
        if p.startswith("*"):
            params.append(("*", False))
            continue
        pname = p.split(":", 1)[0].split("=", 1)[0].strip()
        params.append((pname, "=" in p))
    return params[1:] if method else params


def _module():
    out = {}
    for name, obj in vars(_ipcm).items():
        if name.startswith("__"):
            continue
        if isinstance(obj, type):
            members = {}
            if hasattr(obj, "__members__"):  # an enum: its values
                for v in obj.__members__:
                    members[v] = ("value", None)
            else:
                for mname, mobj in vars(obj).items():
                    if mname.startswith("__") and mname not in DUNDERS:
                        continue
                    if mname.startswith("_pybind11"):
                        continue
                    # A class Python cannot construct keeps object's __init__.
                    if mname == "__init__" and not (mobj.__doc__ or "").startswith("__init__("):
                        continue
                    if isinstance(mobj, property):
                        members[mname] = ("property", None)
                    elif callable(mobj) and mname != "__aiter__":
                        members[mname] = ("method", _module_params(mobj, mname, True))
                    else:
                        members[mname] = ("method", [])
            out[name] = ("class", members)
        elif callable(obj):
            out[name] = ("function", _module_params(obj, name, False))
        else:
            out[name] = ("value", None)
    return out


def test_the_stub_names_what_the_module_defines():
    stub, mod = _stub(), _module()
    assert sorted(stub) == sorted(mod)
    for name, (kind, body) in mod.items():
        assert stub[name][0] == kind, name
        if kind == "function":
            assert stub[name][1] == body, f"{name}: stub {stub[name][1]}, module {body}"
        if kind != "class":
            continue
        smembers = stub[name][1]
        assert sorted(smembers) == sorted(body), name
        for mname, (mkind, params) in body.items():
            skind, sparams = smembers[mname]
            assert skind == mkind, f"{name}.{mname}: stub {skind}, module {mkind}"
            if mkind == "method" and mname != "__aiter__":
                assert sparams == params, f"{name}.{mname}: stub {sparams}, module {params}"
