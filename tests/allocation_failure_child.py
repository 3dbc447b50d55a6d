"""Child process of tests/test_allocation_failure.py: one operation of the
module run under injected allocation failures.

    python allocation_failure_child.py OPERATION [K]
    python allocation_failure_child.py import

For an operation of the table below, the child first runs it undisturbed for
its normal result. Then, for k = 0, 1, 2, ..., it makes every allocation
after the first k fail ("from" mode) until the operation succeeds despite
that: that k is the operation's allocation count. Then for every k from 0 to
the count it makes only allocation k + 1 fail ("one" mode). After each
attempt the hooks are removed and the operation runs again on a fresh
fixture, which must give the normal result again. One line per attempt:

    MODE K VERDICT DETAIL

VERDICT is "normal" (the normal result), "MemoryError" or "WRONG" (anything
else: another exception, a different result, a failing run afterwards, an
unraisable error); a line "count N" ends the run. With K given, the child
runs that single k in both modes, to pin down a crash.

"import" does the same for the module's first import: each attempt runs in
a fork of the child that has not loaded the module, and then imports it
again undisturbed and runs a search there.
"""

import copy
import gc
import importlib.util
import inspect
import math
import os
import pickle
import sys
import typing  # imported before the module, whose import of it is then not counted

import _testcapi

MODULE = "ovra.experimental.resolution_search.aurisect"
COUNT_LIMIT = 20000

set_nomemory = _testcapi.set_nomemory
remove_mem_hooks = _testcapi.remove_mem_hooks


def metric(resolution):
    return -((resolution - 150) ** 2)


# -- the result of an operation, as a value that compares ---------------------------------


def hexed(value):
    return value.hex() if type(value) is float else value


def state_of(it):
    return sorted((name, hexed(value) if name != "_resolution2metric" else sorted(value.items()))
                  for name, value in vars(it).items())


def search(it):
    proposed = []
    for resolution, report in it:
        proposed.append(resolution)
        report(metric(resolution))
        if len(proposed) > 100:
            raise AssertionError("the search does not end")
    return proposed, it.best_resolution, it


def searched(result):
    proposed, best, it = result
    return proposed, best, state_of(it)


def finish(it):
    return searched(search(it))


def raised(exc):
    cause = exc.__cause__ if exc.__cause__ is not None else exc.__context__
    return ("raised", type(exc).__name__, exc.args, type(cause).__name__ if cause is not None else None)


# -- the operations: fixture() makes the input undisturbed, run(input) is the operation,
# -- summary(output) turns its result into a value that compares -------------------------


