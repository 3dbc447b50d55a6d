/* The floor: what the generic C API operations that the search must make
 * cost on this interpreter, each timed in a C loop with nothing else around
 * it (no Python-level call, no argument binding, no arithmetic).
 *
 * Built by bench/floor.py for the benchmark only; it is not part of the
 * package. Each `time_*` function repeats one operation `n` times and returns
 * the seconds per operation. The instance they work on is an instance of a
 * plain Python class (a subclass of `Base`, whose methods do nothing), made
 * and filled by the caller, so that its attributes live where the
 * interpreter keeps a plain instance's attributes.
 *
 * `Init` is the construction's floor as a type: its tp_init does only what
 * a construction must (see init_init). floor.py subclasses it in Python, so
 * that its instances keep their attributes where a plain class's instances
 * do, and calls the subclass from a Python loop, as the benchmark calls the
 * module's class: both sides pay the same class call.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <math.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* ------------------------------------------------------------------ */
/* Base: methods that do nothing, found on the type as the search's own
 * methods are, and looked up and called the way a method is. */

static PyObject* noop_noargs(PyObject* self, PyObject* unused)
{
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static PyObject* noop_o(PyObject* self, PyObject* arg)
{
    (void)self;
    (void)arg;
    Py_RETURN_FALSE;
}

static PyMethodDef base_methods[] = {
    {"_update_c_d", noop_noargs, METH_NOARGS, NULL},
    {"_has_metric", noop_o, METH_O, NULL},
    {"_get_metric", noop_o, METH_O, NULL},
    {"_create_resolution_metric_cb_pair", noop_o, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject BaseType = {PyVarObject_HEAD_INIT(NULL, 0)};

/* A small garbage-collected object, made and dropped as a report callback is. */
typedef struct {
    PyObject_HEAD
    PyObject* captured[2];
} Cell;

static int cell_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(((Cell*)self)->captured[0]);
    Py_VISIT(((Cell*)self)->captured[1]);
    return 0;
}

static void cell_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((Cell*)self)->captured[0]);
    Py_CLEAR(((Cell*)self)->captured[1]);
    PyObject_GC_Del(self);
}

static PyTypeObject CellType = {PyVarObject_HEAD_INIT(NULL, 0)};

/* ------------------------------------------------------------------ */
/* Init: the construction's floor, `Init(min_resolution, max_resolution,
 * tol=None)`, for exact ints a long long holds. */

static PyObject* init_names[8];
enum { MAX_RESOLUTION, MIN_RESOLUTION, TOL, A, B, C, D, STORE };

static int init_value(PyObject* value, long long* whole)
{
    int overflow = 0;
    if (!PyLong_CheckExact(value)) {
        PyErr_SetString(PyExc_TypeError, "the floor's Init takes exact ints");
        return -1;
    }
    *whole = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "the floor's Init takes ints of a long long");
        return -1;
    }
    return *whole == -1 && PyErr_Occurred() ? -1 : 0;
}

/* The plain class's __init__ on C values: the arguments taken from the
 * tuple, the range's checks, the default tolerance and max(tol, 1), the two
 * probes placed on doubles, and the ten stores through the generic setattr,
 * in the plain class's order, the store made last. */
