/*
 * Creates the module's Python exception classes from one static table and converts SDK errors into
 * them. create_exception_types fills g_types, index for index with kClasses, and must run before
 * an error is converted. to_py_err then picks a row by status or shape and packs the class with
 * its constructor arguments into a DeferredError; restore makes that the pending Python error, and
 * raise does both and throws. Panics take a separate path, through a translator, to a class
 * outside Exception.
 */
#include "error.h"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/status_table.h"
#include "convert.h"

namespace zel_sdk {

namespace {

// Every class stores its constructor arguments; `details` and `error_code` are used only by the
// two classes that have them.
struct ExceptionObject {
  // base must stay first: the object is cast to and from PyObject and passed to the built-in
  // exception's own slot functions. The other fields start zeroed, so message and details are null
  // until an initializer has succeeded.
  PyBaseExceptionObject base;
  PyObject* message;
  PyObject* details;
  int error_code;
};

// Selects the initializer and the exposed attributes in create_class.
enum class Shape { Message, Download, Unknown };

struct ExceptionClass {
  const char* name;     // short name
  const char* tp_name;  // "zel_sdk.<name>"
  const char* doc;      // text signature, then the class text
  // Used by init_message; the part after the colon names the class in argument-count errors. "O"
  // accepts any object, which leaves the type check to check_str and its own wording.
  const char* init_format;
  Shape shape;
  ZelErrorCode status;  // raised for this status; 0 when none maps to it
  const char* message;  // the fixed message raised for that status
};

constexpr const char* kMessageDoc = "The error message.";

// One row per status of the table (its rows 0 and 1 have no class and are skipped), then the
// classes that no status raises.
#define ZEL_SDK_EXCEPTION_CLASS(name, value, py_class, message, py_doc)                                      \
  {py_class, "zel_sdk." py_class, py_class "(message)\n--\n\n" py_doc, "O:" py_class, Shape::Message, value, \
   message},

// clang-format off
constexpr ExceptionClass kClasses[] = {
    ZEL_STATUS_TABLE(ZEL_SDK_EXCEPTION_CLASS)
    {"ParameterFixedError", "zel_sdk.ParameterFixedError",
     "ParameterFixedError(message)\n--\n\n"
     "The requested parameter is read-only for this model type and cannot be modified.\n\n"
     ".. deprecated::\n    This error is no longer raised by the SDK.",
     "O:ParameterFixedError", Shape::Message, 0, ""},
    {"ModelDownloadError", "zel_sdk.ModelDownloadError",
     "ModelDownloadError(message, details)\n--\n\nModel download error occurred.",
     "OO:ModelDownloadError", Shape::Download, 0, ""},
    {"UnknownError", "zel_sdk.UnknownError",
     "UnknownError(message, error_code)\n--\n\nUnknown error code encountered.",
     "OO:UnknownError", Shape::Unknown, 0, ""},
};
// clang-format on
#undef ZEL_SDK_EXCEPTION_CLASS

constexpr std::size_t kClassCount = std::size(kClasses);

// Created once, never released: the types outlive every module object.
PyObject* g_types[kClassCount] = {};
// Set by create_exception_types; null before that.
PyObject* g_panic = nullptr;

PyMemberDef kMessageMembers[] = {
    {"message", T_OBJECT_EX, offsetof(ExceptionObject, message), READONLY, kMessageDoc},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef kDownloadMembers[] = {
    {"message", T_OBJECT_EX, offsetof(ExceptionObject, message), READONLY, kMessageDoc},
    {"details", T_OBJECT_EX, offsetof(ExceptionObject, details), READONLY, "The downloader's error text."},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef kUnknownMembers[] = {
    {"message", T_OBJECT_EX, offsetof(ExceptionObject, message), READONLY, kMessageDoc},
    {"error_code", T_INT, offsetof(ExceptionObject, error_code), READONLY,
     "The status code, as a signed 32-bit value."},
    {nullptr, 0, 0, 0, nullptr},
};

ExceptionObject* as_exception(PyObject* self) { return reinterpret_cast<ExceptionObject*>(self); }

PyTypeObject* exception_base() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

bool check_str(PyObject* value, const char* name) {
  if (PyUnicode_Check(value)) return true;
  set_argument_type_error(value, name, "str");
  return false;
}

// BaseException.__init__ refuses keywords; these take every argument by position or keyword.
// `args` stays the positional tuple, as BaseException keeps it.
void store(PyObject* self, PyObject* args, PyObject* message, PyObject* details) {
  // Each new reference is taken before the old one is dropped, so calling __init__ again with the
  // same objects is sound. For ModelDownloadError("a", details="b"), args is ("a",) while details
  // is "b".
  ExceptionObject* e = as_exception(self);
  Py_INCREF(args);
  Py_XSETREF(e->base.args, args);
  Py_INCREF(message);
  Py_XSETREF(e->message, message);
  Py_XINCREF(details);
  Py_XSETREF(e->details, details);
}

// An init slot receives no extra data, so the row index is a template parameter and each class
// gets its own function with its own format.
template <std::size_t I>
int init_message(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"message", nullptr};
  PyObject* message = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwds, kClasses[I].init_format, const_cast<char**>(keywords),
                                  &message) == 0)
    return -1;
  if (!check_str(message, "message")) return -1;
  store(self, args, message, nullptr);
  return 0;
}

int init_download(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"message", "details", nullptr};
  PyObject* message = nullptr;
  PyObject* details = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwds, "OO:ModelDownloadError", const_cast<char**>(keywords), &message,
                                  &details) == 0)
    return -1;
  // Both texts are checked before store, so a refused call leaves the object's fields as they
  // were.
  if (!check_str(message, "message") || !check_str(details, "details")) return -1;
  store(self, args, message, details);
  return 0;
}

