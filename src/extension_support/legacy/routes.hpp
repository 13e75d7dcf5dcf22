// The walk over an application's routes, shared by the internal routes
// endpoint and the start-up route collection.
#pragma once

#include "core.hpp"

namespace halvo {

// The HTTP methods a route record may carry: exact, case-sensitive equality
// with one of GET, POST, PUT, PATCH, DELETE, tested in that order.
inline bool is_listed_method(PyObject* method)
{
    static PyObject* const listed[] = {intern("GET"), intern("POST"), intern("PUT"), intern("PATCH"),
                                       intern("DELETE")};
    for (PyObject* m : listed)
        if (equal(method, m)) return true;
    return false;
}

// Calls on_route(path, methods) for every route of `routes` (an application's
// `routes`), in order. `path` is the route's "path" attribute or None when it
// has none; `methods` its "methods" attribute or a new empty list.
//
// Recent FastAPI releases keep an included router as a single entry of
// `app.routes` (with no `path`) and resolve its routes lazily; such an entry
// is expanded through the framework's own `fastapi.routing.iter_route_contexts`
// into the routes it really serves, with their full paths. Older releases
// already flatten `app.routes`.
//
// Reading one route and on_route itself run under on_error's protection: a
// python_error raised there calls on_error(), which either rethrows or
// consumes the error and lets the walk go on. Failures of the iteration of
// `routes` itself propagate.
template <class OnRoute, class OnError>
void for_each_route(PyObject* routes, OnRoute&& on_route, OnError&& on_error)
{
    ref iterator = ref::steal(PyObject_GetIter(routes));
    for (;;) {
        ref route = ref::steal_or_null(PyIter_Next(iterator.get()));
        if (!route) {
            if (PyErr_Occurred()) raise_current();
            return;
        }
        ref contexts;
        try {
            ref path = getattr_or(route.get(), HALVO_STR("path"), ref());
            ref methods = getattr_or(route.get(), HALVO_STR("methods"), ref::steal(PyList_New(0)));
            if (path) {
                on_route(path.get(), methods.get());
                continue;
            }
            ref routing = ref::steal_or_null(PyImport_GetModule(HALVO_STR("fastapi.routing")));
            if (!routing && PyErr_Occurred()) raise_current();
            ref expand = routing ? getattr_or(routing.get(), HALVO_STR("iter_route_contexts"), ref()) : ref();
            if (!expand) {
                on_route(Py_None, methods.get());
                continue;
            }
            ref single = ref::steal(PyList_New(1));
            PyList_SET_ITEM(single.get(), 0, Py_NewRef(route.get()));
            contexts = ref::steal(PyObject_GetIter(call(expand.get(), single.get()).get()));
        } catch (const python_error&) {
            on_error();
            continue;
        }
        for (;;) {
            ref context;
            try {
                context = ref::steal_or_null(PyIter_Next(contexts.get()));
                if (!context && PyErr_Occurred()) raise_current();
            } catch (const python_error&) {
                on_error();
                break;
            }
            if (!context) break;
            try {
                ref path = getattr_or(context.get(), HALVO_STR("path"), none());
                ref methods = getattr_or(context.get(), HALVO_STR("methods"), none());
                // A route context reports None for a route without methods
                // (a mount, a websocket route): it serves no HTTP method.
                if (methods.get() == Py_None) methods = ref::steal(PyList_New(0));
                on_route(path.get(), methods.get());
            } catch (const python_error&) {
                on_error();
            }
        }
    }
}

// The route records of an application: for every route whose path is true
// and begins with none of `excluded_prefixes` (the path's own `startswith`,
// given the tuple), a new {"path": path, "method": m} for each listed method
// m, in the order the route's methods yield them, handed to add(record).
// Failures are handled as in for_each_route.
template <class Add, class OnError>
void for_each_route_record(PyObject* routes, PyObject* excluded_prefixes, Add&& add, OnError&& on_error)
{
    for_each_route(
        routes,
        [&](PyObject* path, PyObject* methods) {
            if (!truthy(path)) return;
            if (truthy(call_method(path, HALVO_STR("startswith"), excluded_prefixes).get())) return;
            ref iterator = ref::steal(PyObject_GetIter(methods));
            while (ref method = ref::steal_or_null(PyIter_Next(iterator.get()))) {
                if (!is_listed_method(method.get())) continue;
                add(dict({{HALVO_STR("path"), path}, {HALVO_STR("method"), method.get()}}).get());
            }
            if (PyErr_Occurred()) raise_current();
        },
        on_error);
}

}  // namespace halvo
