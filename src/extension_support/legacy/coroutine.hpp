// Native coroutine functions and native coroutines.
//
// A coroutine's body is a C++20 coroutine (`body`) that `co_await`s Python
// awaitables through `await_object(...)`. The Python-visible coroutine object
// drives it the way the interpreter drives `yield from`: while the body waits
// on an awaitable, send/throw/close go to that awaitable's iterator; when the
// iterator finishes, the body resumes with its result or its exception.
//
// Python objects that a call holds across an await live in a per-call record
// (derived from `call_record`) that the coroutine object owns and traverses,
// so cycles through a suspended coroutine are visible to the cyclic GC.
#pragma once

#include "core.hpp"

#include <structmember.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <tuple>

namespace halvo {

// ---------------------------------------------------------------------------
// Recycled memory for the per-call objects (C++ coroutine frames and call
// records). A guard call allocates the same few sizes for every request;
// keeping a short free list per size takes malloc off the request path.
// Only used with the interpreter lock held, so no locking is needed.

class frame_pool {
public:
    // Returns a free block of exactly this size when its bucket has one, and otherwise a new
    // block; blocks are pooled by exact size, so a 48-byte and a 56-byte frame never share a
    // bucket.
    static void* allocate(std::size_t size)
    {
#if defined(__SANITIZE_ADDRESS__)
        return ::operator new(size);  // let AddressSanitizer see every frame's lifetime
#endif
        // find claims a bucket the first time a size is seen, and gives nullptr once all eight
        // buckets belong to other sizes; such sizes always go to operator new.
        bucket* b = find(size);
        if (b && b->count) return b->blocks[--b->count];
        return ::operator new(size);
    }
    static void release(void* block, std::size_t size) noexcept
    {
#if defined(__SANITIZE_ADDRESS__)
        ::operator delete(block);
        return;
#endif
        // A released block goes back to the bucket for its size while that bucket holds fewer than
        // 64; beyond that, or with no bucket for the size, it is freed.
        bucket* b = find(size);
        if (b && b->count < bucket_capacity) {
            b->blocks[b->count++] = block;
            return;
        }
        ::operator delete(block);
    }

private:
    // Limits each size to 64 idle blocks, so memory kept by the pool stays bounded after a burst
    // of concurrent calls.
    static constexpr std::size_t bucket_capacity = 64;
    struct bucket {
        std::size_t size = 0;
        std::size_t count = 0;
        void* blocks[bucket_capacity];
    };
    // A linear search over the eight buckets; a bucket with size 0 is unused and is claimed by the
    // first size that reaches it, so at most eight sizes are pooled for the life of the process.
    static bucket* find(std::size_t size) noexcept
    {
        // One set of buckets for the whole process, shared by every coroutine frame and call
        // record.
        static bucket buckets[8];
        for (bucket& b : buckets) {
            if (b.size == size) return &b;
            if (b.size == 0) {
                b.size = size;
                return &b;
            }
        }
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Per-call record.

struct call_record {
    // The sized operator delete receives the same size that allocate received, so the block
    // returns to the bucket it came from.
    static void* operator new(std::size_t size) { return frame_pool::allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { frame_pool::release(p, size); }
    // Virtual, because coroutine_object owns records through unique_ptr<call_record> and deletes
    // them through the base.
    virtual ~call_record() = default;
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() = 0;
};

// Implements traverse/clear from the derived record's `fields()` tuple of refs.
template <class Derived>
struct record : call_record {
    // Visits each ref in the order fields() gives them and stops at the first non-zero result:
    // with fields() = tie(a, b, c), a visit of b that returns 1 skips c and returns 1.
    int traverse(visitproc visit, void* arg) override
    {
        return std::apply([&](auto&... f) { int r = 0; ((r = r ? r : f.visit(visit, arg)), ...); return r; },
                          static_cast<Derived*>(this)->fields());
    }
    void clear() override
    {
        // Resets every ref the record lists; finish calls this when the body ends, and the
        // coroutine's tp_clear reaches it through finish.
        std::apply([](auto&... f) { (f.reset(), ...); }, static_cast<Derived*>(this)->fields());
    }
};

// ---------------------------------------------------------------------------
// The C++ side of a native coroutine.

class body {
public:
    struct promise_type {
        // The promise's operator new places the whole C++ coroutine frame in frame_pool, so frames
        // are recycled as records are.
        static void* operator new(std::size_t size) { return frame_pool::allocate(size); }
        static void operator delete(void* p, std::size_t size) noexcept { frame_pool::release(p, size); }

        ref result;
        bool failed = false;           // the body ended with the error indicator set
        // Set by new_coroutine to the owning object's awaiting field before the body first runs;
        // await_suspend stores each new iterator through it.
        PyObject** awaiting = nullptr;  // the owning coroutine object's awaited iterator
        // resume_value and resume_error are filled by the driver just before it resumes the body,
        // and await_resume consumes them.
        ref resume_value;               // what the finished awaitable returned
        saved_error resume_error;       // or what it raised

        body get_return_object() { return body(std::coroutine_handle<promise_type>::from_promise(*this)); }
        // Calling the body function only creates the frame; nothing in the body runs until the
        // first send.
        std::suspend_always initial_suspend() noexcept { return {}; }
        // The frame stays alive after the body ends, so resume_body can still read result and
        // failed before finish destroys it.
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(ref value) { result = std::move(value); }
        // Converts any C++ exception leaving the body into a set Python error indicator; a
        // python_error should already have one, otherwise SystemError is set.
        void unhandled_exception() noexcept
        {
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
    };
    using handle = std::coroutine_handle<promise_type>;

    body() = default;
    explicit body(handle h) : h_(h) {}
    // Moving takes the handle and empties the source, so only one body ever destroys a frame.
    body(body&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    body& operator=(body&& o) noexcept
    {
        if (this != &o) {
            destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    body(const body&) = delete;
    ~body() { destroy(); }

    handle get() const { return h_; }
    explicit operator bool() const { return bool(h_); }
    void destroy()
    {
        // h_ is emptied before the frame is destroyed, so a second call (finish, then dealloc)
        // does nothing.
        if (h_) std::exchange(h_, {}).destroy();
    }

private:
    handle h_;
};

// Written by create_native_types, so awaitable_iterator can recognise this module's coroutine type
// without reaching the module state.
inline PyTypeObject*& coroutine_type_slot()
{
    static PyTypeObject* type = nullptr;
    return type;
}

// Returns the iterator that `await o` drives (the interpreter's rules).
inline ref awaitable_iterator(PyObject* o)
{
    PyTypeObject* t = Py_TYPE(o);
    // Native coroutines and this module's coroutines are driven directly: each is its own iterator
    // for send and throw.
    if (PyCoro_CheckExact(o) || t == coroutine_type_slot()) return ref::borrow(o);
    if (PyGen_CheckExact(o)) {
        // A generator-based coroutine (types.coroutine) is awaited directly.
        ref code = getattr(o, HALVO_STR("gi_code"));
        // Only generators flagged CO_ITERABLE_COROUTINE are driven directly; other generators fall
        // through to the am_await check, which they do not pass, and so raise TypeError.
        if (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE) return ref::borrow(o);
    }
    if (!t->tp_as_async || !t->tp_as_async->am_await) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
        raise_current();
    }
    ref it = ref::steal(t->tp_as_async->am_await(o));
    // __await__ must not return a coroutine and must return an iterator, matching the
    // interpreter's checks.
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

// `co_await await_object(std::move(x))` inside a body: awaits the Python
// awaitable x and gives its result, or throws python_error with its exception
// set. It takes the awaitable over and keeps only its iterator, which the
// coroutine object holds (and the cyclic GC sees) while the body waits: no
// Python reference may stay in the C++ frame across a suspension.
class await_object {
public:
    // The iterator is obtained in the constructor, so a value that cannot be awaited raises at the
    // co_await expression, before the body suspends; the awaitable's own reference is dropped at
    // once.
    explicit await_object(ref&& awaitable) : iter_(awaitable_iterator(awaitable.get())) { awaitable.reset(); }
    // Never ready, even for an awaitable that has already finished: resume_body sends None to
    // every new iterator, and its outcome comes back through the promise.
    bool await_ready() const noexcept { return false; }
    void await_suspend(body::handle h) noexcept
    {
        // Ownership of the iterator passes to the coroutine object's awaiting field, so the
        // suspended C++ frame holds no Python reference.
        promise_ = &h.promise();
        *promise_->awaiting = iter_.release();
    }
    ref await_resume()
    {
        // A stored error means the iterator raised: it goes back into the indicator and is thrown
        // into the body at this co_await.
        if (promise_->resume_error) {
            promise_->resume_error.restore();
            raise_current();
        }
        // Moving the value out leaves the promise holding nothing once the await ends.
        return std::move(promise_->resume_value);
    }

private:
    ref iter_;
    body::promise_type* promise_ = nullptr;
};

// ---------------------------------------------------------------------------
// Python objects.

enum class coro_state : unsigned char { created, suspended, running, finished };

struct coroutine_object {
    PyObject_HEAD
    body run;
    // Owns the call record the body refers to; finish and dealloc both destroy the body first, so
    // the record always outlives it.
    std::unique_ptr<call_record> frame;
    PyObject* function;  // the coroutine function that made it (for cr_code), or NULL
    PyObject* name;
    PyObject* qualname;
    // Owned reference; NULL whenever the body is not waiting on an iterator.
    PyObject* awaiting;  // iterator of the awaitable in progress
    PyObject* weakreflist;
    // created until the first step; running during a step; suspended after an iterator yielded;
    // finished once the body ended, was closed, or was cleared.
    coro_state state;
};

struct wrapper_object {
    PyObject_HEAD
    PyObject* coroutine;
};

// Makes a new coroutine for the call: `body_fn(*frame)` is created suspended.
using coroutine_factory = PyObject* (*)(PyObject* function, PyObject* bound, PyObject* const* args,
                                        std::size_t nargsf, PyObject* kwnames);

struct function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Builds the call record and body for each call and returns the new coroutine object, or NULL
    // with an error.
    coroutine_factory make;
    PyObject* bound;  // the closure record the function is bound to, or NULL
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakreflist;
};

// The three types, created once per module at exec time.
struct native_types {
    // Null until create_native_types runs.
    PyTypeObject* function = nullptr;
    PyTypeObject* coroutine = nullptr;
    PyTypeObject* wrapper = nullptr;
};

inline native_types& types()
{
    // One static set of type pointers for the process; each call to create_native_types overwrites
    // it.
    static native_types t;
    return t;
}

// ----- driving ---------------------------------------------------------------

inline void finish(coroutine_object* self)
{
    // finished is set first, then the awaited iterator and the body frame are dropped, and the
    // record's refs are reset; the record's memory itself stays until dealloc.
    self->state = coro_state::finished;
    Py_CLEAR(self->awaiting);
    self->run.destroy();
    if (self->frame) self->frame->clear();
}

// Resumes the body with what the awaited iterator produced (already stored in
// the promise), and keeps driving it until it suspends inside an awaitable
// that yields, or finishes.
inline PySendResult resume_body(coroutine_object* self, PyObject** presult)
{
    // Each pass resumes the body, which either ends or suspends on a new awaitable; that awaitable
    // is started with None, and if it ends at once its outcome goes into the promise and the loop
    // resumes the body again without returning to the caller.
    auto& promise = self->run.get().promise();
    for (;;) {
        self->run.get().resume();
        if (self->run.get().done()) {
            if (promise.failed) {
                // A StopIteration or StopAsyncIteration escaping the body becomes RuntimeError
                // with the original as its cause and context, so it cannot be read as the
                // coroutine's own return.
                if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
                    saved_error cause;
                    cause.fetch();
                    PyErr_SetString(PyExc_RuntimeError, cause.is(PyExc_StopIteration)
                                                             ? "coroutine raised StopIteration"
                                                             : "coroutine raised StopAsyncIteration");
                    saved_error outer;
                    outer.fetch();
                    // PyException_SetCause and PyException_SetContext each take over a reference,
                    // hence one increment before each call.
                    Py_INCREF(cause.value());
                    PyException_SetCause(outer.value(), cause.value());
                    Py_INCREF(cause.value());
                    PyException_SetContext(outer.value(), cause.value());
                    outer.restore();
                }
                finish(self);
                return PYGEN_ERROR;
            }
            // The result is taken before finish destroys the frame that holds the promise; a body
            // that returned an empty ref gives None.
            ref result = std::move(promise.result);
            finish(self);
            *presult = result ? result.release() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // The body suspended on a new awaitable: start it with None.
        PyObject* yielded = nullptr;
        // The new iterator's first step is a send of None, as next() would be.
        PySendResult r = PyIter_Send(self->awaiting, Py_None, &yielded);
        if (r == PYGEN_NEXT) {
            self->state = coro_state::suspended;
            *presult = yielded;
            return PYGEN_NEXT;
        }
        Py_CLEAR(self->awaiting);
        // On return, yielded holds the iterator's result, which await_resume hands to the body; on
        // error, the raised exception is stored instead.
        if (r == PYGEN_RETURN) promise.resume_value = ref::steal_or_null(yielded);
        else promise.resume_error.fetch();
    }
}

inline bool enter_step(coroutine_object* self)
{
    // On success a recursion level has been entered, and the caller must leave it on every path.
    if (self->state == coro_state::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    if (self->state == coro_state::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    // Counting each step against the recursion limit stops a chain of coroutines driving each
    // other from exhausting the C stack.
    if (Py_EnterRecursiveCall(" in a native coroutine")) return false;
    return true;
}

inline PySendResult coroutine_send(PyObject* o, PyObject* arg, PyObject** presult)
{
    auto* self = reinterpret_cast<coroutine_object*>(o);
    *presult = nullptr;
    if (!enter_step(self)) return PYGEN_ERROR;
    // The first value sent must be None, as for Python coroutines; the recursion level entered
    // above is left before returning.
    if (self->state == coro_state::created && arg != Py_None) {
        Py_LeaveRecursiveCall();
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    // The extra reference keeps the object alive if the body or the iterator drops the last other
    // one during the step.
    Py_INCREF(self);
    PySendResult r;
    // While suspended on an iterator, the sent value goes to that iterator, and only when it ends
    // does the body resume; a created coroutine goes straight to resume_body and runs to its first
    // await.
    if (self->state == coro_state::suspended && self->awaiting) {
        // Marking it running makes a re-entrant send from inside the iterator fail with
        // ValueError.
        self->state = coro_state::running;
        PyObject* yielded = nullptr;
        r = PyIter_Send(self->awaiting, arg, &yielded);
        if (r == PYGEN_NEXT) {
            self->state = coro_state::suspended;
            *presult = yielded;
        } else {
            auto& promise = self->run.get().promise();
            Py_CLEAR(self->awaiting);
            if (r == PYGEN_RETURN) promise.resume_value = ref::steal_or_null(yielded);
            else promise.resume_error.fetch();
            r = resume_body(self, presult);
        }
    } else {
        self->state = coro_state::running;
        r = resume_body(self, presult);
    }
    Py_LeaveRecursiveCall();
    Py_DECREF(self);
    return r;
}

// Closes an awaited iterator as `yield from` does: its close(), if it has one.
inline int close_iterator(PyObject* it)
{
    // A missing close attribute counts as a successful close; any other lookup failure returns -1
    // with the error set.
    PyObject* close = PyObject_GetAttr(it, HALVO_STR("close"));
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
inline PySendResult coroutine_throw_error(coroutine_object* self, saved_error error, PyObject** presult)
{
    *presult = nullptr;
    // The same state checks as enter_step, made before any recursion level is entered, so no level
    // needs leaving on these paths.
    if (self->state == coro_state::finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (self->state == coro_state::running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (self->state == coro_state::created) {
        // Thrown in before the first step: the body never runs.
        finish(self);
        // finish has already run, so the exception leaves a coroutine that is finished and whose
        // body never started.
        error.restore();
        return PYGEN_ERROR;
    }
    if (Py_EnterRecursiveCall(" in a native coroutine")) return PYGEN_ERROR;
    Py_INCREF(self);
    self->state = coro_state::running;
    auto& promise = self->run.get().promise();
    PySendResult r = PYGEN_ERROR;
    bool delivered = false;
    if (self->awaiting) {
        // GeneratorExit is not thrown into the awaited iterator: the iterator is closed instead,
        // and GeneratorExit then reaches the body.
        if (error.is(PyExc_GeneratorExit)) {
            PyObject* it = self->awaiting;
            self->awaiting = nullptr;
            if (close_iterator(it) < 0) error.fetch();  // the close failure replaces GeneratorExit
            Py_DECREF(it);
        } else {
            PyObject* throw_method = PyObject_GetAttr(self->awaiting, HALVO_STR("throw"));
            if (!throw_method) {
                // An iterator without throw is dropped, and the error goes straight into the body
                // at its co_await.
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    PyErr_Clear();
                    Py_CLEAR(self->awaiting);
                } else {
                    // A failed lookup other than AttributeError replaces the exception being
                    // thrown.
                    Py_CLEAR(self->awaiting);
                    error.fetch();
                }
            } else {
                // If the iterator yields in answer to throw, the coroutine stays suspended on the
                // same iterator and the yielded value goes to the caller.
                PyObject* yielded = PyObject_CallOneArg(throw_method, error.value());
                Py_DECREF(throw_method);
                if (yielded) {
                    self->state = coro_state::suspended;
                    *presult = yielded;
                    r = PYGEN_NEXT;
                    delivered = true;
                } else {
                    Py_CLEAR(self->awaiting);
                    // StopIteration from throw means the iterator finished: the body resumes with
                    // its value and no error; a failure reading that value replaces the error.
                    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                        saved_error stop;
                        stop.fetch();
                        PyObject* value = PyObject_GetAttr(stop.value(), HALVO_STR("value"));
                        if (value) {
                            promise.resume_value = ref::steal_or_null(value);
                            error.reset();
                        } else {
                            error.fetch();
                        }
                    } else {
                        error.fetch();
                    }
                    // An empty error means a value was recovered, so the body resumes normally
                    // with it.
                    if (!error) {
                        r = resume_body(self, presult);
                        delivered = true;
                    }
                }
            }
        }
    }
    // Every path not resumed above hands the body an error at its co_await: the original, the
    // close failure, the lookup failure, or what the iterator raised.
    if (!delivered) {
        promise.resume_error = std::move(error);
        r = resume_body(self, presult);
    }
    Py_LeaveRecursiveCall();
    Py_DECREF(self);
    return r;
}

// Builds the exception of a throw(type[, value[, traceback]]) call.
inline bool exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs, saved_error& out)
{
    // With more than three arguments, the second PyErr_Format replaces the first message.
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
    // An exception instance supplies its own type and takes no separate value.
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A class with no value is raised with no argument, otherwise with val; PyErr_SetObject
        // handles both.
        PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    out.fetch();
    // The traceback is attached after fetch, and only when one was given.
    if (tb != Py_None && out) PyException_SetTraceback(out.value(), tb);
    return true;
}

// Turns a send result into the send/next protocol: a yielded value is returned, an error returns
// NULL, and a return value leaves through StopIteration.
inline PyObject* result_or_stop(PySendResult r, PyObject* result)
{
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_ERROR) return nullptr;
    // Finished: the result leaves through StopIteration.
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    // A tuple or exception instance is wrapped in a StopIteration explicitly, since
    // PyErr_SetObject would spread a tuple into args or raise an instance itself; returning (1, 2)
    // must give a StopIteration whose value is (1, 2).
    if (!PyTuple_Check(result) && !PyExceptionInstance_Check(result)) {
        // As the interpreter does: the exception is instantiated only when
        // somebody looks at it.
        PyErr_SetObject(PyExc_StopIteration, result);
        Py_DECREF(result);
        return nullptr;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

inline PyObject* coroutine_send_method(PyObject* self, PyObject* arg)
{
    PyObject* result = nullptr;
    PySendResult r = coroutine_send(self, arg, &result);
    return result_or_stop(r, result);
}

inline PyObject* coroutine_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    saved_error error;
    if (!exception_from_throw_args(args, nargs, error)) return nullptr;
    PyObject* result = nullptr;
    PySendResult r = coroutine_throw_error(reinterpret_cast<coroutine_object*>(self), std::move(error), &result);
    return result_or_stop(r, result);
}

inline PyObject* coroutine_close_method(PyObject* o, PyObject*)
{
    auto* self = reinterpret_cast<coroutine_object*>(o);
    // Closing a created coroutine just ends it, with no GeneratorExit; being finished, it will not
    // warn "never awaited" later.
    if (self->state == coro_state::created) {
        finish(self);
        Py_RETURN_NONE;
    }
    if (self->state == coro_state::finished) Py_RETURN_NONE;
    PyErr_SetNone(PyExc_GeneratorExit);
    saved_error exit;
    exit.fetch();
    PyObject* result = nullptr;
    PySendResult r = coroutine_throw_error(self, std::move(exit), &result);
    // A body that yields after GeneratorExit raises RuntimeError, as Python's close() does.
    if (r == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    // A body that catches GeneratorExit and returns closes cleanly, and its result is discarded.
    if (r == PYGEN_RETURN) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    // A body that lets GeneratorExit through, or raises StopIteration, closes cleanly; any other
    // error leaves close().
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ----- coroutine type slots -----------------------------------------------

inline int coroutine_traverse(PyObject* o, visitproc visit, void* arg)
{
    auto* self = reinterpret_cast<coroutine_object*>(o);
    // Instances of heap types hold a reference to their type, which must be visited.
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->function);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->awaiting);
    // References the record holds across awaits are visited through its own traverse.
    if (self->frame) {
        int r = self->frame->traverse(visit, arg);
        if (r) return r;
    }
    return 0;
}

inline int coroutine_clear(PyObject* o)
{
    auto* self = reinterpret_cast<coroutine_object*>(o);
    // A running body is on the C stack and therefore reachable; anything
    // else is ended here, so a later send/throw finds it finished.
    if (self->state != coro_state::running) finish(self);
    // Only function is cleared here; name and qualname are left for dealloc.
    Py_CLEAR(self->function);
    return 0;
}

inline void coroutine_finalize(PyObject* o)
{
    auto* self = reinterpret_cast<coroutine_object*>(o);
    // Finished and running coroutines need no finalisation.
    if (self->state != coro_state::created && self->state != coro_state::suspended) return;
    saved_error pending;
    // Any exception already in flight is saved and restored, so finalising does not replace it.
    if (PyErr_Occurred()) pending.fetch();
    if (self->state == coro_state::created) {
        // Dropped without ever being awaited, as the interpreter warns.
        finish(self);
        // A coroutine dropped before its first step is ended and warned about; a failed warning is
        // reported as unraisable, since a finaliser cannot raise.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             self->qualname ? self->qualname : Py_None) < 0)
            PyErr_WriteUnraisable(o);
    } else {
        // A suspended coroutine is closed as close() would close it, and a failure is reported as
        // unraisable.
        PyObject* r = coroutine_close_method(o, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(o);
    }
    pending.restore();
}

inline void coroutine_dealloc(PyObject* o)
{
    auto* self = reinterpret_cast<coroutine_object*>(o);
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    // As the interpreter does for its coroutines: weak references die before
    // the finaliser runs (none can resurrect the object), and the object is
    // tracked while it runs, so one that the finaliser does resurrect stays
    // visible to the cyclic GC.
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    // Tracked again while the finaliser runs, so a resurrected object stays visible to the cyclic
    // GC.
    PyObject_GC_Track(o);
    // A negative result means the finaliser resurrected the object, so deallocation stops and the
    // object stays alive.
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
    PyObject_GC_UnTrack(o);
    // The body is destroyed before the record it refers to.
    self->run.destroy();
    self->frame.reset();
    Py_CLEAR(self->awaiting);
    Py_CLEAR(self->function);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    // run and frame were placement-constructed in new_coroutine, so their destructors run
    // explicitly before tp_free releases the raw memory.
    self->run.~body();
    self->frame.~unique_ptr();
    tp->tp_free(o);
    // The type reference each heap-type instance holds is released last, after the memory is
    // freed.
    Py_DECREF(tp);
}

inline PyObject* coroutine_await(PyObject* self)
{
    // Each await creates a new wrapper, but every wrapper forwards to this one coroutine, so all
    // of them share its state.
    auto* w = PyObject_GC_New(wrapper_object, types().wrapper);
    if (!w) return nullptr;
    Py_INCREF(self);
    w->coroutine = self;
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

inline PyObject* coroutine_repr(PyObject* o)
{
    auto* self = reinterpret_cast<coroutine_object*>(o);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", self->qualname, o);
}

inline PyObject* get_name(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<coroutine_object*>(o)->name); }
inline PyObject* get_qualname(PyObject* o, void*)
{
    return Py_NewRef(reinterpret_cast<coroutine_object*>(o)->qualname);
}
inline int set_text_field(PyObject** field, PyObject* value, const char* what)
{
    // A NULL value means deletion, which is refused with the same TypeError as a non-str value.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    // Py_SETREF installs the new value before releasing the old one.
    Py_SETREF(*field, value);
    return 0;
}
inline int set_name(PyObject* o, PyObject* v, void*)
{
    return set_text_field(&reinterpret_cast<coroutine_object*>(o)->name, v, "__name__");
}
inline int set_qualname(PyObject* o, PyObject* v, void*)
{
    return set_text_field(&reinterpret_cast<coroutine_object*>(o)->qualname, v, "__qualname__");
}
inline PyObject* get_cr_await(PyObject* o, void*)
{
    PyObject* a = reinterpret_cast<coroutine_object*>(o)->awaiting;
    return Py_NewRef(a ? a : Py_None);
}
inline PyObject* get_cr_running(PyObject* o, void*)
{
    return PyBool_FromLong(reinterpret_cast<coroutine_object*>(o)->state == coro_state::running);
}
inline PyObject* get_cr_suspended(PyObject* o, void*)
{
    return PyBool_FromLong(reinterpret_cast<coroutine_object*>(o)->state == coro_state::suspended);
}
inline PyObject* get_cr_code(PyObject* o, void*)
{
    // cr_code gives the code of the native function that made the coroutine, or None when function
    // is NULL or of another type.
    PyObject* f = reinterpret_cast<coroutine_object*>(o)->function;
    if (f && PyObject_TypeCheck(f, types().function))
        return Py_NewRef(reinterpret_cast<function_object*>(f)->code);
    Py_RETURN_NONE;
}
// Used for cr_frame, cr_origin, __defaults__ and __kwdefaults__, which are always None.
inline PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// Creates a coroutine object owning `frame` whose body is `run` (created
// suspended by calling the body function on *frame).
inline PyObject* new_coroutine(PyObject* function, PyObject* name, PyObject* qualname,
                               std::unique_ptr<call_record> frame, body run)
{
    // PyObject_GC_New returns raw memory, so the C++ members run and frame are constructed in
    // place below.
    auto* self = PyObject_GC_New(coroutine_object, types().coroutine);
    if (!self) return nullptr;
    new (&self->run) body(std::move(run));
    new (&self->frame) std::unique_ptr<call_record>(std::move(frame));
    self->function = Py_XNewRef(function);
    self->name = Py_NewRef(name);
    self->qualname = Py_NewRef(qualname);
    self->awaiting = nullptr;
    self->weakreflist = nullptr;
    self->state = coro_state::created;
    // Links the promise to awaiting before the body can run, since await_suspend writes through
    // this pointer.
    self->run.get().promise().awaiting = &self->awaiting;
    // Tracked only once every field is set, because the GC may traverse the object as soon as it
    // is tracked.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

template <class Record>
PyObject* start_coroutine(PyObject* function, PyObject* name, PyObject* qualname, body (*run)(Record&),
                          std::unique_ptr<Record> frame)
{
    // The record is reached by reference before its unique_ptr is moved; moving the pointer does
    // not move the record, so the body keeps a valid reference to it.
    Record& f = *frame;
    // Thanks to initial_suspend, calling run only creates the suspended frame bound to f; none of
    // the body runs here.
    body b = run(f);
    return new_coroutine(function, name, qualname, std::move(frame), std::move(b));
}

// ----- wrapper (what __await__ returns) ---------------------------------------

inline int wrapper_traverse(PyObject* o, visitproc visit, void* arg)
{
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(reinterpret_cast<wrapper_object*>(o)->coroutine);
    return 0;
}
inline int wrapper_clear(PyObject* o)
{
    Py_CLEAR(reinterpret_cast<wrapper_object*>(o)->coroutine);
    return 0;
}
inline void wrapper_dealloc(PyObject* o)
{
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    Py_CLEAR(reinterpret_cast<wrapper_object*>(o)->coroutine);
    tp->tp_free(o);
    Py_DECREF(tp);
}
inline PyObject* wrapper_next(PyObject* o)
{
    // next() on the wrapper is a send of None.
    return coroutine_send_method(reinterpret_cast<wrapper_object*>(o)->coroutine, Py_None);
}
inline PySendResult wrapper_am_send(PyObject* o, PyObject* arg, PyObject** presult)
{
    return coroutine_send(reinterpret_cast<wrapper_object*>(o)->coroutine, arg, presult);
}
inline PyObject* wrapper_send(PyObject* o, PyObject* arg)
{
    return coroutine_send_method(reinterpret_cast<wrapper_object*>(o)->coroutine, arg);
}
inline PyObject* wrapper_throw(PyObject* o, PyObject* const* args, Py_ssize_t n)
{
    return coroutine_throw_method(reinterpret_cast<wrapper_object*>(o)->coroutine, args, n);
}
inline PyObject* wrapper_close(PyObject* o, PyObject*)
{
    return coroutine_close_method(reinterpret_cast<wrapper_object*>(o)->coroutine, nullptr);
}

// ----- coroutine function type -------------------------------------------------

inline PyObject* function_vectorcall(PyObject* o, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    auto* f = reinterpret_cast<function_object*>(o);
    // The function itself is passed on as `function`, which the coroutine keeps for cr_code, along
    // with the bound closure record.
    return f->make(o, f->bound, args, nargsf, kwnames);
}

inline int function_traverse(PyObject* o, visitproc visit, void* arg)
{
    auto* f = reinterpret_cast<function_object*>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(f->bound);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}
inline int function_clear(PyObject* o)
{
    auto* f = reinterpret_cast<function_object*>(o);
    Py_CLEAR(f->bound);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}
inline void function_dealloc(PyObject* o)
{
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    // Weak references are cleared before the fields are released.
    if (reinterpret_cast<function_object*>(o)->weakreflist) PyObject_ClearWeakRefs(o);
    function_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}
// Placed on a class, it binds like a Python function.
inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*)
{
    // Looked up on a class (obj NULL or None) it returns itself; looked up on an instance it
    // returns a bound method.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
inline PyObject* function_repr(PyObject* o)
{
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<function_object*>(o)->qualname, o);
}

// Fields left NULL, such as doc, read as None.
#define HALVO_FN_GETTER(field)                                                                     \
    [](PyObject* o, void*) -> PyObject* {                                                          \
        PyObject* v = reinterpret_cast<function_object*>(o)->field;                                \
        return Py_NewRef(v ? v : Py_None);                                                         \
    }

inline PyObject* function_get_annotations(PyObject* o, void*)
{
    auto* f = reinterpret_cast<function_object*>(o);
    // annotations are created as an empty dict on first read and kept, so later reads return the
    // same dict object.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// A code object that tells the interpreter's tools this is a coroutine
// function with these parameters (the first `argcount` of `varnames`).
inline ref make_code(const char* filename, PyObject* name, PyObject* qualname, int argcount,
                     std::initializer_list<const char*> varnames)
{
    ref empty = ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(filename, PyUnicode_AsUTF8(name), 1)));
    ref names = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(varnames.size())));
    Py_ssize_t i = 0;
    for (const char* v : varnames) PyTuple_SET_ITEM(names.get(), i++, text(v).release());
    ref replace = getattr(empty.get(), HALVO_STR("replace"));
    // The five keyword names in the order that their values are passed to call_kw below.
    ref kwnames = ref::steal(Py_BuildValue("(sssss)", "co_argcount", "co_nlocals", "co_varnames", "co_flags",
                                           "co_qualname"));
    ref n_args = integer(argcount);
    ref n_locals = integer(static_cast<long>(varnames.size()));
    // These flags let tools that read __code__.co_flags treat the function as a coroutine
    // function.
    ref flags = integer(CO_COROUTINE | CO_OPTIMIZED | CO_NEWLOCALS);
    // With argcount 2 and varnames {"a", "b", "c"}, the code has co_argcount 2, co_nlocals 3 and
    // co_varnames ("a", "b", "c").
    return call_kw(replace.get(), {}, kwnames.get(), {n_args.get(), n_locals.get(), names.get(), flags.get(), qualname});
}


// Makes a coroutine function; `bound` is the closure record (may be NULL),
// `code` a shared code object made with make_code.
inline ref new_function(PyObject* name, PyObject* qualname, PyObject* module, PyObject* code, PyObject* annotations,
                        coroutine_factory make, PyObject* bound)
{
    auto* f = PyObject_GC_New(function_object, types().function);
    if (!f) raise_current();
    f->vectorcall = function_vectorcall;
    f->make = make;
    // bound may be NULL, hence Py_XNewRef; name, qualname, module and code must be non-NULL.
    f->bound = Py_XNewRef(bound);
    f->name = Py_NewRef(name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module);
    // doc and dict start empty; doc reads as None.
    f->doc = nullptr;
    f->code = Py_NewRef(code);
    f->annotations = Py_XNewRef(annotations);
    f->dict = nullptr;
    f->weakreflist = nullptr;
    // Tracked only after every field is set.
    PyObject_GC_Track(f);
    return ref::steal(reinterpret_cast<PyObject*>(f));
}

// Creates the three types for the module `module_name` and registers the
// coroutine type as a collections.abc.Coroutine.
inline void create_native_types(PyObject* module, const char* module_name)
{
    static PyMethodDef coroutine_methods[] = {
        {"send", reinterpret_cast<PyCFunction>(coroutine_send_method), METH_O,
         "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw_method)), METH_FASTCALL,
         "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
         "value or raise StopIteration."},
        {"close", coroutine_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
        {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef coroutine_getset[] = {
        {"__name__", get_name, set_name, nullptr, nullptr},
        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
        {"cr_await", get_cr_await, nullptr, "object being awaited on, or None", nullptr},
        {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
        {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
        {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
        {"cr_frame", get_none, nullptr, nullptr, nullptr},
        {"cr_origin", get_none, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef coroutine_members[] = {
        {"__weaklistoffset__", T_PYSSIZET, offsetof(coroutine_object, weakreflist), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot coroutine_slots[] = {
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

    static PyMethodDef wrapper_methods[] = {
        {"send", wrapper_send, METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
        {"close", wrapper_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot wrapper_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
        {Py_tp_methods, wrapper_methods},
        {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
        {0, nullptr}};

    static PyGetSetDef function_getset[] = {
        {"__name__", HALVO_FN_GETTER(name), nullptr, nullptr, nullptr},
        {"__qualname__", HALVO_FN_GETTER(qualname), nullptr, nullptr, nullptr},
        {"__module__", HALVO_FN_GETTER(module), nullptr, nullptr, nullptr},
        {"__doc__", HALVO_FN_GETTER(doc), nullptr, nullptr, nullptr},
        {"__code__", HALVO_FN_GETTER(code), nullptr, nullptr, nullptr},
        {"__defaults__", get_none, nullptr, nullptr, nullptr},
        {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
        {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef function_members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(function_object, vectorcall), READONLY, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakreflist), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot function_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr}};

    static std::string coroutine_name, wrapper_name, function_name;
    // Each type's full name is the module name plus a suffix: a module "m" gives "m.coroutine",
    // "m.coroutine_wrapper" and "m.coroutine_function".
    coroutine_name = std::string(module_name) + ".coroutine";
    wrapper_name = std::string(module_name) + ".coroutine_wrapper";
    function_name = std::string(module_name) + ".coroutine_function";
    // Python code cannot instantiate these types; instances come only from new_coroutine,
    // coroutine_await and new_function.
    constexpr unsigned long base_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    static PyType_Spec coroutine_spec = {coroutine_name.c_str(), sizeof(coroutine_object), 0,
                                         static_cast<unsigned int>(base_flags), coroutine_slots};
    static PyType_Spec wrapper_spec = {wrapper_name.c_str(), sizeof(wrapper_object), 0,
                                       static_cast<unsigned int>(base_flags), wrapper_slots};
    static PyType_Spec function_spec_ = {
        function_name.c_str(), sizeof(function_object), 0,
        static_cast<unsigned int>(base_flags | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR),
        function_slots};

    native_types& t = types();
    // The new reference is released into types() and kept for the life of the process.
    t.coroutine = reinterpret_cast<PyTypeObject*>(ref::steal(PyType_FromModuleAndSpec(module, &coroutine_spec, nullptr)).release());
    t.wrapper = reinterpret_cast<PyTypeObject*>(ref::steal(PyType_FromModuleAndSpec(module, &wrapper_spec, nullptr)).release());
    // The slot is set before any coroutine can exist, so awaitable_iterator recognises them from
    // the first await.
    coroutine_type_slot() = t.coroutine;
    t.function = reinterpret_cast<PyTypeObject*>(ref::steal(PyType_FromModuleAndSpec(module, &function_spec_, nullptr)).release());

    ref abc = import_module("collections.abc");
    ref coroutine_abc = getattr(abc.get(), HALVO_STR("Coroutine"));
    // Registering makes isinstance(c, collections.abc.Coroutine) true for these coroutines.
    call_method(coroutine_abc.get(), HALVO_STR("register"), reinterpret_cast<PyObject*>(t.coroutine));
}

}  // namespace halvo
