// The C++ side of a native coroutine: the body (a C++20 coroutine), what it
// may await, and the per-call record that holds its Python references.
//
// A body `co_await`s Python awaitables, and only them, through
// `await_object(...)`: the promise's await_transform accepts nothing else,
// so no other kind of suspension can slip in. The Python-visible coroutine
// object (native_types.hpp) drives the body the way the interpreter drives
// `yield from`.
//
// Python objects that a call holds across an await live in its per-call
// record, which the coroutine object owns and traverses: a reference kept
// only in the compiler's frame would be invisible to the cyclic GC.
#pragma once

#include "core.hpp"

#include <coroutine>
#include <cstddef>
#include <tuple>
#include <utility>

namespace halvo {

// ---------------------------------------------------------------------------
// Per-call record.

struct call_record {
    virtual ~call_record() = default;
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() = 0;
};

// Implements traverse/clear from the derived record's `fields()` tuple of
// refs (and saved errors).
template <class Derived>
struct record : call_record {
    int traverse(visitproc visit, void* arg) override
    {
        return std::apply([&](auto&... f) { int r = 0; ((r = r ? r : f.visit(visit, arg)), ...); return r; },
                          static_cast<Derived*>(this)->fields());
    }
    void clear() override
    {
        std::apply([](auto&... f) { (f.reset(), ...); }, static_cast<Derived*>(this)->fields());
    }
};

// ---------------------------------------------------------------------------
// The body.

class await_object;

class body {
public:
    struct promise_type {
        ref result;
        bool failed = false;            // the body ended with the error indicator set
        ref* awaiting = nullptr;        // the owning coroutine object's awaited iterator
        ref resume_value;               // what the finished awaitable returned
        saved_error resume_error;       // or what it raised

        body get_return_object() { return body(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(ref value) { result = std::move(value); }
        void unhandled_exception() noexcept;

        // A body suspends only inside a Python awaitable.
        await_object&& await_transform(await_object&& awaitable) noexcept { return std::move(awaitable); }
        template <class T>
        void await_transform(T&&) = delete;
    };
    using handle = std::coroutine_handle<promise_type>;

    body() = default;
    explicit body(handle h) : h_(h) {}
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
        if (h_) std::exchange(h_, {}).destroy();
    }

private:
    handle h_;
};

// Returns the iterator that `await o` drives (the interpreter's rules).
ref awaitable_iterator(PyObject* o);

// `co_await await_object(std::move(x))` inside a body: awaits the Python
// awaitable x and gives its result, or throws python_error with its exception
// set. It takes the awaitable over and keeps only its iterator, which the
// coroutine object holds (and the cyclic GC sees) while the body waits: no
// Python reference stays in the C++ frame across a suspension.
class await_object {
public:
    explicit await_object(ref&& awaitable) : iter_(awaitable_iterator(awaitable.get())) { awaitable.reset(); }
    await_object(await_object&&) noexcept = default;

    bool await_ready() const noexcept { return false; }
    void await_suspend(body::handle h) noexcept
    {
        promise_ = &h.promise();
        *promise_->awaiting = std::move(iter_);
    }
    ref await_resume()
    {
        if (promise_->resume_error) {
            promise_->resume_error.restore();
            raise_current();
        }
        return std::move(promise_->resume_value);
    }

private:
    ref iter_;
    body::promise_type* promise_ = nullptr;
};

}  // namespace halvo
