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
#include "python/ext/feed.h"

namespace tavrin::py {
namespace {

// The C layout of one Blackboard instance. The interpreter allocates it through the type's
// tp_alloc slot, and the two pointer fields are filled in by Blackboard_new. board stays nullptr
// only if allocating the net::Board failed, and Blackboard_dealloc checks for that case.
struct BlackboardObject {
  PyObject_HEAD
  // Heap-allocated so the C struct stays plain; the replica inside is shared
  // with anything that outlives the Python object (its sync tasks).
  net::Board* board;
  // The package's watch dispatcher for this blackboard (None until the first
  // watch()); owned here, kept and read by the package.
  PyObject* watchers;
};

// The cast is valid only for objects of this type. The instance layout starts with PyObject_HEAD,
// so a PyObject* and a BlackboardObject* share one address.
BlackboardObject* object_of(PyObject* self) { return reinterpret_cast<BlackboardObject*>(self); }

// Returns nullptr so that a method can write `return raise_closed();` and hand the interpreter its
// error result with ValueError already set.
PyObject* raise_closed() {
  PyErr_SetString(PyExc_ValueError, "Blackboard is closed");
  return nullptr;
}

// The method table lists every method through one of these, so that none
// can forget the check.
// After close(): every method but status(), close() and the context
// manager's exit raises.
bool closed(PyObject* self) { return board_of(self).closed(); }

// Wraps a keyword-taking method so that it runs only while the board is open. After close() the
// wrapped function is never entered, so it can assume a live board. The second overload below does
// the same for METH_NOARGS methods.
template <PyObject* (*Fn)(PyObject*, PyObject*, PyObject*)>
PyObject* while_open(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (closed(self)) return raise_closed();
  return Fn(self, args, kwargs);
}

template <PyObject* (*Fn)(PyObject*, PyObject*)>
PyObject* while_open(PyObject* self, PyObject* arg) {
  if (closed(self)) return raise_closed();
  return Fn(self, arg);
}

// The tp_new slot. It converts all six optional arguments first. It then builds the net::Board
// with the interpreter lock released, and only afterwards allocates the Python object. A failure
// before allocation therefore leaves nothing to free.
PyObject* Blackboard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The order of these names fixes the order of objs and of fields below. Position i of all three
  // must describe the same argument.
  static const char* kwlist[] = {"path",      "node_id",     "api_key", "r2_url",
                                 "relay_url", "seal_secret", nullptr};
  // PyArg_ParseTupleAndKeywords leaves an omitted argument untouched, so each slot stays nullptr
  // unless the caller passed that argument. The references it stores are borrowed, so none is
  // released here.
  PyObject* objs[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOO:Blackboard", const_cast<char**>(kwlist),
                                   &objs[0], &objs[1], &objs[2], &objs[3], &objs[4], &objs[5])) {
    return nullptr;
  }
  Arguments a;
  // Pairs with kwlist entry by entry. For example, i = 4 converts objs[4], the "relay_url"
  // argument, into a.relay_url, and kwlist[4] names the argument in any error message.
  std::optional<std::string>* fields[6] = {&a.path,   &a.node_id,   &a.api_key,
                                           &a.r2_url, &a.relay_url, &a.seal_secret};
  for (int i = 0; i < 6; ++i) {
    if (!to_optional_utf8(objs[i], "Blackboard", kwlist[i], fields[i])) return nullptr;
  }
  // Construction reads files (log, seed) and may hash a large log: no need to
  // hold up other Python threads meanwhile.
  auto board = call(state_of_type(type), [&] { return net::Board::create(a); });
  // A failed create returns with whatever error call reported. Nothing has been allocated at this
  // point, so nothing needs to be released.
  if (!board) return nullptr;

