#include "python/ext/convert.h"

namespace tavrin::py {

PyObject* g_internal_error = nullptr;
PyObject* g_blob_restore_warning = nullptr;
PyObject* g_no_aggregate_warning = nullptr;

bool to_utf8(PyObject* obj, const char* func, const char* arg, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  PyObject* bytes = PyUnicode_AsUTF8String(obj);
  if (bytes == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s' must be a str encodable as UTF-8 (it contains a lone "
                 "surrogate)",
                 func, arg);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes, &data, &size);
  out->assign(data, static_cast<size_t>(size));
  Py_DECREF(bytes);
  return true;
}

bool to_optional_utf8(PyObject* obj, const char* func, const char* arg,
                      std::optional<std::string>* out) {
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or None, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  std::string s;
  if (!to_utf8(obj, func, arg, &s)) return false;
  *out = std::move(s);
  return true;
}

bool to_optional_float(PyObject* obj, const char* func, const char* arg,
                       std::optional<double>* out) {
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    // Keep a real failure of __float__ (say OverflowError from a huge int)
    // apart from "this type has no float value".
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number or None, not %s",
                 func, arg, type_name_of(obj).c_str());
    return false;
  }
  *out = v;
  return true;
}

PyObject* from_utf8(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

PyObject* list_from_utf8(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = from_utf8(items[i]);
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return list;
}

PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

PyObject* raise_value_error(const std::string& message, const std::vector<std::string>& notes) {
  PyObject* exc = PyObject_CallFunction(PyExc_ValueError, "s", message.c_str());
  if (exc == nullptr) return nullptr;
  const bool has_add_note = PyObject_HasAttrString(exc, "add_note");
  PyObject* list = nullptr;
  if (!has_add_note && !notes.empty()) {
    list = PyList_New(0);
    if (list == nullptr || PyObject_SetAttrString(exc, "__notes__", list) < 0) {
      Py_XDECREF(list);
      Py_DECREF(exc);
      return nullptr;
    }
  }
  for (const std::string& note : notes) {
    PyObject* text = from_utf8(note);
    int rc = -1;
    if (text != nullptr) {
      if (has_add_note) {
        PyObject* r = PyObject_CallMethod(exc, "add_note", "O", text);
        rc = r == nullptr ? -1 : 0;
        Py_XDECREF(r);
      } else {
        rc = PyList_Append(list, text);
      }
      Py_DECREF(text);
    }
    if (rc < 0) {
      Py_XDECREF(list);
      Py_DECREF(exc);
      return nullptr;
    }
  }
  Py_XDECREF(list);
  PyErr_SetObject(PyExc_ValueError, exc);
  Py_DECREF(exc);
  return nullptr;
}

bool warn_each(PyObject* category, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) {
    if (PyErr_WarnEx(category, m.c_str(), 1) < 0) return false;
  }
  return true;
}

PyObject* raise_internal(const std::string& message) {
  PyErr_SetString(g_internal_error, message.c_str());
  return nullptr;
}

std::string type_name_of(PyObject* obj) {
  // Under the limited API tp_name is out of reach; the type's __name__ is not.
  std::string name = "object";
  PyObject* t = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (t != nullptr) {
    PyObject* b = PyUnicode_Check(t) ? PyUnicode_AsUTF8String(t) : nullptr;
    if (b != nullptr) {
      name = PyBytes_AsString(b);
      Py_DECREF(b);
    }
    Py_DECREF(t);
  }
  PyErr_Clear();
  return name;
}

PyObject* list_from_u64(const std::vector<uint64_t>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(items[i]);
    if (v == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), v);  // steals v
  }
  return list;
}

}  // namespace tavrin::py
