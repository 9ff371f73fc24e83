// Blackboard.record_evidence and Blackboard.trust_weighted_mean: argument
// conversion and the call into the Board; the formulas live in core/trust.
#include "python/ext/trust.h"

#include <string>
#include <utility>
#include <vector>

#include "net/board.h"
#include "python/ext/blackboard.h"
#include "python/ext/convert.h"

namespace tavrin::py {
namespace {


// float(obj), with any failure (no float value, an int too large, a failing
// __float__) turned into a TypeError that names the argument.
bool to_float(PyObject* obj, const std::string& what, double* out) {
  // PyFloat_AsDouble also returns -1.0 for a real -1, so only an exception set together with it
  // marks a failure.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // The pending error is taken out so its kind and message can be turned into a TypeError.
    PyErr_Fetch(&type, &value, &tb);
    std::string reason = ", not " + type_name_of(obj);
    // A TypeError means the object has no float value, so the message names its type. Any other
    // error keeps its own text; for example an int of 10**400 gives "must be a real number (int
    // too large to convert to float)".
    if (type != nullptr && !PyErr_GivenExceptionMatches(type, PyExc_TypeError) &&
        value != nullptr) {
      PyObject* text = PyObject_Str(value);
      std::string s;
      if (text != nullptr && to_utf8(text, "", "", &s)) reason = " (" + s + ")";
      Py_XDECREF(text);
      // Clears whatever str() or to_utf8 may have set, so only the error raised below is left.
      PyErr_Clear();
    }
    // PyErr_Format replaces the pending error, so the fetched references must be released here.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Format(PyExc_TypeError, "%s must be a real number%s", what.c_str(), reason.c_str());
    return false;
  }
  *out = v;
  return true;
}

// The contributions argument: a sequence, but not a str, of (str, float)
// 2-tuples. Nothing is returned unless every item converts.
bool to_contributions(PyObject* obj, std::vector<std::pair<std::string, double>>* out) {
  static const char kArg[] = "trust_weighted_mean() argument 'contributions'";
  // A str is a sequence in Python, so it must be refused before the sequence check below would
  // accept it.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s: a str cannot be converted to a sequence", kArg);
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a sequence of (str, float) tuples, not %s", kArg,
                 type_name_of(obj).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  // A negative size means the size lookup raised; that exception is passed on.
  if (n < 0) return false;
  // On a false return, out may hold the items converted before the failing one; callers must not
  // use it then.
  out->clear();
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // New reference, released after the checks on every path, so an early failure does not leak
    // it.
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    const std::string where = std::string(kArg) + " item " + std::to_string(i);
    bool ok = false;
    // Only exact 2-tuples (or tuple subclasses) pass; a list such as ["a", 1.0] fails with "not
    // list".
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) {
      PyErr_Format(PyExc_TypeError, "%s must be a (str, float) tuple, not %s", where.c_str(),
                   PyTuple_Check(item)
                       ? (std::to_string(PyTuple_Size(item)) + "-tuple").c_str()
                       : type_name_of(item).c_str());
    } else {
      // Borrowed references, valid as long as item is held.
      PyObject* peer = PyTuple_GetItem(item, 0);  // borrowed
      PyObject* value = PyTuple_GetItem(item, 1);
      std::string p;
      double v = 0.0;
      if (!PyUnicode_Check(peer)) {
        PyErr_Format(PyExc_TypeError, "%s: the peer must be str, not %s", where.c_str(),
                     type_name_of(peer).c_str());
      } else if (!to_utf8(peer, "trust_weighted_mean", "contributions", &p)) {
        // lone surrogates; to_utf8 has set the TypeError
      } else if (to_float(value, where + ": the value", &v)) {
        // ok is set only here, so any failure above stops the loop with the exception already set.
        out->emplace_back(std::move(p), v);
        ok = true;
      }
    }
    Py_DECREF(item);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

PyObject* Blackboard_record_evidence(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"target_peer", "dimension", "amount", nullptr};
  PyObject *peer_obj = nullptr, *dim_obj = nullptr, *amount_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:record_evidence",
                                   const_cast<char**>(kwlist), &peer_obj, &dim_obj,
                                   &amount_obj)) {
    return nullptr;
  }
  std::string peer, dimension;
  double amount = 0.0;
  // Every argument is converted before the Board is touched, so a bad argument records nothing.
  if (!to_utf8(peer_obj, "record_evidence", "target_peer", &peer) ||
      !to_utf8(dim_obj, "record_evidence", "dimension", &dimension) ||
      !to_float(amount_obj, "record_evidence() argument 'amount'", &amount)) {
    return nullptr;
  }
  const net::Board& board = board_of(self);
  // A falsy result from call makes the method return nullptr, Python's error signal.
  if (!call(state_of(self), [&] { return board.record_evidence(peer, dimension, amount); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* Blackboard_trust_weighted_mean(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"contributions", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:trust_weighted_mean",
                                   const_cast<char**>(kwlist), &obj)) {
    return nullptr;
  }
  std::vector<std::pair<std::string, double>> contributions;
  // Conversion ends before the call, so the Board sees only complete, converted input.
  if (!to_contributions(obj, &contributions)) return nullptr;
  const net::Board& board = board_of(self);
  auto mean = call(state_of(self), [&] { return board.trust_weighted_mean(contributions); });
  // A falsy result from call makes the method return nullptr, Python's error signal.
  if (!mean) return nullptr;
  return PyFloat_FromDouble(*mean);
}

}  // namespace tavrin::py
