// The epistemic methods of Blackboard: argument conversion and result
// building only; the work happens in core/epistemic under the state lock.
#include "python/ext/epistemic.h"

#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/epistemic/calls.h"
#include "core/hash.h"
#include "core/replica.h"
#include "python/ext/blackboard.h"
#include "python/ext/convert.h"
#include "python/ext/shield.h"

namespace tavrin::py {
namespace {


// Runs a core call returning std::expected<T, Fault> into *result without
// the interpreter lock; false with the internal-error exception set when it
// failed.
template <class Expected, class Fn>
bool call_core(Expected* result, Fn&& fn) {
  std::string fault;
  if (!run_unlocked([&] { *result = fn(); }, &fault)) {
    raise_internal(fault);
    return false;
  }
  if (!*result) {
    raise_internal(result->error().message);
    return false;
  }
  return true;
}


// An int (or an object with __index__) in 0 .. 2^64 - 1. Negative or too
// large values are argument errors like any other wrong type.
bool arg_u64(PyObject* obj, const char* func, const char* arg, uint64_t* out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be an unsigned 64-bit integer", func,
                 arg);
    return false;
  }
  *out = v;
  return true;
}

bool arg_i64(PyObject* obj, const char* func, const char* arg, int64_t* out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  const long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a signed 64-bit integer", func,
                 arg);
    return false;
  }
  *out = v;
  return true;
}

bool arg_bool(PyObject* obj, const char* func, const char* arg, bool* out) {
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  *out = obj == Py_True;
  return true;
}

bool arg_float(PyObject* obj, const char* func, const char* arg, double* out) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  *out = v;
  return true;
}

// None, or a sequence (not a str) of (dependency key, weight) 2-tuples.
bool arg_derivation(PyObject* obj, std::optional<std::vector<std::pair<uint64_t, double>>>* out) {
  constexpr const char* kFunc = "resolve_checked";
  out->reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "resolve_checked() argument 'derivation': a str cannot be converted to a "
                    "sequence");
    return false;
  }
  if (!PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "resolve_checked() argument 'derivation' must be a sequence of "
                 "(dependency_key, weight) tuples or None, not %s",
                 type_name_of(obj).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  std::vector<std::pair<uint64_t, double>> terms;
  terms.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    bool ok = PyTuple_Check(item) && PyTuple_Size(item) == 2;
    if (!ok) {
      PyErr_Format(PyExc_TypeError,
                   "resolve_checked() argument 'derivation' items must be "
                   "(dependency_key, weight) 2-tuples, not %s",
                   type_name_of(item).c_str());
    }
    uint64_t key = 0;
    double weight = 0;
    ok = ok && arg_u64(PyTuple_GetItem(item, 0), kFunc, "derivation", &key) &&
         arg_float(PyTuple_GetItem(item, 1), kFunc, "derivation", &weight);
    Py_DECREF(item);
    if (!ok) return false;
    terms.emplace_back(key, weight);
  }
  *out = std::move(terms);
  return true;
}

PyObject* aggregate_to_py(const std::optional<std::vector<int64_t>>& agg) {
  if (!agg) Py_RETURN_NONE;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(agg->size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < agg->size(); ++i) {
    PyObject* x = PyFloat_FromDouble(static_cast<double>((*agg)[i]) * (1.0 / 65536.0));
    if (x == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), x);
  }
  return list;
}

}  // namespace

const char kResolveCheckedDoc[] =
    "resolve_checked($self, name, round=1, f=1, is_primitive=False, derivation=None, deriv_tol=0.001, now=0, deriv_fresh_within=0)\n"
    "--\n"
    "\n"
    "resolve_checked(name, round=1, f=1) — the WIRED resolve: the same fidelity-gated aggregate as\n"
    "`resolve()` PLUS the full epistemic channel set live against the per-key baseline:\n"
    "M (mean) + S (shape) + V (windowed leave-2f-out variance) + T (baseline-formation spread gate)\n"
    "+ O2 (robust-radius ceiling) + Σs (spectral spatial) per resolve, and Σx (cross-replica\n"
    "consensus) across ROUNDS — successive rounds are the independent instances (B-verified\n"
    "definition; a converged round's replicas agree and carry no Σx signal).\n"
    "Returns (aggregate, output_root, convicted, drift_json, authoritative):\n"
    " - drift_json: the serialized DriftAnalysis + sigma_x when a baseline exists, else null\n"
    " - authoritative: false when drift fired, a channel could not bound (fail-safe), or Σx crossed\n"
    "The FIRST clean resolve for a key forms its baseline (T spread-gated); detection runs from the\n"
    "second resolve on. Calibration: W_V=0.6, W_T=0.6, K=0.4 (l2_wired_battery v2, all cells green).\n"
    "`is_primitive` (WS1 D3): mark this fact a TIER-3 PRIMITIVE observation (external-by-design) —\n"
    "it escalates `PrimitiveGrounding` and is never authoritative from convergence.\n"
    "`derivation` (WS1 D4): `[(dependency_key, weight), …]` for a derived scalar fact `F = Σ w·dep`;\n"
    "with `deriv_tol` the DCER check runs (clean-premise mismatch auto-repairs to g(I_now), a\n"
    "contested-premise mismatch escalates `DerivationConflict`). The returned drift_json carries the\n"
    "`escalation` event (reason + convicted_alerts + resolution_log) — the production human surface.";

