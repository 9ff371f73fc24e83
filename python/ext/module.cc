// The extension module tavrin_swarm._tavrin (re-exported by the package).
//
// Multi-phase initialisation, so that an import from a second interpreter
// runs the exec slot again and can be refused there: the core keeps
// process-wide state (the runtime, the type objects) that belongs to one
// interpreter only.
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

PyObject* close_all(PyObject*, PyObject*) {
  std::string fault;
  if (!run_unlocked([] { net::stop_all(kExitFlush); }, &fault)) return raise_internal(fault);
  if (!log_queued_lines()) return nullptr;
  Py_RETURN_NONE;
}

int module_exec(PyObject* module) {
  const int64_t me = PyInterpreterState_GetID(PyInterpreterState_Get()) + 1;
  int64_t expected = 0;
  if (!g_owner.compare_exchange_strong(expected, me) && expected != me) {
    PyErr_SetString(PyExc_ImportError,
                    "tavrin_swarm cannot be imported in more than one interpreter per process");
    return -1;
  }

  if (g_internal_error == nullptr) {
    g_internal_error = PyErr_NewExceptionWithDoc(
        "tavrin_swarm.InternalError",
        "An internal fault of the replica (a poisoned state lock, a violated invariant, a "
        "runtime that cannot start). Derives from BaseException so that handlers for "
        "Exception do not swallow it.",
        PyExc_BaseException, nullptr);
    if (g_internal_error == nullptr) return -1;
  }

  if (g_blob_restore_warning == nullptr) {
    g_blob_restore_warning = PyErr_NewExceptionWithDoc(
        "tavrin_swarm.BlobRestoreWarning",
        "Issued by get() for each offloaded value it could not fetch back (blob store "
        "unreachable or refusing, no r2_url, seal secret missing or wrong, hash mismatch). "
        "get() still returns the value's reference text in its place; the warning says "
        "which key, which store and why.",
        PyExc_RuntimeWarning, nullptr);
    if (g_blob_restore_warning == nullptr) return -1;
  }

  install_line_queue();
  if (g_no_aggregate_warning == nullptr) {
    g_no_aggregate_warning = PyErr_NewExceptionWithDoc(
        "tavrin_swarm.NoAggregateWarning",
        "Issued by resolve() and resolve_checked() when they return no aggregate, naming the "
        "reason: the replica holds no contribution for the round yet, every contribution of "
        "the round comes from a convicted signer, or fewer than f + 3 are eligible. The "
        "return value is the same as without the warning.",
        PyExc_RuntimeWarning, nullptr);
    if (g_no_aggregate_warning == nullptr) return -1;
  }

  // The attributes, in their documented order.
  if (add_object(module, "Blackboard", make_blackboard_type(module)) < 0) return -1;
  if (add_object(module, "_Feed", make_feed_type(module)) < 0) return -1;
  if (add_object(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
  if (add_object(module, "MAX_PAYLOAD_BYTES",
                 PyLong_FromSize_t(tavrin::proto::kMaxPayloadBytes)) < 0) {
    return -1;
  }
  if (add_object(module, "__doc__", PyUnicode_FromString(kModuleDoc)) < 0) return -1;
  Py_INCREF(g_internal_error);
  if (add_object(module, "InternalError", g_internal_error) < 0) return -1;
  Py_INCREF(g_blob_restore_warning);
  if (add_object(module, "BlobRestoreWarning", g_blob_restore_warning) < 0) return -1;
  Py_INCREF(g_no_aggregate_warning);
  if (add_object(module, "NoAggregateWarning", g_no_aggregate_warning) < 0) return -1;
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

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tavrin_swarm._tavrin",
    kModuleDoc,
    0,
    kFunctions,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tavrin::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tavrin() {
  return PyModuleDef_Init(&tavrin::py::kModule);
}
