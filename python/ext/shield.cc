// Blackboard.submit_tensor, resolve, root_acfa and convicted: argument
// conversion and the call into the Board, where the decisions are made.
#include "python/ext/shield.h"

#include <algorithm>
#include <string>
#include <vector>

#include "net/board.h"
#include "python/ext/blackboard.h"
#include "python/ext/convert.h"

namespace tavrin::py {
namespace {


// A sequence (not a str) of objects float() accepts. Nothing is returned
// unless every element converts; a failure is a TypeError naming the argument.
bool to_float_sequence(PyObject* obj, const char* func, const char* arg, std::vector<double>* out) {
  // A str passes PySequence_Check, so it is refused first; otherwise "1.5" would be read character
  // by character.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s': a str cannot be converted to a sequence",
                 func, arg);
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of floats, not %s", func,
                 arg, type_name_of(obj).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  // A negative size means an exception is already set.
  if (n < 0) return false;
  out->clear();
  out->reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    double v = 0;
    const bool ok =
        to_double(item, argument_name(func, arg) + " item " + std::to_string(i), &v);
    Py_DECREF(item);
    if (!ok) return false;
    out->push_back(v);
  }
  return true;
}

// An int (or an object with __index__) in 0 .. 2^64-1; absent keeps the default.
bool to_u64(PyObject* obj, const char* func, const char* arg, uint64_t* out) {
  // nullptr means the optional argument was omitted; *out then keeps the caller's preset value,
  // such as round = 1.
  return obj == nullptr || to_uint64(obj, argument_name(func, arg), out);
}

// Returns a new reference or nullptr; PyList_SetItem steals each float.
PyObject* float_list(const std::vector<double>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyFloat_FromDouble(values[i]);
    if (v == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

}  // namespace

// (aggregate as floats or None, root hex, convicted node numbers)
PyObject* resolution_tuple(const net::Resolved& res) {
  // Each conversion runs only if the one before it succeeded, so a null conv stands for any
  // failure. Py_XDECREF releases just the ones that were made.
  PyObject* aggregate = nullptr;
  if (res.aggregate) {
    aggregate = float_list(*res.aggregate);
  } else {
    aggregate = Py_None;
    // Taking an extra reference to None lets the single Py_DECREF below treat both cases alike.
    Py_INCREF(Py_None);
  }
  PyObject* root = aggregate != nullptr ? from_utf8(res.root) : nullptr;
  PyObject* conv = root != nullptr ? list_from_u64(res.convicted) : nullptr;
  if (conv == nullptr) {
    Py_XDECREF(aggregate);
    Py_XDECREF(root);
    return nullptr;
  }
  // PyTuple_Pack takes its own references, so ours are dropped whether or not it succeeded.
  PyObject* tuple = PyTuple_Pack(3, aggregate, root, conv);
  Py_DECREF(aggregate);
  Py_DECREF(root);
  Py_DECREF(conv);
  return tuple;
}

// True when there is no shortfall. PyErr_WarnEx returns -1 when a filter turns the warning into an
// error, and then the caller returns nullptr instead of a result.
bool warn_shortfall(PyObject* self, const net::Resolved& res) {
  if (!res.shortfall) return true;
  return PyErr_WarnEx(state_of(self).no_aggregate_warning, res.shortfall->c_str(), 1) == 0;
}

namespace {

// Bytes-like objects only; a str is refused.
bool to_bytes(PyObject* obj, const char* func, const char* arg, std::string* out) {
  // Only bytes and its subclasses pass this check.
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bytes, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  out->assign(data, static_cast<size_t>(size));
  return true;
}


struct TensorArgs {
  std::string name;  // not signed: it names the round's tensor in a refusal
  std::vector<double> values;
  // Stays 1 unless a round argument is given.
  uint64_t round = 1;
};

bool tensor_args(const char* func, PyObject* args, PyObject* kwargs, TensorArgs* out) {
  static const char* kwlist[] = {"name", "values", "round", nullptr};
  PyObject *name_obj = nullptr, *values_obj = nullptr, *round_obj = nullptr;
  // The ":name" suffix makes argument-parsing errors name the Python method, for example
  // "submit_tensor".
  const std::string format = std::string("OO|O:") + func;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist),
                                   &name_obj, &values_obj, &round_obj)) {
    return false;
  }
  // && stops at the first failed conversion, leaving its exception set.
  return to_utf8(name_obj, func, "name", &out->name) &&
         to_float_sequence(values_obj, func, "values", &out->values) &&
         to_u64(round_obj, func, "round", &out->round);
}

}  // namespace