int init_unknown(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"message", "error_code", nullptr};
  PyObject* message = nullptr;
  PyObject* code = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwds, "OO:UnknownError", const_cast<char**>(keywords), &message,
                                  &code) == 0)
    return -1;
  if (!check_str(message, "message")) return -1;
  std::int32_t error_code = 0;
  // Converted before anything is stored, so an error code outside the signed 32-bit range changes
  // nothing.
  if (!index_to_i32(code, "error_code", error_code)) return -1;
  store(self, args, message, nullptr);
  as_exception(self)->error_code = error_code;
  return 0;
}

// Reports every reference this layer owns, including the one to the heap type, then lets the base
// report args and its other fields. A new object field here must be added to clear and dealloc
// too.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_exception(self)->message);
  Py_VISIT(as_exception(self)->details);
  return exception_base()->tp_traverse(self, visit, arg);
}

int clear(PyObject* self) {
  Py_CLEAR(as_exception(self)->message);
  Py_CLEAR(as_exception(self)->details);
  return exception_base()->tp_clear(self);
}

// The texts first, then the built-in exception's own deallocation, then the reference to the
// (heap) type that every instance holds.
void dealloc(PyObject* self) {
  // The base's tp_dealloc frees the memory, so the type is read beforehand. Untracking comes first
  // so that the collector never visits a partly cleared object.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(as_exception(self)->message);
  Py_CLEAR(as_exception(self)->details);
  exception_base()->tp_dealloc(self);
  Py_DECREF(type);
}

