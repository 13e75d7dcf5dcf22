// The module frame's rules, shared by every module.
#include "module.hpp"

namespace halvo {

// The create slot. The first call stores the current interpreter's ID in the frame, and a later
// call from an interpreter with another ID fails with ImportError. Otherwise it returns a bare
// module named after spec.name, whose state the exec slot then fills.
PyObject* frame_create(module_frame& frame, PyObject* spec) noexcept
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) raise_current();
        if (frame.owner_interpreter == -1) {
            frame.owner_interpreter = id;
        } else if (frame.owner_interpreter != id) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter "
                            "per process.");
            raise_current();
        }
        ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
        return PyModule_NewObject(name.get());
    });
}

bool frame_may_exec(module_frame& frame, bool module_built)
{
    // A reload of the module already initialised: nothing runs again.
    if (module_built) return false;
    // Reached when a new module object arrives after another one already completed exec in this
    // process.
    if (frame.initialised) {
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     frame.short_name);
        raise_current();
    }
    return true;
}

}  // namespace halvo
