// Blackboard.submit_tensor, resolve, root_acfa and convicted: argument
// conversion and the call into core/shield, where the decisions are made.
#include "python/ext/shield.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/replica.h"
#include "core/shield.h"
#include "python/ext/blackboard.h"
#include "python/ext/convert.h"

namespace tavrin::py {
namespace {


// A sequence (not a str) of objects float() accepts. Nothing is returned
// unless every element converts; a failure is a TypeError naming the argument.
bool to_float_sequence(PyObject* obj, const char* func, const char* arg, std::vector<double>* out) {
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
  return obj == nullptr || to_uint64(obj, argument_name(func, arg), out);
}

// Calls fn (returning std::expected<T, Fault>) without the interpreter lock;
// false with the internal-fault exception set when it failed.
template <class T, class Fn>
bool call_core(Fn&& fn, T* out) {
  std::optional<std::expected<T, Fault>> result;
  std::string fault;
  if (!run_unlocked([&] { result.emplace(fn()); }, &fault)) {
    raise_internal(fault);
    return false;
  }
  if (!*result) {
    raise_internal(result->error().message);
    return false;
  }
  *out = std::move(**result);
  return true;
}

PyObject* hex_of(const Digest& d) {
  return from_utf8(to_hex(d));
}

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

// (aggregate as floats or None, root hex, convicted node numbers)
PyObject* resolution_tuple(const Resolution& res) {
  PyObject* aggregate = nullptr;
  if (res.aggregate) {
    aggregate = float_list(*res.aggregate);
  } else {
    aggregate = Py_None;
    Py_INCREF(Py_None);
  }
  PyObject* root = aggregate != nullptr ? hex_of(res.root) : nullptr;
  PyObject* conv = root != nullptr ? list_from_u64(res.convicted) : nullptr;
  if (conv == nullptr) {
    Py_XDECREF(aggregate);
    Py_XDECREF(root);
    return nullptr;
  }
  PyObject* tuple = PyTuple_Pack(3, aggregate, root, conv);
  Py_DECREF(aggregate);
  Py_DECREF(root);
  Py_DECREF(conv);
  return tuple;
}

// Bytes-like objects only; a str is refused.
bool to_bytes(PyObject* obj, const char* func, const char* arg, std::string* out) {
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

}  // namespace

namespace {

struct TensorArgs {
  std::string name;  // not signed: it names the round's tensor in a refusal
  std::vector<double> values;
  uint64_t round = 1;
};

bool tensor_args(const char* func, PyObject* args, PyObject* kwargs, TensorArgs* out) {
  static const char* kwlist[] = {"name", "values", "round", nullptr};
  PyObject *name_obj = nullptr, *values_obj = nullptr, *round_obj = nullptr;
  const std::string format = std::string("OO|O:") + func;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist),
                                   &name_obj, &values_obj, &round_obj)) {
    return false;
  }
  return to_utf8(name_obj, func, "name", &out->name) &&
         to_float_sequence(values_obj, func, "values", &out->values) &&
         to_u64(round_obj, func, "round", &out->round);
}

}  // namespace

PyObject* Blackboard_submit_tensor(PyObject* self, PyObject* args, PyObject* kwargs) {
  TensorArgs a;
  if (!tensor_args("submit_tensor", args, kwargs, &a)) return nullptr;
  const Replica& r = replica_of(self);
  std::optional<std::expected<Digest, SubmitRefusal>> content;
  std::string fault;
  if (!run_unlocked(
          [&] {
            content.emplace(submit_tensor_once(*r.state, r.identity, a.name, a.values, a.round));
          },
          &fault)) {
    return raise_internal(fault);
  }
  if (!*content) {
    if (content->error().fault) return raise_internal(content->error().message);
    return raise_value_error(content->error().message);
  }
  return hex_of(**content);
}

PyObject* Blackboard_equivocate(PyObject* self, PyObject* args, PyObject* kwargs) {
  TensorArgs a;
  if (!tensor_args("_equivocate", args, kwargs, &a)) return nullptr;
  const Replica& r = replica_of(self);
  Digest content;
  if (!call_core([&] { return submit_tensor(*r.state, r.identity, a.values, a.round); },
                 &content)) {
    return nullptr;
  }
  return hex_of(content);
}

PyObject* Blackboard_resolve(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"round", "f", nullptr};
  PyObject *round_obj = nullptr, *f_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:resolve", const_cast<char**>(kwlist),
                                   &round_obj, &f_obj)) {
    return nullptr;
  }
  uint64_t round = 1, f = 1;
  if (!to_u64(round_obj, "resolve", "round", &round) || !to_u64(f_obj, "resolve", "f", &f)) {
    return nullptr;
  }
  const Replica& r = replica_of(self);
  Resolution res;
  if (!call_core([&] { return resolve(*r.state, round, f); }, &res)) return nullptr;
  if (!res.aggregate && !warn_no_aggregate(self, round, f)) return nullptr;

  return resolution_tuple(res);
}

bool warn_no_aggregate(PyObject* self, uint64_t round, uint64_t f) {
  const Replica& r = replica_of(self);
  // Under a second hold of the lock: a sync may have brought the missing
  // contributions in between, and then there is nothing left to explain.
  ShortfallReport why;
  if (!call_core([&] { return shortfall(*r.state, round, f); }, &why)) return false;
  if (why.kind == Shortfall::kNone) return true;
  return PyErr_WarnEx(g_no_aggregate_warning, describe(why, round, f).c_str(), 1) == 0;
}

PyObject* Blackboard_root_acfa(PyObject* self, PyObject*) {
  const Replica& r = replica_of(self);
  Digest root;
  if (!call_core([&] { return root_acfa(*r.state); }, &root)) return nullptr;
  return hex_of(root);
}

PyObject* Blackboard_convicted(PyObject* self, PyObject*) {
  const Replica& r = replica_of(self);
  std::vector<uint64_t> conv;
  if (!call_core([&] { return convicted(*r.state); }, &conv)) return nullptr;
  return list_from_u64(conv);
}

PyObject* resolve_shield_state(PyObject*, PyObject* args, PyObject* kwargs) {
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
    if (k.size() != 32) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'keys' item %zd must be 32 bytes", kFunc, i);
      return nullptr;
    }
    std::copy(k.begin(), k.end(), keys.emplace_back().begin());
  }

  std::optional<Resolution> res;
  std::string fault;
  if (!run_unlocked([&] { res = resolve_wire(state, keys, round, f); }, &fault)) {
    return raise_internal(fault);
  }
  if (!res) return raise_value_error("undecodable shield state");
  return resolution_tuple(*res);
}

}  // namespace tavrin::py
