"""A first look at Kestrin: the module, its version and its submodules."""

import types

import _kestrin


def submodules(module, prefix=""):
    for name in sorted(dir(module)):
        value = getattr(module, name)
        if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__ + "."):
            yield prefix + name
            yield from submodules(value, prefix + name + ".")


print("kestrin", _kestrin.__version__)
print("submodules:", ", ".join(submodules(_kestrin)))