static int init_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if ((kwds != NULL && PyDict_GET_SIZE(kwds) != 0) || given < 2 || given > 3) {
        PyErr_SetString(PyExc_TypeError, "the floor's Init takes two or three positional arguments");
        return -1;
    }
    PyObject* min_resolution = PyTuple_GET_ITEM(args, 0);
    PyObject* max_resolution = PyTuple_GET_ITEM(args, 1);
    PyObject* tol = given == 3 ? PyTuple_GET_ITEM(args, 2) : Py_None;
    long long low, high, width;
    if (init_value(min_resolution, &low) < 0 || init_value(max_resolution, &high) < 0) {
        return -1;
    }
    if (low >= high) {
        PyErr_SetString(PyExc_ValueError, "min_resolution must be < max_resolution");
        return -1;
    }
    if (low <= 0) {
        PyErr_SetString(PyExc_ValueError, "min_resolution must be > 0");
        return -1;
    }
    if (tol == Py_None) {
        width = (high - low) / 10;
        tol = PyLong_FromLongLong(width < 1 ? 1 : width);
    } else {
        if (init_value(tol, &width) < 0) {
            return -1;
        }
        if (width < 1) {
            tol = PyLong_FromLong(1);
        } else {
            Py_INCREF(tol);
        }
    }
    if (tol == NULL) {
        return -1;
    }
    const double ratio = (sqrt(5.0) + 1.0) / 2.0;
    const double a = (double)low;
    const double b = (double)high;
    PyObject* c = PyFloat_FromDouble(b - (b - a) / ratio);
    PyObject* d = PyFloat_FromDouble(a + (b - a) / ratio);
    int failed = c == NULL || d == NULL
        || PyObject_GenericSetAttr(self, init_names[MAX_RESOLUTION], max_resolution) < 0
        || PyObject_GenericSetAttr(self, init_names[MIN_RESOLUTION], min_resolution) < 0
        || PyObject_GenericSetAttr(self, init_names[TOL], tol) < 0
        || PyObject_GenericSetAttr(self, init_names[A], min_resolution) < 0
        || PyObject_GenericSetAttr(self, init_names[B], max_resolution) < 0
        || PyObject_GenericSetAttr(self, init_names[C], Py_None) < 0
        || PyObject_GenericSetAttr(self, init_names[D], Py_None) < 0
        || PyObject_GenericSetAttr(self, init_names[C], c) < 0
        || PyObject_GenericSetAttr(self, init_names[D], d) < 0;
    Py_DECREF(tol);
    Py_XDECREF(c);
    Py_XDECREF(d);
    if (failed) {
        return -1;
    }
    PyObject* store = PyDict_New();
    if (store == NULL) {
        return -1;
    }
    failed = PyObject_GenericSetAttr(self, init_names[STORE], store) < 0;
    Py_DECREF(store);
    return failed ? -1 : 0;
}

/* Its tp_new, object's, is set only once the type is ready: set before, it
 * would put a `__new__` of its own into the type's dict, and a Python
 * subclass would then make its instances through the generic `__new__`
 * call (slot_tp_new) instead of object's allocation. */
static PyTypeObject InitType = {PyVarObject_HEAD_INIT(NULL, 0)};

/* ------------------------------------------------------------------ */
/* The operations */

#define LOOP_BEGIN \
    double start = now(); \
    for (Py_ssize_t i = 0; i < n; ++i) {
#define LOOP_END \
    } \
    return PyFloat_FromDouble((now() - start) / (double)n);

/* time_read(obj, name, n): PyObject_GetAttr of an instance attribute. */
static PyObject* time_read(PyObject* module, PyObject* args)
{
    PyObject *obj, *name;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "OUn", &obj, &name, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        PyObject* value = PyObject_GetAttr(obj, name);
        if (value == NULL) {
            return NULL;
        }
        Py_DECREF(value);
    LOOP_END
}

/* time_write(obj, name, value, n): PyObject_SetAttr replacing an instance attribute. */
static PyObject* time_write(PyObject* module, PyObject* args)
{
    PyObject *obj, *name, *value;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "OUOn", &obj, &name, &value, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        if (PyObject_SetAttr(obj, name, value) < 0) {
            return NULL;
        }
    LOOP_END
}

/* time_method(obj, name, arg_or_None, n): a method looked up on the
 * instance by name and called, through the interpreter's method call (no
 * bound method made). */
static PyObject* time_method(PyObject* module, PyObject* args)
{
    PyObject *obj, *name, *arg;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "OUOn", &obj, &name, &arg, &n)) {
        return NULL;
    }
    PyObject* stack[2] = {obj, arg};
    const size_t nargs = arg == Py_None ? 1 : 2;
    LOOP_BEGIN
