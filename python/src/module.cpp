// The extension module zel_sdk: its multi-phase definition, its execution step, the module
// functions and the order in which functions and types are added.
//
// pybind11's own module macro uses single-phase initialisation, so the definition is written
// here: no per-module state, no method table, one execution step. The first execution defines
// the classes and creates the exception types; a later one (the module executed again through
// importlib) adds the very same type objects to the new module, since pybind11 refuses to
// register a class twice. Nothing of the library runs at import.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <iterator>
#include <string>

#include "awaitable.h"
#include "classes.h"
#include "convert.h"
#include "error.h"
#include "zel.h"

namespace zel_sdk {

namespace {

// The module's types, in the order they are added. A null `define` marks an exception class.
struct TypeEntry {
  const char* name;
  void (*define)(py::module_&);
};

constexpr TypeEntry kTypeOrder[] = {
    {"Model", define_model},
    {"OtelConfig", define_otel_config},
    {"ProcessorContext", define_processor_context},
    {"ProcessorConfig", define_processor_config},
    {"ProcessorParameter", define_processor_parameter},
    {"Processor", define_processor},
    {"ProcessorAsync", define_processor_async},
    {"EnergyVadContext", define_energy_vad_context},
    {"VadParameter", define_vad_parameter},
    {"VadContext", define_vad_context},
    {"Vad", define_vad},
    {"VadAsync", define_vad_async},
    {"AnalysisResult", define_analysis_result},
    {"Collector", define_collector},
    {"Analyzer", define_analyzer},
    {"FileAnalyzer", define_file_analyzer},
    {"ParameterOutOfRangeError", nullptr},
    {"NotInitializedError", nullptr},
    {"AudioConfigUnsupportedError", nullptr},
    {"AudioConfigMismatchError", nullptr},
    {"ProcessingNotAllowedError", nullptr},
    {"InternalError", nullptr},
    {"ParameterFixedError", nullptr},
    {"ModelInvalidError", nullptr},
    {"ModelVersionUnsupportedError", nullptr},
    {"ModelTypeUnsupportedError", nullptr},
    {"FilePathInvalidError", nullptr},
    {"FileSystemError", nullptr},
    {"ModelDataUnalignedError", nullptr},
    {"ModelDownloadError", nullptr},
    {"UnknownError", nullptr},
};

// The type objects of the first execution, reused by later ones. Raw, never released: a static
// Python object would be destroyed after the interpreter has finalised.
PyObject* g_types[std::size(kTypeOrder)] = {};
bool g_defined = false;

void add_object(py::module_& m, const char* name, PyObject* object) {
  if (PyModule_AddObjectRef(m.ptr(), name, object) != 0) throw py::error_already_set();
}

void add_types(py::module_& m) {
  if (g_defined) {
    for (std::size_t i = 0; i < std::size(kTypeOrder); ++i) add_object(m, kTypeOrder[i].name, g_types[i]);
    return;
  }
  create_exception_types();
  create_awaitable_types();
  register_panic_translator();
  for (std::size_t i = 0; i < std::size(kTypeOrder); ++i) {
    const TypeEntry& entry = kTypeOrder[i];
    if (entry.define != nullptr) {
      entry.define(m);
      seal_class(m.attr(entry.name));
      g_types[i] = py::object(m.attr(entry.name)).release().ptr();
    } else {
      g_types[i] = exception_type(entry.name);
      if (g_types[i] == nullptr) throw py::import_error(std::string("no exception class ") + entry.name);
      Py_INCREF(g_types[i]);
      add_object(m, entry.name, g_types[i]);
    }
  }
  g_defined = true;
}

py::str get_sdk_version() { return str_or_unknown(zel_get_sdk_version()); }

}  // namespace

void define_functions(py::module_& m) {
  m.def("get_sdk_version", &get_sdk_version,
        "get_sdk_version()\n--\n\n"
        "Returns the version of the core library used by this package.\n\n"
        "This is the version of the native speech-enhancement library the module calls, which need "
        "not be the version of the Python package itself.\n\n"
        "Returns:\n    str: the library's version string, or \"unknown\" if it cannot be read.");
  m.def(
      "get_compatible_model_version", [] { return zel_get_compatible_model_version(); },
      "get_compatible_model_version()\n--\n\n"
      "Returns the model-file format version this library reads.\n\n"
      "Model files of another format version are refused with ModelVersionUnsupportedError.\n\n"
      "Returns:\n    int: the format version.");
  m.def(
      "set_sdk_id", [](py::object id) { zel_set_sdk_wrapper_id(to_u32(id, "id")); }, py::arg("id"),
      "set_sdk_id(id)\n--\n\n"
      "Records which language wrapper drives the library, for telemetry.\n\n"
      "The first id stored in the process wins and ids above 9 are ignored; creating a Processor, "
      "Vad or analyzer stores the Python wrapper's id, so a later call changes nothing.\n\n"
      "Args:\n    id (int): the wrapper id, 0 to 4294967295.");
}

}  // namespace zel_sdk

namespace {

// The execution step: 0 on success, -1 with the Python error set.
extern "C" int zel_sdk_py(PyObject* module) {
  namespace py = pybind11;
  try {
    if (PyModule_Check(module) == 0) {
      PyErr_Format(PyExc_TypeError, "zel_sdk_py: expected a module, got %s", Py_TYPE(module)->tp_name);
      return -1;
    }
    py::detail::get_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    py::options options;
    options.disable_function_signatures();  // every docstring starts with its own text signature
    zel_sdk::install_runtime(m);
    zel_sdk::define_functions(m);
    zel_sdk::define_analyzer_pair(m);
    zel_sdk::add_types(m);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&zel_sdk_py)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "zel_sdk",  // m_name
    "",         // m_doc: empty; the README's "Using the Python module" is the overview
    0,          // m_size: no per-module state
    nullptr,    // m_methods
    g_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zel_sdk() {
  PYBIND11_CHECK_PYTHON_VERSION
  return PyModuleDef_Init(&g_definition);
}

// The slot array, for interpreters that look for this entry instead (3.11 does not).
extern "C" PYBIND11_EXPORT PyModuleDef_Slot* PyModExport_zel_sdk() { return g_slots; }
