/*
 * Converts Python arguments into the UTF-8 strings, 64-bit ints and doubles that Board calls take,
 * and turns Board results and failures back into Python objects and exceptions. Each converter
 * returns false with a TypeError set that names the function and argument. A range failure shows
 * the value through int_text, so a huge int never floods the message. The raise helpers all return
 * nullptr. raise_failure sends a net::Failure to the module's internal error type, to the pending
 * signal exception, or to a ValueError carrying notes. Module state is reached through the module
 * object or through the type that defined an instance.
 */
#include "python/ext/convert.h"

namespace tavrin::py {

ModuleState& state_of_type(PyTypeObject* type) {
  // Reads the module's per-module block as a ModuleState; this holds only for a type created
  // together with this module, so that PyType_GetModuleState finds it.
  return *static_cast<ModuleState*>(PyType_GetModuleState(type));
}

ModuleState& state_of(PyObject* obj) {
  // A module function receives the module itself, while a method receives an instance whose type
  // leads back to the module.
  if (PyModule_Check(obj)) return *static_cast<ModuleState*>(PyModule_GetState(obj));
  return state_of_type(Py_TYPE(obj));
}

bool to_utf8(PyObject* obj, const char* func, const char* arg, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  // Encoding fails only for lone surrogates; the UnicodeEncodeError is replaced so that every
  // argument failure reaches the caller as a TypeError.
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
  // The explicit size is used, so an embedded NUL such as "a\0b" is copied as three bytes instead
  // of ending the string.
  PyBytes_AsStringAndSize(bytes, &data, &size);
  out->assign(data, static_cast<size_t>(size));
  Py_DECREF(bytes);
  return true;
}

bool to_optional_utf8(PyObject* obj, const char* func, const char* arg,
                      std::optional<std::string>* out) {
  // nullptr is an argument the parser left unset because it was omitted; an omitted argument and
  // None both give an empty optional.
  if (obj == nullptr || obj == Py_None) {
    out->reset();
    return true;
  }
  // The type check runs here, before to_utf8, so the message can mention None; to_utf8 then
  // reports only the surrogate case.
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
  double v = 0;
  if (!to_double(obj, argument_name(func, arg), &v)) {
    // to_double's message is replaced only for a non-number, to add "or None". An int beyond the
    // float range keeps to_double's range message, because PyNumber_Check is true for it.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyNumber_Check(obj)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number or None, not %s",
                   func, arg, type_name_of(obj).c_str());
    }
    return false;
  }
  *out = v;
  return true;
}

std::string argument_name(const char* func, const char* arg) {
  return std::string(func) + "() argument '" + arg + "'";
}

namespace {

// The value of an int for a message: its digits while they are short, its
// size once they are not (a huge int's digits would flood the message, and
// str() of one refuses past the interpreter's digit limit).
std::string int_text(PyObject* index) {
  std::string text;
  PyObject* repr = PyObject_Repr(index);
  // The repr of 2**100 is 31 characters and is shown as is, while 2**200 (61 digits) falls through
  // to the size form. Any repr error is cleared below.
  if (repr != nullptr && PyUnicode_Check(repr) && PyUnicode_GetLength(repr) <= 40) {
    PyObject* b = PyUnicode_AsUTF8String(repr);
    if (b != nullptr) {
      text = PyBytes_AsString(b);
      Py_DECREF(b);
    }
  }
  Py_XDECREF(repr);
  PyErr_Clear();
  if (!text.empty()) return text;
  PyObject* zero = PyLong_FromLong(0);
  // The sign comes from comparing with 0, so no digits are formed. A failed comparison counts as
  // non-negative.
  const bool negative = zero != nullptr && PyObject_RichCompareBool(index, zero, Py_LT) == 1;
  Py_XDECREF(zero);
  PyErr_Clear();
  long long bits = -1;
  // 2**200 gives bit_length 201, which reads "an int of 201 bits". bits stays -1 if the call
  // fails.
  if (PyObject* n = PyObject_CallMethod(index, "bit_length", nullptr)) {
    bits = PyLong_AsLongLong(n);
    Py_DECREF(n);
  }
  PyErr_Clear();
  return std::string(negative ? "a negative" : "an") + " int of " + std::to_string(bits) +
         " bits";
}

// obj as an exact int (through __index__); nullptr with a TypeError naming
// the argument when it has none.
PyObject* index_of(PyObject* obj, const std::string& what) {
  // This accepts int and anything with __index__, but rejects float, so 3.0 is a type error here.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be int, not %s", what.c_str(),
                 type_name_of(obj).c_str());
  }
  return index;
}

