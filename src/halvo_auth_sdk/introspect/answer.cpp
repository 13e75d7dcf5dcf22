// Decoding an answer: JSON by the standard json module, and a top-level
// object that names one key twice refused. json keeps the last value of a
// repeated key, so `{"active": false, "active": true}` would read as active;
// a central service never sends that, whatever sits between it and the
// engine might, and which value was meant cannot be known.
#include "state.hpp"

namespace halvo::introspect {

namespace {

// The number of members of the JSON object that `text` (valid JSON whose
// top level is an object, UTF-8) holds at its top level: the keys that open
// it or follow a comma at depth one. No byte of a multi-byte UTF-8 sequence
// is ASCII, so the structural characters can be found byte by byte.
std::size_t top_level_members(const char* text, std::size_t size)
{
    std::size_t members = 0;
    int depth = 0;
    bool in_string = false, expecting_key = false;
    for (std::size_t i = 0; i < size; ++i) {
        char ch = text[i];
        if (in_string) {
            if (ch == '\\') {
                ++i;
            } else if (ch == '"') {
                in_string = false;
            }
            continue;
        }
        switch (ch) {
        case '"':
            in_string = true;
            if (depth == 1 && expecting_key) {
                ++members;
                expecting_key = false;
            }
            break;
        case '{':
        case '[':
            if (++depth == 1) expecting_key = ch == '{';
            break;
        case '}':
        case ']':
            --depth;
            break;
        case ',':
            if (depth == 1) expecting_key = true;
            break;
        default:
            break;
        }
    }
    return members;
}

// json.loads reads UTF-16 and UTF-32 too (told apart by their zero bytes):
// those bodies are counted on their UTF-8 form.
bool utf8_body(const char* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size && i < 4; ++i)
        if (bytes[i] == '\0') return false;
    if (size >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff')))
        return false;
    return true;
}

std::size_t members_of(introspect_state* st, PyObject* body)
{
    if (PyUnicode_Check(body)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(body, &size);
        if (!utf8) raise_current();
        return top_level_members(utf8, static_cast<std::size_t>(size));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(body, &view, PyBUF_SIMPLE) < 0) raise_current();
    const char* bytes = static_cast<const char*>(view.buf);
    std::size_t size = static_cast<std::size_t>(view.len);
    if (utf8_body(bytes, size)) {
        std::size_t members = top_level_members(bytes, size);
        PyBuffer_Release(&view);
        return members;
    }
    PyBuffer_Release(&view);
    ref encoding = call(st->detect_encoding.get(), body);
    ref text = call_method(body, st->n.decode.get(), encoding.get());
    return members_of(st, text.get());
}

}  // namespace

ref decode_answer(introspect_state* st, PyObject* body)
{
    ref answer = call(st->json_loads.get(), body);
    if (PyDict_CheckExact(answer.get()) &&
        static_cast<std::size_t>(PyDict_GET_SIZE(answer.get())) < members_of(st, body)) {
        ref error = new_error(st, failure::malformed,
                              "the answer of the central service repeats a key in its top-level object");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        raise_current();
    }
    return answer;
}

namespace {

PyObject* decode_answer_function(PyObject* module, PyObject* body)
{
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        return decode_answer(module_state_slots<introspect_state>::of(module), body).release();
    });
}

}  // namespace

PyMethodDef decode_answer_def = {
    "_decode_answer", decode_answer_function, METH_O,
    "_decode_answer(body, /)\n--\n\nThe JSON answer in body; IntrospectionError when its top-level object "
    "repeats a key."};

}  // namespace halvo::introspect