PyObject* Blackboard_submit_tensor(PyObject* self, PyObject* args, PyObject* kwargs) {
  TensorArgs a;
  if (!tensor_args("submit_tensor", args, kwargs, &a)) return nullptr;
  const net::Board& board = board_of(self);
  auto content =
      call(state_of(self), [&] { return board.submit_tensor(a.name, a.values, a.round); });
  if (!content) return nullptr;
  return from_utf8(*content);
}

PyObject* Blackboard_equivocate(PyObject* self, PyObject* args, PyObject* kwargs) {
  TensorArgs a;
  // name is parsed and checked as for submit_tensor, but only values and round reach equivocate.
  if (!tensor_args("_equivocate", args, kwargs, &a)) return nullptr;
  const net::Board& board = board_of(self);
  auto content = call(state_of(self), [&] { return board.equivocate(a.values, a.round); });
  if (!content) return nullptr;
  return from_utf8(*content);
}

PyObject* Blackboard_resolve(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"round", "f", nullptr};
  PyObject *round_obj = nullptr, *f_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:resolve", const_cast<char**>(kwlist),
                                   &round_obj, &f_obj)) {
    return nullptr;
  }
  // Both default to 1 when omitted.
  uint64_t round = 1, f = 1;
  if (!to_u64(round_obj, "resolve", "round", &round) || !to_u64(f_obj, "resolve", "f", &f)) {
    return nullptr;
  }
  const net::Board& board = board_of(self);
  auto res = call(state_of(self), [&] { return board.resolve(round, f); });
  // The shortfall warning is issued before the tuple is built, so a raising filter yields no
  // result.
  if (!res || !warn_shortfall(self, *res)) return nullptr;
  return resolution_tuple(*res);
}

PyObject* Blackboard_root_acfa(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  auto root = call(state_of(self), [&] { return board.root_acfa(); });
  if (!root) return nullptr;
  return from_utf8(*root);
}

PyObject* Blackboard_convicted(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  auto conv = call(state_of(self), [&] { return board.convicted(); });
  if (!conv) return nullptr;
  return list_from_u64(*conv);
}

// Resolves from a serialized state and a list of keys without a Blackboard, through the static
// Board::resolve_wire. Unlike resolve(), it issues no shortfall warning.
PyObject* resolve_shield_state(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"state", "keys", "round", "f", nullptr};
  PyObject *state_obj = nullptr, *keys_obj = nullptr, *round_obj = nullptr, *f_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:_resolve_shield_state",
                                   const_cast<char**>(kwlist), &state_obj, &keys_obj, &round_obj,
                                   &f_obj)) {
    return nullptr;
  }
  static const char kFunc[] = "_resolve_shield_state";
  std::string state;
  uint64_t round = 1, f = 1;
  if (!to_bytes(state_obj, kFunc, "state", &state) || !to_u64(round_obj, kFunc, "round", &round) ||
      !to_u64(f_obj, kFunc, "f", &f)) {
    return nullptr;
  }
  // A str is a sequence, so it is refused explicitly, as in to_float_sequence.
  if (PyUnicode_Check(keys_obj) || !PySequence_Check(keys_obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'keys' must be a sequence of bytes", kFunc);
    return nullptr;
  }
  const Py_ssize_t n = PySequence_Size(keys_obj);
  if (n < 0) return nullptr;
  std::vector<PublicKey> keys;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(keys_obj, i);
    if (item == nullptr) return nullptr;
    std::string k;
    const bool ok = to_bytes(item, kFunc, "keys", &k);
    Py_DECREF(item);
    if (!ok) return nullptr;
    // Example: a 31-byte key at index 2 raises "keys item 2 must be 32 bytes".
    if (k.size() != 32) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'keys' item %zd must be 32 bytes", kFunc, i);
      return nullptr;
    }
    // emplace_back makes a new PublicKey, and the size check above guarantees that the 32 bytes
    // fill it exactly.
    std::copy(k.begin(), k.end(), keys.emplace_back().begin());
  }

  auto res =
      call(state_of(module), [&] { return net::Board::resolve_wire(state, keys, round, f); });
  if (!res) return nullptr;
  return resolution_tuple(*res);
}

}  // namespace tavrin::py
