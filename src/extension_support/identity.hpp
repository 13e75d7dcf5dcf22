// The guards' side of halvo_auth_sdk.fastapi, alike for both installs: the
// caller of each request as the application sees it (Starlette's
// scope["user"] and scope["auth"], and the "user" and "roles" of the
// request's state), and at each start-up the routes marked Public and the
// OpenAPI document declaring the guard. The Python objects themselves
// (AuthUser, its read-only credentials, the route walk) live in
// halvo_auth_sdk/_identity.py and halvo_auth_sdk/_startup.py.
//
// No handler may change what another request sees. The identity of an
// answer is read-only and built once per answer: it is kept with the answer
// under a key no JSON object can have, so every request admitted with a
// cached answer shares it without rebuilding it. The state's "user" and
// "roles" are each request's own copies.
#pragma once

#include "module.hpp"

#include <string>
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
    ref memo_key;                  // a private object: never equal to a JSON object's (str) key
    ref prepare;                   // halvo_auth_sdk._startup.prepare
    auto fields() { return std::tie(build_identity, anonymous_user, anonymous_auth, memo_key, prepare); }

    // Exec step.
    void build();
};

// A request admitted with `answer` (an active introspection answer): its
// identity into `scope`, and into `state` (the scope's "state" mapping) the
// answer's "user" and "roles" (None when missing) as copies of its own.
// Raises when the identity cannot be built (an answer too deep to copy).
void set_caller(const identity_support& id, PyObject* scope, PyObject* state, PyObject* answer);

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
