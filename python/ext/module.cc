// The extension module tavrin_swarm._tavrin (re-exported by the package).
//
// Multi-phase initialisation, so that an import from a second interpreter
// runs the exec slot again and can be refused there: the core keeps
// process-wide state (the runtime, the log line queue) that belongs to one
// interpreter only. The module's own objects (its types and exception
// types) live in its state.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/replica.h"
#include "python/ext/blackboard.h"
#include "net/control.h"
#include "python/ext/convert.h"
#include "python/ext/lines.h"
#include "python/ext/feed.h"
#include "python/ext/shield.h"

namespace tavrin::py {
namespace {

constexpr const char kModuleDoc[] =
    "Tavrin \xe2\x80\x94 Byzantine-fault-tolerant state sync for AI agent swarms";
// The build passes the one version number (from pyproject.toml).
#ifndef TAVRIN_VERSION
#error "TAVRIN_VERSION must be defined by the build"
#endif
constexpr const char kVersion[] = TAVRIN_VERSION;

// Interpreter id + 1 of the interpreter that owns the module (0: none yet).
std::atomic<int64_t> g_owner{0};

int add_object(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  if (PyModule_AddObject(module, name, value) < 0) {  // steals only on success
    Py_DECREF(value);
    return -1;
  }
  return 0;
}

// How long interpreter exit waits, in all, for connected blackboards to send
// their last beat and leave their rooms.
constexpr std::chrono::milliseconds kExitFlush{1000};

const char kCloseAllDoc[] =
    "_close_all($module, /)\n--\n\n"
    "Ask every connected blackboard of the process to send what is pending and leave its "
    "room, waiting at most a second in all; then log the lines that are left. Registered "
    "with atexit by the package.";

PyObject* close_all(PyObject* module, PyObject*) {
  const auto done = call(state_of(module), [] {
    net::stop_all(kExitFlush);
    return std::expected<void, net::Failure>();
  });
  if (!done) return nullptr;
  if (!log_queued_lines()) return nullptr;
  Py_RETURN_NONE;
}

// The module's exception and warning types, made anew for each module
// object and kept in its state.
struct ExceptionKind {
  PyObject* ModuleState::*slot;
  const char* name;            // the module attribute
  const char* qualified_name;  // as the type calls itself
  PyObject* const* base;       // the interpreter's base type, read at exec time
  const char* doc;
};

const ExceptionKind kExceptionKinds[] = {
    {&ModuleState::internal_error, "InternalError", "tavrin_swarm.InternalError",
     &PyExc_BaseException,
     "An internal fault of the replica (a poisoned state lock, a violated invariant, a "
     "runtime that cannot start). Derives from BaseException so that handlers for "
     "Exception do not swallow it."},
    {&ModuleState::blob_restore_warning, "BlobRestoreWarning", "tavrin_swarm.BlobRestoreWarning",
     &PyExc_RuntimeWarning,
     "Issued by get() for each offloaded value it could not fetch back (blob store "
     "unreachable or refusing, no r2_url, seal secret missing or wrong, hash mismatch). "
     "get() still returns the value's reference text in its place; the warning says "
     "which key, which store and why."},
    {&ModuleState::no_aggregate_warning, "NoAggregateWarning", "tavrin_swarm.NoAggregateWarning",
     &PyExc_RuntimeWarning,
     "Issued by resolve() and resolve_checked() when they return no aggregate, naming the "
     "reason: the replica holds no contribution for the round yet, every contribution of "
     "the round comes from a convicted signer, or fewer than f + 3 are eligible. The "
     "return value is the same as without the warning."},
};

int module_exec(PyObject* module) {
  const int64_t me = PyInterpreterState_GetID(PyInterpreterState_Get()) + 1;
  int64_t expected = 0;
  if (!g_owner.compare_exchange_strong(expected, me) && expected != me) {
    PyErr_SetString(PyExc_ImportError,
                    "tavrin_swarm cannot be imported in more than one interpreter per process");
    return -1;
  }

  ModuleState& m = state_of(module);
  for (const ExceptionKind& k : kExceptionKinds) {
    m.*k.slot = PyErr_NewExceptionWithDoc(k.qualified_name, k.doc, *k.base, nullptr);
    if (m.*k.slot == nullptr) return -1;
  }
  m.blackboard_type = make_blackboard_type(module);
  if (m.blackboard_type == nullptr) return -1;
  m.feed_type = make_feed_type(module);
  if (m.feed_type == nullptr) return -1;
  install_line_queue();

  // The attributes, in their documented order; the state keeps its own
  // references.
  if (add_object(module, "Blackboard", Py_NewRef(m.blackboard_type)) < 0) return -1;
  if (add_object(module, "_Feed", Py_NewRef(m.feed_type)) < 0) return -1;
  if (add_object(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
  if (add_object(module, "MAX_PAYLOAD_BYTES",
                 PyLong_FromSize_t(tavrin::proto::kMaxPayloadBytes)) < 0) {
    return -1;
  }
  if (add_object(module, "__doc__", PyUnicode_FromString(kModuleDoc)) < 0) return -1;
  for (const ExceptionKind& k : kExceptionKinds) {
    if (add_object(module, k.name, Py_NewRef(m.*k.slot)) < 0) return -1;
  }
  return 0;
}

PyMethodDef kFunctions[] = {
    {"_resolve_shield_state",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(resolve_shield_state)),
     METH_VARARGS | METH_KEYWORDS, kResolveShieldStateDoc},
    {"_pump_lines", pump_lines, METH_O, kPumpLinesDoc},
    {"_close_all", close_all, METH_NOARGS, kCloseAllDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Every reference the state holds.
constexpr PyObject* ModuleState::*kStateObjects[] = {
    &ModuleState::internal_error, &ModuleState::blob_restore_warning,
    &ModuleState::no_aggregate_warning, &ModuleState::blackboard_type, &ModuleState::feed_type,
};

// The state's references, for the cycle collector: the types refer back to
// the module.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* m = static_cast<ModuleState*>(PyModule_GetState(module));
  if (m == nullptr) return 0;
  for (auto slot : kStateObjects) Py_VISIT(m->*slot);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* m = static_cast<ModuleState*>(PyModule_GetState(module));
  if (m == nullptr) return 0;
  for (auto slot : kStateObjects) Py_CLEAR(m->*slot);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tavrin_swarm._tavrin",
    kModuleDoc,
    sizeof(ModuleState),
    kFunctions,
    kSlots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace tavrin::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tavrin() {
  return PyModuleDef_Init(&tavrin::py::kModule);
}
