"""Module globals, the class object, its members and how every exposed
function binds its arguments."""

import builtins
import inspect
import re
import struct
import types
import typing
import weakref

import pytest

from ovra.experimental.resolution_search import aurisect
from ovra.experimental.resolution_search.aurisect import AurisectIterator

from reference import HAVE_VECTORCALL, call_refusal, read_only_property_errors, vectorcall

MODULE_NAME = "ovra.experimental.resolution_search.aurisect"
NEEDS_VECTORCALL = pytest.mark.skipif(not HAVE_VECTORCALL, reason="needs _testcapi.pyobject_vectorcall")
GOLDEN_HEX = "0x1.9e3779b97f4a8p+0"

INIT_DOC = "".join(
    [
        "\n",
        " " * 8 + "Iterator for search data resolution with best model quality.\n",
        "\n",
        " " * 8 + "Parameters\n",
        " " * 8 + "----------\n",
        " " * 8 + "min_resolution: int\n",
        " " * 12 + "Minimal resolution of data.\n",
        " " * 8 + "max_resolution: int\n",
        " " * 12 + "Maximum resolution of data.\n",
        " " * 8 + "tol: Optional[int]\n",
        " " * 12 + "Tolerance - max acceptable error for resolution value.\n",
        " " * 12
        + "Default value = max((max_resolution - min_resolution) // 10, 1)\n",
        " " * 8,
    ]
)

# name, kind, parameters, __defaults__, annotations in insertion order
MEMBERS = [
    (
        "__init__",
        "function",
        ("self", "min_resolution", "max_resolution", "tol"),
        (None,),
        [
            ("min_resolution", "int"),
            ("max_resolution", "int"),
            ("tol", typing.Optional[int]),
        ],
    ),
    ("min_resolution", "property", ("self",), None, [("return", "int")]),
    ("max_resolution", "property", ("self",), None, [("return", "int")]),
    ("tol", "property", ("self",), None, [("return", "int")]),
    ("best_resolution", "property", ("self",), None, [("return", "int")]),
    (
        "_has_metric",
        "function",
        ("self", "resolution"),
        None,
        [("resolution", "float"), ("return", bool)],
    ),
    (
        "_get_metric",
        "function",
        ("self", "resolution"),
        None,
        [("resolution", "float"), ("return", "float")],
    ),
    (
        "_create_resolution_metric_cb_pair",
        "function",
        ("self", "resolution"),
        None,
        [
            ("resolution", "float"),
            ("return", typing.Tuple[int, typing.Callable]),
        ],
    ),
    ("_update_c_d", "function", ("self",), None, [("return", None)]),
    ("__iter__", "function", ("self",), None, [("return", "AurisectIterator")]),
    (
        "__next__",
        "function",
        ("self",),
        None,
        [("return", typing.Tuple[int, typing.Callable])],
    ),
]
MEMBER_IDS = [m[0] for m in MEMBERS]
FUNCTION_MEMBERS = [m for m in MEMBERS if m[1] == "function"]
PROPERTY_NAMES = [m[0] for m in MEMBERS if m[1] == "property"]


def member_function(name):
    """The function object behind a member (the getter for a property)."""
    obj = vars(AurisectIterator)[name]
    return obj.fget if isinstance(obj, property) else obj


def assert_annotation(got, expected):
    if isinstance(expected, str):
        assert type(got) is str and got == expected
    elif expected is None or expected is bool:
        assert got is expected
    else:
        assert not isinstance(got, str)
        assert got == expected


@pytest.fixture
def it():
    return AurisectIterator(10, 20)


@pytest.fixture
def module_globals():
    """Snapshot of the module namespace, restored in its original order."""
    namespace = vars(aurisect)
    saved = list(namespace.items())
    yield namespace
    namespace.clear()
    namespace.update(saved)


# -- module -----------------------------------------------------------------


def test_module_globals_in_order():
    keys = list(vars(aurisect))
    assert keys == [
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "math",
        "Callable",
        "Optional",
        "Tuple",
        "_GOLDEN_RATIO",
        "AurisectIterator",
    ]


