// The guards' side of halvo_auth_sdk.fastapi, alike for both installs: the
// caller of each request as the application sees it (Starlette's
// scope["user"] and scope["auth"], and the "user" and "roles" of the
// request's state), and at each start-up the routes marked Public and the
// OpenAPI document declaring the guard. The Python objects themselves
// (AuthUser, its read-only credentials, the route walk) live in
// halvo_auth_sdk/_identity.py and halvo_auth_sdk/_startup.py.
//
// No handler may change what another request sees. The identity built from
// an answer is read-only, so every request admitted with one cached answer
// may share it: an identity_memo keeps it beside the answer (never in it:
// the answer stays the central service's JSON for everyone else who reads
// it). The state's "user" and "roles" are each request's own copies.
#pragma once

#include "module.hpp"

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvo {

#define HALVO_IDENTITY_NAMES(X) \
    X(user, "user")             \
    X(auth, "auth")             \
    X(roles, "roles")           \
    X(get, "get")
HALVO_NAMES(identity_names, HALVO_IDENTITY_NAMES);

// Part of the state of each module that guards requests.
struct identity_support {
    identity_names names;
    ref build_identity;            // halvo_auth_sdk._identity.build
    ref anonymous_user;            // the shared read-only unauthenticated user
    ref anonymous_auth;            // and its empty read-only credentials
    ref prepare;                   // halvo_auth_sdk._startup.prepare
    auto fields() { return std::tie(build_identity, anonymous_user, anonymous_auth, prepare); }

    // Exec step.
    void build();
};

// The identities built for the answers a cache hands out again and again,
// each kept with (a reference to) its answer, so that the answer's address
// names it for as long as the entry lives. Bounded: the least recently used
// entry goes first, and an answer whose entry went is built again.
class identity_memo {
public:
    static constexpr std::size_t capacity = 1024;

    identity_memo() = default;
    identity_memo(const identity_memo&) = delete;
    identity_memo& operator=(const identity_memo&) = delete;
    ~identity_memo() { reset(); }

    // The (user, credentials) pair of `answer`, built on its first use.
    ref pair_of(const identity_support& id, PyObject* answer);

    int visit(visitproc visit, void* arg) const;
    // Drops every entry; they are moved out first, so that code run by a
    // dropped reference finds the memo empty.
    void reset() noexcept;

private:
    struct entry {
        ref answer, pair;
    };
    std::list<entry> lru_;  // most recently used first
    std::unordered_map<PyObject*, std::list<entry>::iterator> index_;
};

// A request admitted with `answer` (an active introspection answer): its
// identity into `scope` (from `memo` when given, else built for this
// request), and into `state` (the scope's "state" mapping) the answer's
// "user" and "roles" (None when missing) as copies of its own. Raises when
// the identity cannot be built (an answer too deep to copy).
void set_caller(const identity_support& id, identity_memo* memo, PyObject* scope, PyObject* state, PyObject* answer);

// A request on a path that needs no token (public or internal): the
// unauthenticated user and empty credentials, "user" None and "roles" [].
void set_anonymous_caller(const identity_support& id, PyObject* scope, PyObject* state);

// At each start-up: the paths open to GET and HEAD without a token, the
// configured ones (`configured`, a tuple of str) followed by those of the
// application's routes marked Public; the application's OpenAPI document
// then declares every other operation guarded. Raises ValueError for a
// Public route that would open more than its own path for GET and HEAD.
std::vector<std::string> prepare_startup(const identity_support& id, PyObject* app, PyObject* configured);

// A copy of a JSON value that shares nothing mutable with it: dicts and
// lists are copied all the way down, everything else is immutable.
ref copy_json(PyObject* value);

}  // namespace halvo
