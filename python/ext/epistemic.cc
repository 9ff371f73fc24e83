// The epistemic methods of Blackboard: argument conversion and result
// building only; the Board calls into core/epistemic.
#include "python/ext/epistemic.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/board.h"
#include "python/ext/blackboard.h"
#include "python/ext/convert.h"
#include "python/ext/shield.h"

namespace tavrin::py {
namespace {


// Ints in 0 .. 2^64 - 1 and -2^63 .. 2^63 - 1 (anything with __index__);
// a value out of range is an argument error like a wrong type.
bool arg_u64(PyObject* obj, const char* func, const char* arg, uint64_t* out) {
  // The message names the argument as "func() argument 'arg'", the same form used for a wrong
  // type.
  return to_uint64(obj, argument_name(func, arg), out);
}

bool arg_i64(PyObject* obj, const char* func, const char* arg, int64_t* out) {
  return to_int64(obj, argument_name(func, arg), out);
}

bool arg_bool(PyObject* obj, const char* func, const char* arg, bool* out) {
  // Only True and False are accepted; 0, 1 and other truthy objects are rejected instead of being
  // coerced.
  if (!PyBool_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", func, arg,
                 type_name_of(obj).c_str());
    return false;
  }
  *out = obj == Py_True;
  return true;
}

bool arg_float(PyObject* obj, const char* func, const char* arg, double* out) {
  return to_double(obj, argument_name(func, arg), out);
}

// None, or a sequence (not a str) of (dependency key, weight) 2-tuples.
bool arg_derivation(PyObject* obj, std::optional<std::vector<std::pair<uint64_t, double>>>* out) {
  constexpr const char* kFunc = "resolve_checked";
  // out is reset first, so any failure below leaves it empty. Only a fully converted sequence is
  // stored.
  out->reset();
  if (obj == nullptr || obj == Py_None) return true;
  // A str is itself a sequence, so it is refused explicitly; otherwise its characters would be
  // taken as items.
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
  // A negative size means the object's __len__ failed, and its exception is left set.
  if (n < 0) return false;
  std::vector<std::pair<uint64_t, double>> terms;
  terms.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // This is a new reference, released after both conversions.
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    // This is an exact tuple check: a list like [7, 0.5] is refused, while a tuple subclass
    // passes.
    bool ok = PyTuple_Check(item) && PyTuple_Size(item) == 2;
    if (!ok) {
      PyErr_Format(PyExc_TypeError,
                   "resolve_checked() argument 'derivation' items must be "
                   "(dependency_key, weight) 2-tuples, not %s",
                   type_name_of(item).c_str());
    }
    uint64_t key = 0;
    double weight = 0;
    // Short-circuiting keeps the 2-tuple message when the shape is wrong, since no conversion then
    // runs. Both fields report the argument as 'derivation'. For example, [(7, 0.5), (9, 0.5)]
    // gives the terms (7, 0.5) and (9, 0.5).
    ok = ok && arg_u64(PyTuple_GetItem(item, 0), kFunc, "derivation", &key) &&
         arg_float(PyTuple_GetItem(item, 1), kFunc, "derivation", &weight);
    Py_DECREF(item);
    if (!ok) return false;
    terms.emplace_back(key, weight);
  }
  *out = std::move(terms);
  return true;
}

}  // namespace