def test_module_global_values():
    import math

    assert aurisect.__name__ == MODULE_NAME
    assert aurisect.__doc__ is None
    assert aurisect.math is math
    assert aurisect.Callable is typing.Callable
    assert aurisect.Optional is typing.Optional
    assert aurisect.Tuple is typing.Tuple
    assert aurisect.AurisectIterator is AurisectIterator


def test_golden_ratio_bit_exact_and_not_on_class(it):
    g = vars(aurisect)["_GOLDEN_RATIO"]
    assert type(g) is float
    assert struct.pack("<d", g) == struct.pack("<d", float.fromhex(GOLDEN_HEX))
    assert repr(g) == "1.618033988749895"
    assert "_GOLDEN_RATIO" not in vars(AurisectIterator)
    with pytest.raises(AttributeError):
        AurisectIterator._GOLDEN_RATIO
    with pytest.raises(AttributeError):
        it._GOLDEN_RATIO


# -- class object -------------------------------------------------------------


def test_class_is_an_ordinary_class(it):
    assert type(AurisectIterator) is type
    assert AurisectIterator.__bases__ == (object,)
    assert AurisectIterator.__mro__ == (AurisectIterator, object)
    assert AurisectIterator.__doc__ is None
    assert AurisectIterator.__name__ == "AurisectIterator"
    assert AurisectIterator.__qualname__ == "AurisectIterator"
    assert AurisectIterator.__module__ == MODULE_NAME
    assert "__slots__" not in vars(AurisectIterator)
    assert isinstance(it.__dict__, dict)
    assert weakref.ref(it)() is it


def test_class_namespace_order():
    assert list(vars(AurisectIterator)) == [
        "__module__",
        "__init__",
        "min_resolution",
        "max_resolution",
        "tol",
        "best_resolution",
        "_has_metric",
        "_get_metric",
        "_create_resolution_metric_cb_pair",
        "_update_c_d",
        "__iter__",
        "__next__",
        "__dict__",
        "__weakref__",
        "__doc__",
    ]
    assert vars(AurisectIterator)["__module__"] == MODULE_NAME


@pytest.mark.parametrize("name", PROPERTY_NAMES)
def test_property_has_getter_only(name):
    prop = vars(AurisectIterator)[name]
    assert type(prop) is property
    assert prop.fget is not None
    assert prop.fset is None
    assert prop.fdel is None
    assert prop.__doc__ is None


@pytest.mark.parametrize(
    "name, kind, params, defaults, annotations", MEMBERS, ids=MEMBER_IDS
)
def test_function_attributes(name, kind, params, defaults, annotations):
    fn = member_function(name)
    assert not isinstance(fn, (property, staticmethod, classmethod))
    assert callable(fn)
    assert fn.__name__ == name
    assert fn.__qualname__ == "AurisectIterator." + name
    assert fn.__module__ == MODULE_NAME
    assert fn.__doc__ == (INIT_DOC if name == "__init__" else None)
    if defaults is None:
        assert fn.__defaults__ is None
    else:
        assert fn.__defaults__ == defaults
        assert fn.__defaults__[0] is None
    assert fn.__kwdefaults__ is None
    assert fn.__globals__ is vars(aurisect)
    assert re.fullmatch(
        r"<function AurisectIterator\.%s at 0x[0-9a-fA-F]+>" % re.escape(name),
        repr(fn),
    )
    got = fn.__annotations__
    assert type(got) is dict
    assert list(got) == [key for key, _ in annotations]
    for key, expected in annotations:
        assert_annotation(got[key], expected)


def test_init_doc_exact():
    assert AurisectIterator.__init__.__doc__ == INIT_DOC
    assert "return" not in AurisectIterator.__init__.__annotations__


@pytest.mark.parametrize(
    "name, kind, params, defaults, annotations", MEMBERS, ids=MEMBER_IDS
)
def test_code_object_lists_parameters(name, kind, params, defaults, annotations):
    code = member_function(name).__code__
    assert isinstance(code, types.CodeType)
    assert code.co_argcount == len(params)
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_varnames[: len(params)] == params
    assert code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS) == 0


