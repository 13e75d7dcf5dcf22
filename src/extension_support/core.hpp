// Shared native layer, the part every module includes: owning references,
// errors and the entry-point barrier, calls (keyword calls checked against
// their names), name lookup and argument parsing.
//
// The rest of the layer, compiled once into a static library:
//   module.hpp/.cpp        module frame and module state (m_traverse/m_clear/m_free)
//   gc_object.hpp          Python objects whose slots derive from one field list
//   coroutine.hpp          C++ side of a native coroutine: body, await_object, records
//   native_types.hpp/.cpp  Python side: coroutine function, coroutine and wrapper types
//   routes.hpp             the walk over an application's routes and the sorted route records
//   guard_rules.hpp        the guard's rules: pure functions over a request's path, method and
//                          header bytes, shared by both installs
//   guard_support.hpp/.cpp what both installs do alike with Python objects: the login location,
//                          the routes secret check, the internal endpoints, the unset-settings warning
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

namespace halvo {

// Thrown right after a C API call failed: the interpreter's error indicator
// is set and carries the actual exception. Entry points convert it back into
// a NULL / -1 return; nothing C++ ever unwinds into the interpreter.
struct python_error {};

[[noreturn]] inline void raise_current() { throw python_error{}; }

// Owning reference. Move-only; drops its reference on destruction.
class ref {
public:
    ref() noexcept = default;
    ref(std::nullptr_t) noexcept {}
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ref& operator=(ref&& other) noexcept
    {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    // Takes over a new reference returned by the C API; throws if it is NULL.
    static ref steal(PyObject* p)
    {
        if (!p) raise_current();
        return ref(p);
    }
    // Takes over a reference that may legitimately be NULL.
    static ref steal_or_null(PyObject* p) noexcept { return ref(p); }
    // Makes a new owning reference from a borrowed one.
    static ref borrow(PyObject* p) noexcept
    {
        Py_XINCREF(p);
        return ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the interpreter.
    PyObject* release() noexcept
    {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept
    {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }
    // Cyclic GC support for records that hold refs.
    int visit(visitproc visit, void* arg) const
    {
        Py_VISIT(p_);
        return 0;
    }

private:
    explicit ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline ref none() { return ref::borrow(Py_None); }

// An exception taken off the error indicator, to be raised again later.
class saved_error {
public:
    saved_error() = default;
    saved_error(saved_error&&) noexcept = default;
    saved_error& operator=(saved_error&&) noexcept = default;

    // Moves the current exception (which must be set) into this object.
    void fetch()
    {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = ref::steal_or_null(PyErr_GetRaisedException());
#else
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb && v) PyException_SetTraceback(v, tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        value_ = ref::steal_or_null(v);
#endif
    }
    // Puts the exception back on the error indicator.
    void restore()
    {
        PyObject* v = value_.release();
        if (!v) return;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(v);
#else
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
        Py_INCREF(type);
        PyErr_Restore(type, v, PyException_GetTraceback(v));
#endif
    }
    // Wraps an exception instance, e.g. to raise it without implicit chaining.
    static saved_error of(ref exception)
    {
        saved_error e;
        e.value_ = std::move(exception);
        return e;
    }
    explicit operator bool() const noexcept { return bool(value_); }
    PyObject* value() const noexcept { return value_.get(); }
    bool is(PyObject* exception_class) const
    {
        return value_ && PyErr_GivenExceptionMatches(value_.get(), exception_class);
    }
    void reset() noexcept { value_.reset(); }
    int visit(visitproc visit, void* arg) const { return value_.visit(visit, arg); }

private:
    ref value_;
};

// A new interned string. Only exec steps create names: a slot that interned
// on first use could fail where it has no way to report it.
inline ref intern(const char* text) { return ref::steal(PyUnicode_InternFromString(text)); }

inline ref text(const char* utf8) { return ref::steal(PyUnicode_FromString(utf8)); }
inline ref integer(long v) { return ref::steal(PyLong_FromLong(v)); }

inline bool truthy(PyObject* o)
{
    int r = PyObject_IsTrue(o);
    if (r < 0) raise_current();
    return r == 1;
}

inline bool equal(PyObject* a, PyObject* b)
{
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) raise_current();
    return r == 1;
}

inline ref getattr(PyObject* o, PyObject* name) { return ref::steal(PyObject_GetAttr(o, name)); }

// getattr(o, name, default): only AttributeError gives the default.
inline ref getattr_or(PyObject* o, PyObject* name, ref fallback)
{
    PyObject* v = PyObject_GetAttr(o, name);
    if (v) return ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    return fallback;
}

inline void setattr(PyObject* o, PyObject* name, PyObject* value)
{
    if (PyObject_SetAttr(o, name, value) < 0) raise_current();
}

// f(args...) with positional arguments only.
template <class... A>
ref call(PyObject* f, A... args)
{
    PyObject* argv[] = {nullptr, args...};
    return ref::steal(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// o.name(args...)
template <class... A>
ref call_method(PyObject* o, PyObject* name, A... args)
{
    PyObject* argv[] = {o, args...};
    return ref::steal(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The keyword names of a call, as one tuple of interned names built at exec;
// K, the count, is part of the type so a call cannot pass a different number
// of keyword values.
template <std::size_t K>
struct keywords {
    ref names;
    static keywords make(const char* const (&texts)[K])
    {
        keywords k;
        k.names = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(K)));
        for (std::size_t i = 0; i < K; ++i) PyTuple_SET_ITEM(k.names.get(), i, intern(texts[i]).release());
        return k;
    }
    int visit(visitproc visit, void* arg) const { return names.visit(visit, arg); }
    void reset() noexcept { names.reset(); }
};

// Room for the arguments of one keyword call: positional ones after the slot
// that PY_VECTORCALL_ARGUMENTS_OFFSET lends to the callee, keyword values last.
constexpr std::size_t max_call_arguments = 12;

template <std::size_t K>
std::size_t fill_arguments(PyObject** argv, std::size_t first, std::initializer_list<PyObject*> positional,
                           PyObject* const (&values)[K])
{
    if (first + positional.size() + K > max_call_arguments + 1) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for a native keyword call");
        raise_current();
    }
    std::size_t n = first;
    for (PyObject* a : positional) argv[n++] = a;
    for (PyObject* v : values) argv[n++] = v;
    return first + positional.size();
}

// f(*positional, **dict(zip(kw names, values))).
template <std::size_t K>
ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional, const keywords<K>& kw,
            PyObject* const (&values)[K])
{
    PyObject* argv[max_call_arguments + 1];
    argv[0] = nullptr;
    std::size_t end = fill_arguments(argv, 1, positional, values);
    return ref::steal(PyObject_Vectorcall(f, argv + 1, (end - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.names.get()));
}

// o.name(*positional, **dict(zip(kw names, values))), without creating a
// bound method.
template <std::size_t K>
ref call_method_kw(PyObject* o, PyObject* name, std::initializer_list<PyObject*> positional, const keywords<K>& kw,
                   PyObject* const (&values)[K])
{
    PyObject* argv[max_call_arguments + 1];
    argv[0] = o;
    std::size_t end = fill_arguments(argv, 1, positional, values);
    return ref::steal(PyObject_VectorcallMethod(name, argv, end | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.names.get()));
}

// The same calls with a keyword-name tuple made elsewhere: the number of
// values is checked against it at each call.
inline std::size_t fill_checked(PyObject** argv, std::size_t first, std::initializer_list<PyObject*> positional,
                                PyObject* kwnames, std::initializer_list<PyObject*> values)
{
    if (!kwnames || !PyTuple_Check(kwnames) || PyTuple_GET_SIZE(kwnames) != static_cast<Py_ssize_t>(values.size()) ||
        first + positional.size() + values.size() > max_call_arguments + 1) {
        PyErr_SetString(PyExc_SystemError, "native keyword call with mismatched keyword names");
        raise_current();
    }
    std::size_t n = first;
    for (PyObject* a : positional) argv[n++] = a;
    for (PyObject* v : values) argv[n++] = v;
    return first + positional.size();
}
inline ref call_kw(PyObject* f, std::initializer_list<PyObject*> positional, PyObject* kwnames,
                   std::initializer_list<PyObject*> values)
{
    PyObject* argv[max_call_arguments + 1];
    argv[0] = nullptr;
    std::size_t end = fill_checked(argv, 1, positional, kwnames, values);
    return ref::steal(PyObject_Vectorcall(f, argv + 1, (end - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}
inline ref call_method_kw(PyObject* o, PyObject* name, std::initializer_list<PyObject*> positional, PyObject* kwnames,
                          std::initializer_list<PyObject*> values)
{
    PyObject* argv[max_call_arguments + 1];
    argv[0] = o;
    std::size_t end = fill_checked(argv, 1, positional, kwnames, values);
    return ref::steal(PyObject_VectorcallMethod(name, argv, end | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The `get` of a mapping with one argument (`get_name` is "get"): a plain
// dict directly.
inline ref mapping_get(PyObject* mapping, PyObject* key, PyObject* get_name)
{
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return ref::borrow(v);
        if (PyErr_Occurred()) raise_current();
        return ref::borrow(Py_None);
    }
    return call_method(mapping, get_name, key);
}

// A new dict built from (key, value) pairs, keys in insertion order.
inline ref dict(std::initializer_list<std::pair<PyObject*, PyObject*>> items)
{
    ref d = ref::steal(PyDict_New());
    for (auto& [k, v] : items)
        if (PyDict_SetItem(d.get(), k, v) < 0) raise_current();
    return d;
}

// ---------------------------------------------------------------------------
// Module-namespace name lookup: the module's attributes first, then the
// builtins; a name found in neither raises NameError. Looked up at each use so
// a replaced module attribute is the one used.
inline ref lookup(PyObject* module_dict, PyObject* name)
{
    if (!module_dict) {
        // The module's state was cleared by the collector (interpreter
        // shutdown): its namespace is gone.
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        raise_current();
    }
    PyObject* v = PyDict_GetItemWithError(module_dict, name);
    if (v) return ref::borrow(v);
    if (PyErr_Occurred()) raise_current();
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) {
        v = PyDict_GetItemWithError(builtins, name);
        if (v) return ref::borrow(v);
        if (PyErr_Occurred()) raise_current();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_current();
}

// ---------------------------------------------------------------------------
// Argument checking with the interpreter's wording.

[[noreturn]] inline void raise_argument_count(const char* function, Py_ssize_t expected, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function,
                 "exactly", expected, expected == 1 ? "" : "s", given);
    raise_current();
}

// Parses "these named parameters, by position or keyword" from a vectorcall.
// `out` receives borrowed references, in parameter order.
template <std::size_t N>
void parse_arguments(const char* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                     PyObject* const (&names)[N], PyObject* (&out)[N])
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > static_cast<Py_ssize_t>(N)) raise_argument_count(function, N, nargs);
    for (std::size_t i = 0; i < N; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
                raise_current();
            }
            std::size_t slot = N;
            for (std::size_t i = 0; i < N && slot == N; ++i)
                if (key == names[i]) slot = i;
            for (std::size_t i = 0; i < N && slot == N; ++i) {
                int eq = PyUnicode_Compare(key, names[i]);
                if (eq == -1 && PyErr_Occurred()) raise_current();
                if (eq == 0) slot = i;
            }
            if (slot == N) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
                raise_current();
            }
            if (out[slot]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
                raise_current();
            }
            out[slot] = args[nargs + k];
        }
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!out[i]) raise_argument_count(function, N, static_cast<Py_ssize_t>(i));
}

// The same with the parameter names held as a keyword-name tuple.
template <std::size_t N>
void parse_arguments(const char* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                     const keywords<N>& parameters, PyObject* (&out)[N])
{
    PyObject* names[N];
    for (std::size_t i = 0; i < N; ++i) names[i] = PyTuple_GET_ITEM(parameters.names.get(), static_cast<Py_ssize_t>(i));
    parse_arguments(function, args, nargsf, kwnames, names, out);
}

// For functions without parameters.
inline void parse_no_arguments(const char* function, std::size_t nargsf, PyObject* kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > 0) raise_argument_count(function, 0, nargs);
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            raise_current();
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
        raise_current();
    }
}

// A parameter declared as text accepts only an object of exactly type str.
inline void require_exact_str(PyObject* value, const char* parameter)
{
    if (PyUnicode_CheckExact(value)) return;
    bool subclass = PyUnicode_Check(value);
    ref advice = text(subclass ? "Subclasses of str are not accepted here; pass str(value) instead." : "");
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", parameter,
                 "str", Py_TYPE(value)->tp_name, subclass ? ". " : "", advice.get());
    raise_current();
}

// ---------------------------------------------------------------------------
// Entry-point guard: runs body, converting C++ failures into the interpreter's
// error convention.
template <class R, class F>
R entry(R failure, F&& body) noexcept
{
    try {
        return body();
    } catch (const python_error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error without an exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in native code");
    }
    return failure;
}

// ---------------------------------------------------------------------------
// Imports.

// `from <module> import <name>` with the given level (0 absolute, 1 sibling).
inline ref import_from(PyObject* globals, const char* module, const char* name, int level)
{
    ref fromlist = ref::steal(Py_BuildValue("(s)", name));
    ref mod = ref::steal(PyImport_ImportModuleLevel(module, globals, nullptr, fromlist.get(), level));
    ref attr_name = text(name);
    PyObject* v = PyObject_GetAttr(mod.get(), attr_name.get());
    if (v) return ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    ref dunder_name = text("__name__");
    ref mod_name = getattr_or(mod.get(), dunder_name.get(), text(module));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S'", name, mod_name.get());
    raise_current();
}

inline ref import_module(const char* name) { return ref::steal(PyImport_ImportModule(name)); }

inline void bind(PyObject* module, const char* name, PyObject* value)
{
    if (PyModule_AddObjectRef(module, name, value) < 0) raise_current();
}

// ---------------------------------------------------------------------------
// Method tables.

// The one cast a METH_FASTCALL (| METH_KEYWORDS) function needs to sit in a
// PyMethodDef, whose slot is typed for the old calling convention.
template <class R, class... A>
PyCFunction fastcall(R (*f)(A...)) noexcept
{
    static_assert(std::is_same_v<R, PyObject*>, "a method returns a new reference or NULL");
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace halvo
