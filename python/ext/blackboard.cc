// The Blackboard type: a thin shell over one net::Board, which decides what
// each call does.
//
// Every method converts its arguments with the interpreter lock held, lets go
// of it for the work on the shared state (so Python threads and the runtime's
// threads run in parallel), and takes it back only to build the result. No
// thread ever asks for the interpreter lock while it holds the state lock.
#include "python/ext/blackboard.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "core/replica.h"
#include "net/board.h"
#include "python/ext/convert.h"
#include "python/ext/trust.h"
#include "python/ext/shield.h"
#include "python/ext/epistemic.h"
#include "python/ext/lines.h"

namespace tavrin::py {
namespace {

struct BlackboardObject {
  PyObject_HEAD
  // Heap-allocated so the C struct stays plain; the replica inside is shared
  // with anything that outlives the Python object (its sync tasks).
  net::Board* board;
  // After close(): every method but status(), close() and the context
  // manager's exit raises.
  bool closed;
};

BlackboardObject* object_of(PyObject* self) { return reinterpret_cast<BlackboardObject*>(self); }

const net::Board& board_of(PyObject* self) { return *object_of(self)->board; }

PyObject* raise_closed() {
  PyErr_SetString(PyExc_ValueError, "Blackboard is closed");
  return nullptr;
}

// The method table lists every method through one of these, so that none
// can forget the check.
template <PyObject* (*Fn)(PyObject*, PyObject*, PyObject*)>
PyObject* while_open(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (object_of(self)->closed) return raise_closed();
  return Fn(self, args, kwargs);
}

template <PyObject* (*Fn)(PyObject*, PyObject*)>
PyObject* while_open(PyObject* self, PyObject* arg) {
  if (object_of(self)->closed) return raise_closed();
  return Fn(self, arg);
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
  // The C library would cut the name at the NUL and write elsewhere.
  if (a.path && a.path->find('\0') != std::string::npos) {
    return raise_value_error("path must not contain U+0000 (NUL)");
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
  obj->closed = false;
  obj->board = new (std::nothrow) net::Board(std::move(*board));
  if (obj->board == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  // What opening found (a log that will not persist, a URL no client can
  // use) is logged by this thread before the constructor returns.
  std::vector<std::string> notices;
  for (const std::string& n : obj->board->replica().notices) notices.push_back("tavrin: " + n);
  if (!log_lines(notices)) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

void Blackboard_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  net::Board* board = object_of(self)->board;
  if (board != nullptr) {
    // The tasks leave their rooms on their own time: dropping the object
    // must not block.
    board->request_stop();
    delete board;
  }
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

// A timeout argument in seconds: None for the default, else a finite
// number of at least 0, capped at a minute.
bool timeout_arg(PyObject* obj, const char* func, std::chrono::milliseconds* out) {
  std::optional<double> seconds;
  if (!to_optional_float(obj, func, "timeout", &seconds)) return false;
  if (!seconds) return true;
  if (!(*seconds >= 0) || *seconds > 60) {
    raise_value_error(std::string(func) + "() argument 'timeout' must be between 0 and 60 seconds");
    return false;
  }
  *out = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
  return true;
}

constexpr std::chrono::milliseconds kCloseWait{1000};

PyObject* Blackboard_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"timeout", nullptr};
  PyObject* timeout_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:close", const_cast<char**>(kwlist),
                                   &timeout_obj)) {
    return nullptr;
  }
  std::chrono::milliseconds limit = kCloseWait;
  if (!timeout_arg(timeout_obj, "close", &limit)) return nullptr;
  BlackboardObject* obj = object_of(self);
  if (obj->closed) Py_RETURN_NONE;
  obj->closed = true;
  std::string fault;
  const net::Board& board = *obj->board;
  if (!run_unlocked([&] { board.close(limit); }, &fault)) return raise_internal(fault);
  if (!log_queued_lines()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* Blackboard_enter(PyObject* self, PyObject*) {
  if (object_of(self)->closed) return raise_closed();
  Py_INCREF(self);
  return self;
}

PyObject* Blackboard_exit(PyObject* self, PyObject* /*args: type, value, traceback*/) {
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* r = Blackboard_close(self, empty, nullptr);
  Py_DECREF(empty);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_FALSE;  // exceptions from the block propagate
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int r = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return r == 0;
}

PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

PyObject* Blackboard_status(PyObject* self, PyObject*) {
  BlackboardObject* obj = object_of(self);
  std::optional<net::SyncStatus> st = obj->board->status();
  const char* state = "not connected";
  if (obj->closed) {
    state = "closed";
  } else if (st) {
    state = net::state_name(st->state);
  }
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  PyObject* at = nullptr;
  if (st && st->last_error_at) {
    const auto since = st->last_error_at->time_since_epoch();
    at = PyFloat_FromDouble(std::chrono::duration<double>(since).count());
  } else {
    at = Py_NewRef(Py_None);
  }
  const bool ok =
      set_item(d, "state", PyUnicode_FromString(state)) &&
      set_item(d, "room", st ? optional_text(st->room) : Py_NewRef(Py_None)) &&
      set_item(d, "relay_url", st ? optional_text(st->relay_url) : Py_NewRef(Py_None)) &&
      set_item(d, "last_error", st ? optional_text(st->last_error) : Py_NewRef(Py_None)) &&
      set_item(d, "last_error_at", at) &&
      set_item(d, "frames_sent", PyLong_FromUnsignedLongLong(st ? st->frames_sent : 0)) &&
      set_item(d, "frames_received", PyLong_FromUnsignedLongLong(st ? st->frames_received : 0));
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

PyObject* Blackboard_repr(PyObject* self) {
  BlackboardObject* obj = object_of(self);
  char node[32];
  std::snprintf(node, sizeof node, "0x%016llx",
                static_cast<unsigned long long>(obj->board->replica().node_num()));
  const auto& path = obj->board->replica().config.path;
  PyObject* path_obj = path ? optional_text(path) : Py_NewRef(Py_None);
  if (path_obj == nullptr) return nullptr;
  std::optional<net::SyncStatus> st = obj->board->status();
  PyObject* room_obj = st ? optional_text(st->room) : Py_NewRef(Py_None);
  if (room_obj == nullptr) {
    Py_DECREF(path_obj);
    return nullptr;
  }
  PyObject* r = PyUnicode_FromFormat("<tavrin_swarm.Blackboard node=%s path=%R room=%R%s>", node,
                                     path_obj, room_obj, obj->closed ? " closed" : "");
  Py_DECREF(path_obj);
  Py_DECREF(room_obj);
  return r;
}

PyObject* Blackboard_node_num(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(replica_of(self).node_num());
}

// The shared call shapes of the method table.
template <PyObject* (*Fn)(PyObject*, PyObject*, PyObject*)>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(while_open<Fn>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

template <PyObject* (*Fn)(PyObject*, PyObject*)>
PyMethodDef method(const char* name, const char* doc) {
  return {name, while_open<Fn>, METH_NOARGS, doc};
}

const char kPutDoc[] =
    "put($self, key, value, trust=None)\n--\n\n"
    "Store value under key and return the new L1 root.\n\n"
    "The value replaces this replica's own earlier value for the key (values other\n"
    "replicas wrote concurrently stay until they overwrite them). The write is\n"
    "appended to the log at path and reaches the room on the next beat.\n\n"
    "key: a non-empty str without U+0000 or control characters.\n"
    "value: a str without U+0000. Over MAX_PAYLOAD_BYTES (15240 UTF-8 bytes) it is\n"
    "    uploaded to r2_url (sealed when there is a seal secret) and a short\n"
    "    reference is stored in its place; get() fetches it back.\n"
    "trust: None or a number; accepted but changes nothing stored.\n\n"
    "Returns the L1 root: 16 lowercase hex digits, the same as root() right after.\n"
    "Raises ValueError for a refused key or value (\"rejected contribution: ...\"),\n"
    "for a large value without r2_url and for a failed upload; nothing is changed\n"
    "then. TypeError for arguments of the wrong type.\n\n"
    "    >>> bb.put(\"task/plan\", \"gather sources\")\n"
    "    '3f2a...'";
const char kGetDoc[] =
    "get($self, key)\n--\n\n"
    "Return the live values of key, as a list of str in ascending byte order.\n\n"
    "One replica holds one value per key; replicas that wrote the key concurrently\n"
    "each keep theirs, so after a merge the list may hold several. Offloaded values\n"
    "are fetched back from the blob store. An unknown key gives [].\n\n"
    "A value that cannot be fetched back is returned as its reference text and a\n"
    "BlobRestoreWarning names the key, the store and why; get() itself does not\n"
    "raise for the blob store. Ctrl-C stops a slow fetch (KeyboardInterrupt).";
const char kRootDoc[] =
    "root($self)\n--\n\n"
    "Return the L1 Merkle root: 16 lowercase hex digits.\n\n"
    "Replicas that hold the same live values return the same root, whatever order\n"
    "they learnt them in, so comparing roots shows whether replicas have converged.";
const char kConnectDoc[] =
    "connect($self, room, room_f=None)\n--\n\n"
    "Join room on the relay and keep this replica in sync with its other members.\n\n"
    "Returns at once: a background task connects to relay_url (the constructor's\n"
    "argument, else TAVRIN_RELAY_URL), sends every layer that changed on each beat,\n"
    "applies what the room sends, and reconnects after a failure (waiting 1, 2, 4,\n"
    "then 5 s). Its state, last error and traffic are in status(); its problems\n"
    "are logged to the logger \"tavrin_swarm\".\n\n"
    "room: a str of 1 to 256 UTF-8 bytes. Members of one room converge.\n"
    "room_f: None, or the room's fault bound for the shield, which every member of\n"
    "    the room must set alike; None keeps the current one (1 unless\n"
    "    TAVRIN_ROOM_F says otherwise).\n\n"
    "Raises ValueError when no relay is named (neither relay_url nor\n"
    "TAVRIN_RELAY_URL) or the room name has the wrong length.\n\n"
    "    >>> bb = Blackboard(relay_url=\"ws://127.0.0.1:8787/ws\")\n"
    "    >>> bb.connect(\"research-room\")";
const char kStatusDoc[] =
    "status($self)\n--\n\n"
    "Return the state of the relay connection as a dict.\n\n"
    "Keys: \"state\" (\"not connected\" before connect(), then \"connecting\",\n"
    "\"joined\", \"refused\" (the relay refused the hello or the room; it is asked\n"
    "again after a wait), \"backing off\" (the connection failed or ended) or\n"
    "\"closed\"), \"room\", \"relay_url\" (without credentials), \"last_error\" (the\n"
    "text of the last failure or refusal, or None), \"last_error_at\" (its time in\n"
    "seconds since the epoch, as time.time() gives, or None), \"frames_sent\" and\n"
    "\"frames_received\". Reading it never blocks. After several connect() calls\n"
    "it describes the latest.";
const char kCloseDoc[] =
    "close($self, timeout=None)\n--\n\n"
    "Send what is pending to the room, leave it and let go of the log file.\n\n"
    "Waits at most timeout seconds (None: 1 s) for the connection to send its\n"
    "last beat and close. Afterwards every method but status() and close() raises\n"
    "ValueError(\"Blackboard is closed\"); closing again does nothing. A with block\n"
    "closes the blackboard at its end, and connected blackboards still open at\n"
    "interpreter exit are closed the same way.\n\n"
    "    >>> with Blackboard(\"agent.tavrin\", relay_url=url) as bb:\n"
    "    ...     bb.connect(\"room\")\n"
    "    ...     bb.put(\"result\", \"42\")";
const char kEnterDoc[] =
    "__enter__($self, /)\n--\n\nReturn the blackboard itself.";
const char kExitDoc[] =
    "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
    "close() the blackboard; exceptions of the block propagate.";

PyMethodDef kMethods[] = {
    method<Blackboard_put>("put", kPutDoc),
    method<Blackboard_get>("get", kGetDoc),
    method<Blackboard_root>("root", kRootDoc),
    method<Blackboard_record_evidence>("record_evidence", kRecordEvidenceDoc),
    method<Blackboard_trust_weighted_mean>("trust_weighted_mean", kTrustWeightedMeanDoc),
    method<Blackboard_submit_tensor>("submit_tensor", kSubmitTensorDoc),
    method<Blackboard_equivocate>("_equivocate", kEquivocateDoc),
    method<Blackboard_resolve>("resolve", kResolveDoc),
    method<Blackboard_convicted>("convicted", kConvictedDoc),
    method<Blackboard_root_acfa>("root_acfa", kRootAcfaDoc),
    method<Blackboard_resolve_checked>("resolve_checked", kResolveCheckedDoc),
    method<Blackboard_record_reverify_outcome>("record_reverify_outcome",
                                               kRecordReverifyOutcomeDoc),
    method<Blackboard_ground_escalation>("ground_escalation", kGroundEscalationDoc),
    method<Blackboard_checkpoint>("checkpoint", kCheckpointDoc),
    method<Blackboard_resume_from_checkpoint>("resume_from_checkpoint", kResumeFromCheckpointDoc),
    method<Blackboard_checkpoint_stamps>("checkpoint_stamps", kCheckpointStampsDoc),
    method<Blackboard_pending_escalations>("pending_escalations", kPendingEscalationsDoc),
    method<Blackboard_connect>("connect", kConnectDoc),
    {"status", Blackboard_status, METH_NOARGS, kStatusDoc},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Blackboard_close)),
     METH_VARARGS | METH_KEYWORDS, kCloseDoc},
    method<Blackboard_enter>("__enter__", kEnterDoc),
    {"__exit__", Blackboard_exit, METH_VARARGS, kExitDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"node_num", Blackboard_node_num, nullptr,
     "This replica's node number: an int below 2**64, the first 8 bytes of the\n"
     "SHA-256 of its Ed25519 public key. Fixed for the life of the identity (kept\n"
     "beside path), so peers can check who signed what.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kClassDoc[] =
    "Blackboard(path=None, node_id=None, api_key=None, r2_url=None, relay_url=None, "
    "seal_secret=None)\n--\n\n"
    "One agent's replica of the shared blackboard.\n\n"
    "path: the log file that keeps the beliefs across runs; the identity seed is\n"
    "    kept beside it (path + \".identity_seed\"). None: memory only, and a new\n"
    "    identity on every construction.\n"
    "node_id: this agent's name in the trust ledger (default \"node\").\n"
    "api_key: sent to the relay and the blob store.\n"
    "r2_url: the blob store for values over MAX_PAYLOAD_BYTES.\n"
    "relay_url: the relay's ws:// or wss:// URL for connect(); None: TAVRIN_RELAY_URL.\n"
    "seal_secret: the room secret that seals frames and offloaded values; None:\n"
    "    TAVRIN_SEAL_SECRET.\n\n"
    "Construction reads files only and never fails on a value: a log or URL it\n"
    "cannot use is logged (logger \"tavrin_swarm\") and the replica works without\n"
    "it. A path holding U+0000 raises ValueError. Use close() or a with block to\n"
    "send the last writes and leave the room.\n\n"
    "Example: bb = Blackboard(\"agent_1.tavrin\", node_id=\"agent_1\", api_key=\"sk-swarm\")";

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Blackboard_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Blackboard_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_repr, reinterpret_cast<void*>(Blackboard_repr)},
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
