// The Blackboard type: a thin shell over one net::Board, which decides what
// each call does.
//
// Every method converts its arguments with the interpreter lock held, lets go
// of it for the work on the shared state (so Python threads and the runtime's
// threads run in parallel), and takes it back only to build the result. No
// thread ever asks for the interpreter lock while it holds the state lock.
#include "python/ext/blackboard.h"

#include <exception>
#include <memory>
#include <new>

#include "core/replica.h"
#include "net/board.h"
#include "python/ext/convert.h"
#include "python/ext/trust.h"
#include "python/ext/shield.h"
#include "python/ext/epistemic.h"

namespace tavrin::py {
namespace {

struct BlackboardObject {
  PyObject_HEAD
  // Heap-allocated so the C struct stays plain; the replica inside is shared
  // with anything that outlives the Python object (its sync tasks).
  net::Board* board;
};

const net::Board& board_of(PyObject* self) {
  return *reinterpret_cast<BlackboardObject*>(self)->board;
}

PyObject* raise_failure(const net::Failure& f) {
  switch (f.kind) {
    case net::Failure::kFault:
      return raise_internal(f.message);
    case net::Failure::kInterrupted:
      // The signal handler's exception is already set; a wait cannot stop
      // without one, but never return NULL with nothing set.
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    case net::Failure::kRefused:
      break;
  }
  return raise_value_error(f.message, f.notes);
}


PyObject* Blackboard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path",      "node_id",     "api_key", "r2_url",
                                 "relay_url", "seal_secret", nullptr};
  PyObject* objs[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOO:Blackboard", const_cast<char**>(kwlist),
                                   &objs[0], &objs[1], &objs[2], &objs[3], &objs[4], &objs[5])) {
    return nullptr;
  }
  Arguments a;
  std::optional<std::string>* fields[6] = {&a.path,   &a.node_id,   &a.api_key,
                                           &a.r2_url, &a.relay_url, &a.seal_secret};
  for (int i = 0; i < 6; ++i) {
    if (!to_optional_utf8(objs[i], "Blackboard", kwlist[i], fields[i])) return nullptr;
  }

  std::optional<net::Board> board;
  std::string fault;
  // Construction reads files (log, seed) and may hash a large log: no need to
  // hold up other Python threads meanwhile.
  if (!run_unlocked([&] { board.emplace(net::Board::open(a)); }, &fault)) {
    return raise_internal(fault);
  }

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<BlackboardObject*>(self);
  obj->board = new (std::nothrow) net::Board(std::move(*board));
  if (obj->board == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

void Blackboard_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<BlackboardObject*>(self)->board;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* Blackboard_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"key", "value", "trust", nullptr};
  PyObject *key_obj = nullptr, *value_obj = nullptr, *trust_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:put", const_cast<char**>(kwlist), &key_obj,
                                   &value_obj, &trust_obj)) {
    return nullptr;
  }
  std::string key, value;
  std::optional<double> trust;  // accepted and converted; it changes nothing stored
  if (!to_utf8(key_obj, "put", "key", &key) || !to_utf8(value_obj, "put", "value", &value) ||
      !to_optional_float(trust_obj, "put", "trust", &trust)) {
    return nullptr;
  }

  const net::Board& board = board_of(self);
  std::expected<std::string, net::Failure> root;
  std::string fault;
  // Validation is quick; an offload may take long, and other Python threads
  // keep running meanwhile.
  if (!run_unlocked([&] { root = board.put(key, std::move(value)); }, &fault)) {
    return raise_internal(fault);
  }
  if (!root) return raise_failure(root.error());
  return from_utf8(*root);
}

PyObject* Blackboard_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"key", nullptr};
  PyObject* key_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get", const_cast<char**>(kwlist), &key_obj)) {
    return nullptr;
  }
  std::string key;
  if (!to_utf8(key_obj, "get", "key", &key)) return nullptr;

  const net::Board& board = board_of(self);
  std::expected<std::vector<std::string>, net::Failure> values;
  std::vector<std::string> warnings;
  std::string fault;
  if (!run_unlocked([&] { values = board.get(key, &warnings); }, &fault)) {
    return raise_internal(fault);
  }
  if (!values) return raise_failure(values.error());
  if (!warn_each(g_blob_restore_warning, warnings)) return nullptr;
  return list_from_utf8(*values);
}

PyObject* Blackboard_root(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  std::expected<std::string, net::Failure> root;
  std::string fault;
  if (!run_unlocked([&] { root = board.root(); }, &fault)) return raise_internal(fault);
  if (!root) return raise_failure(root.error());
  return from_utf8(*root);
}

