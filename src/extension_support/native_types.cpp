// Slots of the native coroutine function, coroutine and wrapper types.
//
// The coroutine object drives its body the way the interpreter drives
// `yield from`: while the body waits on an awaitable, send/throw/close go to
// that awaitable's iterator; when the iterator finishes, the body resumes
// with its result or its exception.
#include "native_types.hpp"

#include <structmember.h>

#include <exception>

namespace halvo {

namespace {

// created means no step has run yet, suspended means between steps, running means a send or throw
// is inside the body, and finished means it returned, raised or was closed. may_step refuses the
// last two, and the finaliser acts only on the first two.
enum class coro_state : unsigned char { created, suspended, running, finished };

// run is the C++ body and frame its call record, which coroutine_traverse visits. fields() names
// only function and awaiting. name and qualname sit in kept(), and neither finish nor
// coroutine_clear drops them, so repr and the never-awaited warning can still read qualname.
struct coroutine_data {
    body run;
    std::unique_ptr<call_record> frame;
    ref function;  // the coroutine function that made it (for cr_code), or NULL
    ref awaiting;  // iterator of the awaitable in progress
    ref name, qualname;
    PyObject* weakreflist = nullptr;
    coro_state state = coro_state::created;
    auto fields() { return std::tie(function, awaiting); }
    auto kept() { return std::tie(name, qualname); }
};
using coroutine_object = gc_object<coroutine_data>;

struct wrapper_data {
    ref coroutine;
    auto fields() { return std::tie(coroutine); }
};
using wrapper_object = gc_object<wrapper_data>;

coroutine_data& coro(PyObject* o) noexcept { return coroutine_object::of(o); }

PySendResult coroutine_send(PyObject* o, PyObject* arg, PyObject** presult);

// Recognised by the am_send slot rather than by type, so the test needs no module state. Wrappers
// carry wrapper_am_send and do not match.
bool is_native_coroutine(PyObject* o) noexcept
{
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    return am && am->am_send == coroutine_send;
}

// ----- driving ---------------------------------------------------------------

void finish(coroutine_data& self)
{
    // Marked finished before anything is dropped, so code that runs while the iterator, body or
    // record goes away finds the coroutine finished, and may_step refuses it. Reached from a
    // completed step, close, tp_clear and the finaliser.
    self.state = coro_state::finished;
    self.awaiting.reset();
    self.run.destroy();
    if (self.frame) self.frame->clear();
}

// Keeps the result of a finished awaited iterator for the body to resume with.
void take_iterator_outcome(coroutine_data& self, PySendResult r, PyObject* returned)
{
    // The iterator is dropped first. PYGEN_RETURN hands its value over as resume_value. Otherwise
    // the pending exception moves into resume_error, which the body meets at its await when it is
    // resumed.
    auto& promise = self.run.get().promise();
    self.awaiting.reset();
    if (r == PYGEN_RETURN) promise.resume_value = ref::steal_or_null(returned);
    else promise.resume_error.fetch();
}

// Resumes the body with what the awaited iterator produced (already stored in
// the promise), and keeps driving it until it suspends inside an awaitable
// that yields, or finishes.
PySendResult resume_body(coroutine_data& self, PyObject** presult)
{
    // Each pass resumes the body once. For example, if the body awaits something whose iterator
    // returns 5 at once, PyIter_Send gives PYGEN_RETURN and take_iterator_outcome stores 5. The
    // next pass then resumes the body with 5 without returning to the caller. Only a yielding
    // iterator or a finished body ends the loop.
    auto& promise = self.run.get().promise();
    for (;;) {
        self.run.get().resume();
        if (self.run.get().done()) {
            if (promise.failed) {
                // A StopIteration or StopAsyncIteration leaving the body would look like an
                // ordinary end to whoever drives it. So it becomes a RuntimeError whose cause and
                // context are the original exception.
                if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
                    saved_error cause;
                    cause.fetch();
                    PyErr_SetString(PyExc_RuntimeError, cause.is(PyExc_StopIteration)
                                                             ? "coroutine raised StopIteration"
                                                             : "coroutine raised StopAsyncIteration");
                    saved_error outer;
                    outer.fetch();
                    PyException_SetCause(outer.value(), Py_NewRef(cause.value()));
                    PyException_SetContext(outer.value(), Py_NewRef(cause.value()));
                    outer.restore();
                }
                finish(self);
                return PYGEN_ERROR;
            }
            // Taken before finish so that the result outlives the body's destruction. A body that
            // left no result returns None.
            ref result = std::move(promise.result);
            finish(self);
            *presult = result ? result.release() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // The body suspended on a new awaitable: start it with None.
        PyObject* yielded = nullptr;
        // self.awaiting was filled by the body as it suspended, through the pointer new_coroutine
        // placed in the promise.
        PySendResult r = PyIter_Send(self.awaiting.get(), Py_None, &yielded);
        if (r == PYGEN_NEXT) {
            self.state = coro_state::suspended;
            *presult = yielded;
            return PYGEN_NEXT;
        }
        // The new iterator finished without yielding, so its outcome is stored and the loop
        // resumes the body.
        take_iterator_outcome(self, r, yielded);
    }
}

// A finished or running coroutine takes no step, with the interpreter's
// messages.
bool may_step(const coroutine_data& self)
{
    if (self.state == coro_state::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    if (self.state == coro_state::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

bool enter_step(coroutine_data& self)
{
    return may_step(self) && !Py_EnterRecursiveCall(" in a native coroutine");
}

// The am_send slot, which also serves send(), the wrapper and awaits from other native bodies. A
// suspended coroutine with an awaited iterator forwards arg to that iterator and stays suspended
// while it yields. When that iterator ends, or when there is none (the first step), the body
// resumes.
PySendResult coroutine_send(PyObject* o, PyObject* arg, PyObject** presult)
{
    coroutine_data& self = coro(o);
    *presult = nullptr;
    if (!enter_step(self)) return PYGEN_ERROR;
    // The first step accepts only None. The recursion guard is left before failing.
    if (self.state == coro_state::created && arg != Py_None) {
        Py_LeaveRecursiveCall();
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    // Held across the step, because the body or the awaited iterator may drop every other
    // reference to this coroutine.
    Py_INCREF(o);
    PySendResult r;
    if (self.state == coro_state::suspended && self.awaiting) {
        self.state = coro_state::running;
        PyObject* yielded = nullptr;
        r = PyIter_Send(self.awaiting.get(), arg, &yielded);
        if (r == PYGEN_NEXT) {
            self.state = coro_state::suspended;
            *presult = yielded;
        } else {
            take_iterator_outcome(self, r, yielded);
            r = resume_body(self, presult);
        }
    } else {
        self.state = coro_state::running;
        r = resume_body(self, presult);
    }
    Py_LeaveRecursiveCall();
    Py_DECREF(o);
    return r;
}

// Closes an awaited iterator as `yield from` does: its close(), if it has one.
int close_iterator(runtime& rt, PyObject* it)
{
    // An iterator without close needs none, so AttributeError is cleared and 0 returned. Any other
    // lookup failure, or a failing close(), returns -1 with the exception set.
    PyObject* close = PyObject_GetAttr(it, rt.names.close.get());
    if (!close) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Raises `error` inside the coroutine at the point where it waits.
// Returns the send result; the exception is consumed.
PySendResult coroutine_throw_error(PyObject* o, saved_error error, PyObject** presult)
{
    // A created coroutine finishes and the error goes straight back to the caller. With an awaited
    // iterator, GeneratorExit closes it and other errors go to its throw(). If it yields, the
    // coroutine stays suspended and the value is returned. If it stops with StopIteration, the
    // body resumes with that value and the error is dropped. In every other case the body resumes
    // with an exception at its await: either the original or whatever close, lookup or throw
    // raised.
    coroutine_data& self = coro(o);
    runtime& rt = runtime_of(o);
    *presult = nullptr;
    if (!may_step(self)) return PYGEN_ERROR;
    if (self.state == coro_state::created) {
        // Thrown in before the first step: the body never runs.
        finish(self);
        error.restore();
        return PYGEN_ERROR;
    }
    if (Py_EnterRecursiveCall(" in a native coroutine")) return PYGEN_ERROR;
    Py_INCREF(o);
    self.state = coro_state::running;
    auto& promise = self.run.get().promise();
    PySendResult r = PYGEN_ERROR;
    bool delivered = false;
    if (self.awaiting) {
        if (error.is(PyExc_GeneratorExit)) {
            ref it = std::move(self.awaiting);
            if (close_iterator(rt, it.get()) < 0) error.fetch();  // the close failure replaces GeneratorExit
        } else {
            PyObject* throw_method = PyObject_GetAttr(self.awaiting.get(), rt.names.throw_.get());
            if (!throw_method) {
                // With no throw() at all, the original error goes to the body. Any other lookup
                // failure replaces it.
                bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
                self.awaiting.reset();
                if (missing) PyErr_Clear();
                else error.fetch();
            } else {
                PyObject* yielded = PyObject_CallOneArg(throw_method, error.value());
                Py_DECREF(throw_method);
                if (yielded) {
                    self.state = coro_state::suspended;
                    *presult = yielded;
                    r = PYGEN_NEXT;
                    delivered = true;
                } else {
                    self.awaiting.reset();
                    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                        saved_error stop;
                        stop.fetch();
                        // The stop's value attribute becomes what the await evaluates to, and the
                        // thrown error is discarded. If reading value fails, that failure is what
                        // the body sees.
                        PyObject* value = PyObject_GetAttr(stop.value(), rt.names.value.get());
                        if (value) {
                            promise.resume_value = ref::steal_or_null(value);
                            error.reset();
                        } else {
                            error.fetch();
                        }
                    } else {
                        error.fetch();
                    }
                    if (!error) {
                        r = resume_body(self, presult);
                        delivered = true;
                    }
                }
            }
        }
    }
    // The body gets the error at its await in these cases: no iterator, a closed one, or one whose
    // throw or lookup failed.
    if (!delivered) {
        promise.resume_error = std::move(error);
        r = resume_body(self, presult);
    }
    Py_LeaveRecursiveCall();
    Py_DECREF(o);
    return r;
}

// Builds the exception of a throw(type[, value[, traceback]]) call.
bool exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs, saved_error& out)
{
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return false;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    // An exception instance as first argument: its own class is used, and no separate value may
    // come with it.
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A class: the exception is built from val, or from no arguments when val is None. For
        // example, throw(ValueError, 'x') gives ValueError('x').
        PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    out.fetch();
    if (tb != Py_None && out) PyException_SetTraceback(out.value(), tb);
    return true;
}

// Turns a send outcome into the send()/__next__ convention. A yielded value is returned, an error
// stays set, and a return value leaves through StopIteration. The reference in result is consumed
// on every path.
PyObject* result_or_stop(PySendResult r, PyObject* result)
{
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_ERROR) return nullptr;
    // Finished: the result leaves through StopIteration.
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (!PyTuple_Check(result) && !PyExceptionInstance_Check(result)) {
        // As the interpreter does: the exception is instantiated only when
        // somebody looks at it.
        PyErr_SetObject(PyExc_StopIteration, result);
        Py_DECREF(result);
        return nullptr;
    }
    // A tuple or exception instance passed straight to PyErr_SetObject would be read as
    // constructor arguments or as the exception itself, so it is wrapped first. Returning (1, 2)
    // then gives a StopIteration whose value is (1, 2), not 1. If building the wrapper fails, that
    // failure is raised instead.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject* coroutine_send_method(PyObject* self, PyObject* arg)
{
    PyObject* result = nullptr;
    PySendResult r = coroutine_send(self, arg, &result);
    return result_or_stop(r, result);
}

PyObject* coroutine_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    saved_error error;
    if (!exception_from_throw_args(args, nargs, error)) return nullptr;
    PyObject* result = nullptr;
    PySendResult r = coroutine_throw_error(self, std::move(error), &result);
    return result_or_stop(r, result);
}

// A created coroutine is finished without running, so the finaliser later issues no never-awaited
// warning. Otherwise GeneratorExit goes in through coroutine_throw_error. A yield in response is
// an error, while a return, or GeneratorExit or StopIteration coming back out, counts as closed.
PyObject* coroutine_close_method(PyObject* o, PyObject*)
{
    coroutine_data& self = coro(o);
    if (self.state == coro_state::created) {
        finish(self);
        Py_RETURN_NONE;
    }
    if (self.state == coro_state::finished) Py_RETURN_NONE;
    PyErr_SetNone(PyExc_GeneratorExit);
    saved_error exit;
    exit.fetch();
    PyObject* result = nullptr;
    PySendResult r = coroutine_throw_error(o, std::move(exit), &result);
    if (r == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// A coroutine suspended inside an await belongs to whoever awaits it; a
// second awaiter is refused, as the interpreter refuses it for its own.
bool refuse_second_awaiter(PyObject* o)
{
    // Only a suspended coroutine that still holds an awaited iterator counts as being awaited.
    coroutine_data& self = coro(o);
    if (self.state != coro_state::suspended || !self.awaiting) return false;
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return true;
}

// ----- coroutine type slots -----------------------------------------------

int coroutine_traverse(PyObject* o, visitproc visit, void* arg)
{
    if (int r = coroutine_object::traverse(o, visit, arg)) return r;
    coroutine_data& self = coro(o);
    return self.frame ? self.frame->traverse(visit, arg) : 0;
}

int coroutine_clear(PyObject* o)
{
    coroutine_data& self = coro(o);
    // A running body is on the C stack and therefore reachable; anything
    // else is ended here, so a later send/throw finds it finished.
    if (self.state != coro_state::running) finish(self);
    // function is dropped even for a running coroutine, after which cr_code reads None.
    self.function.reset();
    return 0;
}

// Any pending exception is set aside and restored afterwards, so finalising leaves an error in
// flight as it was. A created coroutine is finished and warned about, and a suspended one is
// closed. A failing warning or close is reported as unraisable.
void coroutine_finalize(PyObject* o)
{
    coroutine_data& self = coro(o);
    if (self.state != coro_state::created && self.state != coro_state::suspended) return;
    saved_error pending;
    if (PyErr_Occurred()) pending.fetch();
    if (self.state == coro_state::created) {
        // Dropped without ever being awaited, as the interpreter warns.
        finish(self);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self.qualname.get()) < 0)
            PyErr_WriteUnraisable(o);
    } else {
        PyObject* r = coroutine_close_method(o, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(o);
    }
    pending.restore();
}

void coroutine_dealloc(PyObject* o)
{
    coroutine_data& self = coro(o);
    PyObject_GC_UnTrack(o);
    // As the interpreter does for its coroutines: weak references die before
    // the finaliser runs (none can resurrect the object), and the object is
    // tracked while it runs, so one that the finaliser does resurrect stays
    // visible to the cyclic GC.
    if (self.weakreflist) {
        PyObject_ClearWeakRefs(o);
        self.weakreflist = nullptr;
    }
    PyObject_GC_Track(o);
    // A negative result means the finaliser resurrected the object. It stays alive and tracked,
    // and nothing more is torn down.
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
    // The body goes before the record it refers to.
    self.run.destroy();
    coroutine_object::dealloc(o);
}

PyObject* coroutine_await(PyObject* o)
{
    // The check comes before any wrapper is made, so a second awaiter gets RuntimeError instead of
    // an iterator. Each wrapper holds a reference to this coroutine and drives its shared state.
    if (refuse_second_awaiter(o)) return nullptr;
    return entry<PyObject*>(nullptr, [&] {
        return wrapper_object::create(reinterpret_cast<PyTypeObject*>(runtime_of(o).wrapper_type.get()),
                                      [&](wrapper_data& w) { w.coroutine = ref::borrow(o); })
            .release();
    });
}

PyObject* coroutine_repr(PyObject* o)
{
    return PyUnicode_FromFormat("<coroutine object %S at %p>", coro(o).qualname.get(), o);
}

PyObject* get_name(PyObject* o, void*) { return Py_NewRef(coro(o).name.get()); }
PyObject* get_qualname(PyObject* o, void*) { return Py_NewRef(coro(o).qualname.get()); }
// Deleting the attribute passes a null value, which is refused with the same TypeError.
int set_text_field(ref& field, PyObject* value, const char* what)
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    field = ref::borrow(value);
    return 0;
}
int set_name(PyObject* o, PyObject* v, void*) { return set_text_field(coro(o).name, v, "__name__"); }
int set_qualname(PyObject* o, PyObject* v, void*) { return set_text_field(coro(o).qualname, v, "__qualname__"); }
PyObject* get_cr_await(PyObject* o, void*)
{
    PyObject* a = coro(o).awaiting.get();
    return Py_NewRef(a ? a : Py_None);
}
PyObject* get_cr_running(PyObject* o, void*) { return PyBool_FromLong(coro(o).state == coro_state::running); }
PyObject* get_cr_suspended(PyObject* o, void*) { return PyBool_FromLong(coro(o).state == coro_state::suspended); }
// The code object is read only from functions of this runtime's function type. A coroutine without
// one, or one whose function tp_clear dropped, reports None.
PyObject* get_cr_code(PyObject* o, void*)
{
    PyObject* f = coro(o).function.get();
    if (f && Py_IS_TYPE(f, reinterpret_cast<PyTypeObject*>(runtime_of(o).function_type.get())))
        return Py_NewRef(function_object::of(f).code.get());
    Py_RETURN_NONE;
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// ----- wrapper (what __await__ returns) ---------------------------------------

PyObject* wrapped(PyObject* o) noexcept { return wrapper_object::of(o).coroutine.get(); }

// A wrapper whose coroutine was cleared by the collector is exhausted.
PyObject* wrapper_next(PyObject* o)
{
    // Returning null with no exception set tells the iteration machinery that the iterator is
    // exhausted.
    if (!wrapped(o)) return nullptr;
    return coroutine_send_method(wrapped(o), Py_None);
}
PySendResult wrapper_am_send(PyObject* o, PyObject* arg, PyObject** presult)
{
    if (!wrapped(o)) {
        *presult = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return coroutine_send(wrapped(o), arg, presult);
}
PyObject* wrapper_send(PyObject* o, PyObject* arg)
{
    if (!wrapped(o)) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    return coroutine_send_method(wrapped(o), arg);
}
PyObject* wrapper_throw(PyObject* o, PyObject* const* args, Py_ssize_t n)
{
    // With nothing to throw into, the built exception is raised directly. If building it failed,
    // the argument error is raised instead.
    if (!wrapped(o)) {
        saved_error error;
        if (exception_from_throw_args(args, n, error)) error.restore();
        return nullptr;
    }
    return coroutine_throw_method(wrapped(o), args, n);
}
PyObject* wrapper_close(PyObject* o, PyObject*)
{
    if (!wrapped(o)) Py_RETURN_NONE;
    return coroutine_close_method(wrapped(o), nullptr);
}

// ----- coroutine function type -------------------------------------------------

PyObject* function_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    function_data& f = function_object::of(o);
    // needs_bound is fixed at creation, so an empty bound counts as cleared only for a function
    // that was given one. A function made without a bound passes null to make.
    if (f.needs_bound && !f.bound) {
        // Only reachable from a finaliser that runs after the collector
        // broke the cycle this function was part of.
        PyErr_Format(PyExc_RuntimeError, "%U() was cleared by the garbage collector and can no longer be called",
                     f.qualname.get());
        return nullptr;
    }
    return f.make(o, f.bound.get(), args, nargsf, kwnames);
}

// Placed on a class, it binds like a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*)
{
    // Looked up on the class (obj null or None), it returns itself. On an instance it returns a
    // bound method, so the instance arrives as the first argument.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
PyObject* function_repr(PyObject* o)
{
    return PyUnicode_FromFormat("<function %U at %p>", function_object::of(o).qualname.get(), o);
}

// One getter per ref field of function_data, picked by member pointer. An empty field reads None.
template <ref function_data::*Field>
PyObject* function_getter(PyObject* o, void*)
{
    PyObject* v = (function_object::of(o).*Field).get();
    return Py_NewRef(v ? v : Py_None);
}

// An empty dict is created on first read and kept, so changes to the returned dict are seen by
// later reads.
PyObject* function_get_annotations(PyObject* o, void*)
{
    function_data& f = function_object::of(o);
    if (!f.annotations) {
        PyObject* fresh = PyDict_New();
        if (!fresh) return nullptr;
        f.annotations = ref::steal_or_null(fresh);
    }
    return Py_NewRef(f.annotations.get());
}

// ----- method tables -----------------------------------------------------------

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send_method, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", fastcall(coroutine_throw_method), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
     "value or raise StopIteration."},
    {"close", coroutine_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};
PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// Exposing the weakreflist offset as __weaklistoffset__ is how a type built from a spec gets weak
// reference support.
PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, HALVO_DATA_OFFSET(coroutine_data, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", fastcall(wrapper_throw), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__name__", function_getter<&function_data::name>, nullptr, nullptr, nullptr},
    {"__qualname__", function_getter<&function_data::qualname>, nullptr, nullptr, nullptr},
    {"__module__", function_getter<&function_data::module>, nullptr, nullptr, nullptr},
    {"__doc__", function_getter<&function_data::doc>, nullptr, nullptr, nullptr},
    {"__code__", function_getter<&function_data::code>, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};
// In the same way, __vectorcalloffset__ points the interpreter at the vectorcall field set in
// new_function, and __dictoffset__ gives each function a __dict__.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, HALVO_DATA_OFFSET(function_data, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, HALVO_DATA_OFFSET(function_data, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, HALVO_DATA_OFFSET(function_data, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

// ----- the C++ side's hooks into the interpreter ---------------------------------

void body::promise_type::unhandled_exception() noexcept
{
    // failed tells resume_body that the body ended with an error. The rethrow sorts the C++
    // exception. A python_error should already have a Python exception set. bad_alloc becomes
    // MemoryError and anything else a SystemError, so a Python exception is always set.
    failed = true;
    try {
        throw;
    } catch (const python_error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native error without an exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in native coroutine");
    }
}

// Returns the iterator a native body's await drives. Native, built-in and generator-based
// coroutines are driven directly, and a native one only when nobody awaits it yet; its am_send is
// used with no wrapper. Anything else must have an __await__ that returns an iterator other than a
// coroutine.
ref awaitable_iterator(PyObject* o)
{
    PyTypeObject* t = Py_TYPE(o);
    if (is_native_coroutine(o)) {
        if (refuse_second_awaiter(o)) raise_current();
        return ref::borrow(o);
    }
    if (PyCoro_CheckExact(o)) return ref::borrow(o);
    if (PyGen_CheckExact(o)) {
        // A generator-based coroutine (types.coroutine) is awaited directly.
        ref code = ref::steal(PyObject_GetAttrString(o, "gi_code"));
        // A plain generator without this flag falls through to the __await__ check and is refused
        // there.
        if (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) return ref::borrow(o);
    }
    if (!t->tp_as_async || !t->tp_as_async->am_await) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
        raise_current();
    }
    ref it = ref::steal(t->tp_as_async->am_await(o));
    if (PyCoro_CheckExact(it.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        raise_current();
    }
    if (!PyIter_Check(it.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
        raise_current();
    }
    return it;
}

// ----- construction ------------------------------------------------------------

ref make_code(runtime& rt, const char* filename, PyObject* name, PyObject* qualname, int argcount,
              std::initializer_list<const char*> varnames)
{
    // Builds the code object a coroutine function reports as __code__. It starts from an empty
    // code for filename and name, then replace() sets the argument count, local count, variable
    // names, coroutine flags and qualified name.
    const char* function_name = PyUnicode_AsUTF8(name);
    if (!function_name) raise_current();
    ref empty = ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, function_name, 1)));
    ref names = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(varnames.size())));
    Py_ssize_t i = 0;
    for (const char* v : varnames) PyTuple_SET_ITEM(names.get(), i++, text(v).release());
    ref replace = getattr(empty.get(), rt.names.replace.get());
    ref n_args = integer(argcount);
    ref n_locals = integer(static_cast<long>(varnames.size()));
    ref flags = integer(CO_COROUTINE | CO_OPTIMIZED | CO_NEWLOCALS);
    // The values follow rt.code_fields, which runtime::build creates as co_argcount, co_nlocals,
    // co_varnames, co_flags, co_qualname. Reordering either list alone mislabels them.
    return call_kw(replace.get(), {}, rt.code_fields, {n_args.get(), n_locals.get(), names.get(), flags.get(), qualname});
}

ref new_function(runtime& rt, PyObject* name, PyObject* qualname, PyObject* module, PyObject* code,
                 PyObject* annotations, coroutine_factory make, PyObject* bound)
{
    return function_object::create(reinterpret_cast<PyTypeObject*>(rt.function_type.get()), [&](function_data& f) {
        f.vectorcall = function_vectorcall;
        f.make = make;
        f.needs_bound = bound != nullptr;
        f.bound = ref::borrow(bound);
        f.name = ref::borrow(name);
        f.qualname = ref::borrow(qualname);
        f.module = ref::borrow(module);
        f.code = ref::borrow(code);
        f.annotations = ref::borrow(annotations);
    });
}

ref new_coroutine(runtime& rt, PyObject* function, PyObject* name, PyObject* qualname,
                  std::unique_ptr<call_record> frame, body run)
{
    return coroutine_object::create(reinterpret_cast<PyTypeObject*>(rt.coroutine_type.get()), [&](coroutine_data& c) {
        c.run = std::move(run);
        c.frame = std::move(frame);
        c.function = ref::borrow(function);
        c.name = ref::borrow(name);
        c.qualname = ref::borrow(qualname);
        // The body's awaits store their iterator through this pointer into the object's awaiting
        // slot, which resume_body then drives. Because it points into the object, the body must
        // not outlive it; finish and dealloc destroy the body first.
        c.run.get().promise().awaiting = &c.awaiting;
    });
}

// header.runtime is set first so that the slots can reach these types through runtime_of. The
// coroutine type gets hand-written slots, while the wrapper and function types come from
// new_gc_type. Registering the coroutine type with the collections.abc class named by
// names.coroutine_abc makes isinstance checks against that class succeed.
void runtime::build(PyObject* module, state_header& header, const runtime_type_names& type_names)
{
    header.runtime = this;
    names.build();
    code_fields = keywords<5>::make({"co_argcount", "co_nlocals", "co_varnames", "co_flags", "co_qualname"});

    PyType_Slot coroutine_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
        {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
        {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
        {Py_tp_methods, coroutine_methods},
        {Py_tp_getset, coroutine_getset},
        {Py_tp_members, coroutine_members},
        {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
        {Py_am_send, reinterpret_cast<void*>(coroutine_send)},
        {0, nullptr}};
    // The type cannot be called from Python to make instances; coroutine objects come only from
    // new_coroutine.
    constexpr unsigned int base_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec coroutine_spec = {type_names.coroutine, sizeof(coroutine_object), 0, base_flags, coroutine_slots};
    coroutine_type = ref::steal(PyType_FromModuleAndSpec(module, &coroutine_spec, nullptr));

    wrapper_type = new_gc_type<wrapper_data>(module, type_names.wrapper, 0,
                                             {{Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
                                              {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
                                              {Py_tp_methods, wrapper_methods},
                                              {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)}});

    // Py_TPFLAGS_METHOD_DESCRIPTOR lets a method call on an instance pass the instance as the
    // first argument without creating the bound method that function_descr_get would return.
    function_type = new_gc_type<function_data>(module, type_names.function,
                                               Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                                               {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                                {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                                {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                                {Py_tp_getset, function_getset},
                                                {Py_tp_members, function_members}});

    ref abc = import_module("collections.abc");
    ref coroutine_abc = getattr(abc.get(), names.coroutine_abc.get());
    call_method(coroutine_abc.get(), names.register_.get(), coroutine_type.get());
}

}  // namespace halvo