def operations(AurisectIterator):
    def half_searched(low=32, high=224, tol=None, steps=3):
        it = AurisectIterator(low, high, tol)
        for _ in range(steps):
            resolution, report = next(it)
            report(metric(resolution))
        return it

    def pending():
        it = half_searched()
        return it, next(it)

    def finished(metrics=metric):
        it = AurisectIterator(32, 224)
        for resolution, report in it:
            report(metrics(resolution))
        return it

    def expect_error(fn):
        try:
            fn()
        except Exception as exc:
            return exc
        raise AssertionError("no error")

    none = lambda: None
    table = {
        "construct_int": (none, lambda _: AurisectIterator(32, 224), state_of),
        "construct_int_tol": (none, lambda _: AurisectIterator(10 ** 12, 10 ** 13, 10 ** 11), state_of),
        "construct_float": (none, lambda _: AurisectIterator(0.5, 1000.25, 2.5), state_of),
        "construct_keywords": (none, lambda _: AurisectIterator(min_resolution=32, max_resolution=224.0, tol=0),
                               state_of),
        "construct_range_error": (none, lambda _: AurisectIterator(5, 5), None),
        "construct_positive_error": (none, lambda _: AurisectIterator(0, 5.0), None),
        "construct_nan_error": (none, lambda _: AurisectIterator(4, math.inf), None),
        "construct_binding_error": (none, lambda _: AurisectIterator(1, 2, 3, 4), None),
        "construct_keyword_error": (none, lambda _: AurisectIterator(1, 2, resolution=3), None),
        "reinit": (lambda: half_searched(), lambda it: (it.__init__(64, 512.5, 4), it)[1], state_of),
        "search": (none, lambda _: search(AurisectIterator(32, 224)), searched),
        "search_float": (none, lambda _: search(AurisectIterator(0.5, 1000.25, 2.5)), searched),
        "next": (half_searched, lambda it: (next(it)[0], it), lambda r: (r[0], state_of(r[1]))),
        "next_stop": (finished, lambda it: next(it), None),
        "report": (pending, lambda p: (p[1][1](-3.5), p[0]), lambda r: (r[0], state_of(r[1]))),
        "report_twice": (pending, lambda p: (p[1][1](1), p[1][1](2), p[0]), lambda r: (r[:2], state_of(r[2]))),
        "best_resolution": (finished, lambda it: it.best_resolution, None),
        "best_resolution_general": (lambda: finished(lambda r: (metric(r), str(r))),
                                    lambda it: it.best_resolution, None),
        "best_resolution_empty": (lambda: AurisectIterator(32, 224), lambda it: it.best_resolution, None),
        "properties": (half_searched, lambda it: (it.min_resolution, it.max_resolution, it.tol), None),
        "has_metric": (half_searched, lambda it: (it._has_metric(105.4), it._has_metric(106.6), it._has_metric(151)),
                       None),
        "get_metric": (half_searched, lambda it: it._get_metric(104.6), None),
        "get_metric_missing": (half_searched, lambda it: it._get_metric(1000.0), None),
        "update_c_d": (half_searched, lambda it: (it._update_c_d(), it)[1], state_of),
        "pair": (half_searched, lambda it: it._create_resolution_metric_cb_pair(77.5)[0], None),
        "pickle_iterator": (pending, lambda p: pickle.dumps(p[0], 4), None),
        "pickle_iterator_protocol_0": (pending, lambda p: pickle.dumps(p[0], 0), None),
        "unpickle_iterator": (lambda: pickle.dumps(pending()[0]), pickle.loads,
                              lambda it: (state_of(it), finish(it))),
        "pickle_method": (none, lambda _: pickle.loads(pickle.dumps(AurisectIterator._update_c_d))
                          is AurisectIterator._update_c_d, None),
        "pickle_report_refused": (pending, lambda p: pickle.dumps(p[1][1]), None),
        "deepcopy": (pending, lambda p: copy.deepcopy(p[0]), lambda it: (state_of(it), finish(it))),
        "copy": (pending, lambda p: copy.copy(p[0]), lambda it: (state_of(it), finish(it))),
        "signature_init": (none, lambda _: str(inspect.signature(AurisectIterator.__init__)), None),
        "signature_report": (pending, lambda p: str(inspect.signature(p[1][1])), None),
        "function_attributes": (pending, lambda p: (p[1][1].__qualname__, p[1][1].__name__,
                                                    p[1][1].__code__.co_varnames, repr(p[1][1])[:10],
                                                    AurisectIterator.__init__.__defaults__), None),
    }
    return table


# -- attempts ---------------------------------------------------------------------------------


def attempt(run, given, k, persistent):
    """run(given) with allocations failing after the first k: all of them
    (persistent) or only the next one. Nothing between setting and removing
    the hooks allocates but the operation itself."""
    set_nomemory(k, 0 if persistent else k + 1)
    try:
        result = run(given)
    except BaseException as exc:
        remove_mem_hooks()
        return False, exc
    remove_mem_hooks()
    return True, result


def converted_memory_error(exc, normal, interpreter_error):
    """An error that the interpreter itself makes of a MemoryError, dropping
    it: the C pickler's when the import of a class's module fails, and before
    3.11 an error of the interpreter's own raised without its message when
    the message cannot be made (here only where the normal result is that
    error of the interpreter's, as max() of an empty sequence)."""
    if isinstance(exc, pickle.PicklingError) and "import of module" in str(exc):
        return True
    return (interpreter_error and sys.version_info < (3, 11) and type(exc).__name__ == normal[1]
            and exc.args == ())


# Operations whose normal result is an error that the interpreter raises.
INTERPRETER_ERRORS = {"best_resolution_empty"}


def summarise(summary, ok, value):
    if not ok:
        return raised(value)
    return summary(value) if summary is not None else value


def unraisable_messages(unraisable):
    messages = ["unraisable %s in %r" % (type(u.exc_value).__name__, u.object) for u in unraisable]
    unraisable.clear()
    return messages


def verdict_of(fixture, run, summary, normal, k, persistent, unraisable, interpreter_error):
    given = fixture()
    # A full collection empties the free lists of floats, tuples, dicts and
    # frames, so that the operation allocates what it makes. A few pairs go
    # back into the tuple free list: the interpreter's dict item iterator
    # (3.8) releases itself untracked, a crash of its own, when its result
    # pair cannot be allocated, and pickling and copying iterate dicts.
    gc.collect()
    pairs = [tuple([n, n]) for n in range(4)]
    del pairs
    ok, value = attempt(run, given, k, persistent)
    del given
    problems = unraisable_messages(unraisable)
    notes = []
    if not ok and type(value) is MemoryError:
        verdict = "MemoryError"
    elif not ok and converted_memory_error(value, normal, interpreter_error):
        verdict = "MemoryError"
        notes.append("as %r" % (value,))
    else:
        try:
            got = summarise(summary, ok, value)
        except BaseException as exc:  # the result does not work
            got = ("summary raised", repr(exc))
        if got == normal:
            verdict = "normal"
        else:
            verdict = "WRONG"
            problems.append("got %r, not %r" % (got, normal))
    del value
    # The module must be usable afterwards: the same operation undisturbed.
    try:
        again = summarise(summary, *attempt_undisturbed(run, fixture()))
    except BaseException as exc:
        again = ("raised afterwards", repr(exc))
    if again != normal:
        problems.append("afterwards %r, not %r" % (again, normal))
    problems += unraisable_messages(unraisable)
    if problems:
        verdict = "WRONG"
    return verdict, problems + notes


