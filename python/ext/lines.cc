/*
 * Collects diagnostic lines from any thread into one process-wide queue of at most 1000 lines and
 * hands them to the "tavrin_swarm" logger from Python threads. When the queue is full, each push
 * drops the oldest line and counts the drop. log_lines takes everything queued and puts the
 * caller's lines first. It logs a warning for the drop count, then logs each line as an error or a
 * warning. pump_lines waits on the queue's condition variable outside the interpreter lock and
 * then drains it. Nothing is queued until install_line_queue has set the sink.
 */
#include "python/ext/lines.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "net/diag.h"
#include "python/ext/convert.h"

namespace tavrin::py {
namespace {

// Beyond this the oldest lines are dropped (a flood while nobody drains).
constexpr size_t kMaxQueued = 1000;

// mu guards lines and dropped; cv is notified after every push.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t dropped = 0;
};

// Never freed: runtime threads may still queue a line during exit.
Queue& queue() {
  // Heap-allocated and never destroyed, so no exit-time destructor runs while threads still use
  // it.
  static Queue* q = new Queue();
  return *q;
}

void queue_line(const std::string& line) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mu);
    // At 1000 queued lines, the 1001st push removes the oldest and raises dropped to 1.
    if (q.lines.size() >= kMaxQueued) {
      q.lines.pop_front();
      ++q.dropped;
    }
    q.lines.push_back(line);
  }
  // Notifying after the lock is released lets a woken waiter take mu at once.
  q.cv.notify_all();
}

std::deque<std::string> take_all(size_t* dropped) {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  *dropped = std::exchange(q.dropped, 0);
  return std::exchange(q.lines, {});
}

// Refusals are errors; everything else is a warning the program can go on
// with.
const char* level_of(const std::string& line) {
  // A plain substring match anywhere in the line, case-sensitive.
  return line.find("refused") != std::string::npos ? "error" : "warning";
}

bool log_one(PyObject* logger, const char* level, const std::string& line) {
  // "replace" turns invalid UTF-8 into U+FFFD instead of failing the call.
  PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()),
                                        "replace");
  if (text == nullptr) return false;
  // The line goes as the message itself, with no arguments, so that a "%"
  // in it is never taken for a format.
  PyObject* r = PyObject_CallMethod(logger, level, "O", text);
  Py_DECREF(text);
  if (r == nullptr) return false;
  Py_DECREF(r);
  return true;
}

}  // namespace

void install_line_queue() { net::set_line_sink(queue_line); }

bool log_lines(const std::vector<std::string>& first) {
  size_t dropped = 0;
  std::deque<std::string> lines = take_all(&dropped);
  lines.insert(lines.begin(), first.begin(), first.end());
  // When there is nothing to log, logging is never imported.
  if (lines.empty() && dropped == 0) return true;
  PyObject* logging = PyImport_ImportModule("logging");
  if (logging == nullptr) return false;
  PyObject* logger = PyObject_CallMethod(logging, "getLogger", "s", "tavrin_swarm");
  Py_DECREF(logging);
  if (logger == nullptr) return false;
  bool ok = true;
  if (dropped != 0) {
    ok = log_one(logger, "warning",
                 "tavrin: " + std::to_string(dropped) + " earlier lines were dropped");
  }
  for (const std::string& line : lines) {
    // After the first logging call that raises, the loop stops and that exception is returned.
    if (!ok) break;
    ok = log_one(logger, level_of(line), line);
  }
  Py_DECREF(logger);
  return ok;
}

bool log_queued_lines() { return log_lines({}); }

const char kPumpLinesDoc[] =
    "_pump_lines($module, timeout, /)\n--\n\n"
    "Wait up to timeout seconds for diagnostic lines and log them to the logger "
    "'tavrin_swarm'. Returns how many were logged. Used by the package's "
    "background thread.";

PyObject* pump_lines(PyObject*, PyObject* arg) {
  const double timeout = PyFloat_AsDouble(arg);
  if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
  // Negative and NaN timeouts both compare false and become a zero wait.
  const auto limit = std::chrono::duration<double>(timeout > 0 ? timeout : 0);
  size_t waiting = 0;
  {
    // The interpreter lock is not held inside this scope, so the wait blocks no Python thread; the
    // scope ends before logging, which needs the lock.
    Unlocked unlocked;
    Queue& q = queue();
    std::unique_lock lock(q.mu);
    q.cv.wait_for(lock, limit, [&q] { return !q.lines.empty() || q.dropped != 0; });
    // Counted at wake-up; log_queued_lines takes whatever is queued by the time it runs.
    waiting = q.lines.size();
  }
  if (!log_queued_lines()) return nullptr;
  return PyLong_FromSize_t(waiting);
}

}  // namespace tavrin::py
