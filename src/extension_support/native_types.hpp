// The Python side of native coroutines: the coroutine function type (what a
// module binds as its endpoint, guard or start-up function), the coroutine
// type it makes, and the wrapper iterator that `__await__` returns.
//
// Each module that has native coroutines creates the three types in its exec
// step and keeps them in its state (`runtime`); the shared slots reach it
// through their object's type.
#pragma once

#include "coroutine.hpp"
#include "gc_object.hpp"
#include "module.hpp"

#include <initializer_list>
#include <memory>

namespace halvo {

#define HALVO_RUNTIME_NAMES(X)        \
    X(close, "close")                 \
    X(throw_, "throw")                \
    X(value, "value")                 \
    X(replace, "replace")             \
    X(coroutine_abc, "Coroutine")     \
    X(register_, "register")
HALVO_NAMES(runtime_names, HALVO_RUNTIME_NAMES);

// Full type names, string literals: the types keep pointing at them.
struct runtime_type_names {
    const char* function;
    const char* coroutine;
    const char* wrapper;
};

// What a module keeps for its native coroutines; part of its state.
struct runtime {
    ref function_type, coroutine_type, wrapper_type;
    runtime_names names;
    keywords<5> code_fields;  // the fields make_code replaces
    auto fields() { return std::tie(function_type, coroutine_type, wrapper_type, code_fields); }

    // Exec step: creates the three types and registers the coroutine type as
    // a collections.abc.Coroutine.
    void build(PyObject* module, state_header& header, const runtime_type_names& type_names);
};

// The runtime of the module that defined `o`'s type.
inline runtime& runtime_of(PyObject* o) noexcept
{
    return *static_cast<state_header*>(PyType_GetModuleState(Py_TYPE(o)))->runtime;
}

// Makes a new coroutine for a call of `function`, bound to `bound` (the
// closure record, or NULL for a plain function).
using coroutine_factory = PyObject* (*)(PyObject* function, PyObject* bound, PyObject* const* args,
                                        std::size_t nargsf, PyObject* kwnames);

struct function_data {
    vectorcallfunc vectorcall = nullptr;
    coroutine_factory make = nullptr;
    bool needs_bound = false;  // made bound to a closure record
    ref bound, module, doc, annotations, dict;
    ref name, qualname, code;  // kept: a cleared function keeps its names and code
    PyObject* weakreflist = nullptr;
    auto fields() { return std::tie(bound, module, doc, annotations, dict); }
    auto kept() { return std::tie(name, qualname, code); }
};
using function_object = gc_object<function_data>;

// The names of a coroutine function, for its coroutines.
inline PyObject* function_name(PyObject* function) noexcept { return function_object::of(function).name.get(); }
inline PyObject* function_qualname(PyObject* function) noexcept
{
    return function_object::of(function).qualname.get();
}

// A code object that tells the interpreter's tools this is a coroutine
// function with these parameters (the first `argcount` of `varnames`).
ref make_code(runtime& rt, const char* filename, PyObject* name, PyObject* qualname, int argcount,
              std::initializer_list<const char*> varnames);

// A coroutine function of the module of `rt`; `bound` is the closure record
// (may be NULL), `code` a code object made with make_code.
ref new_function(runtime& rt, PyObject* name, PyObject* qualname, PyObject* module, PyObject* code,
                 PyObject* annotations, coroutine_factory make, PyObject* bound);

// A coroutine object owning `frame` whose body is `run`; `function` (may be
// NULL) is the coroutine function that made it, for cr_code.
ref new_coroutine(runtime& rt, PyObject* function, PyObject* name, PyObject* qualname,
                  std::unique_ptr<call_record> frame, body run);

// Creates the body `run(*frame)`, suspended, and the coroutine object that
// will drive it.
template <class Record>
PyObject* start_coroutine(runtime& rt, PyObject* function, PyObject* name, PyObject* qualname, body (*run)(Record&),
                          std::unique_ptr<Record> frame)
{
    Record& f = *frame;
    body b = run(f);
    return new_coroutine(rt, function, name, qualname, std::move(frame), std::move(b)).release();
}

}  // namespace halvo