// The first line, followed by "--" and a blank line, is the text signature CPython exposes to
// inspect.signature; "$self" marks the bound instance.
const char kResolveCheckedDoc[] =
    "resolve_checked($self, name, round=1, f=1, is_primitive=False, derivation=None, deriv_tol=0.001, now=0, deriv_fresh_within=0)\n"
    "--\n"
    "\n"
    "Resolve the round as the fact name, and check it against that fact's history.\n"
    "\n"
    "The aggregate is the one resolve(round, f) returns. The first clean resolve of\n"
    "a name forms its baseline; later ones are compared with it (mean, shape,\n"
    "variance, spread, robust radius, spatial and cross-round consensus), and\n"
    "a drift or a check that cannot decide makes the result not authoritative and\n"
    "may raise an escalation (see pending_escalations()).\n"
    "\n"
    "name: the fact's key.\n"
    "round, f: as for resolve().\n"
    "is_primitive: the fact is an observation of the outside world; it is never\n"
    "    authoritative from agreement alone and raises an escalation.\n"
    "derivation: None, or a sequence of (dependency key id, weight) tuples for a\n"
    "    fact defined as the weighted sum of other facts (a key id is the first\n"
    "    8 bytes, big-endian, of the SHA-256 of the other fact's name). A\n"
    "    one-number aggregate that differs from the sum by more than deriv_tol is\n"
    "    repaired or escalated.\n"
    "deriv_tol: the tolerance of that check, in the fact's units.\n"
    "now: the caller's clock, stored as this fact's time stamp.\n"
    "deriv_fresh_within: the oldest premise age the derivation check accepts\n"
    "    (0 or less: no age limit).\n"
    "\n"
    "Returns (aggregate, output_root, convicted, drift_json, authoritative): the\n"
    "first three as resolve() returns them; drift_json a JSON text describing the\n"
    "checks (None before a baseline exists or without an aggregate); authoritative\n"
    "True only when every check passed.";

const char kPendingEscalationsDoc[] =
    "pending_escalations($self)\n"
    "--\n"
    "\n"
    "Return the escalations resolve_checked() raised that are not grounded yet,\n"
    "as a list of JSON texts (each with its \"id\", reason and the competing\n"
    "claims). ground_escalation() closes one.";

const char kGroundEscalationDoc[] =
    "ground_escalation($self, escalation_id, confirmed, at=0)\n"
    "--\n"
    "\n"
    "Close a pending escalation with the outcome of an outside check.\n"
    "\n"
    "escalation_id: the \"id\" of a pending escalation (an int).\n"
    "confirmed: True when the outside check confirmed the value.\n"
    "at: the caller's clock, stored with the outcome.\n"
    "\n"
    "Returns True when an open escalation with that id was grounded, False when\n"
    "there was none.\n"
    "\n"
    "    >>> for text in bb.pending_escalations():\n"
    "    ...     bb.ground_escalation(json.loads(text)[\"id\"], True)";

const char kCheckpointDoc[] =
    "checkpoint($self)\n"
    "--\n"
    "\n"
    "Keep a copy of the per-fact baselines as the clean state to come back to.\n"
    "\n"
    "Call it after a run whose results were confirmed; resume_from_checkpoint()\n"
    "restores it. The beliefs (put) are not part of it: the log keeps them.\n"
    "Returns None.";

const char kResumeFromCheckpointDoc[] =
    "resume_from_checkpoint($self)\n"
    "--\n"
    "\n"
    "Restore the baselines saved by the last checkpoint(), for example after a\n"
    "drift. Nothing becomes authoritative by it. Returns True when there was a\n"
    "checkpoint, False otherwise.";

const char kCheckpointStampsDoc[] =
    "checkpoint_stamps($self)\n"
    "--\n"
    "\n"
    "Return how many checkpoints were taken so far (an int); clean resolves take\n"
    "them too, so it keeps growing in a healthy run.";

const char kRecordReverifyOutcomeDoc[] =
    "record_reverify_outcome($self, name, confirmed, at=0)\n"
    "--\n"
    "\n"
    "Record the result of an outside re-check of the fact name's latest episode.\n"
    "\n"
    "confirmed: True when the outside check confirmed the value; the way that\n"
    "    episode was repaired is then proven and preferred in look-alike cases\n"
    "    (resolve_checked reports it). Agreement between replicas alone never\n"
    "    counts: pass only real outside results.\n"
    "at: the caller's clock, stored with the outcome.\n"
    "Returns None.";