def made_functions():
    it = AurisectIterator(32, 224)
    return {"metric_cb": it._create_resolution_metric_cb_pair(100)[1]}


@pytest.mark.parametrize("name", [m[0] for m in MEMBERS] + ["metric_cb"])
def test_code_object_runs_to_a_normal_end(name):
    function = made_functions()[name] if name == "metric_cb" else member_function(name)
    code = function.__code__
    params = inspect.signature(function).parameters
    interpreted = types.FunctionType(code, {})
    # every instruction is there: the body returns None, whatever it is given
    assert interpreted(*range(len(params))) is None
    assert interpreted.__code__.co_varnames[: len(params)] == tuple(params)


def expected_signature(params, defaults, annotations, drop_self=False):
    ann = dict(annotations)
    first_default = len(params) - len(defaults or ())
    parameters = []
    for i, p in enumerate(params):
        parameters.append(
            inspect.Parameter(
                p,
                inspect.Parameter.POSITIONAL_OR_KEYWORD,
                default=defaults[i - first_default]
                if i >= first_default
                else inspect.Parameter.empty,
                annotation=ann.get(p, inspect.Parameter.empty),
            )
        )
    if drop_self:
        parameters = parameters[1:]
    return inspect.Signature(
        parameters, return_annotation=ann.get("return", inspect.Signature.empty)
    )


@pytest.mark.parametrize(
    "name, kind, params, defaults, annotations", MEMBERS, ids=MEMBER_IDS
)
def test_signature_through_class(name, kind, params, defaults, annotations):
    sig = inspect.signature(member_function(name))
    assert sig == expected_signature(params, defaults, annotations)


@pytest.mark.parametrize(
    "name, kind, params, defaults, annotations", FUNCTION_MEMBERS,
    ids=[m[0] for m in FUNCTION_MEMBERS],
)
def test_signature_of_bound_method(it, name, kind, params, defaults, annotations):
    sig = inspect.signature(getattr(it, name))
    assert sig == expected_signature(params, defaults, annotations, drop_self=True)


def test_signature_of_class_and_init():
    # How inspect renders Optional[int] is the interpreter's affair: take
    # the text from a plain Python class declared the same way.
    class Reference:
        def __init__(self, min_resolution: "int", max_resolution: "int",
                     tol: typing.Optional[int] = None):
            pass

    init_text = str(inspect.signature(Reference.__init__))
    class_text = str(inspect.signature(Reference))
    assert init_text.startswith("(self, min_resolution: 'int', max_resolution: 'int', tol: ")
    assert init_text.endswith(" = None)")
    assert class_text == "(" + init_text[len("(self, "):]
    assert str(inspect.signature(AurisectIterator.__init__)) == init_text
    assert str(inspect.signature(AurisectIterator)) == class_text


# -- method binding -----------------------------------------------------------


@pytest.mark.parametrize("name", [m[0] for m in FUNCTION_MEMBERS])
def test_methods_bind_to_instance(it, name):
    fn = vars(AurisectIterator)[name]
    bound = getattr(it, name)
    assert type(bound) is types.MethodType
    assert bound.__self__ is it
    assert bound.__func__ is fn
    assert getattr(AurisectIterator, name) is fn


def test_call_through_class_passes_self_like_any_parameter(it):
    it._a, it._b = 1, 2
    assert AurisectIterator._update_c_d(it) is None
    assert it._c.hex() == (1.381966011250105).hex()
    it._a, it._b = 10, 20
    AurisectIterator._update_c_d(self=it)
    assert it._c.hex() == (13.819660112501051).hex()
    assert it._d.hex() == (16.18033988749895).hex()


def test_self_type_is_not_tested():
    holder = types.SimpleNamespace(_min_resolution=7, _tol="t")
    assert AurisectIterator.min_resolution.fget(holder) == 7
    assert AurisectIterator.tol.fget(self=holder) == "t"


