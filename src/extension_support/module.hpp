// The module frame: two-phase initialisation, one interpreter per process,
// one initialised module object per process, and the module state.
//
// Everything a module keeps (its types, interned names, the callables it
// takes at import) lives in its state struct, which the interpreter
// allocates with the module object, the exec step builds, and m_traverse /
// m_clear / m_free look after. A failed exec leaves nothing behind that a
// second attempt could trip over: that attempt gets a new module object and
// a fresh state.
#pragma once

#include "core.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <type_traits>

namespace halvo {

// Interned names held by a module's state, declared once in a list:
//
//   #define MY_NAMES(X) X(headers, "headers") X(forbidden, "Forbidden")
//   HALVO_NAMES(my_names, MY_NAMES);
//
// gives `struct my_names` with one `ref` per entry, `build()` to intern them
// all (exec only) and `each(f)` to visit them. Interned strings hold no
// references, so m_clear leaves them in place: a slot that runs during
// interpreter shutdown still finds them.
#define HALVO_NAME_FIELD(id, text) ::halvo::ref id;
#define HALVO_NAME_BUILD(id, text) id = ::halvo::intern(text);
#define HALVO_NAME_EACH(id, text) f(id);
#define HALVO_NAMES(struct_name, LIST)                                                           \
    struct struct_name {                                                                         \
        LIST(HALVO_NAME_FIELD)                                                                   \
        void build() { LIST(HALVO_NAME_BUILD) }                                                  \
        template <class F>                                                                       \
        void each(F&& f)                                                                         \
        {                                                                                        \
            LIST(HALVO_NAME_EACH)                                                                \
        }                                                                                        \
    }

// What a list of fields may hold: a `ref` (or anything else that visits
// and resets itself); an owned `PyObject*`; a group with fields of its own
// (the native coroutine types); a container of refs, or a map to refs (the
// connections and flights a pool keeps).
template <class Tuple>
int visit_all(Tuple&& fields, visitproc visit, void* arg);
template <class Tuple>
void reset_all(Tuple&& fields) noexcept;

template <class F>
int visit_field(F& f, visitproc visit, void* arg)
{
    if constexpr (requires { f.visit(visit, arg); }) {
        return f.visit(visit, arg);
    } else if constexpr (std::is_same_v<F, PyObject*>) {
        Py_VISIT(f);
        return 0;
    } else if constexpr (requires { f.fields(); }) {
        return visit_all(f.fields(), visit, arg);
    } else if constexpr (requires { f.begin()->second.visit(visit, arg); }) {
        for (const auto& item : f)
            if (int r = item.second.visit(visit, arg)) return r;
        return 0;
    } else {
        for (const auto& item : f)
            if (int r = item.visit(visit, arg)) return r;
        return 0;
    }
}
template <class F>
void clear_field(F& f) noexcept
{
    if constexpr (requires { f.reset(); }) {
        f.reset();
    } else if constexpr (std::is_same_v<F, PyObject*>) {
        Py_CLEAR(f);
    } else if constexpr (requires { f.fields(); }) {
        reset_all(f.fields());
    } else {
        // Moved out first: dropping a reference may run code that looks here.
        F dropped = std::move(f);
        f.clear();
    }
}

// Visits / drops every member of a std::tie of fields.
template <class Tuple>
int visit_all(Tuple&& fields, visitproc visit, void* arg)
{
    return std::apply([&](auto&... f) { int r = 0; ((r = r ? r : visit_field(f, visit, arg)), ...); return r; }, fields);
}
template <class Tuple>
void reset_all(Tuple&& fields) noexcept
{
    std::apply([](auto&... f) { (clear_field(f), ...); }, fields);
}

// Process-wide facts of one extension module. Plain data: no Python object.
struct module_frame {
    const char* short_name;
    std::int64_t owner_interpreter = -1;  // the interpreter that imported it first
    bool initialised = false;             // a module object of it has completed exec
};

PyObject* frame_create(module_frame& frame, PyObject* spec) noexcept;
// Checks the frame rules for an exec on `module`; false: nothing to do (the
// module is initialised already); throws when the exec is refused.
bool frame_may_exec(module_frame& frame, bool module_built);

// Lifecycle of a module state, the first member of every state struct: the
// interpreter hands the state over as zeroed memory, so a state the exec
// step never constructed reads as neither constructed nor built.
struct runtime;
struct state_header {
    bool constructed = false;  // the C++ object exists (exec ran, maybe failed)
    bool built = false;        // exec completed
    // The native coroutine types of the module, when it has them: what the
    // shared slots reach through their object's type.
    struct runtime* runtime = nullptr;
};

// The state protocol: a module's state is a standard-layout struct `State`
// with
//   state_header header;        first member
//   void build(PyObject* m);    the exec step (may throw)
//   auto fields();              std::tie of what m_clear drops (refs, keywords)
//   auto names();               std::tie of its HALVO_NAMES structs, kept until m_free
// and, when it holds the native coroutine types, a `runtime` (see
// native_types.hpp) covered by its fields().
template <class State>
struct module_state_slots {
    static State* of(PyObject* module) noexcept { return static_cast<State*>(PyModule_GetState(module)); }
    static state_header* header(void* memory) noexcept { return static_cast<state_header*>(memory); }
    static State* constructed(PyObject* module) noexcept
    {
        void* memory = PyModule_GetState(module);
        return memory && header(memory)->constructed ? static_cast<State*>(memory) : nullptr;
    }

