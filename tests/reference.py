"""What the running interpreter itself answers, worked out on plain Python.

Some errors that reach the caller are not the module's own: a property
without setter, the built-in max of an empty sequence, a call whose keyword
dictionary the interpreter refuses before any callee sees it. Their texts
change between interpreter versions, so the tests take them from the same
operation done on an object of plain Python here, never from a table of
versions. The module's own messages stay literal in the tests.
"""

import math

try:
    import _testcapi
except ImportError:  # an interpreter built without its test extension
    _testcapi = None


def raised(fn, expected_type=BaseException):
    """The exception that fn() raises; it must raise one of expected_type."""
    try:
        fn()
    except expected_type as exc:
        return exc
    raise AssertionError("%r raised nothing" % (fn,))


def error_of(fn, expected_type=BaseException):
    """(type, args) of the exception that fn() raises."""
    exc = raised(fn, expected_type)
    return type(exc), exc.args


def read_only_property_errors(class_qualname, name):
    """(type, args) of the interpreter's errors for assigning to and for
    deleting the getter-only property `name` on an instance of a class of
    plain Python with the qualified name `class_qualname`, the getter being
    named like the property."""

    def getter(self):
        return None

    getter.__name__ = getter.__qualname__ = name
    cls = type(class_qualname.rpartition(".")[2], (),
               {name: property(getter), "__qualname__": class_qualname})
    return (error_of(lambda: setattr(cls(), name, 5), AttributeError),
            error_of(lambda: delattr(cls(), name), AttributeError))


def max_of_empty_error():
    """(type, args) of the built-in max called as best_resolution calls it,
    on an empty view of pairs."""
    return error_of(lambda: max({}.items(), key=lambda x: x[1]), ValueError)


def float_conversion(value):
    """value as PyFloat_AsDouble takes it: the same double, or the same
    exception with the same message. The "d" argument converter of
    math.ldexp is that function, and an exponent of 0 returns its value
    bit for bit."""
    return math.ldexp(value, 0)


# -- calls the interpreter refuses before the callee binds them ------------------------


def _interpreter_probe(*args, **kwargs):
    return None


class _Probe:
    # through an instance the probe gets the instance among its args
    __init__ = _interpreter_probe
    method = _interpreter_probe


def call_refusal(kind, args, kwargs):
    """The args of the TypeError with which the running interpreter refuses
    the call callee(*args, **kwargs) before the callee binds a single
    argument, or None when the call reaches the callee.

    kind says how the callee is reached, as in the tests: "class" calls a
    class (the instance is made first and handed to __init__), "bound" a
    method read through an instance, "func" a function. The probe takes any
    arguments, so whatever it refuses in its own name is binding that a
    callee does, and is not a refusal here; what is refused without its name
    is the interpreter's own."""
    kwargs = dict(kwargs)
    if kind == "class":
        call = lambda: _Probe(*args, **kwargs)
    elif kind == "bound":
        call = lambda: _Probe.__new__(_Probe).method(*args, **kwargs)
    elif kind == "func":
        call = lambda: _interpreter_probe(*args, **kwargs)
    else:
        raise AssertionError(kind)
    try:
        call()
    except TypeError as exc:
        if "_interpreter_probe" in str(exc):
            return None
        return exc.args
    return None


def vectorcall(fn, args, kwargs):
    """fn called through the vectorcall protocol with the keyword names as
    given, strings or not: the way a C caller reaches a function's own
    argument binding on every interpreter version. kwargs is a dict or a
    list of (name, value) pairs."""
    pairs = list(kwargs.items()) if isinstance(kwargs, dict) else list(kwargs)
    names = tuple(k for k, _ in pairs)
    stack = tuple(args) + tuple(v for _, v in pairs)
    return _testcapi.pyobject_vectorcall(fn, stack, names or None)


HAVE_VECTORCALL = _testcapi is not None and hasattr(_testcapi, "pyobject_vectorcall")