@pytest.mark.parametrize(
    "name, field", [("min_resolution", "_min_resolution"),
                    ("max_resolution", "_max_resolution"),
                    ("tol", "_tol"),
                    ("best_resolution", "_resolution2metric")],
)
def test_properties_are_read_only(it, name, field):
    set_error, del_error = read_only_property_errors("AurisectIterator", name)
    before = getattr(it, field)
    with pytest.raises(AttributeError) as exc:
        setattr(it, name, 5)
    assert (type(exc.value), exc.value.args) == set_error
    with pytest.raises(AttributeError) as exc:
        delattr(it, name)
    assert (type(exc.value), exc.value.args) == del_error
    assert getattr(it, field) is before
    assert name not in vars(it)


# -- argument binding -----------------------------------------------------------


def target(it, where):
    kind, _, name = where.partition(":")
    if kind == "class":
        return AurisectIterator
    if kind == "bound":
        return getattr(it, name)
    if kind == "func":
        return getattr(AurisectIterator, name)
    if kind == "getter":
        return vars(AurisectIterator)[name].fget
    raise AssertionError(where)


IT = object()  # placeholder replaced by the iterator fixture

BINDING_ERRORS = [
    # constructor: the instance counts as the first argument
    ("class", (), {}, "__init__() takes at least 3 positional arguments (1 given)"),
    ("class", (1,), {}, "__init__() takes at least 3 positional arguments (2 given)"),
    ("class", (1, 2, 3, 4), {}, "__init__() takes at most 4 positional arguments (5 given)"),
    ("class", (1, 2, 3, 4), {"tol": 1}, "__init__() takes at most 4 positional arguments (5 given)"),
    ("class", (), {"min_resolution": 1}, "__init__() takes at least 3 positional arguments (2 given)"),
    ("class", (), {"max_resolution": 10}, "__init__() takes at least 3 positional arguments (1 given)"),
    ("class", (), {"max_resolution": 10, "tol": 1}, "__init__() takes at least 3 positional arguments (1 given)"),
    ("class", (), {1: 2}, "__init__() takes at least 3 positional arguments (1 given)"),
    ("class", (1,), {"step": 1}, "__init__() takes at least 3 positional arguments (2 given)"),
    ("class", (1, 10), {"min_resolution": 1}, "__init__() got multiple values for keyword argument 'min_resolution'"),
    ("class", (1, 10, 2), {"tol": 2}, "__init__() got multiple values for keyword argument 'tol'"),
    ("class", (1, 10), {"tol": 2, "min_resolution": 1}, "__init__() got multiple values for keyword argument 'min_resolution'"),
    ("class", (1, 10), {"step": 1}, "__init__() got an unexpected keyword argument 'step'"),
    ("class", (1,), {"max_resolution": 10, "step": 1}, "__init__() got an unexpected keyword argument 'step'"),
    ("class", (1, 10), {"step": 1, "min_resolution": 1}, "__init__() got an unexpected keyword argument 'step'"),
    ("class", (1, 10), {"min_resolution": 1, "step": 1}, "__init__() got multiple values for keyword argument 'min_resolution'"),
    ("class", (1, 10), {1: 2}, "__init__() keywords must be strings"),
    ("class", (1, 10), {"step": 1, 1: 2}, "__init__() got an unexpected keyword argument 'step'"),
    ("class", (1, 10), {1: 2, "step": 1}, "__init__() keywords must be strings"),
    ("class", (1,), {1: 2, "max_resolution": 10}, "__init__() keywords must be strings"),
    # __init__ through the class: nothing counted for the instance
    ("func:__init__", (), {}, "__init__() takes at least 3 positional arguments (0 given)"),
    ("func:__init__", (IT,), {}, "__init__() takes at least 3 positional arguments (1 given)"),
    ("func:__init__", (), {"min_resolution": 1, "max_resolution": 2}, "__init__() takes at least 3 positional arguments (0 given)"),
    ("func:__init__", (IT, 1, 2), {1: 3}, "__init__() keywords must be strings"),
    ("bound:__init__", (1, 2, 3, 4), {}, "__init__() takes at most 4 positional arguments (5 given)"),
    ("bound:__init__", (1, 2, 3), {"tol": 4}, "__init__() got multiple values for keyword argument 'tol'"),
    # one-argument methods through an instance
    ("bound:_has_metric", (), {}, "_has_metric() takes exactly 2 positional arguments (1 given)"),
    ("bound:_has_metric", (1, 2), {}, "_has_metric() takes exactly 2 positional arguments (3 given)"),
    ("bound:_has_metric", (1, 2), {"resolution": 3}, "_has_metric() takes exactly 2 positional arguments (3 given)"),
    ("bound:_has_metric", (), {"x": 1}, "_has_metric() takes exactly 2 positional arguments (1 given)"),
    ("bound:_has_metric", (1,), {"resolution": 3}, "_has_metric() got multiple values for keyword argument 'resolution'"),
    ("bound:_has_metric", (), {"resolution": 1, "self": IT}, "_has_metric() got multiple values for keyword argument 'self'"),
    ("bound:_get_metric", (1, 2, 3), {}, "_get_metric() takes exactly 2 positional arguments (4 given)"),
    ("bound:_create_resolution_metric_cb_pair", (), {"resolution": 1, "x": 2}, "_create_resolution_metric_cb_pair() got an unexpected keyword argument 'x'"),
    # methods without arguments besides the instance
    ("bound:_update_c_d", (1,), {}, "_update_c_d() takes exactly 1 positional argument (2 given)"),
    ("bound:_update_c_d", (), {1: 2}, "_update_c_d() keywords must be strings"),
    ("bound:_update_c_d", (), {"a": 1}, "_update_c_d() got an unexpected keyword argument 'a'"),
    ("bound:__iter__", (), {"x": 1}, "__iter__() got an unexpected keyword argument 'x'"),
    ("bound:__next__", (None,), {}, "__next__() takes exactly 1 positional argument (2 given)"),
    # through the class with no instance
    ("func:__next__", (), {}, "__next__() takes exactly 1 positional argument (0 given)"),
    ("func:__next__", (IT, IT), {}, "__next__() takes exactly 1 positional argument (2 given)"),
    ("func:_has_metric", (), {"resolution": 1}, "_has_metric() takes exactly 2 positional arguments (0 given)"),
    ("func:_get_metric", (IT,), {}, "_get_metric() takes exactly 2 positional arguments (1 given)"),
    ("func:_update_c_d", (), {"this": IT}, "_update_c_d() takes exactly 1 positional argument (0 given)"),
    ("func:_update_c_d", (IT,), {"self": IT}, "_update_c_d() got multiple values for keyword argument 'self'"),
    # property getters
    ("getter:min_resolution", (), {}, "min_resolution() takes exactly 1 positional argument (0 given)"),
    ("getter:best_resolution", (IT, IT), {}, "best_resolution() takes exactly 1 positional argument (2 given)"),
    ("getter:tol", (), {"obj": IT}, "tol() takes exactly 1 positional argument (0 given)"),
]


