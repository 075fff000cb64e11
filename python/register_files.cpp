/*
 * Turns native file errors into Python RuntimeError instances that also carry errno, strerror and
 * filename attributes like an OSError, and exposes save_file for writing a str or bytes value to a
 * path.
 */
#include <Python.h>

#include <string>

#include "core/files/save_file.h"
#include "python/bindings.h"

namespace dakro::python {

// PyErr_SetString stores only the message, so fetching and normalizing turns it into a real
// exception instance whose attributes can be set. Restoring it before throwing error_already_set
// lets pybind11 pass that pending error to Python.
void raise_file_error(const FileError& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        const std::string& path = error.path();
        const py::object errno_value =
            error.error() != 0 ? py::object(py::int_(error.error())) : py::object(py::none());
        const py::object reason =
            error.reason().empty()
                ? py::object(py::none())
                : py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                      error.reason().data(), static_cast<Py_ssize_t>(error.reason().size()),
                      "replace"));
        const py::object filename = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
        // If a conversion or any setattr fails, that secondary error is cleared so the
        // RuntimeError is still raised, possibly with only some of the attributes set.
        if (!reason || !filename ||
            PyObject_SetAttrString(value, "errno", errno_value.ptr()) != 0 ||
            PyObject_SetAttrString(value, "strerror", reason.ptr()) != 0 ||
            PyObject_SetAttrString(value, "filename", filename.ptr()) != 0) {
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, traceback);
    throw py::error_already_set();
}

void register_files(py::module_& m) {
    // Bytes are saved as they are, a str as UTF-8.
    m.def(
        "save_file",
        [](const std::string& path, const std::string& data) {
            const PythonInterrupts interrupt;
            file_call([&] { save_file(path, data); });
        },
        py::arg("path"), py::arg("data"));
}

}  // namespace dakro::python
