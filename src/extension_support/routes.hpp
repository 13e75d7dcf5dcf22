// The walk over an application's routes, shared by the internal routes
// endpoint and the start-up route collection.
#pragma once

#include "module.hpp"

namespace halvo {

#define HALVO_ROUTE_NAMES(X)                          \
    X(path, "path")                                   \
    X(methods, "methods")                             \
    X(method, "method")                               \
    X(startswith, "startswith")                       \
    X(sort, "sort")                                   \
    X(fastapi_routing, "fastapi.routing")             \
    X(iter_route_contexts, "iter_route_contexts")     \
    X(GET, "GET")                                     \
    X(POST, "POST")                                   \
    X(PUT, "PUT")                                     \
    X(PATCH, "PATCH")                                 \
    X(DELETE, "DELETE")
// The names the walk uses; part of the state of each module that walks.
HALVO_NAMES(route_names, HALVO_ROUTE_NAMES);

// The HTTP methods a route record may carry: exact, case-sensitive equality
// with one of GET, POST, PUT, PATCH, DELETE, tested in that order.
inline bool is_listed_method(const route_names& n, PyObject* method)
{
    for (const ref* m : {&n.GET, &n.POST, &n.PUT, &n.PATCH, &n.DELETE})
        if (equal(method, m->get())) return true;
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
void for_each_route(const route_names& n, PyObject* routes, OnRoute&& on_route, OnError&& on_error)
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
            ref path = getattr_or(route.get(), n.path.get(), ref());
            ref methods = getattr_or(route.get(), n.methods.get(), ref::steal(PyList_New(0)));
            if (path) {
                on_route(path.get(), methods.get());
                continue;
            }
            ref routing = ref::steal_or_null(PyImport_GetModule(n.fastapi_routing.get()));
            if (!routing && PyErr_Occurred()) raise_current();
            ref expand = routing ? getattr_or(routing.get(), n.iter_route_contexts.get(), ref()) : ref();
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
                ref path = getattr_or(context.get(), n.path.get(), none());
                ref methods = getattr_or(context.get(), n.methods.get(), none());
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
void for_each_route_record(const route_names& n, PyObject* routes, PyObject* excluded_prefixes, Add&& add, OnError&& on_error)
{
    for_each_route(
        n, routes,
        [&](PyObject* path, PyObject* methods) {
            if (!truthy(path)) return;
            if (truthy(call_method(path, n.startswith.get(), excluded_prefixes).get())) return;
            ref iterator = ref::steal(PyObject_GetIter(methods));
            while (ref method = ref::steal_or_null(PyIter_Next(iterator.get()))) {
                if (!is_listed_method(n, method.get())) continue;
                add(dict({{n.path.get(), path}, {n.method.get(), method.get()}}).get());
            }
            if (PyErr_Occurred()) raise_current();
        },
        on_error);
}

// The route records of `routes` as a new list, sorted in place by
// `sort_key` (the records' (path, method)): what the routes endpoint of
// either install answers. A failure reading a route propagates.
inline ref sorted_route_records(const route_names& n, PyObject* routes, PyObject* excluded_prefixes,
                                PyObject* sort_key, const keywords<1>& key_keyword)
{
    ref records = ref::steal(PyList_New(0));
    for_each_route_record(
        n, routes, excluded_prefixes,
        [&](PyObject* entry) {
            if (PyList_Append(records.get(), entry) < 0) raise_current();
        },
        [] { raise_current(); });
    call_method_kw(records.get(), n.sort.get(), {}, key_keyword, {sort_key});
    return records;
}

}  // namespace halvo