PyObject* Blackboard_resolve_checked(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The kwlist order matches objs. "O|OOOOOOO" makes only name required, and each omitted argument
  // stays nullptr, leaving the matching field of a at its default.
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
  // The chain stops at the first failure, so exactly one TypeError is set. derivation is passed
  // even when omitted because arg_derivation treats nullptr as None.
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

  const net::Board& board = board_of(self);
  // The default Lock::kRelease runs the Board call without the interpreter lock. a is captured by
  // reference and lives until the call returns.
  auto r = call(state_of(self), [&] { return board.resolve_checked(a); });
  // The shortfall warning is checked before any result object exists, so this exit has nothing to
  // release.
  if (!r || !warn_shortfall(self, r->resolved)) return nullptr;

  // The first three items of resolve()'s tuple are reused as the head of this 5-tuple.
  PyObject* head = resolution_tuple(r->resolved);
  if (head == nullptr) return nullptr;
  // Py_NewRef gives an owned None, so both branches release drift the same way below.
  PyObject* drift = r->drift_json ? from_utf8(*r->drift_json) : Py_NewRef(Py_None);
  // Each object is built only if the one before it succeeded, and the release calls below clean up
  // after whichever step failed. PyTuple_Pack takes its own references, so the tuple stays valid
  // after they are dropped.
  PyObject* authoritative = drift ? PyBool_FromLong(r->authoritative) : nullptr;
  PyObject* tuple = nullptr;
  if (authoritative != nullptr) {
    // Borrowed from head, which outlives the pack.
    tuple = PyTuple_Pack(5, PyTuple_GetItem(head, 0), PyTuple_GetItem(head, 1),
                         PyTuple_GetItem(head, 2), drift, authoritative);
  }
  Py_DECREF(head);
  Py_XDECREF(drift);
  Py_XDECREF(authoritative);
  return tuple;
}

PyObject* Blackboard_pending_escalations(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  auto items = call(state_of(self), [&] { return board.pending_escalations(); });
  if (!items) return nullptr;
  return list_from_utf8(*items);
}

PyObject* Blackboard_ground_escalation(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"escalation_id", "confirmed", "at", nullptr};
  PyObject *id_obj = nullptr, *confirmed_obj = nullptr, *at_obj = nullptr;
  // escalation_id and confirmed are required, while at may be omitted and then stays 0.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:ground_escalation",
                                   const_cast<char**>(kwlist), &id_obj, &confirmed_obj, &at_obj)) {
    return nullptr;
  }
  uint64_t id = 0;
  bool confirmed = false;
  int64_t at = 0;
  // The id must be an int, as json.loads yields for the "id" field in the docstring example.
  if (!arg_u64(id_obj, "ground_escalation", "escalation_id", &id) ||
      !arg_bool(confirmed_obj, "ground_escalation", "confirmed", &confirmed) ||
      (at_obj != nullptr && !arg_i64(at_obj, "ground_escalation", "at", &at))) {
    return nullptr;
  }
  const net::Board& board = board_of(self);
  auto found = call(state_of(self), [&] { return board.ground_escalation(id, confirmed, at); });
  if (!found) return nullptr;
  return PyBool_FromLong(*found);
}

PyObject* Blackboard_checkpoint(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  // Only whether the call failed matters here; its value is dropped.
  if (!call(state_of(self), [&] { return board.checkpoint(); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Blackboard_resume_from_checkpoint(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  auto existed = call(state_of(self), [&] { return board.resume_from_checkpoint(); });
  if (!existed) return nullptr;
  return PyBool_FromLong(*existed);
}

PyObject* Blackboard_checkpoint_stamps(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  auto stamps = call(state_of(self), [&] { return board.checkpoint_stamps(); });
  if (!stamps) return nullptr;
  // The count is returned as an unsigned int, which covers the full 64-bit range.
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
  const net::Board& board = board_of(self);
  // This stores an outcome and returns nothing, so only a failure is passed on.
  if (!call(state_of(self), [&] { return board.record_reverify_outcome(name, confirmed, at); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace tavrin::py