bool out_of_range(PyObject* index, const std::string& what, const char* range) {
  // The OverflowError from the conversion is cleared and reported as a TypeError with the range.
  // The function also takes over the caller's reference to index and releases it.
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "%s must be an int in %s, got %s", what.c_str(), range,
               int_text(index).c_str());
  Py_DECREF(index);
  return false;
}

}  // namespace

bool to_uint64(PyObject* obj, const std::string& what, uint64_t* out) {
  PyObject* index = index_of(obj, what);
  if (index == nullptr) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  // 2**64-1 converts to the same bits as the -1 error marker, so only a set error marks a failure.
  // A negative int fails here too and reports the 0..2**64-1 range.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return out_of_range(index, what, "0..2**64-1");
  }
  Py_DECREF(index);
  *out = v;
  return true;
}

bool to_int64(PyObject* obj, const std::string& what, int64_t* out) {
  PyObject* index = index_of(obj, what);
  if (index == nullptr) return false;
  const long long v = PyLong_AsLongLong(index);
  if (v == -1 && PyErr_Occurred()) return out_of_range(index, what, "-2**63..2**63-1");
  Py_DECREF(index);
  *out = v;
  return true;
}

bool to_double(PyObject* obj, const std::string& what, double* out) {
  // This accepts float and anything with __float__ or __index__. An int too large for a double
  // raises OverflowError.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // An int beyond the largest float: a number, but out of range.
      PyErr_Clear();
      std::string got = "a value beyond the float range";
      if (PyLong_Check(obj)) {
        Py_INCREF(obj);
        got = int_text(obj);
        Py_DECREF(obj);
      }
      PyErr_Format(PyExc_TypeError, "%s must be a real number in the float range (about "
                   "+-1.8e308), got %s", what.c_str(), got.c_str());
      return false;
    }
    // A failure of the object's own __float__ other than these stays as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a real number, not %s", what.c_str(),
                 type_name_of(obj).c_str());
    return false;
  }
  *out = v;
  return true;
}

PyObject* from_utf8(const std::string& s) {
  // With strict decoding, bytes from the core that are not valid UTF-8 give nullptr with a
  // UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

PyObject* list_from_utf8(const std::vector<std::string>& items) {
  // The list starts with empty slots that are each filled once. Dropping it on failure also
  // releases the strings already stored.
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
  // The instance is built first so that notes can be attached before it is raised.
  PyObject* exc = PyObject_CallFunction(PyExc_ValueError, "s", message.c_str());
  if (exc == nullptr) return nullptr;
  // add_note exists from 3.11. Before that, an empty __notes__ list is attached to exc first, and
  // each append below then lands in exc.__notes__ directly. With no notes, nothing is attached.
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
    // Any failure drops the unraised exception and leaves the error of the step that failed.
    if (rc < 0) {
      Py_XDECREF(list);
      Py_DECREF(exc);
      return nullptr;
    }
  }
  Py_XDECREF(list);
  // Raising the instance itself keeps the notes that are attached to it.
  PyErr_SetObject(PyExc_ValueError, exc);
  Py_DECREF(exc);
  return nullptr;
}

bool warn_each(PyObject* category, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) {
    // Warnings are emitted in order. When one becomes an error, the ones before it have already
    // been issued and the rest are skipped.
    if (PyErr_WarnEx(category, m.c_str(), 1) < 0) return false;
  }
  return true;
}

PyObject* raise_failure(const ModuleState& m, const net::Failure& f) {
  switch (f.kind) {
    case net::Failure::kFault:
      return raise_internal(m, f.message);
    case net::Failure::kInterrupted:
      // The signal handler's exception is already set; a wait cannot stop
      // without one, but never return NULL with nothing set.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    case net::Failure::kRefused:
      // A refusal, or any other kind value, falls out of the switch to the ValueError below.
      break;
  }
  return raise_value_error(f.message, f.notes);
}

PyObject* raise_internal(const ModuleState& m, const std::string& message) {
  PyErr_SetString(m.internal_error, message.c_str());
  return nullptr;
}

std::string type_name_of(PyObject* obj) {
  // Under the limited API tp_name is out of reach; the type's __name__ is not.
  std::string name = "object";
  // The type's __name__ attribute is used, with "object" when it is missing or not a str. Errors
  // are cleared because the callers are in the middle of building their own exception.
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
    // PyLong_FromUnsignedLongLong covers the full 0..2**64-1 range, so a value keeps its number
    // and never turns negative.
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