  // The object is a heap type built from a spec, so its allocator is read from the type's slot and
  // not called by a fixed name.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<BlackboardObject*>(self);
  // Set before anything below can fail, so that Py_DECREF(self) on an error path runs
  // Blackboard_dealloc over a cleared field.
  obj->watchers = nullptr;
  // Move-constructs the heap Board from the value that create returned. The std::nothrow form
  // turns an allocation failure into nullptr, which is then reported as MemoryError.
  obj->board = new (std::nothrow) net::Board(std::move(*board));
  // With board still nullptr, the Py_DECREF below runs Blackboard_dealloc, which skips abandon()
  // and delete.
  if (obj->board == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  // What opening found (a log that will not persist, a URL no client can
  // use) is logged by this thread before the constructor returns.
  std::vector<std::string> notices;
  // Each notice of the replica gets the "tavrin: " prefix. For example, a notice "log not
  // writable" is logged as "tavrin: log not writable".
  for (const std::string& n : obj->board->replica().notices) notices.push_back("tavrin: " + n);
  // If logging fails, the half-made object is dropped. Its dealloc abandons and deletes the Board,
  // so a failed constructor leaves no running state behind.
  if (!log_lines(notices)) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

// The tp_dealloc slot. It also runs on every error path of Blackboard_new that already allocated
// self.
void Blackboard_dealloc(PyObject* self) {
  // The type is read before the object is freed, because it is still needed for the free slot and
  // for the final Py_DECREF.
  PyTypeObject* type = Py_TYPE(self);
  net::Board* board = object_of(self)->board;
  // The dispatcher reference is released first. Py_CLEAR stores nullptr before dropping the
  // reference, so nothing sees a dangling pointer while it is released.
  Py_CLEAR(object_of(self)->watchers);
  if (board != nullptr) {
    // The tasks leave their rooms on their own time: dropping the object
    // must not block.
    board->abandon();
    // After abandon(), deleting the Board frees this object's wrapper. The earlier field comment
    // says the replica is shared with the sync tasks, which may still be leaving their rooms.
    delete board;
  }
  // The memory goes back through the type's own tp_free slot, matching the tp_alloc used in
  // Blackboard_new.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type holds a reference to its type. That reference is dropped last,
  // after the object's memory is gone.
  Py_DECREF(type);
}

// put(key, value, trust=None). Arguments are converted with the interpreter lock held. The write
// runs in board.put with the lock released, and the returned L1 root comes back to Python as a
// str.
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

  // The board reference is taken while the interpreter lock is still held. The lambda below then
  // uses only C++ values: key, value and board.
  const net::Board& board = board_of(self);
  // Validation is quick; an offload may take long, and other Python threads
  // keep running meanwhile.
  auto root = call(state_of(self), [&] { return board.put(key, std::move(value)); });
  // An empty result means the write was refused or failed. The call helper reports it, and this
  // returns nullptr.
  if (!root) return nullptr;
  return from_utf8(*root);
}

// get(key) returns the key's live values as a list of str. Warnings about values that could not be
// restored are gathered during the unlocked call and raised only after the interpreter lock is
// back.
PyObject* Blackboard_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"key", nullptr};
  PyObject* key_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get", const_cast<char**>(kwlist), &key_obj)) {
    return nullptr;
  }
  std::string key;
  if (!to_utf8(key_obj, "get", "key", &key)) return nullptr;

  const net::Board& board = board_of(self);
  // Filled by board.get while the interpreter lock is released. This is why it is a plain vector
  // and not Python warnings issued on the spot.
  std::vector<std::string> warnings;
  auto values = call(state_of(self), [&] { return board.get(key, &warnings); });
  if (!values) return nullptr;
  // Each gathered text becomes one warning of the module's blob_restore_warning class. If a
  // warnings filter turns one into an error, get() raises instead of returning the values.
  if (!warn_each(state_of(self).blob_restore_warning, warnings)) return nullptr;
  return list_from_utf8(*values);
}

// root() takes no arguments (METH_NOARGS). It reads the current L1 root with the interpreter lock
// released and returns it as a str.
PyObject* Blackboard_root(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  auto root = call(state_of(self), [&] { return board.root(); });
  if (!root) return nullptr;
  return from_utf8(*root);
}

// delete(key) converts the key the same way put() does. It calls board.remove with the interpreter
// lock released and returns the new root as a str.
PyObject* Blackboard_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"key", nullptr};
  PyObject* key_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:delete", const_cast<char**>(kwlist),
                                   &key_obj)) {
    return nullptr;
  }
  std::string key;
  if (!to_utf8(key_obj, "delete", "key", &key)) return nullptr;
  const net::Board& board = board_of(self);
  auto root = call(state_of(self), [&] { return board.remove(key); });
  if (!root) return nullptr;
  return from_utf8(*root);
}

// The optional prefix argument of keys(), items(), watch() and changes().
bool prefix_arg(PyObject* obj, const char* func, std::string* out) {
  // A missing prefix (nullptr) leaves *out untouched. Callers pass an empty string, so an absent
  // prefix matches every key.
  if (obj == nullptr) return true;
  return to_utf8(obj, func, "prefix", out);
}

// keys(prefix='') returns the keys under prefix as a list of str, in the order board.keys gives
// them.
PyObject* Blackboard_keys(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"prefix", nullptr};
  PyObject* prefix_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:keys", const_cast<char**>(kwlist),
                                   &prefix_obj)) {
    return nullptr;
  }
  std::string prefix;
  if (!prefix_arg(prefix_obj, "keys", &prefix)) return nullptr;
  const net::Board& board = board_of(self);
  auto keys = call(state_of(self), [&] { return board.keys(prefix); });
  if (!keys) return nullptr;
  return list_from_utf8(*keys);
}