// Returns a new reference, or null with the Python error set. The slot array may be local because
// the type is built from it during the call.
template <std::size_t I>
PyObject* create_class() {
  const ExceptionClass& c = kClasses[I];
  void* init = nullptr;
  PyMemberDef* members = nullptr;
  switch (c.shape) {
    case Shape::Message:
      init = reinterpret_cast<void*>(&init_message<I>);
      members = kMessageMembers;
      break;
    case Shape::Download:
      init = reinterpret_cast<void*>(&init_download);
      members = kDownloadMembers;
      break;
    case Shape::Unknown:
      init = reinterpret_cast<void*>(&init_unknown);
      members = kUnknownMembers;
      break;
  }
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(c.doc)},
      {Py_tp_init, init},
      {Py_tp_members, members},
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
      {0, nullptr},
  };
  PyType_Spec spec = {c.tp_name, static_cast<int>(sizeof(ExceptionObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  return PyType_FromSpecWithBases(&spec, PyExc_Exception);
}

// The comparison with ZelErrorCode_NullPointer skips the classless rows and those carrying status
// 0, so such a status is not matched to a class by accident. kClassCount means not found.
std::size_t index_of_status(ZelErrorCode status) {
  for (std::size_t i = 0; i < kClassCount; ++i)
    if (kClasses[i].status > ZelErrorCode_NullPointer && kClasses[i].status == status) return i;
  return kClassCount;
}

// Returns the first match. That is unambiguous for Download and Unknown, which have one row each.
std::size_t index_of_shape(Shape shape) {
  for (std::size_t i = 0; i < kClassCount; ++i)
    if (kClasses[i].shape == shape) return i;
  return kClassCount;
}

py::object new_str(const std::string& text) {
  // Invalid UTF-8 becomes replacement characters, so a badly encoded error text still reaches the
  // user.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw sdk::Panic("cannot create the exception message");
  return py::reinterpret_steal<py::object>(s);
}

class GilIfNeeded {
 public:
  // Takes the GIL only if this thread lacks it, and the destructor releases only what was taken
  // here. A caller already holding it keeps it.
  GilIfNeeded() : taken_(PyGILState_Check() == 0) {
    if (taken_) state_ = PyGILState_Ensure();
  }
  ~GilIfNeeded() {
    if (taken_) PyGILState_Release(state_);
  }
  GilIfNeeded(const GilIfNeeded&) = delete;
  GilIfNeeded& operator=(const GilIfNeeded&) = delete;

 private:
  bool taken_;
  PyGILState_STATE state_{};
};

}  // namespace

void create_exception_types() {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // The index must be a compile-time constant for create_class, hence the fold over all
          // rows, run in table order. Rows with an empty name leave a null entry in g_types, which
          // exception_type skips.
          if (kClasses[I].name[0] == '\0') return;
          PyObject* type = create_class<I>();
          if (type == nullptr) throw py::error_already_set();
          g_types[I] = type;
        }(),
        ...);
  }
  (std::make_index_sequence<kClassCount>{});
  g_panic = PyErr_NewExceptionWithDoc(
      "zel_sdk.PanicException",
      "Raised when the binding layer meets a broken invariant (a bug in the library or its wrapper).\n\n"
      "Derives from BaseException, so ``except Exception`` does not catch it.",
      PyExc_BaseException, nullptr);
  if (g_panic == nullptr) throw py::error_already_set();
}

// Returns a borrowed reference, or null for an unknown name or before the types exist.
PyObject* exception_type(std::string_view name) {
  for (std::size_t i = 0; i < kClassCount; ++i)
    if (g_types[i] != nullptr && name == kClasses[i].name) return g_types[i];
  return nullptr;
}

PyObject* panic_type() { return g_panic; }

void register_panic_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      // An exception other than Panic leaves this handler again, and pybind11 then offers it to
      // the next translator.
      std::rethrow_exception(p);
    } catch (const sdk::Panic& panic) {
      PyErr_SetString(g_panic, panic.what());
    }
  });
}

void DeferredError::restore() && {
  // value is not an exception instance: Python calls the class with it, a tuple supplying several
  // arguments and a str just one, so the initializers above check these values as well. The
  // members are emptied afterwards, so destroying this object later touches no reference count.
  PyErr_SetObject(type.ptr(), value.ptr());
  type = py::object();
  value = py::object();
}

DeferredError to_py_err(sdk::ZelError error) {
  // Lets a thread without the GIL convert an error. Declared before out, it is released last, so
  // the Python references are created and moved while the GIL is held.
  GilIfNeeded gil;
  DeferredError out;
  switch (error.kind()) {
    case sdk::ZelError::Kind::ModelDownload: {
      out.type = py::reinterpret_borrow<py::object>(g_types[index_of_shape(Shape::Download)]);
      // The text "timeout" gives the message "Model download error: timeout" and the details
      // "timeout".
      out.value = py::make_tuple(new_str("Model download error: " + error.text()), new_str(error.text()));
      break;
    }
    case sdk::ZelError::Kind::Unknown: {
      out.type = py::reinterpret_borrow<py::object>(g_types[index_of_shape(Shape::Unknown)]);
      out.value = py::make_tuple(new_str("Unknown error code: " + std::to_string(error.status())),
                                 py::int_(static_cast<std::int32_t>(error.status())));
      break;
    }
    default: {  // a tabled status: its class and fixed message
      const std::size_t i = index_of_status(error.status());
      // Checked before indexing, because kClassCount is one past the end of g_types and kClasses.
      if (i == kClassCount) throw sdk::Panic("status without an exception class");
      out.type = py::reinterpret_borrow<py::object>(g_types[i]);
      out.value = new_str(kClasses[i].message);
      break;
    }
  }
  return out;
}

void raise(sdk::ZelError error) {
  // The caller must hold the GIL: the one to_py_err may take is released before restore runs. The
  // order matters, since error_already_set captures the error that restore has just set.
  to_py_err(std::move(error)).restore();
  throw py::error_already_set();
}

}  // namespace zel_sdk
