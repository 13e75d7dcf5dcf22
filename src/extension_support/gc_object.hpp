// Python objects whose fields are C++ members, and the cyclic-GC slots they
// all derive from one list of those fields.
//
// A type's data is a plain struct `Data` with
//   auto fields();   std::tie of the references that can take part in a
//                    cycle: visited by traverse, dropped by clear and dealloc
// and optionally
//   auto kept();     std::tie of references that cannot (names, code
//                    objects): visited, dropped only at dealloc, so a
//                    cleared object still has them, as a cleared function
//                    still has its name
//   PyObject* weakreflist;       when the type supports weak references
//   void before_clear();         drops what points into the fields first
// Anything else in Data (counters, a vectorcall pointer) is plain data.
#pragma once

#include "module.hpp"

#include <cstddef>
#include <initializer_list>
#include <new>
#include <type_traits>

namespace halvo {

template <class Data>
struct gc_object {
    PyObject_HEAD
    Data data;

    static Data& of(PyObject* o) noexcept { return reinterpret_cast<gc_object*>(o)->data; }

    // A new, tracked object of `type` (whose basicsize is sizeof(gc_object)),
    // its fields empty; `init` fills them before the collector can see it.
    template <class Init>
    static ref create(PyTypeObject* type, Init&& init)
    {
        auto* self = PyObject_GC_New(gc_object, type);
        if (!self) raise_current();
        new (&self->data) Data();
        ref owned = ref::steal(reinterpret_cast<PyObject*>(self));
        init(self->data);
        PyObject_GC_Track(self);
        return owned;
    }

    static int traverse(PyObject* o, visitproc visit, void* arg)
    {
        Py_VISIT(Py_TYPE(o));
        Data& d = of(o);
        if (int r = visit_all(d.fields(), visit, arg)) return r;
        if constexpr (requires { d.kept(); }) return visit_all(d.kept(), visit, arg);
        return 0;
    }
    static int clear(PyObject* o)
    {
        Data& d = of(o);
        if constexpr (requires { d.before_clear(); }) d.before_clear();
        reset_all(d.fields());
        return 0;
    }
    static void dealloc(PyObject* o)
    {
        PyTypeObject* tp = Py_TYPE(o);
        PyObject_GC_UnTrack(o);
        Data& d = of(o);
        if constexpr (requires { d.weakreflist; })
            if (d.weakreflist) PyObject_ClearWeakRefs(o);
        clear(o);
        d.~Data();
        tp->tp_free(o);
        Py_DECREF(tp);
    }

    // The slots every such type starts with.
    static inline const PyType_Slot gc_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
    };
};

// An object whose fields the collector cleared (to break a cycle) can still
// be reached from a finaliser or a callback: it is refused with a
// RuntimeError naming `what`, rather than read.
inline void refuse_if_cleared(bool cleared, const char* what)
{
    if (!cleared) return;
    PyErr_Format(PyExc_RuntimeError, "%s: cleared by the garbage collector", what);
    raise_current();
}

// Offset of a member of Data inside the Python object, for PyMemberDef.
// Data may hold C++ containers, which makes it not standard-layout; without
// virtual functions or virtual bases its members still sit at fixed offsets,
// which is all the member table needs.
#define HALVO_DATA_OFFSET(Data, member)                                                   \
    ([]() constexpr {                                                                     \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
        static_assert(!std::is_polymorphic_v<Data>);                                      \
        return static_cast<Py_ssize_t>(offsetof(::halvo::gc_object<Data>, data) + offsetof(Data, member)); \
        _Pragma("GCC diagnostic pop")                                                     \
    }())

// A heap type `name` (a string literal: the type keeps pointing at it) of
// the module, instances of gc_object<Data>, slots = the GC slots + `extra`.
// Unless `instantiable`, instances are made only by native code.
template <class Data>
ref new_gc_type(PyObject* module, const char* name, unsigned long extra_flags,
                std::initializer_list<PyType_Slot> extra, bool instantiable = false)
{
    constexpr std::size_t capacity = 16;
    PyType_Slot slots[capacity];
    std::size_t n = 0;
    for (const PyType_Slot& s : gc_object<Data>::gc_slots) slots[n++] = s;
    if (n + extra.size() + 1 > capacity) {
        PyErr_SetString(PyExc_SystemError, "too many slots for a native type");
        raise_current();
    }
    for (const PyType_Slot& s : extra) slots[n++] = s;
    slots[n] = {0, nullptr};
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | extra_flags;
    if (!instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{name, static_cast<int>(sizeof(gc_object<Data>)), 0, static_cast<unsigned int>(flags), slots};
    return ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace halvo