// items(prefix='') collects all matching keys and their values in one unlocked call. It raises
// restore warnings the same way get() does, then builds a dict of str to list of str.
PyObject* Blackboard_items(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"prefix", nullptr};
  PyObject* prefix_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:items", const_cast<char**>(kwlist),
                                   &prefix_obj)) {
    return nullptr;
  }
  std::string prefix;
  if (!prefix_arg(prefix_obj, "items", &prefix)) return nullptr;
  const net::Board& board = board_of(self);
  std::vector<std::string> warnings;
  auto items = call(state_of(self), [&] { return board.items(prefix, &warnings); });
  if (!items) return nullptr;
  if (!warn_each(state_of(self).blob_restore_warning, warnings)) return nullptr;
  // The dict is built only after the warnings are issued. A warning raised as an error therefore
  // leaves nothing to free.
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  // PyDict_SetItem does not steal references, so k and v are released here whether or not the
  // insert worked. If from_utf8 fails, v is never built, and the Py_XDECREF calls accept the
  // nullptr.
  for (const auto& [key, values] : *items) {
    PyObject* k = from_utf8(key);
    PyObject* v = k ? list_from_utf8(values) : nullptr;
    const bool ok = v != nullptr && PyDict_SetItem(d, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
    // Any failed conversion or insert drops the partly filled dict, and items() raises with the
    // error set by the call that failed.
    if (!ok) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// `key in bb`: the interpreter lock stays held, as the lookup is one probe
// of the key index and a thread switch would cost more than it.
int Blackboard_contains(PyObject* self, PyObject* key_obj) {
  // The sq_contains slot is not in the method table, so it makes the closed check itself. -1 is
  // the slot's error return.
  if (closed(self)) {
    raise_closed();
    return -1;
  }
  if (!PyUnicode_Check(key_obj)) return 0;  // only str keys are ever stored
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key_obj, &size);
  if (data == nullptr) {
    PyErr_Clear();  // lone surrogates: no such key can be stored
    return 0;
  }
  // Views the str's own UTF-8 buffer without copying it. That buffer belongs to key_obj, which the
  // caller keeps alive for the whole call.
  const std::string_view key(data, static_cast<size_t>(size));
  // Lock::kKeep runs the lookup with the interpreter lock still held, as the comment above the
  // function explains.
  auto has = call(state_of(self), [&] { return board_of(self).contains(key); }, Lock::kKeep);
  if (!has) return -1;
  return *has ? 1 : 0;
}

// The sq_length slot behind len(bb). Like contains, it checks for a closed board itself and keeps
// the interpreter lock during the count.
Py_ssize_t Blackboard_len(PyObject* self) {
  if (closed(self)) {
    raise_closed();
    return -1;
  }
  // board.size() is converted to Py_ssize_t. A result of -1 tells the interpreter that an error is
  // set.
  auto n = call(state_of(self), [&] { return board_of(self).size(); }, Lock::kKeep);
  if (!n) return -1;
  return static_cast<Py_ssize_t>(*n);
}

// _subscribe(prefix='') opens a subscription in the runtime with the interpreter lock released. It
// then wraps the subscription in a feed object for the Python-side helpers.
PyObject* Blackboard_subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"prefix", nullptr};
  PyObject* prefix_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:_subscribe", const_cast<char**>(kwlist),
                                   &prefix_obj)) {
    return nullptr;
  }
  std::string prefix;
  if (!prefix_arg(prefix_obj, "_subscribe", &prefix)) return nullptr;
  const net::Board& board = board_of(self);
  auto sub = call(state_of(self), [&] { return board.subscribe(prefix); });
  if (!sub) return nullptr;
  // The board is passed along with the subscription, so the feed can reach this Board later.
  return new_feed(state_of(self), std::move(*sub), board);
}

// Calls tavrin_swarm._support.<name>(self, *args, **kwargs): the waiting,
// dispatching and asyncio calls are written in Python on top of _subscribe
// and the blocking methods.
PyObject* call_support(const char* name, PyObject* self, PyObject* args, PyObject* kwargs) {
  // The module is imported again on every call. After the first import, PyImport_ImportModule
  // finds it in sys.modules, so later calls are a lookup.
  PyObject* module = PyImport_ImportModule("tavrin_swarm._support");
  if (module == nullptr) return nullptr;
  PyObject* fn = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  if (fn == nullptr) return nullptr;
  // Builds a new argument tuple with self in front. For example, bb.wait_for("k", timeout=5)
  // becomes _support.wait_for(bb, "k", timeout=5).
  const Py_ssize_t n = PyTuple_Size(args);
  PyObject* full = PyTuple_New(n + 1);
  if (full == nullptr) {
    Py_DECREF(fn);
    return nullptr;
  }
  // PyTuple_SetItem steals a reference, so self and each item from args get a new reference first.
  // PyTuple_GetItem returns only borrowed references.
  PyTuple_SetItem(full, 0, Py_NewRef(self));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTuple_SetItem(full, i + 1, Py_NewRef(PyTuple_GetItem(args, i)));
  }
  // kwargs may be nullptr when the caller gave no keywords, and PyObject_Call accepts that. The
  // Python function's result or exception is returned as is.
  PyObject* r = PyObject_Call(fn, full, kwargs);
  Py_DECREF(full);
  Py_DECREF(fn);
  return r;
}

// One instantiation per support name, such as kName_watch. This gives each Python-side helper its
// own C entry point in the method table.
template <const char* Name>
PyObject* Blackboard_support(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_support(Name, self, args, kwargs);
}