def substitute(value, it):
    return it if value is IT else value


@pytest.mark.parametrize("where, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(it, where, args, kwargs, message):
    fn = target(it, where)
    args = tuple(substitute(a, it) for a in args)
    kwargs = {k: substitute(v, it) for k, v in kwargs.items()}
    # From 3.9 on the interpreter itself refuses a keyword dictionary with a
    # key that is not a string, before the function binds anything; the
    # module's own order of errors is then seen only through vectorcall
    # (test_binding_errors_through_vectorcall).
    kind = "func" if where.startswith("getter") else where.partition(":")[0]
    expected = call_refusal(kind, args, kwargs) or (message,)
    with pytest.raises(TypeError) as exc:
        fn(*args, **kwargs)
    assert type(exc.value) is TypeError
    assert exc.value.args == expected


@NEEDS_VECTORCALL
@pytest.mark.parametrize("where, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors_through_vectorcall(it, where, args, kwargs, message):
    # The keyword names reach the function as they are, strings or not, on
    # every interpreter version: the module's own binding answers.
    fn = target(it, where)
    args = tuple(substitute(a, it) for a in args)
    kwargs = {k: substitute(v, it) for k, v in kwargs.items()}
    if where == "class":
        blank = AurisectIterator.__new__(AurisectIterator)
        fn, args = AurisectIterator.__init__, (blank,) + args
    with pytest.raises(TypeError) as exc:
        vectorcall(fn, args, kwargs)
    assert type(exc.value) is TypeError
    assert exc.value.args == (message,)
    if where == "class":
        assert vars(blank) == {}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 10), {}),
        ((1, 10, 2), {}),
        ((1,), {"max_resolution": 10}),
        ((), {"min_resolution": 1, "max_resolution": 10}),
        ((), {"max_resolution": 10, "min_resolution": 1}),
        ((), {"tol": 2, "max_resolution": 10, "min_resolution": 1}),
        ((1, 10), {"tol": 2}),
    ],
)
def test_constructor_binding_accepts(args, kwargs):
    it = AurisectIterator(*args, **kwargs)
    assert (it.min_resolution, it.max_resolution) == (1, 10)
    assert it.tol == kwargs.get("tol", args[2] if len(args) > 2 else 1)


