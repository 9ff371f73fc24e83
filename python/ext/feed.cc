/*
 * Wraps one change subscription in a Python object that cannot be instantiated from Python;
 * new_feed is the only way to make one. The object owns a heap-allocated shared_ptr to the
 * Subscription and its own Board built from the given board's shared replica, and both are freed
 * in Feed_dealloc. take() waits at most a second through call() and the Board, then turns each
 * Change into a (key, values) tuple. It returns None once the batch is absent. close() and the
 * closed getter act on the same Subscription, so closing from one thread ends another thread's
 * waiting take().
 */
#include "python/ext/feed.h"

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/changes.h"
#include "net/board.h"
#include "python/ext/convert.h"

namespace tavrin::py {
namespace {

// Pointers rather than members: tp_alloc returns zero-filled memory and runs no C++ constructor,
// so both start as nullptr until new_feed fills them.
struct FeedObject {
  PyObject_HEAD
  std::shared_ptr<Subscription>* sub;
  // For restoring offloaded values: holds the replica, never its tasks.
  net::Board* board;
};

FeedObject* feed_of(PyObject* self) { return reinterpret_cast<FeedObject*>(self); }

void Feed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  FeedObject* f = feed_of(self);
  // sub is nullptr when new_feed's allocation of it failed; delete on a null board is a no-op.
  if (f->sub != nullptr) {
    (*f->sub)->close();  // the state drops it at its next change
    delete f->sub;
  }
  delete f->board;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of a heap type hold a reference to their type, released last.
  Py_DECREF(type);
}

// Returns a new reference or nullptr with an exception set; PyTuple_Pack takes its own references,
// so ours are dropped.
PyObject* change_tuple(const Change& c) {
  PyObject* key = from_utf8(c.key);
  if (key == nullptr) return nullptr;
  PyObject* values = list_from_utf8(c.values);
  if (values == nullptr) {
    Py_DECREF(key);
    return nullptr;
  }
  PyObject* t = PyTuple_Pack(2, key, values);
  Py_DECREF(key);
  Py_DECREF(values);
  return t;
}

// A wait longer than this is cut short: the caller loops, and between
// slices Python runs its signal handlers.
constexpr double kMaxTakeSeconds = 1.0;

PyObject* Feed_take(PyObject* self, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  // Written as !(>= 0) so NaN is refused along with negatives.
  if (!(seconds >= 0)) return raise_value_error("take() timeout must be a number of at least 0");
  // Example: 2.5 is capped to 1.0 and gives 1,000,000 µs; 0.0025 gives 2500 µs, which the cast to
  // milliseconds below truncates to 2 ms.
  const auto limit = std::chrono::microseconds(
      static_cast<int64_t>((seconds > kMaxTakeSeconds ? kMaxTakeSeconds : seconds) * 1e6));
  FeedObject* f = feed_of(self);
  // A local copy keeps the Subscription alive for the whole wait.
  std::shared_ptr<Subscription> sub = *f->sub;
  const net::Board& board = *f->board;
  std::vector<std::string> warnings;
  auto taken = call(state_of(self), [&] {
    return board.take(*sub, std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                      &warnings);
  });
  if (!taken) return nullptr;
  const std::optional<std::vector<Change>>& batch = *taken;
  // An absent batch means closed and drained, so the result is None; an empty batch becomes [].
  if (!batch) Py_RETURN_NONE;
  // Restore warnings are issued before the list is built; a filter that turns one into an error
  // makes take() return nullptr.
  if (!warn_each(state_of(self).blob_restore_warning, warnings)) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(batch->size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < batch->size(); ++i) {
    PyObject* t = change_tuple((*batch)[i]);
    if (t == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem steals t, so no decref follows.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

PyObject* Feed_close(PyObject* self, PyObject*) {
  (*feed_of(self)->sub)->close();
  Py_RETURN_NONE;
}

PyObject* Feed_closed(PyObject* self, void*) {
  return PyBool_FromLong((*feed_of(self)->sub)->closed());
}

PyMethodDef kMethods[] = {
    {"take", Feed_take, METH_O,
     "take($self, timeout, /)\n--\n\n"
     "Wait up to timeout seconds (at most 1) for changes and return them as a list of\n"
     "(key, values) in the order applied, [] when none came, None once closed and\n"
     "drained."},
    {"close", Feed_close, METH_NOARGS,
     "close($self, /)\n--\n\nStop the feed; a take() waiting on it returns."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"closed", Feed_closed, nullptr, "True once closed (by close() or the blackboard's).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Feed_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc,
     const_cast<char*>("The changes to a blackboard's keys under one prefix, from its creation on.")},
    {0, nullptr},
};

// Made only by Blackboard._subscribe: a _Feed() of its own would hold no
// subscription.
PyType_Spec kSpec = {
    "tavrin_swarm._Feed", sizeof(FeedObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

PyObject* make_feed_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kSpec, nullptr);
}

PyObject* new_feed(const ModuleState& m, std::shared_ptr<Subscription> sub,
                   const net::Board& board) {
  auto* type = reinterpret_cast<PyTypeObject*>(m.feed_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  // With no object to own it, the subscription is closed here.
  if (self == nullptr) {
    sub->close();
    return nullptr;
  }
  FeedObject* f = feed_of(self);
  // nothrow new turns an allocation failure into MemoryError; Py_DECREF then runs Feed_dealloc,
  // which handles whichever pointer is still nullptr.
  f->sub = new (std::nothrow) std::shared_ptr<Subscription>(std::move(sub));
  // The feed's own Board over board.shared(), used only for restoring offloaded values.
  f->board = new (std::nothrow) net::Board(board.shared());
  if (f->sub == nullptr || f->board == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

}  // namespace tavrin::py