// An awaitable version of a blocking method: the call runs on the package's
// worker threads and this returns an asyncio future at once.
template <const char* Name>
PyObject* Blackboard_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Forwards to _support.offload with the method's name and the caller's whole argument tuple. For
  // example, bb.aput("k", "v") becomes offload(bb, "put", ("k", "v")), with kwargs passed through
  // unchanged.
  PyObject* name = PyUnicode_FromString(Name);
  if (name == nullptr) return nullptr;
  // PyTuple_Pack takes its own references to name and args. name can therefore be released right
  // away, and args stays borrowed from the caller.
  PyObject* packed = PyTuple_Pack(2, name, args);
  Py_DECREF(name);
  if (packed == nullptr) return nullptr;
  PyObject* r = call_support("offload", self, packed, kwargs);
  Py_DECREF(packed);
  return r;
}

// Getter of _watchers. A stored nullptr reads as None, and the getter always returns a new
// reference.
PyObject* Blackboard_get_watchers(PyObject* self, void*) {
  PyObject* w = object_of(self)->watchers;
  return Py_NewRef(w != nullptr ? w : Py_None);
}

// Setter of _watchers. Both deletion (value == nullptr) and None store nullptr, so the getter
// gives None again. Any other object is kept with a new reference.
int Blackboard_set_watchers(PyObject* self, PyObject* value, void*) {
  PyObject* old = object_of(self)->watchers;
  // The new value is stored before the old one is released. If dropping the old reference runs
  // Python code, that code already sees the new dispatcher.
  object_of(self)->watchers = (value == nullptr || value == Py_None) ? nullptr : Py_NewRef(value);
  Py_XDECREF(old);
  return 0;
}

// None, or an int in 0 .. 2**64 - 1; anything else is a TypeError naming
// room_f.
bool room_f_arg(PyObject* obj, std::optional<uint64_t>* out) {
  // An omitted argument and None both leave *out empty. Connect then keeps the current room fault
  // bound.
  if (obj == nullptr || obj == Py_None) return true;
  // PyLong_Check also accepts bool, because bool is an int subclass. room_f=True therefore reaches
  // to_uint64 as the integer 1.
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "connect() argument 'room_f' must be None or int, not %s",
                 type_name_of(obj).c_str());
    return false;
  }
  uint64_t v = 0;
  // The range check and its error are left to to_uint64, which gets the full argument name for its
  // message.
  if (!to_uint64(obj, "connect() argument 'room_f'", &v)) return false;
  *out = v;
  return true;
}

// connect(room, room_f=None) converts the arguments with the interpreter lock held and starts the
// sync in board.connect with the lock released. It returns None once board.connect has returned.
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
  const net::Board& board = board_of(self);
  // Only whether the result is empty matters here. An empty result returns nullptr, and any other
  // result leads to None.
  if (!call(state_of(self), [&] { return board.connect(room, room_f); })) return nullptr;
  Py_RETURN_NONE;
}

// A timeout argument in seconds: None for the default, else a finite
// number of at least 0, capped at a minute.
bool timeout_arg(PyObject* obj, const char* func, std::chrono::milliseconds* out) {
  // to_optional_float accepts None, which leaves seconds empty and *out at the caller's default.
  std::optional<double> seconds;
  if (!to_optional_float(obj, func, "timeout", &seconds)) return false;
  if (!seconds) return true;
  // The negated comparison also rejects NaN, since every comparison with NaN is false. Infinity
  // fails the > 60 test. A value in range is then truncated to whole milliseconds: 0.25 gives 250
  // ms, 0.0009 gives 0 ms, and 60 gives 60000 ms.
  if (!(*seconds >= 0) || *seconds > 60) {
    raise_value_error(std::string(func) + "() argument 'timeout' must be between 0 and 60 seconds");
    return false;
  }
  *out = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
  return true;
}

// close() waits this long when timeout is omitted or None, matching the "None: 1 s" of its
// docstring.
constexpr std::chrono::milliseconds kCloseWait{1000};

// Registered without while_open, so it can run on a closed board. Closing a closed board returns
// None before any work is done.
PyObject* Blackboard_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"timeout", nullptr};
  PyObject* timeout_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:close", const_cast<char**>(kwlist),
                                   &timeout_obj)) {
    return nullptr;
  }
  std::chrono::milliseconds limit = kCloseWait;
  if (!timeout_arg(timeout_obj, "close", &limit)) return nullptr;
  const net::Board& board = board_of(self);
  // This early return leaves the interpreter lock held and repeats no close work. A second
  // close(), or __exit__ after close(), is therefore cheap.
  if (board.closed()) Py_RETURN_NONE;
  // board.close returns nothing. The lambda wraps it in an empty std::expected so that call can
  // handle it like any other operation, with the interpreter lock released while close waits up to
  // limit.
  const auto done = call(state_of(self), [&] {
    board.close(limit);
    return std::expected<void, net::Failure>();
  });
  if (!done) return nullptr;
  // Runs with the interpreter lock held again, after the runtime has shut down. A failure here
  // becomes the error of close().
  if (!log_queued_lines()) return nullptr;
  Py_RETURN_NONE;
}