#if PY_VERSION_HEX >= 0x03090000
        PyObject* result = PyObject_VectorcallMethod(name, stack, nargs, NULL);
#else
        PyObject* result = nargs == 1 ? PyObject_CallMethodObjArgs(obj, name, NULL)
                                      : PyObject_CallMethodObjArgs(obj, name, arg, NULL);
#endif
        (void)stack;
        if (result == NULL) {
            return NULL;
        }
        Py_DECREF(result);
    LOOP_END
}

/* time_construct(cls, names, values, n): a new instance of the plain class
 * made by its type's allocation (no __init__ call), every field stored into
 * it in order, then dropped. */
static PyObject* time_construct(PyObject* module, PyObject* args)
{
    PyObject *cls, *names, *values;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "O!O!O!n", &PyType_Type, &cls, &PyTuple_Type, &names, &PyTuple_Type, &values, &n)) {
        return NULL;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    if (PyTuple_GET_SIZE(values) != count) {
        PyErr_SetString(PyExc_ValueError, "names and values differ in length");
        return NULL;
    }
    PyTypeObject* type = (PyTypeObject*)cls;
    PyObject* empty = PyTuple_New(0);
    if (empty == NULL) {
        return NULL;
    }
    double start = now();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* obj = type->tp_new(type, empty, NULL);
        if (obj == NULL) {
            Py_DECREF(empty);
            return NULL;
        }
        for (Py_ssize_t k = 0; k < count; ++k) {
            if (PyObject_SetAttr(obj, PyTuple_GET_ITEM(names, k), PyTuple_GET_ITEM(values, k)) < 0) {
                Py_DECREF(obj);
                Py_DECREF(empty);
                return NULL;
            }
        }
        Py_DECREF(obj);
    }
    double elapsed = now() - start;
    Py_DECREF(empty);
    return PyFloat_FromDouble(elapsed / (double)n);
}

/* time_contains / time_getitem / time_setitem(d, key, n): the metric store's
 * dict operations with a key equal to a stored one but not the same object,
 * as a freshly rounded resolution is. */
static PyObject* time_contains(PyObject* module, PyObject* args)
{
    PyObject *dict, *key;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "O!On", &PyDict_Type, &dict, &key, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        if (PyDict_Contains(dict, key) < 0) {
            return NULL;
        }
    LOOP_END
}

static PyObject* time_getitem(PyObject* module, PyObject* args)
{
    PyObject *dict, *key;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "O!On", &PyDict_Type, &dict, &key, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        PyObject* value = PyObject_GetItem(dict, key);
        if (value == NULL) {
            return NULL;
        }
        Py_DECREF(value);
    LOOP_END
}

static PyObject* time_setitem(PyObject* module, PyObject* args)
{
    PyObject *dict, *key, *value;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "O!OOn", &PyDict_Type, &dict, &key, &value, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        if (PyObject_SetItem(dict, key, value) < 0) {
            return NULL;
        }
    LOOP_END
}

/* time_compare(a, b, n): a rich comparison a > b and its truth. */
static PyObject* time_compare(PyObject* module, PyObject* args)
{
    PyObject *a, *b;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "OOn", &a, &b, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        if (PyObject_RichCompareBool(a, b, Py_GT) < 0) {
            return NULL;
        }
    LOOP_END
}

/* time_float(n): a float made and dropped (a placed probe). */
static PyObject* time_float(PyObject* module, PyObject* args)
{
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n", &n)) {
        return NULL;
    }
    LOOP_BEGIN
        PyObject* value = PyFloat_FromDouble(0.5 * (double)i);
        if (value == NULL) {
            return NULL;
        }
        Py_DECREF(value);
    LOOP_END
}

/* time_int(value, n): an int of that value made and dropped (a rounded
 * resolution). */
static PyObject* time_int(PyObject* module, PyObject* args)
{
    long long whole;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "Ln", &whole, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        PyObject* value = PyLong_FromLongLong(whole);
        if (value == NULL) {
            return NULL;
        }
        Py_DECREF(value);
    LOOP_END
}

