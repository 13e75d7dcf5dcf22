// The identity both guards set (see identity.hpp).
#include "identity.hpp"

namespace halvo {

// Looks up the Python helpers once per module exec, and checks ANONYMOUS's shape here, so
// set_anonymous_caller can use its two items on every request without checking again.
void identity_support::build()
{
    names.build();
    ref module = import_module("halvo_auth_sdk._identity");
    ref build_name = intern("build");
    build_identity = getattr(module.get(), build_name.get());
    ref anonymous_name = intern("ANONYMOUS");
    ref anonymous = getattr(module.get(), anonymous_name.get());
    if (!PyTuple_CheckExact(anonymous.get()) || PyTuple_GET_SIZE(anonymous.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "halvo_auth_sdk._identity.ANONYMOUS must be a (user, credentials) pair");
        raise_current();
    }
    // Each item is held through its own ref, independent of the ANONYMOUS tuple's ref, which is
    // dropped when build returns.
    anonymous_user = ref::borrow(PyTuple_GET_ITEM(anonymous.get(), 0));
    anonymous_auth = ref::borrow(PyTuple_GET_ITEM(anonymous.get(), 1));
    ref startup = import_module("halvo_auth_sdk._startup");
    ref prepare_name = intern("prepare");
    prepare = getattr(startup.get(), prepare_name.get());
}

ref copy_json(PyObject* value)
{
    // Anything but an exact dict or list is returned as a new reference, not copied; dict and list
    // subclasses are shared too.
    if (!PyDict_CheckExact(value) && !PyList_CheckExact(value)) return ref::borrow(value);
    // Each nested dict or list level takes one step of the interpreter's recursion limit, so an
    // answer nested too deeply raises RecursionError instead of exhausting the C stack.
    if (Py_EnterRecursiveCall(" while copying an introspection answer")) raise_current();
    struct leave {
        // The destructor leaves the recursive call on every exit from this level, including when a
        // nested copy throws.
        ~leave() { Py_LeaveRecursiveCall(); }
    } leaving;
    if (PyList_CheckExact(value)) {
        Py_ssize_t n = PyList_GET_SIZE(value);
        // PyList_New(n) leaves every slot NULL; each one is filled below, and release hands the
        // item's reference to PyList_SET_ITEM, which takes it over.
        ref copy = ref::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The list may not change under us: copying items runs no Python code.
            ref item = copy_json(PyList_GET_ITEM(value, i));
            PyList_SET_ITEM(copy.get(), i, item.release());
        }
        return copy;
    }
    ref copy = ref::steal(PyDict_New());
    Py_ssize_t position = 0;
    PyObject *key, *item;
    // Keys are shared, not copied; only values are copied recursively.
    while (PyDict_Next(value, &position, &key, &item)) {
        ref item_copy = copy_json(item);
        if (PyDict_SetItem(copy.get(), key, item_copy.get()) < 0) raise_current();
    }
    return copy;
}

namespace {

// Checking the shape once here lets set_caller take items 0 and 1 with PyTuple_GET_ITEM, which
// does no bounds check.
ref build_pair(const identity_support& id, PyObject* answer)
{
    ref pair = call(id.build_identity.get(), answer);
    if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "halvo_auth_sdk._identity.build must return a (user, credentials) pair");
        raise_current();
    }
    return pair;
}

// Works for any mapping, the scope dict or the state object, and turns a failed assignment into a
// C++ exception.
void set_item(PyObject* mapping, PyObject* key, PyObject* value)
{
    if (PyObject_SetItem(mapping, key, value) < 0) raise_current();
}

}  // namespace