// None, or an int in 0 .. 2**64 - 1; anything else is a TypeError naming
// room_f.
bool room_f_arg(PyObject* obj, std::optional<uint64_t>* out) {
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "connect() argument 'room_f' must be None or int, not %s",
                 type_name_of(obj).c_str());
    return false;
  }
  uint64_t v = 0;
  if (!to_uint64(obj, "connect() argument 'room_f'", &v)) return false;
  *out = v;
  return true;
}

PyObject* Blackboard_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"room", "room_f", nullptr};
  PyObject *room_obj = nullptr, *room_f_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:connect", const_cast<char**>(kwlist),
                                   &room_obj, &room_f_obj)) {
    return nullptr;
  }
  std::string room;
  std::optional<uint64_t> room_f;
  if (!to_utf8(room_obj, "connect", "room", &room) || !room_f_arg(room_f_obj, &room_f)) {
    return nullptr;
  }
  // The interpreter lock stays held: connect only takes the state lock for a
  // moment and starts the task, which never needs the interpreter lock.
  std::expected<void, net::Failure> started;
  try {
    started = board_of(self).connect(room, room_f);
  } catch (const std::bad_alloc&) {
    return raise_internal("out of memory");
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  }
  if (!started) return raise_failure(started.error());
  Py_RETURN_NONE;
}

PyObject* Blackboard_node_num(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(replica_of(self).node_num());
}

PyMethodDef kMethods[] = {
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_put)),
     METH_VARARGS | METH_KEYWORDS,
     "put($self, key, value, trust=None)\n--\n\n"
     "put(key, value, trust=None) \xe2\x80\x94 L1 belief write (durable, delta-synced). "
     ">15KB \xe2\x86\x92 R2."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_get)),
     METH_VARARGS | METH_KEYWORDS,
     "get($self, key)\n--\n\n"
     "get(key) \xe2\x86\x92 live values for the key. Transparently fetches R2 blob_refs back."},
    {"root", Blackboard_root, METH_NOARGS,
     "root($self)\n--\n\nL1 Merkle root (the convergence billboard)."},
    {"record_evidence",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_record_evidence)),
     METH_VARARGS | METH_KEYWORDS, kRecordEvidenceDoc},
    {"trust_weighted_mean",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(Blackboard_trust_weighted_mean)),
     METH_VARARGS | METH_KEYWORDS, kTrustWeightedMeanDoc},
    {"submit_tensor",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_submit_tensor)),
     METH_VARARGS | METH_KEYWORDS, kSubmitTensorDoc},
    {"resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_resolve)),
     METH_VARARGS | METH_KEYWORDS, kResolveDoc},
    {"convicted", Blackboard_convicted, METH_NOARGS, kConvictedDoc},
    {"root_acfa", Blackboard_root_acfa, METH_NOARGS, kRootAcfaDoc},
    {"resolve_checked",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_resolve_checked)),
     METH_VARARGS | METH_KEYWORDS, kResolveCheckedDoc},
    {"record_reverify_outcome",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(Blackboard_record_reverify_outcome)),
     METH_VARARGS | METH_KEYWORDS, kRecordReverifyOutcomeDoc},
    {"ground_escalation",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_ground_escalation)),
     METH_VARARGS | METH_KEYWORDS, kGroundEscalationDoc},
    {"checkpoint", Blackboard_checkpoint, METH_NOARGS, kCheckpointDoc},
    {"resume_from_checkpoint", Blackboard_resume_from_checkpoint, METH_NOARGS,
     kResumeFromCheckpointDoc},
    {"checkpoint_stamps", Blackboard_checkpoint_stamps, METH_NOARGS, kCheckpointStampsDoc},
    {"pending_escalations", Blackboard_pending_escalations, METH_NOARGS, kPendingEscalationsDoc},
    {"connect",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_connect)),
     METH_VARARGS | METH_KEYWORDS,
     "connect($self, room, room_f=None)\n--\n\n"
     "connect(room, room_f=None) \xe2\x80\x94 background-sync all three layers. Optional "
     "`room_f` pins\n"
     "the room-level Byzantine bound for ACFA GC/auth (SPEC room-genesis: every replica in\n"
     "the room must use the **same** f). If None, keeps existing pin (default 1 at new)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"node_num", Blackboard_node_num, nullptr,
     "This agent's self-certifying numeric id (64-bit; first 8 bytes of H(pubkey)).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kClassDoc[] =
    "Blackboard(path=None, node_id=None, api_key=None, r2_url=None, relay_url=None, "
    "seal_secret=None)\n--\n\n"
    "Example: bb = Blackboard(\"agent_1.tavrin\", node_id=\"agent_1\", api_key=\"sk-swarm\")";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Blackboard_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Blackboard_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tavrin_swarm.Blackboard",
    sizeof(BlackboardObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

const Replica& replica_of(PyObject* self) { return board_of(self).replica(); }

PyObject* make_blackboard_type(PyObject* /*module*/) { return PyType_FromSpec(&kSpec); }

}  // namespace tavrin::py
