// Conversions between Python objects and the core's types, with the error
// conventions of the module: a failed argument conversion is a TypeError that
// names the argument.
#ifndef TAVRIN_PYTHON_CONVERT_H_
#define TAVRIN_PYTHON_CONVERT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/failure.h"
#include "net/interrupt.h"

namespace tavrin::py {

// What the module keeps per module object, as CPython's own extension
// modules do: its exception and warning types and its classes. A method
// reaches it through its defining type, a module function through the
// module; nothing of it is process-global, so a second import of the module
// object gets types of its own.
struct ModuleState {
  // The internal-fault exception type (derives from BaseException).
  PyObject* internal_error;
  // The warning category for an offloaded value get() could not bring back
  // (derives from RuntimeWarning).
  PyObject* blob_restore_warning;
  // The warning category for a resolve without an aggregate.
  PyObject* no_aggregate_warning;
  PyObject* blackboard_type;
  PyObject* feed_type;
};

// The state of the module that defined obj's type (an instance of a class
// of the module), or of obj itself when it is the module.
ModuleState& state_of(PyObject* obj);
// The state of the module that defined type.
ModuleState& state_of_type(PyTypeObject* type);

// A str argument as UTF-8. False with a TypeError set when the object is not
// a str or cannot be encoded (lone surrogates).
bool to_utf8(PyObject* obj, const char* func, const char* arg, std::string* out);
// None or str.
bool to_optional_utf8(PyObject* obj, const char* func, const char* arg,
                      std::optional<std::string>* out);
// None, or anything float() accepts.
bool to_optional_float(PyObject* obj, const char* func, const char* arg,
                       std::optional<double>* out);

// Number arguments. Each fails with a TypeError that names the argument and
// what it broke: the type when obj is no number of that kind (no __index__,
// no __float__), the range and the value when it is one that does not fit.
// `what` is the argument as messages name it, e.g. "put() argument 'trust'".
bool to_uint64(PyObject* obj, const std::string& what, uint64_t* out);
bool to_int64(PyObject* obj, const std::string& what, int64_t* out);
bool to_double(PyObject* obj, const std::string& what, double* out);
// "func() argument 'arg'", the usual `what`.
std::string argument_name(const char* func, const char* arg);

// The name of obj's type, for messages (the limited API has no tp_name).
std::string type_name_of(PyObject* obj);

PyObject* from_utf8(const std::string& s);
PyObject* list_from_utf8(const std::vector<std::string>& items);
// A list of ints (node numbers and the like).
PyObject* list_from_u64(const std::vector<uint64_t>& items);

// Raise helpers; all return nullptr for `return raise_...(...)`.
PyObject* raise_value_error(const std::string& message);
PyObject* raise_internal(const ModuleState& m, const std::string& message);
// A ValueError with the message unchanged and the notes in __notes__ (what
// add_note does from 3.11; set by hand on 3.10, where tracebacks ignore it
// but handlers can still read it).
PyObject* raise_value_error(const std::string& message, const std::vector<std::string>& notes);
// One warning of the given category per message; false when one was turned
// into an exception (warnings as errors), which is then set.
bool warn_each(PyObject* category, const std::vector<std::string>& messages);

// Releases the interpreter lock for its lifetime. Code inside must not touch
// Python objects, and must not let an exception escape (callers catch).
//
// A thread that asks for the interpreter lock back once the interpreter has
// begun to finalize is ended by CPython with pthread_exit, which unwinds the
// C++ frames with abi::__forced_unwind. That unwinding must pass untouched:
// the destructor may throw it (hence noexcept(false)), every catch-all on the
// way rethrows it, and a lock that was never retaken is not asked for again
// while unwinding.
class Unlocked {
 public:
  // With release false it does nothing (the lock stays held throughout).
  explicit Unlocked(bool release = true) : save_(release ? PyEval_SaveThread() : nullptr) {}
  ~Unlocked() noexcept(false) {
    if (save_ != nullptr) PyEval_RestoreThread(save_);
  }

  // Takes the interpreter lock back for a moment to run pending signal
  // handlers (Ctrl-C). True when one raised; the exception stays set on
  // this thread for the caller to return once the lock is back for good.
  bool signalled() {
    PyEval_RestoreThread(std::exchange(save_, nullptr));
    const bool raised = PyErr_CheckSignals() != 0;
    save_ = PyEval_SaveThread();
    return raised;
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* save_;
};

// Raises the exception a Board failure maps to: InternalError for a fault,
// ValueError (with the notes) for a refusal, and for an interrupted wait the
// signal handler's exception, which is already set. Returns nullptr.
PyObject* raise_failure(const ModuleState& m, const net::Failure& f);

// Whether call() lets go of the interpreter lock.
enum class Lock {
  kRelease,  // for anything that takes the state lock or may block
  kKeep,     // for a probe cheaper than the thread switch (`in`, len())
};

// A call's value, with void as an empty struct so that it fits an optional.
struct Done {};
template <class T>
struct CallValue {
  using type = T;
};
template <>
struct CallValue<void> {
  using type = Done;
};

// The one way the shell calls the Board: runs fn, which returns a
// std::expected<T, net::Failure>, and gives back its value, or nothing with
// the failure raised. With Lock::kRelease fn runs without the interpreter
// lock, and a network wait inside it checks for signals between short
// slices, so Ctrl-C stops it. An exception escaping fn is an internal fault:
// nothing may unwind into the interpreter.
template <class Fn>
auto call(const ModuleState& m, Fn&& fn, Lock lock = Lock::kRelease)
    -> std::optional<typename CallValue<typename std::invoke_result_t<Fn>::value_type>::type> {
  using T = typename std::invoke_result_t<Fn>::value_type;
  using V = typename CallValue<T>::type;
  std::optional<std::invoke_result_t<Fn>> result;
  std::string fault;
  {
    // Not in an optional: its destructor may throw the forced unwind.
    Unlocked unlocked(lock == Lock::kRelease);
    std::optional<net::WaitInterrupt> interrupt;
    if (lock == Lock::kRelease) interrupt.emplace([&unlocked] { return unlocked.signalled(); });
    try {
      result.emplace(fn());
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended at interpreter exit
    } catch (const std::bad_alloc&) {
      fault = "out of memory";
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown internal failure";
    }
  }
  if (!result) {
    raise_failure(m, net::Failure{net::Failure::kFault, fault});
    return std::nullopt;
  }
  if (!*result) {
    raise_failure(m, result->error());
    return std::nullopt;
  }
  if constexpr (std::is_void_v<T>) {
    return V{};
  } else {
    return std::optional<V>(std::move(**result));
  }
}

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_CONVERT_H_
