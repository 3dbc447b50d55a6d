"""Reads the pickles of plain data that journals of the landed release hold.

That release pickled every metric of a type it could not store as an SQLite
value. A pickle is a program: the standard unpickler calls whatever callables
it names, and even without any it can build, from a few bytes, a tuple that
shares its parts so often that hashing it (as a dict key) or comparing it
never ends. So no unpickler runs here. The opcodes are read one by one
(``pickletools.genops`` only parses them) and just these are carried out:
the scalars (None, bool, int, float, str, bytes), tuples, lists, dicts, the
marks, the stack and the memo. Any other opcode, a class or callable of any
kind among them, refuses the whole pickle. Each object's size counts every
part as often as it is reached, and its depth is bounded, so that what is
built can be hashed, compared and walked in bounded time; a container can no
longer change once it is shared or put into another, so that no cycle can
be made.
"""

from __future__ import annotations

import io
import pickletools
from typing import Any, Dict, List, Set, Tuple

__all__ = ["NotPlainData", "load", "MAX_NODES", "MAX_DEPTH"]

MAX_NODES = 16 * 1024
MAX_DEPTH = 64
# A str or bytes counts as one node per this many characters as well.
_CHARACTERS_PER_NODE = 64


class NotPlainData(ValueError):
    """A pickle that is damaged, names anything but plain data, or builds too large a value."""


class _Mark:
    pass


_MARK = _Mark()

_SCALAR_OPCODES = {
    "INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4",
    "BINBYTES", "SHORT_BINBYTES", "BINBYTES8",
    "UNICODE", "SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8",
    "FLOAT", "BINFLOAT",
}
_CONSTANTS = {"NONE": None, "NEWTRUE": True, "NEWFALSE": False}


def load(data: bytes) -> Any:
    """The plain data that ``data`` pickles; :class:`NotPlainData` for any other pickle."""
    try:
        return _Machine().run(data)
    except NotPlainData:
        raise
    except (ValueError, TypeError, IndexError, KeyError, OverflowError, EOFError,
            UnicodeDecodeError, RecursionError, MemoryError):
        # Damaged: what genops cannot parse, a stack or memo used wrongly.
        raise NotPlainData("a damaged pickle") from None