def attempt_undisturbed(run, given):
    try:
        return True, run(given)
    except BaseException as exc:
        return False, exc


def report(mode, k, verdict, problems):
    print(mode, k, verdict, "; ".join(problems).replace("\n", " "), flush=True)


def sweep(attempt):
    """attempt(k, from_k) with every allocation from the k-th on failing, for
    k = 0, 1, ... until one is not a MemoryError: that k is the operation's
    allocation count. Then attempt(k, False), the k-th failing alone, for
    every k up to the count. Each verdict is reported as it comes."""
    count = None
    for k in range(COUNT_LIMIT):
        verdict, problems = attempt(k, True)
        report("from", k, verdict, problems)
        if verdict != "MemoryError":
            count = k
            break
    if count is None:
        print("no count below", COUNT_LIMIT, flush=True)
        return
    for k in range(count + 1):
        verdict, problems = attempt(k, False)
        report("one", k, verdict, problems)
    print("count", count, flush=True)


def run_operation(name, only_k):
    from ovra.experimental.resolution_search.aurisect import AurisectIterator

    fixture, run, summary = operations(AurisectIterator)[name]
    normal = summarise(summary, *attempt_undisturbed(run, fixture()))
    # twice, so that caches the first run fills are full for the count
    normal = summarise(summary, *attempt_undisturbed(run, fixture()))
    interpreter_error = name in INTERPRETER_ERRORS
    unraisable = []
    sys.unraisablehook = unraisable.append
    gc.disable()
    if only_k is not None:
        for mode in ("from", "one"):
            verdict, problems = verdict_of(fixture, run, summary, normal, only_k, mode == "from", unraisable,
                                            interpreter_error)
            report(mode, only_k, verdict, problems)
        return
    sweep(lambda k, from_k: verdict_of(fixture, run, summary, normal, k, from_k, unraisable, interpreter_error))


# -- the module's first import ------------------------------------------------------------------


def import_once(spec, k, persistent):
    """In a forked copy of this process, which has not loaded the module:
    its first import with allocations failing after the first k, then an
    import undisturbed and a search. Returns the verdict line's parts."""
    unraisable = []
    sys.unraisablehook = unraisable.append

    def load(_):
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    ok, value = attempt(load, None, k, persistent)
    problems = unraisable_messages(unraisable)
    if ok:
        verdict = "normal"
    elif type(value) is MemoryError:
        verdict = "MemoryError"
    else:
        verdict = "WRONG"
        problems.append("raised %r" % (value,))
    del value
    try:
        module = load(None)
        sys.modules[MODULE] = module
        result = finish(module.AurisectIterator(32, 224))[:2]
        if result != ([105, 151, 179, 133, 161, 144], 151):
            problems.append("afterwards the search gives %r" % (result,))
        parameters = inspect.signature(module.AurisectIterator.__init__).parameters
        if list(parameters) != ["self", "min_resolution", "max_resolution", "tol"] \
                or parameters["tol"].annotation != typing.Optional[int]:
            problems.append("afterwards the signature is %s" % (inspect.signature(module.AurisectIterator),))
    except BaseException as exc:
        problems.append("afterwards %r" % (exc,))
    problems += unraisable_messages(unraisable)
    if problems:
        verdict = "WRONG"
    return verdict, problems


def import_in_fork(spec, k, persistent):
    """import_once in a child of this process, so that every k meets a
    module that was never initialised, and a crash names its k."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            verdict, problems = import_once(spec, k, persistent)
            os.write(write_end, ("%s\t%s" % (verdict, "; ".join(problems))).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        answer = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) or not answer:
        return "WRONG", ["the import crashed (wait status %d)" % status]
    verdict, _, detail = answer.partition("\t")
    return verdict, [detail] if detail else []


def run_import():
    import ovra.experimental.resolution_search  # the package, not counted

    spec = importlib.util.find_spec(MODULE)
    if MODULE in sys.modules:
        raise AssertionError("the module is loaded already")
    gc.disable()
    sweep(lambda k, from_k: import_in_fork(spec, k, from_k))


if __name__ == "__main__":
    if sys.argv[1] == "import":
        run_import()
    else:
        run_operation(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else None)