    static int exec(module_frame& frame, PyObject* module) noexcept
    {
        return entry<int>(-1, [&] {
            void* memory = PyModule_GetState(module);
            if (!memory) raise_current();
            if (!frame_may_exec(frame, header(memory)->built)) return 0;
            build(memory, module);
            frame.initialised = true;
            return 0;
        });
    }
    // The exec step of a module that keeps nothing outside its state, so
    // that every interpreter may import it: each module object builds its own.
    static int exec_without_frame(PyObject* module) noexcept
    {
        return entry<int>(-1, [&] {
            void* memory = PyModule_GetState(module);
            if (!memory) raise_current();
            if (!header(memory)->built) build(memory, module);
            return 0;
        });
    }
    static void build(void* memory, PyObject* module)
    {
        if (header(memory)->constructed) {  // an exec that failed
            reset_all(static_cast<State*>(memory)->fields());
            static_cast<State*>(memory)->~State();
        }
        State* s = new (memory) State();
        s->header.constructed = true;
        s->build(module);
        s->header.built = true;
    }
    static int traverse(PyObject* module, visitproc visit, void* arg)
    {
        State* s = constructed(module);
        if (!s) return 0;
        if (int r = visit_all(s->fields(), visit, arg)) return r;
        int r = 0;
        std::apply([&](auto&... group) { (group.each([&](ref& n) { r = r ? r : n.visit(visit, arg); }), ...); },
                   s->names());
        return r;
    }
    static int clear(PyObject* module)
    {
        if (State* s = constructed(module)) reset_all(s->fields());
        return 0;
    }
    static void free(void* module)
    {
        // A state whose exec failed half-way is released too.
        if (State* s = constructed(static_cast<PyObject*>(module))) {
            reset_all(s->fields());
            s->~State();
        }
    }
};

}  // namespace halvo

#if PY_VERSION_HEX >= 0x030D0000
#define HALVO_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define HALVO_GIL_SLOT
#endif
#if PY_VERSION_HEX >= 0x030C0000
#define HALVO_INTERPRETERS_SLOT(support) {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_##support},
#else
#define HALVO_INTERPRETERS_SLOT(support)
#endif

// The frame policies a module picks from (the last argument of
// HALVO_MODULE_DEFINE):
//
//   one_interpreter    the module keeps process-wide facts of its own (the
//                      frame: the interpreter it belongs to, whether it was
//                      initialised), so it refuses a second interpreter and a
//                      second initialisation with the frame's messages, and
//                      declares that it supports no other interpreter;
//   every_interpreter  the module keeps everything in its state and nothing
//                      process-wide, so every interpreter may import it and
//                      each module object builds its own state.
//
// Either way the module declares that it needs the GIL.
#define HALVO_FRAME_one_interpreter(short_name, State)                                            \
    static ::halvo::module_frame halvo_frame_{#short_name};                                       \
    static PyObject* halvo_create_(PyObject* spec, PyModuleDef*)                                  \
    {                                                                                             \
        return ::halvo::frame_create(halvo_frame_, spec);                                         \
    }                                                                                             \
    static int halvo_exec_(PyObject* m)                                                           \
    {                                                                                             \
        return ::halvo::module_state_slots<State>::exec(halvo_frame_, m);                         \
    }
#define HALVO_FRAME_SLOTS_one_interpreter                                                         \
    {Py_mod_create, reinterpret_cast<void*>(halvo_create_)},                                      \
        {Py_mod_exec, reinterpret_cast<void*>(halvo_exec_)}, HALVO_INTERPRETERS_SLOT(NOT_SUPPORTED)

#define HALVO_FRAME_every_interpreter(short_name, State)                                          \
    static int halvo_exec_(PyObject* m) { return ::halvo::module_state_slots<State>::exec_without_frame(m); }
#define HALVO_FRAME_SLOTS_every_interpreter                                                       \
    {Py_mod_exec, reinterpret_cast<void*>(halvo_exec_)}, HALVO_INTERPRETERS_SLOT(SUPPORTED)

// Defines PyInit_<short_name> for a module whose state is `State`, with a
// docstring, functions of its own (or nullptr) and a frame policy.
#define HALVO_MODULE_DEFINE(short_name, State, doc, methods, policy)                              \
    static_assert(std::is_standard_layout_v<State> && offsetof(State, header) == 0);              \
    HALVO_FRAME_##policy(short_name, State)                                                       \
    static PyModuleDef_Slot halvo_slots_[] = {HALVO_FRAME_SLOTS_##policy HALVO_GIL_SLOT{0, nullptr}}; \
    static PyModuleDef halvo_def_ = {PyModuleDef_HEAD_INIT,                                       \
                                     "halvo_auth_sdk." #short_name,                               \
                                     doc,                                                         \
                                     sizeof(State),                                               \
                                     methods,                                                     \
                                     halvo_slots_,                                                \
                                     ::halvo::module_state_slots<State>::traverse,                \
                                     ::halvo::module_state_slots<State>::clear,                   \
                                     ::halvo::module_state_slots<State>::free};                   \
    PyMODINIT_FUNC PyInit_##short_name(void) { return PyModuleDef_Init(&halvo_def_); }

// The modules with process-wide facts of their own (one interpreter).
#define HALVO_MODULE(short_name, State) HALVO_MODULE_DEFINE(short_name, State, nullptr, nullptr, one_interpreter)
#define HALVO_MODULE_WITH(short_name, State, doc, methods) \
    HALVO_MODULE_DEFINE(short_name, State, doc, methods, one_interpreter)