class _Machine:
    def __init__(self) -> None:
        self.stack: List[Any] = []
        self.memo: Dict[int, Any] = {}
        # Size and depth of each container, by id; every container built is
        # kept alive here, so that no id is reused while the pickle is read.
        self.shape: Dict[int, Tuple[int, int]] = {}
        self.kept: List[Any] = []
        self.frozen: Set[int] = set()

    def run(self, data: bytes) -> Any:
        for opcode, argument, _position in pickletools.genops(io.BytesIO(data)):
            name = opcode.name
            if name == "STOP":
                if len(self.stack) != 1 or self.stack[0] is _MARK:
                    raise NotPlainData("a damaged pickle")
                return self.stack[0]
            self.step(name, argument)
        raise NotPlainData("a damaged pickle")

    def step(self, name: str, argument: Any) -> None:
        if name in ("PROTO", "FRAME"):
            return
        if name in _SCALAR_OPCODES:
            # INT of protocols 0 and 1 holds the bools too.
            if type(argument) not in (int, float, str, bytes) and not (name == "INT" and type(argument) is bool):
                raise NotPlainData("a damaged pickle")
            self.stack.append(argument)
            return
        if name in _CONSTANTS:
            self.stack.append(_CONSTANTS[name])
            return
        handler = _HANDLERS.get(name)
        if handler is None:
            raise NotPlainData("a pickle of something other than plain data (%s)" % name)
        handler(self, argument)

    # Sizes.

    def measure(self, value: Any) -> Tuple[int, int]:
        known = self.shape.get(id(value))
        if known is not None:
            return known
        if isinstance(value, (str, bytes)):
            return 1 + len(value) // _CHARACTERS_PER_NODE, 0
        return 1, 0

    def made(self, container: Any, items: List[Any]) -> Any:
        self.shape[id(container)] = self.counted((1, 0), items)
        self.kept.append(container)
        return container

    def counted(self, shape: Tuple[int, int], items: List[Any]) -> Tuple[int, int]:
        """The size and depth of a container of this shape with ``items`` put into it; each item
        can no longer change."""
        nodes, depth = shape
        for item in items:
            if item is _MARK:
                raise NotPlainData("a damaged pickle")
            self.freeze(item)
            item_nodes, item_depth = self.measure(item)
            nodes += item_nodes
            depth = max(depth, item_depth + 1)
        self.check(nodes, depth)
        return nodes, depth

    @staticmethod
    def check(nodes: int, depth: int) -> None:
        if nodes > MAX_NODES or depth > MAX_DEPTH:
            raise NotPlainData("a pickle of too large a value")

    def freeze(self, value: Any) -> None:
        if id(value) in self.shape:
            self.frozen.add(id(value))

    def grow(self, container: Any, items: List[Any]) -> None:
        """Accounts for ``items`` added to a list or dict that is still open."""
        if id(container) in self.frozen:
            raise NotPlainData("a pickle that changes a shared value")
        self.shape[id(container)] = self.counted(self.shape[id(container)], items)

    def since_mark(self) -> List[Any]:
        for index in range(len(self.stack) - 1, -1, -1):
            if self.stack[index] is _MARK:
                items = self.stack[index + 1:]
                del self.stack[index:]
                return items
        raise NotPlainData("a damaged pickle")

    def top(self, kind: type) -> Any:
        value = self.stack[-1]
        if type(value) is not kind:
            raise NotPlainData("a damaged pickle")
        return value

    # Opcodes.

    def empty_list(self, argument: Any) -> None:
        self.stack.append(self.made([], []))

    def empty_tuple(self, argument: Any) -> None:
        self.stack.append(self.made((), []))

    def empty_dict(self, argument: Any) -> None:
        self.stack.append(self.made({}, []))

    def list_(self, argument: Any) -> None:
        items = self.since_mark()
        self.stack.append(self.made(list(items), items))

    def tuple_(self, argument: Any) -> None:
        items = self.since_mark()
        self.stack.append(self.made(tuple(items), items))

    def tuple_n(self, count: int) -> None:
        if len(self.stack) < count:
            raise NotPlainData("a damaged pickle")
        items = self.stack[len(self.stack) - count:]
        del self.stack[len(self.stack) - count:]
        self.stack.append(self.made(tuple(items), items))

    def dict_(self, argument: Any) -> None:
        items = self.since_mark()
        mapping = self.made({}, [])
        self.set_items(mapping, items)
        self.stack.append(mapping)

    def append(self, argument: Any) -> None:
        item = self.stack.pop()
        target = self.top(list)
        self.grow(target, [item])
        target.append(item)

    def appends(self, argument: Any) -> None:
        items = self.since_mark()
        target = self.top(list)
        self.grow(target, items)
        target.extend(items)

    def setitem(self, argument: Any) -> None:
        value = self.stack.pop()
        key = self.stack.pop()
        self.set_items(self.top(dict), [key, value])

    def setitems(self, argument: Any) -> None:
        items = self.since_mark()
        self.set_items(self.top(dict), items)

    def set_items(self, mapping: Dict[Any, Any], items: List[Any]) -> None:
        if len(items) % 2:
            raise NotPlainData("a damaged pickle")
        self.grow(mapping, items)
        try:
            for index in range(0, len(items), 2):
                mapping[items[index]] = items[index + 1]
        except TypeError:
            raise NotPlainData("a dict key that cannot be hashed") from None

    def pop(self, argument: Any) -> None:
        self.stack.pop()

    def pop_mark(self, argument: Any) -> None:
        self.since_mark()

    def mark(self, argument: Any) -> None:
        self.stack.append(_MARK)

    def dup(self, argument: Any) -> None:
        value = self.stack[-1]
        if value is _MARK:
            raise NotPlainData("a damaged pickle")
        self.freeze(value)
        self.stack.append(value)

    def put(self, index: Any) -> None:
        value = self.stack[-1]
        if value is _MARK or type(index) is not int:
            raise NotPlainData("a damaged pickle")
        self.memo[index] = value

    def memoize(self, argument: Any) -> None:
        self.put(len(self.memo))

    def get(self, index: Any) -> None:
        value = self.memo[index]
        self.freeze(value)
        self.stack.append(value)


_HANDLERS = {
    "EMPTY_LIST": _Machine.empty_list,
    "EMPTY_TUPLE": _Machine.empty_tuple,
    "EMPTY_DICT": _Machine.empty_dict,
    "LIST": _Machine.list_,
    "TUPLE": _Machine.tuple_,
    "TUPLE1": lambda machine, argument: machine.tuple_n(1),
    "TUPLE2": lambda machine, argument: machine.tuple_n(2),
    "TUPLE3": lambda machine, argument: machine.tuple_n(3),
    "DICT": _Machine.dict_,
    "APPEND": _Machine.append,
    "APPENDS": _Machine.appends,
    "SETITEM": _Machine.setitem,
    "SETITEMS": _Machine.setitems,
    "POP": _Machine.pop,
    "POP_MARK": _Machine.pop_mark,
    "MARK": _Machine.mark,
    "DUP": _Machine.dup,
    "PUT": _Machine.put,
    "BINPUT": _Machine.put,
    "LONG_BINPUT": _Machine.put,
    "MEMOIZE": _Machine.memoize,
    "GET": _Machine.get,
    "BINGET": _Machine.get,
    "LONG_BINGET": _Machine.get,
}