const char kPendingEscalationsDoc[] =
    "pending_escalations($self)\n"
    "--\n"
    "\n"
    "D5 observability: the still-OPEN escalations (emitted by `resolve_checked`, not yet grounded)\n"
    "as JSON strings — the human/monitor poll surface. Proves the escalation is queryable, not just\n"
    "held on the transient per-resolve view.";

const char kGroundEscalationDoc[] =
    "ground_escalation($self, escalation_id, confirmed, at=0)\n"
    "--\n"
    "\n"
    "R3 + cross-cutting fix: GROUND a stored escalation by its `escalation_id` with an external\n"
    "re-verification outcome — the ONLY production close-loop step (tavrin-py previously had no\n"
    "grounding binding, so escalations could be raised but never resolved). Targets the SAME record\n"
    "`pending_escalations()` reads, so the queue actually drains. Returns true iff a match grounded.";

const char kCheckpointDoc[] =
    "checkpoint($self)\n"
    "--\n"
    "\n"
    "WS6: stamp a clean-state CHECKPOINT (call after a confirmed-clean run) — the epistemic\n"
    "reference snapshot to resume from on drift. The OR-Set CRDT snapshot is separately persisted\n"
    "via the `.tavrin` log, so together they form the resumable clean checkpoint.";

const char kResumeFromCheckpointDoc[] =
    "resume_from_checkpoint($self)\n"
    "--\n"
    "\n"
    "WS6: RESUME from the last clean checkpoint (on drift/quarantine) instead of a cold rebuild.\n"
    "Restores the clean baselines + frozen dependency values; never promotes authority (I2).\n"
    "Returns true iff a checkpoint existed.";

const char kCheckpointStampsDoc[] =
    "checkpoint_stamps($self)\n"
    "--\n"
    "\n"
    "WS6 observability: number of checkpoints stamped so far. Steady-state clean resolves re-stamp,\n"
    "so this advances past 1 in a live deployment (the single-shot G1 bug pinned it at 1).";

const char kRecordReverifyOutcomeDoc[] =
    "record_reverify_outcome($self, name, confirmed, at=0)\n"
    "--\n"
    "\n"
    "WS3 (L4) LEARNING HOOK: record the external re-verification outcome for `name`'s latest\n"
    "episode. Call this ONLY with real `apply_reverify` results (I2 — agreement never promotes):\n"
    "a `confirmed=true` makes the episode's strategy PROVEN, so future look-alike situations\n"
    "select it by precedent (`resolve_checked` reports it as `l4_strategy`).";

PyObject* Blackboard_resolve_checked(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"name", "round",     "f",   "is_primitive", "derivation",
                                 "deriv_tol", "now", "deriv_fresh_within", nullptr};
  PyObject* objs[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOO:resolve_checked",
                                   const_cast<char**>(kwlist), &objs[0], &objs[1], &objs[2],
                                   &objs[3], &objs[4], &objs[5], &objs[6], &objs[7])) {
    return nullptr;
  }
  constexpr const char* kFunc = "resolve_checked";
  epistemic::ResolveCheckedArgs a;
  if (!to_utf8(objs[0], kFunc, "name", &a.name) ||
      (objs[1] != nullptr && !arg_u64(objs[1], kFunc, "round", &a.round)) ||
      (objs[2] != nullptr && !arg_u64(objs[2], kFunc, "f", &a.f)) ||
      (objs[3] != nullptr && !arg_bool(objs[3], kFunc, "is_primitive", &a.is_primitive)) ||
      !arg_derivation(objs[4], &a.derivation) ||
      (objs[5] != nullptr && !arg_float(objs[5], kFunc, "deriv_tol", &a.deriv_tol)) ||
      (objs[6] != nullptr && !arg_i64(objs[6], kFunc, "now", &a.now)) ||
      (objs[7] != nullptr && !arg_i64(objs[7], kFunc, "deriv_fresh_within",
                                      &a.deriv_fresh_within))) {
    return nullptr;
  }

  SharedState& shared = *replica_of(self).state;
  std::expected<epistemic::CheckedResolve, Fault> r;
  if (!call_core(&r, [&] { return epistemic::resolve_checked(shared, a); })) return nullptr;
  if (!r->aggregate && !warn_no_aggregate(self, a.round, a.f)) return nullptr;

  PyObject* agg = aggregate_to_py(r->aggregate);
  PyObject* root = agg ? from_utf8(to_hex(r->root)) : nullptr;
  PyObject* convicted = root ? list_from_u64(r->convicted) : nullptr;
  PyObject* drift = nullptr;
  if (convicted != nullptr) {
    if (r->drift_json) {
      drift = from_utf8(*r->drift_json);
    } else {
      drift = Py_None;
      Py_INCREF(drift);
    }
  }
  if (drift == nullptr) {
    Py_XDECREF(agg);
    Py_XDECREF(root);
    Py_XDECREF(convicted);
    return nullptr;
  }
  PyObject* authoritative = PyBool_FromLong(r->authoritative);
  PyObject* tuple = PyTuple_Pack(5, agg, root, convicted, drift, authoritative);
  Py_DECREF(agg);
  Py_DECREF(root);
  Py_DECREF(convicted);
  Py_DECREF(drift);
  Py_DECREF(authoritative);
  return tuple;
}