def test_init_through_class_with_every_argument_by_keyword():
    it = AurisectIterator.__new__(AurisectIterator)
    result = AurisectIterator.__init__(
        max_resolution=20, self=it, min_resolution=10, tol=3
    )
    assert result is None
    assert (it._min_resolution, it._max_resolution, it._tol) == (10, 20, 3)


@pytest.mark.parametrize(
    "call",
    [
        lambda it: it.__init__(5, 50, step=1),
        lambda it: it.__init__(5, 50, 2, tol=3),
        lambda it: it.__init__(5, **{1: 2, "max_resolution": 50}),
        lambda it: it._update_c_d(1),
        lambda it: it._update_c_d(**{1: 2}),
        lambda it: it.__next__(None),
        lambda it: AurisectIterator.__next__(self=it, extra=1),
        # the interpreter refuses the two dictionaries with an int key above
        # itself from 3.9 on; through vectorcall the module's binding sees them
        pytest.param(lambda it: vectorcall(it.__init__, (5,), {1: 2, "max_resolution": 50}),
                     marks=NEEDS_VECTORCALL),
        pytest.param(lambda it: vectorcall(it._update_c_d, (), {1: 2}), marks=NEEDS_VECTORCALL),
    ],
)
def test_binding_error_leaves_state_unchanged(call):
    it = AurisectIterator(10, 20)
    # an interval on which a body that ran would place different probes
    it._a, it._b = 1, 1000
    before = dict(vars(it))
    with pytest.raises(TypeError):
        call(it)
    after = vars(it)
    assert list(after) == list(before)
    assert all(after[k] is before[k] for k in before)


def test_binding_error_in_init_sets_no_field():
    it = AurisectIterator.__new__(AurisectIterator)
    with pytest.raises(TypeError):
        it.__init__(5, 50, step=1)
    assert vars(it) == {}


# -- the golden ratio is looked up at every placement -----------------------------


def test_rebinding_golden_ratio_moves_next_placement(module_globals, it):
    module_globals["_GOLDEN_RATIO"] = 2
    it._update_c_d()
    assert type(it._c) is float and type(it._d) is float
    assert it._c == 15.0 and it._d == 15.0
    fresh = AurisectIterator(10, 20)
    assert (fresh._c, fresh._d) == (15.0, 15.0)


def test_golden_ratio_falls_back_to_builtins(module_globals, monkeypatch, it):
    del module_globals["_GOLDEN_RATIO"]
    monkeypatch.setattr(builtins, "_GOLDEN_RATIO", 4, raising=False)
    it._update_c_d()
    assert (it._c, it._d) == (17.5, 12.5)


def test_golden_ratio_missing_everywhere(module_globals, monkeypatch, it):
    del module_globals["_GOLDEN_RATIO"]
    monkeypatch.delattr(builtins, "_GOLDEN_RATIO", raising=False)
    c, d = it._c, it._d
    it._a, it._b = 1, 2
    with pytest.raises(NameError) as exc:
        it._update_c_d()
    assert type(exc.value) is NameError
    assert exc.value.args == ("name '_GOLDEN_RATIO' is not defined",)
    assert it._c is c and it._d is d