ref identity_memo::pair_of(const identity_support& id, PyObject* answer)
{
    if (auto at = index_.find(answer); at != index_.end()) {
        // splice moves the hit entry to the front in constant time, and the iterator stored in
        // index_ stays valid.
        lru_.splice(lru_.begin(), lru_, at->second);
        return ref::borrow(at->second->pair.get());
    }
    // On a miss the pair is built first; if building raises, the memo is left unchanged.
    ref pair = build_pair(id, answer);
    // Building ran Python code: the answer may have found its entry meanwhile.
    if (index_.find(answer) == index_.end()) {
        // At capacity the least recently used entry is evicted before inserting: with 1024
        // entries, the 1025th distinct answer drops the entry at the back.
        if (lru_.size() >= capacity) {
            // The entry is moved out and dropped only when this block ends, after index_ and lru_
            // no longer refer to it, so code run by releasing its references sees a consistent
            // memo.
            entry dropped = std::move(lru_.back());
            index_.erase(dropped.answer.get());
            lru_.pop_back();
        }
        // The entry owns a reference to the answer, so the answer's address cannot be reused by
        // another object while it keys index_.
        lru_.push_front(entry{ref::borrow(answer), ref::borrow(pair.get())});
        index_.emplace(answer, lru_.begin());
    }
    // When the answer was entered during building, the freshly built pair is returned without
    // being stored, and the stored one stays.
    return pair;
}

int identity_memo::visit(visitproc visit, void* arg) const
{
    for (const entry& e : lru_) {
        // Visits the answer and the pair of each entry for the cyclic GC, stopping at the first
        // non-zero result, as Py_VISIT does.
        if (int r = e.answer.visit(visit, arg)) return r;
        if (int r = e.pair.visit(visit, arg)) return r;
    }
    return 0;
}

void identity_memo::reset() noexcept
{
    // Moving out first and then clearing the list leaves lru_ and index_ both empty before the
    // moved-out entries release their references when dropped goes out of scope.
    std::list<entry> dropped = std::move(lru_);
    lru_.clear();
    index_.clear();
}

void set_caller(const identity_support& id, identity_memo* memo, PyObject* scope, PyObject* state, PyObject* answer)
{
    // Without a memo, each request builds its own identity pair.
    ref pair = memo ? memo->pair_of(id, answer) : build_pair(id, answer);
    ref user = mapping_get(answer, id.names.user.get(), id.names.get.get());
    ref roles = mapping_get(answer, id.names.roles.get(), id.names.get.get());
    // Both copies are made before the scope or state is written, so a copy that fails on a
    // too-deep answer leaves the request's scope untouched.
    ref own_user = copy_json(user.get());
    ref own_roles = copy_json(roles.get());
    // The scope gets the shared read-only pair, while the state gets the request's own copies of
    // "user" and "roles".
    set_item(scope, id.names.user.get(), PyTuple_GET_ITEM(pair.get(), 0));
    set_item(scope, id.names.auth.get(), PyTuple_GET_ITEM(pair.get(), 1));
    set_item(state, id.names.user.get(), own_user.get());
    set_item(state, id.names.roles.get(), own_roles.get());
}

void set_anonymous_caller(const identity_support& id, PyObject* scope, PyObject* state)
{
    // A new empty list on each request, so a handler that changes its roles cannot change another
    // request's.
    ref roles = ref::steal(PyList_New(0));
    set_item(scope, id.names.user.get(), id.anonymous_user.get());
    set_item(scope, id.names.auth.get(), id.anonymous_auth.get());
    set_item(state, id.names.user.get(), Py_None);
    set_item(state, id.names.roles.get(), roles.get());
}

std::vector<std::string> prepare_startup(const identity_support& id, PyObject* app, PyObject* configured)
{
    // prepare may return any iterable; PySequence_Tuple turns it into a tuple, and the call's
    // result is dropped at the end of this line.
    ref paths = ref::steal(PySequence_Tuple(call(id.prepare.get(), app, configured).get()));
    std::vector<std::string> found;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(paths.get()); ++i) {
        Py_ssize_t size = 0;
        // Every item must be a str; any other item makes PyUnicode_AsUTF8AndSize fail, and the
        // error propagates.
        const char* data = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(paths.get(), i), &size);
        if (!data) raise_current();
        found.emplace_back(data, static_cast<std::size_t>(size));
    }
    return found;
}

}  // namespace halvo
