// The Blackboard type: a thin shell over one Replica.
//
// Every method converts its arguments with the interpreter lock held, lets go
// of it for the work on the shared state (so Python threads and the runtime's
// threads run in parallel), and takes it back only to build the result. No
// thread ever asks for the interpreter lock while it holds the state lock.
#include "python/ext/blackboard.h"

#include <exception>
#include <memory>
#include <new>

#include "core/orset.h"
#include "core/replica.h"
#include "net/blob.h"
#include "python/ext/convert.h"
#include "python/ext/trust.h"
#include "python/ext/shield.h"
#include "python/ext/epistemic.h"

namespace tavrin::py {
namespace {

struct BlackboardObject {
  PyObject_HEAD
  // Heap-allocated so the C struct stays plain; the replica itself is shared
  // with anything that outlives the Python object.
  std::shared_ptr<const Replica>* replica;
};

// Runs fn with the interpreter lock released. An exception escaping fn is an
// internal fault: it is turned into a message here, because nothing may cross
// back into the interpreter by unwinding.
template <class Fn>
bool run_unlocked(Fn&& fn, std::string* fault) {
  Unlocked unlocked;
  try {
    fn();
    return true;
  } catch (const std::bad_alloc&) {
    *fault = "out of memory";
  } catch (const std::exception& e) {
    *fault = e.what();
  } catch (...) {
    *fault = "unknown internal failure";
  }
  return false;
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

  std::shared_ptr<const Replica> replica;
  std::string fault;
  // Construction reads files (log, seed) and may hash a large log: no need to
  // hold up other Python threads meanwhile.
  if (!run_unlocked([&] { replica = Replica::open(a); }, &fault)) return raise_internal(fault);

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<BlackboardObject*>(self);
  obj->replica = new (std::nothrow) std::shared_ptr<const Replica>(std::move(replica));
  if (obj->replica == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

void Blackboard_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<BlackboardObject*>(self)->replica;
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

  const Replica& r = replica_of(self);
  if (auto bad = validate_pair(key, value)) {
    return raise_value_error(std::string("rejected contribution: ") + element_error_name(*bad));
  }

  std::string fault;
  if (value.size() > kMaxPayloadBytes) {
    std::expected<std::string, net::OffloadError> ref;
    // The upload may take long; other Python threads keep running meanwhile.
    if (!run_unlocked(
            [&] {
              ref = net::offload_value(value, r.config.r2_url, r.config.api_key, r.blob_key());
            },
            &fault)) {
      return raise_internal(fault);
    }
    if (!ref) {
      if (ref.error().kind == net::OffloadError::kInternal) {
        return raise_internal(ref.error().message);
      }
      return raise_value_error(ref.error().message);
    }
    value = std::move(*ref);
  }

  std::expected<std::string, Fault> root;
  if (!run_unlocked([&] { root = r.write(key, value); }, &fault)) return raise_internal(fault);
  if (!root) return raise_internal(root.error().message);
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

  const Replica& r = replica_of(self);
  const std::optional<SealKey> blob_key = r.blob_key();
  std::expected<std::vector<std::string>, Fault> values;
  std::string fault;
  const bool ok = run_unlocked(
      [&] {
        values = r.values(key);  // takes and releases the state lock
        if (!values) return;
        // Fetches run with no lock at all: a slow blob store must not hold
        // up other threads' work on this replica.
        for (std::string& v : *values) {
          if (net::may_be_blob_ref(v)) v = net::restore_value(v, r.config.r2_url, blob_key);
        }
      },
      &fault);
  if (!ok) return raise_internal(fault);
  if (!values) return raise_internal(values.error().message);
  return list_from_utf8(*values);
}

PyObject* Blackboard_root(PyObject* self, PyObject*) {
  const Replica& r = replica_of(self);
  std::expected<std::string, Fault> root;
  std::string fault;
  if (!run_unlocked([&] { root = r.root(); }, &fault)) return raise_internal(fault);
  if (!root) return raise_internal(root.error().message);
  return from_utf8(*root);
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

const Replica& replica_of(PyObject* self) {
  return **reinterpret_cast<BlackboardObject*>(self)->replica;
}

PyObject* make_blackboard_type(PyObject* /*module*/) { return PyType_FromSpec(&kSpec); }

}  // namespace tavrin::py