/* time_pair(first, captured, n): a resolution/report pair: a two-element
 * tuple and a small GC object holding two references, made and dropped. */
static PyObject* time_pair(PyObject* module, PyObject* args)
{
    PyObject *first, *captured;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "OOn", &first, &captured, &n)) {
        return NULL;
    }
    LOOP_BEGIN
        Cell* cell = PyObject_GC_New(Cell, &CellType);
        if (cell == NULL) {
            return NULL;
        }
        Py_INCREF(captured);
        Py_INCREF(first);
        cell->captured[0] = captured;
        cell->captured[1] = first;
        PyObject_GC_Track((PyObject*)cell);
        PyObject* pair = PyTuple_Pack(2, first, (PyObject*)cell);
        Py_DECREF(cell);
        if (pair == NULL) {
            return NULL;
        }
        Py_DECREF(pair);
    LOOP_END
}

/* time_dict(n): an empty dict made and dropped (the metric store). */
static PyObject* time_dict(PyObject* module, PyObject* args)
{
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n", &n)) {
        return NULL;
    }
    LOOP_BEGIN
        PyObject* value = PyDict_New();
        if (value == NULL) {
            return NULL;
        }
        Py_DECREF(value);
    LOOP_END
}

static PyMethodDef floor_functions[] = {
    {"time_read", time_read, METH_VARARGS, NULL},
    {"time_write", time_write, METH_VARARGS, NULL},
    {"time_method", time_method, METH_VARARGS, NULL},
    {"time_construct", time_construct, METH_VARARGS, NULL},
    {"time_contains", time_contains, METH_VARARGS, NULL},
    {"time_getitem", time_getitem, METH_VARARGS, NULL},
    {"time_setitem", time_setitem, METH_VARARGS, NULL},
    {"time_compare", time_compare, METH_VARARGS, NULL},
    {"time_float", time_float, METH_VARARGS, NULL},
    {"time_int", time_int, METH_VARARGS, NULL},
    {"time_pair", time_pair, METH_VARARGS, NULL},
    {"time_dict", time_dict, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_floor", NULL, -1, floor_functions, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__floor(void)
{
    BaseType.tp_name = "_floor.Base";
    BaseType.tp_basicsize = sizeof(PyObject);
    BaseType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    BaseType.tp_methods = base_methods;
    BaseType.tp_new = PyType_GenericNew;
    CellType.tp_name = "_floor.Cell";
    CellType.tp_basicsize = sizeof(Cell);
    CellType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CellType.tp_traverse = cell_traverse;
    CellType.tp_dealloc = cell_dealloc;
    InitType.tp_name = "_floor.Init";
    InitType.tp_basicsize = sizeof(PyObject);
    InitType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    InitType.tp_init = init_init;
    static const char* const field_names[8] = {
        "_max_resolution", "_min_resolution", "_tol", "_a", "_b", "_c", "_d", "_resolution2metric",
    };
    for (int k = 0; k < 8; ++k) {
        init_names[k] = PyUnicode_InternFromString(field_names[k]);
        if (init_names[k] == NULL) {
            return NULL;
        }
    }
    if (PyType_Ready(&BaseType) < 0 || PyType_Ready(&CellType) < 0 || PyType_Ready(&InitType) < 0) {
        return NULL;
    }
    InitType.tp_new = PyBaseObject_Type.tp_new;
    PyObject* module = PyModule_Create(&floor_module);
    if (module == NULL) {
        return NULL;
    }
    Py_INCREF(&BaseType);
    if (PyModule_AddObject(module, "Base", (PyObject*)&BaseType) < 0) {
        Py_DECREF(&BaseType);
        Py_DECREF(module);
        return NULL;
    }
    Py_INCREF(&InitType);
    if (PyModule_AddObject(module, "Init", (PyObject*)&InitType) < 0) {
        Py_DECREF(&InitType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