// Returns a new reference to self, as the with statement needs. The table also wraps this function
// in while_open, so a closed board is refused at both levels.
PyObject* Blackboard_enter(PyObject* self, PyObject*) {
  if (closed(self)) return raise_closed();
  Py_INCREF(self);
  return self;
}

// The type, value and traceback arguments are ignored. close() is always called with an empty
// tuple, so it uses its default timeout.
PyObject* Blackboard_exit(PyObject* self, PyObject* /*args: type, value, traceback*/) {
  // Blackboard_close parses its arguments with PyArg_ParseTupleAndKeywords, which needs a real
  // tuple and accepts nullptr for kwargs.
  PyObject* empty = PyTuple_New(0);
  if (empty == nullptr) return nullptr;
  PyObject* r = Blackboard_close(self, empty, nullptr);
  Py_DECREF(empty);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_FALSE;  // exceptions from the block propagate
}

// Steals value in every case, so a caller can pass a freshly built object inline. A nullptr value
// means that object's constructor already failed and set an error, so this returns false and stops
// a chain of && calls.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int r = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return r == 0;
}

// Empty optionals become None. The "replace" handler turns undecodable bytes into U+FFFD, so bad
// text in a status field never raises.
PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

// Registered without while_open, so status() still answers after close(). It calls the board
// directly, without call, and the interpreter lock stays held.
PyObject* Blackboard_status(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  // An empty status means there is no sync state to report. The dict then holds None for room,
  // relay_url, last_error and last_error_at, and 0 for both frame counters.
  std::optional<net::SyncStatus> st = board.status();
  const std::string state = board.state_name();
  PyObject* d = PyDict_New();
  if (d == nullptr) return nullptr;
  PyObject* at = nullptr;
  // The time is turned into floating seconds since the clock's epoch. For example, a
  // time_since_epoch of 2500 ms gives 2.5.
  if (st && st->last_error_at) {
    const auto since = st->last_error_at->time_since_epoch();
    at = PyFloat_FromDouble(std::chrono::duration<double>(since).count());
  } else {
    at = Py_NewRef(Py_None);
  }
  // Each value is built inline and handed to set_item, which releases it. The first failure
  // short-circuits the rest, and the dict is dropped below.
  const bool ok =
      set_item(d, "state", from_utf8(state)) &&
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

// peers() fetches the peer list with the interpreter lock released. It then builds one dict per
// peer, in the order board.peers returns them.
PyObject* Blackboard_peers(PyObject* self, PyObject*) {
  const net::Board& board = board_of(self);
  auto peers = call(state_of(self), [&] { return board.peers(); });
  if (!peers) return nullptr;
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  // PyList_Append does not steal a reference. Each dict is therefore released after appending, and
  // the list holds the only reference.
  for (const net::Peer& p : *peers) {
    PyObject* d = PyDict_New();
    // last_heard is turned into floating seconds the same way as last_error_at in status().
    const double heard = std::chrono::duration<double>(p.last_heard.time_since_epoch()).count();
    const bool ok = d != nullptr &&
                    set_item(d, "node_num", PyLong_FromUnsignedLongLong(p.node_num)) &&
                    set_item(d, "node_id", optional_text(p.node_id)) &&
                    set_item(d, "convicted", PyBool_FromLong(p.convicted)) &&
                    set_item(d, "last_heard", PyFloat_FromDouble(heard)) &&
                    PyList_Append(list, d) == 0;
    // Py_XDECREF also covers a PyDict_New that returned nullptr. In that case ok is false and the
    // error from PyDict_New is the one raised.
    Py_XDECREF(d);
    if (!ok) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// The tp_repr slot. It reads the board directly with the interpreter lock held, and it has no
// closed check, so a closed board still prints, with " closed" added at the end.
PyObject* Blackboard_repr(PyObject* self) {
  const net::Board& board = board_of(self);
  char node[32];
  // The node number is padded to 16 hex digits after "0x". For example, 255 prints as
  // 0x00000000000000ff. 32 bytes leave room for those 18 characters and the terminator.
  std::snprintf(node, sizeof node, "0x%016llx",
                static_cast<unsigned long long>(board.replica().node_num()));
  const auto& path = board.replica().config.path;
  // %R below takes the repr of these objects, so a path prints quoted and a missing path prints as
  // None.
  PyObject* path_obj = path ? optional_text(path) : Py_NewRef(Py_None);
  if (path_obj == nullptr) return nullptr;
  std::optional<net::SyncStatus> st = board.status();
  PyObject* room_obj = st ? optional_text(st->room) : Py_NewRef(Py_None);
  if (room_obj == nullptr) {
    Py_DECREF(path_obj);
    return nullptr;
  }
  // Both temporaries are released after formatting, whether or not PyUnicode_FromFormat succeeded.
  PyObject* r = PyUnicode_FromFormat("<tavrin_swarm.Blackboard node=%s path=%R room=%R%s>", node,
                                     path_obj, room_obj, board.closed() ? " closed" : "");
  Py_DECREF(path_obj);
  Py_DECREF(room_obj);
  return r;
}

// Getter of node_num. It takes no lock and has no closed check, and it returns the replica's
// number as a Python int.
PyObject* Blackboard_node_num(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(board_of(self).replica().node_num());
}

// The shared call shapes of the method table.
template <PyObject* (*Fn)(PyObject*, PyObject*, PyObject*)>
PyMethodDef method(const char* name, const char* doc) {
  // Every keyword-taking method is registered as its while_open wrapper. Casting through void
  // (*)(void) is the usual way to store a three-argument function in a PyCFunction slot.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(while_open<Fn>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

template <PyObject* (*Fn)(PyObject*, PyObject*)>
PyMethodDef method(const char* name, const char* doc) {
  // The METH_NOARGS form already has the PyCFunction signature, so the wrapper needs no cast.
  return {name, while_open<Fn>, METH_NOARGS, doc};
}

// Each docstring begins with "name($self, ...)\n--\n\n", the form CPython reads as
// __text_signature__ for inspect.signature and help().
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
    "trust: None or a real number; checked, then ignored: it changes nothing\n"
    "    stored or sent.\n\n"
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
    "raise for the blob store. Each blob is fetched once however many values name\n"
    "it; values that together come to more than TAVRIN_MAX_GET_BYTES (four times\n"
    "the largest blob by default) raise ValueError instead of being returned.\n"
    "Ctrl-C stops a slow fetch (KeyboardInterrupt).";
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

// A string literal cannot be a template argument, so each name that Blackboard_support or
// Blackboard_async forwards is kept in a named array. Its text must equal the function or method
// name the Python side looks up.
constexpr char kName_put[] = "put";
constexpr char kName_get[] = "get";
constexpr char kName_delete[] = "delete";
constexpr char kName_root[] = "root";
constexpr char kName_keys[] = "keys";
constexpr char kName_items[] = "items";
constexpr char kName_record_evidence[] = "record_evidence";
constexpr char kName_trust_weighted_mean[] = "trust_weighted_mean";
constexpr char kName_submit_tensor[] = "submit_tensor";
constexpr char kName_resolve[] = "resolve";
constexpr char kName_convicted[] = "convicted";
constexpr char kName_root_acfa[] = "root_acfa";
constexpr char kName_resolve_checked[] = "resolve_checked";
constexpr char kName_record_reverify_outcome[] = "record_reverify_outcome";
constexpr char kName_ground_escalation[] = "ground_escalation";
constexpr char kName_checkpoint[] = "checkpoint";
constexpr char kName_resume_from_checkpoint[] = "resume_from_checkpoint";
constexpr char kName_checkpoint_stamps[] = "checkpoint_stamps";
constexpr char kName_pending_escalations[] = "pending_escalations";
constexpr char kName_close[] = "close";
constexpr char kName_watch[] = "watch";
constexpr char kName_wait_for[] = "wait_for";
constexpr char kName_await_for[] = "await_for";
constexpr char kName_changes[] = "changes";
// The async variants take the same arguments as their blocking methods. Blackboard_async forwards
// them unchanged, so these signatures must follow the blocking ones.
const char kADoc_put[] =
    "aput($self, key, value, trust=None)\n--\n\n"
    "Awaitable put(): runs it on a worker thread, so the event loop never waits.\n"
    "trust is ignored, as by put().";
const char kADoc_get[] =
    "aget($self, key)\n--\n\n"
    "Awaitable get(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_delete[] =
    "adelete($self, key)\n--\n\n"
    "Awaitable delete(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_root[] =
    "aroot($self)\n--\n\n"
    "Awaitable root(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_keys[] =
    "akeys($self, prefix='')\n--\n\n"
    "Awaitable keys(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_items[] =
    "aitems($self, prefix='')\n--\n\n"
    "Awaitable items(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_record_evidence[] =
    "arecord_evidence($self, target_peer, dimension, amount)\n--\n\n"
    "Awaitable record_evidence(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_trust_weighted_mean[] =
    "atrust_weighted_mean($self, contributions)\n--\n\n"
    "Awaitable trust_weighted_mean(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_submit_tensor[] =
    "asubmit_tensor($self, name, values, round=1)\n--\n\n"
    "Awaitable submit_tensor(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_resolve[] =
    "aresolve($self, round=1, f=1)\n--\n\n"
    "Awaitable resolve(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_convicted[] =
    "aconvicted($self)\n--\n\n"
    "Awaitable convicted(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_root_acfa[] =
    "aroot_acfa($self)\n--\n\n"
    "Awaitable root_acfa(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_resolve_checked[] =
    "aresolve_checked($self, name, round=1, f=1, is_primitive=False, derivation=None, "
    "deriv_tol=0.001, now=0, deriv_fresh_within=0)\n--\n\n"
    "Awaitable resolve_checked(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_record_reverify_outcome[] =
    "arecord_reverify_outcome($self, name, confirmed, at=0)\n--\n\n"
    "Awaitable record_reverify_outcome(): runs it on a worker thread, so the event loop never "
    "waits.";
const char kADoc_ground_escalation[] =
    "aground_escalation($self, escalation_id, confirmed, at=0)\n--\n\n"
    "Awaitable ground_escalation(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_checkpoint[] =
    "acheckpoint($self)\n--\n\n"
    "Awaitable checkpoint(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_resume_from_checkpoint[] =
    "aresume_from_checkpoint($self)\n--\n\n"
    "Awaitable resume_from_checkpoint(): runs it on a worker thread, so the event loop never "
    "waits.";
const char kADoc_checkpoint_stamps[] =
    "acheckpoint_stamps($self)\n--\n\n"
    "Awaitable checkpoint_stamps(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_pending_escalations[] =
    "apending_escalations($self)\n--\n\n"
    "Awaitable pending_escalations(): runs it on a worker thread, so the event loop never waits.";
const char kADoc_close[] =
    "aclose($self, timeout=None)\n--\n\n"
    "Awaitable close(): runs it on a worker thread, so the event loop never waits.";
constexpr char kName_peers[] = "peers";
const char kADoc_peers[] =
    "apeers($self)\n--\n\n"
    "Awaitable peers(): runs it on a worker thread, so the event loop never waits.";
const char kPeersDoc[] =
    "peers($self)\n--\n\n"
    "Return the members of the room of the latest connect(), one dict each, by\n"
    "node number: \"node_num\" (int), \"node_id\" (the name it announced, signed\n"
    "with its key, so no other member can claim it), \"convicted\" (bool, as in\n"
    "convicted()) and \"last_heard\" (when its latest announcement arrived, in\n"
    "seconds since the epoch as time.time() gives). Members announce themselves\n"
    "on joining and every eighth beat; one not heard from for 15 s is left out.\n"
    "This replica is listed once it has announced itself. [] before connect().";
const char kDeleteDoc[] =
    "delete($self, key)\n--\n\n"
    "Retract this replica's values of key and return the new L1 root.\n\n"
    "Every value this identity wrote under key is retired with a signed tombstone\n"
    "(as put() does before it adds); values other replicas wrote stay until they\n"
    "delete or overwrite them. Deleting a key without own values changes nothing.\n"
    "The removal is logged and reaches the room on the next beat.\n\n"
    "Raises ValueError for a key put() would refuse.\n\n"
    "    >>> bb.delete(\"plan/mallory\")\n"
    "    '9c41...'";
const char kKeysDoc[] =
    "keys($self, prefix='')\n--\n\n"
    "Return the keys that have a live value and start with prefix, as a sorted\n"
    "list of str (byte order of their UTF-8).";
const char kItemsDoc[] =
    "items($self, prefix='')\n--\n\n"
    "Return {key: values} for every key under prefix, values as get() returns\n"
    "them (offloaded values fetched back; BlobRestoreWarning for those that\n"
    "cannot be). TAVRIN_MAX_GET_BYTES bounds the offloaded values of the whole\n"
    "call: over it, ValueError.";
const char kSubscribeDoc[] =
    "_subscribe($self, prefix='')\n--\n\n"
    "A _Feed of the changes to keys under prefix from now on (used by watch,\n"
    "wait_for and changes).";
const char kWatchDoc[] =
    "watch($self, callback, prefix='')\n--\n\n"
    "Call callback(key, values) for every change to a key under prefix, local or\n"
    "merged from a peer, in the order applied; values is the key's list after the\n"
    "change (empty once deleted everywhere).\n\n"
    "Callbacks run on one background thread (\"tavrin-watch\") that holds no lock\n"
    "of the blackboard, so they may call it (put from a callback is fine). One that\n"
    "raises is logged to the logger \"tavrin_swarm\" and later changes still come;\n"
    "one that blocks delays only later callbacks, never sync. A watcher keeps the\n"
    "blackboard alive until cancelled or the blackboard is closed.\n\n"
    "Returns a handle whose cancel() stops the deliveries.\n\n"
    "    >>> h = bb.watch(lambda k, v: print(k, v), prefix=\"job/\")\n"
    "    >>> h.cancel()";
const char kWaitForDoc[] =
    "wait_for($self, key, predicate=None, timeout=None)\n--\n\n"
    "Block until key's values are non-empty (or, with predicate, until\n"
    "predicate(values) is true) and return them; at once when they already are.\n"
    "Ctrl-C interrupts it. Raises TimeoutError when timeout seconds pass first and\n"
    "ValueError when the blackboard is closed meanwhile.";
const char kAwaitForDoc[] =
    "await_for($self, key, predicate=None, timeout=None)\n--\n\n"
    "Awaitable wait_for(): a coroutine that never blocks the event loop.";
const char kChangesDoc[] =
    "changes($self, prefix='')\n--\n\n"
    "An async iterator of (key, values) for every change to a key under prefix\n"
    "from now on, in the order applied:\n\n"
    "    >>> async for key, values in bb.changes(\"job/\"):\n"
    "    ...     print(key, values)\n\n"
    "It ends when the blackboard is closed; aclose() stops it early.";
// The async form gets the same while_open check as any method. An aput on a closed board raises at
// once instead of returning a future.
template <const char* Name>
PyMethodDef async_method(const char* name, const char* doc) {
  return method<Blackboard_async<Name>>(name, doc);
}

// Every entry except status, close and __exit__ goes through method<>, and so raises once the
// board is closed. Those three are registered directly so that they keep working afterwards. The
// final all-null entry ends the table.
PyMethodDef kMethods[] = {
    method<Blackboard_delete>("delete", kDeleteDoc),
    method<Blackboard_peers>("peers", kPeersDoc),
    async_method<kName_peers>("apeers", kADoc_peers),
    method<Blackboard_keys>("keys", kKeysDoc),
    method<Blackboard_items>("items", kItemsDoc),
    method<Blackboard_subscribe>("_subscribe", kSubscribeDoc),
    method<Blackboard_support<kName_watch>>("watch", kWatchDoc),
    method<Blackboard_support<kName_wait_for>>("wait_for", kWaitForDoc),
    method<Blackboard_support<kName_changes>>("changes", kChangesDoc),
    method<Blackboard_support<kName_await_for>>("await_for", kAwaitForDoc),
    async_method<kName_put>("aput", kADoc_put),
    async_method<kName_get>("aget", kADoc_get),
    async_method<kName_delete>("adelete", kADoc_delete),
    async_method<kName_root>("aroot", kADoc_root),
    async_method<kName_keys>("akeys", kADoc_keys),
    async_method<kName_items>("aitems", kADoc_items),
    async_method<kName_record_evidence>("arecord_evidence", kADoc_record_evidence),
    async_method<kName_trust_weighted_mean>("atrust_weighted_mean", kADoc_trust_weighted_mean),
    async_method<kName_submit_tensor>("asubmit_tensor", kADoc_submit_tensor),
    async_method<kName_resolve>("aresolve", kADoc_resolve),
    async_method<kName_convicted>("aconvicted", kADoc_convicted),
    async_method<kName_root_acfa>("aroot_acfa", kADoc_root_acfa),
    async_method<kName_resolve_checked>("aresolve_checked", kADoc_resolve_checked),
    async_method<kName_record_reverify_outcome>("arecord_reverify_outcome",
        kADoc_record_reverify_outcome),
    async_method<kName_ground_escalation>("aground_escalation", kADoc_ground_escalation),
    async_method<kName_checkpoint>("acheckpoint", kADoc_checkpoint),
    async_method<kName_resume_from_checkpoint>("aresume_from_checkpoint",
        kADoc_resume_from_checkpoint),
    async_method<kName_checkpoint_stamps>("acheckpoint_stamps", kADoc_checkpoint_stamps),
    async_method<kName_pending_escalations>("apending_escalations", kADoc_pending_escalations),
    async_method<kName_close>("aclose", kADoc_close),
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

// node_num has no setter, so assigning it raises. _watchers has both a getter and a setter for the
// package's dispatcher. The final all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"node_num", Blackboard_node_num, nullptr,
     "This replica's node number: an int below 2**64, the first 8 bytes of the\n"
     "SHA-256 of its Ed25519 public key. Fixed for the life of the identity (kept\n"
     "beside path), so peers can check who signed what.",
     nullptr},
    {"_watchers", Blackboard_get_watchers, Blackboard_set_watchers,
     "The package's watch dispatcher (None before the first watch()).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Used as tp_doc. Its first part, before "--", gives the constructor signature that help() and
// inspect show.
const char kClassDoc[] =
    "Blackboard(path=None, node_id=None, api_key=None, r2_url=None, relay_url=None, "
    "seal_secret=None)\n--\n\n"
    "One agent's replica of the shared blackboard.\n\n"
    "path: the log file that keeps the beliefs across runs; the identity seed is\n"
    "    kept beside it (path + \".identity_seed\"). None: memory only, and a new\n"
    "    identity on every construction.\n"
    "node_id: this agent's display name (default \"node\").\n"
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

// sq_contains and sq_length give the type `in` and len() support. The remaining slots wire up
// construction, destruction, methods, attributes, documentation and repr. The {0, nullptr} entry
// ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Blackboard_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Blackboard_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_repr, reinterpret_cast<void*>(Blackboard_repr)},
    {Py_sq_contains, reinterpret_cast<void*>(Blackboard_contains)},
    {Py_sq_length, reinterpret_cast<void*>(Blackboard_len)},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so the type cannot be subclassed. Py_TPFLAGS_IMMUTABLETYPE stops
// attribute assignment on the type itself. An item size of 0 means each instance is exactly
// sizeof(BlackboardObject).
PyType_Spec kSpec = {
    "tavrin_swarm.Blackboard",
    sizeof(BlackboardObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

// Dereferences the stored pointer without checking it, so the caller must pass a live Blackboard
// instance whose construction finished.
const net::Board& board_of(PyObject* self) { return *object_of(self)->board; }

// PyType_FromModuleAndSpec records module on the new type, so code that holds only the type or an
// instance can reach the module and its state. A nullptr return carries the interpreter's error.
PyObject* make_blackboard_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kSpec, nullptr);
}

}  // namespace tavrin::py