PyObject* Blackboard_pending_escalations(PyObject* self, PyObject*) {
  SharedState& shared = *replica_of(self).state;
  std::expected<std::vector<std::string>, Fault> items;
  if (!call_core(&items, [&] { return epistemic::pending_escalations(shared); })) return nullptr;
  return list_from_utf8(*items);
}

PyObject* Blackboard_ground_escalation(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"escalation_id", "confirmed", "at", nullptr};
  PyObject *id_obj = nullptr, *confirmed_obj = nullptr, *at_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:ground_escalation",
                                   const_cast<char**>(kwlist), &id_obj, &confirmed_obj, &at_obj)) {
    return nullptr;
  }
  uint64_t id = 0;
  bool confirmed = false;
  int64_t at = 0;
  if (!arg_u64(id_obj, "ground_escalation", "escalation_id", &id) ||
      !arg_bool(confirmed_obj, "ground_escalation", "confirmed", &confirmed) ||
      (at_obj != nullptr && !arg_i64(at_obj, "ground_escalation", "at", &at))) {
    return nullptr;
  }
  SharedState& shared = *replica_of(self).state;
  std::expected<bool, Fault> found;
  if (!call_core(&found, [&] { return epistemic::ground_escalation(shared, id, confirmed, at); })) {
    return nullptr;
  }
  return PyBool_FromLong(*found);
}

PyObject* Blackboard_checkpoint(PyObject* self, PyObject*) {
  SharedState& shared = *replica_of(self).state;
  std::expected<void, Fault> done;
  if (!call_core(&done, [&] { return epistemic::checkpoint(shared); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Blackboard_resume_from_checkpoint(PyObject* self, PyObject*) {
  SharedState& shared = *replica_of(self).state;
  std::expected<bool, Fault> existed;
  if (!call_core(&existed, [&] { return epistemic::resume_from_checkpoint(shared); })) {
    return nullptr;
  }
  return PyBool_FromLong(*existed);
}

PyObject* Blackboard_checkpoint_stamps(PyObject* self, PyObject*) {
  SharedState& shared = *replica_of(self).state;
  std::expected<uint64_t, Fault> stamps;
  if (!call_core(&stamps, [&] { return epistemic::checkpoint_stamps(shared); })) return nullptr;
  return PyLong_FromUnsignedLongLong(*stamps);
}

PyObject* Blackboard_record_reverify_outcome(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"name", "confirmed", "at", nullptr};
  PyObject *name_obj = nullptr, *confirmed_obj = nullptr, *at_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:record_reverify_outcome",
                                   const_cast<char**>(kwlist), &name_obj, &confirmed_obj,
                                   &at_obj)) {
    return nullptr;
  }
  std::string name;
  bool confirmed = false;
  int64_t at = 0;
  if (!to_utf8(name_obj, "record_reverify_outcome", "name", &name) ||
      !arg_bool(confirmed_obj, "record_reverify_outcome", "confirmed", &confirmed) ||
      (at_obj != nullptr && !arg_i64(at_obj, "record_reverify_outcome", "at", &at))) {
    return nullptr;
  }
  SharedState& shared = *replica_of(self).state;
  std::expected<void, Fault> done;
  if (!call_core(&done,
                 [&] { return epistemic::record_reverify_outcome(shared, name, confirmed, at); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace tavrin::py
