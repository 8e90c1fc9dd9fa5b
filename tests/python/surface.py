"""The `_kestrin` surface read from the module itself: every submodule, class,
function, method and property, and the signatures pybind11 writes into their
docstrings, parsed into parameters with their annotations."""

import re
import types
from dataclasses import dataclass, field

import _kestrin

# Members pybind11 adds to every class for other extension modules.
FOREIGN_MEMBERS = {"_pybind11_conduit_v1_"}


def is_bound(function):
    """A function pybind11 made: its `__self__` is the capsule of its record."""
    return (isinstance(function, types.BuiltinFunctionType)
            and type(getattr(function, "__self__", None)).__name__ == "PyCapsule")


def modules(root=_kestrin):
    """The module and every submodule below it, each once."""
    found, pending = [], [root]
    while pending:
        module = pending.pop(0)
        if module in found:
            continue
        found.append(module)
        pending += [value for value in vars(module).values()
                    if isinstance(value, types.ModuleType) and value.__name__.startswith(root.__name__)]
    return found


def classes():
    return [value for module in modules() for value in vars(module).values()
            if isinstance(value, type) and value.__module__ == module.__name__]


@dataclass
class Member:
    """One bound callable: `kind` is "function", "static", "method", "constructor",
    "getter" or "setter"; `owner` is the module or class it is found on."""
    owner: object
    name: str
    kind: str
    function: object

    @property
    def qualname(self):
        owner = self.owner.__name__ if isinstance(self.owner, types.ModuleType) else (
            f"{self.owner.__module__}.{self.owner.__qualname__}")
        suffix = {"getter": " (get)", "setter": " (set)"}.get(self.kind, "")
        return f"{owner}.{self.name}{suffix}"


def class_members(cls, inherited=False):
    """The bound members of a class: its own, or with `inherited` all those its
    instances reach."""
    seen = set()
    for klass in (cls.__mro__ if inherited else (cls,)):
        for name, value in vars(klass).items():
            if name in seen or name in FOREIGN_MEMBERS:
                continue
            seen.add(name)
            if isinstance(value, staticmethod) and is_bound(value.__func__):
                yield Member(cls, name, "static", value.__func__)
            elif isinstance(value, property):
                for kind, accessor in (("getter", value.fget), ("setter", value.fset)):
                    # pybind11 wraps a property's function as an instance method.
                    accessor = getattr(accessor, "__func__", accessor)
                    if is_bound(accessor):
                        yield Member(cls, name, kind, accessor)
            elif is_bound(getattr(value, "__func__", None)):
                yield Member(cls, name, "constructor" if name == "__init__" else "method",
                             value.__func__)


def members():
    """Every bound callable of the module once, with the class that defines it."""
    for module in modules():
        for name, value in vars(module).items():
            if is_bound(value):
                yield Member(module, name, "function", value)
    for cls in classes():
        yield from class_members(cls)


# --- Signatures -----------------------------------------------------------

def split_top_level(text, separator=","):
    """`text` split at the separators outside brackets, quotes and <...> reprs."""
    parts, depth, quote, start = [], 0, None, 0
    for i, char in enumerate(text):
        if quote:
            quote = None if char == quote else quote
        elif char in "'\"":
            quote = char
        elif char in "([{<":
            depth += 1
        elif char in ")]}>" and depth:
            depth -= 1
        elif char == separator and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


@dataclass
class Type:
    """A parsed annotation: a head such as "list", "int" or
    "_kestrin.vorn.Paxmodel", and its arguments."""
    head: str
    args: list = field(default_factory=list)

    def __str__(self):
        return self.head + (f"[{', '.join(map(str, self.args))}]" if self.args else "")

    @property
    def is_class(self):
        return self.head.startswith("_kestrin.") or "::" in self.head

    def names_class(self):
        return self.is_class or any(arg.names_class() for arg in self.args)

    def accepts_none(self):
        # pybind11 reads None as False, and numpy makes an array of it.
        return self.head in ("Optional", "object", "bool", "numpy.ndarray") or (
            self.head == "Union" and any(arg.accepts_none() for arg in self.args))


def parse_type(text):
    text = text.strip()
    bracket = text.find("[")
    if bracket < 0 or not text.endswith("]"):
        return Type(text)
    return Type(text[:bracket], [parse_type(part) for part in split_top_level(text[bracket + 1:-1])])


@dataclass
class Parameter:
    name: str
    type: Type
    default: str = None
    keyword_only: bool = False

    @property
    def required(self):
        return self.default is None


@dataclass
class Signature:
    name: str
    parameters: list
    returns: str
    variadic: bool


def signature_lines(doc, name):
    """The signature lines of a docstring: one, or one per overload."""
    pattern = re.compile(rf"^(?:\d+\. )?{re.escape(name)}\((.*)\) -> (.*)$")
    lines = [pattern.match(line) for line in (doc or "").splitlines()]
    lines = [match for match in lines if match]
    if len(lines) > 1 and lines[0].group(1) == "*args, **kwargs":
        lines = lines[1:]
    return lines


def signatures(function):
    parsed = []
    for match in signature_lines(function.__doc__, function.__name__):
        parameters, keyword_only, variadic = [], False, False
        for text in split_top_level(match.group(1)):
            if text in ("*", "/"):
                keyword_only = keyword_only or text == "*"
                continue
            if text.startswith("*"):
                variadic = True
                keyword_only = True
                continue
            name, _, rest = text.partition(": ")
            annotation, _, default = rest.partition(" = ")
            parameters.append(Parameter(name, parse_type(annotation), default or None, keyword_only))
        parsed.append(Signature(function.__name__, parameters, match.group(2), variadic))
    return parsed


def docstrings():
    """Every docstring of the module's bound callables and classes, by name."""
    found = {member.qualname: member.function.__doc__ or "" for member in members()}
    for cls in classes():
        found[f"{cls.__module__}.{cls.__qualname__}"] = cls.__doc__ or ""
    return found
