#pragma once
// The C++ objects behind the module's classes, and the functions that define each class on the
// module. Every object that has methods carries its borrow flag; every class's instances reach
// its members only once constructed (construction.h).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "borrow.h"
#include "construction.h"
#include "sdk/analyzer.h"
#include "sdk/async_classes.h"
#include "sdk/model.h"
#include "sdk/otel.h"
#include "sdk/processor.h"
#include "sdk/vad.h"

namespace zel_sdk {

namespace py = pybind11;

struct Model {
  sdk::Model model;
  BorrowFlag borrow;
};

struct OtelConfig {
  bool enable = false;
  std::optional<std::string> session_id;
  std::uint32_t export_interval_ms = 0;
  BorrowFlag borrow;

  [[nodiscard]] sdk::OtelSettings settings() const { return {enable, session_id, export_interval_ms}; }
};

struct ProcessorConfig {
  std::uint32_t sample_rate = 0;
  std::uint64_t block_size = 0;
  bool variable_block_size = false;
  BorrowFlag borrow;
};

// Members of the two parameter enumerations: fixed objects made once, compared by value.
struct ProcessorParameter {
  std::uint32_t value;
  const char* name;
};
struct VadParameter {
  std::uint32_t value;
  const char* name;
};
inline constexpr std::uint32_t kVoiceGain = 2;  // ProcessorParameter.VoiceGain, never passed to C

struct Processor {
  sdk::Processor processor;
  BorrowFlag borrow;
};

// The awaitable classes: one shared reference to the SDK object, whose cell may outlive this
// object while operations are under way.
struct ProcessorAsync {
  sdk::ProcessorAsync object;
  BorrowFlag borrow;
};

struct VadAsync {
  sdk::VadAsync object;
  BorrowFlag borrow;
};

struct ProcessorContext {
  sdk::ProcessorContext context;
  BorrowFlag borrow;
};

struct EnergyVadContext {
  sdk::EnergyVadContext context;
  BorrowFlag borrow;
};

struct Vad {
  sdk::Vad vad;
  BorrowFlag borrow;
};

struct VadContext {
  sdk::VadContext context;
  BorrowFlag borrow;
};

struct AnalysisResult {
  ZelAnalysisResult scores;
};

struct Collector {
  sdk::Collector collector;
  BorrowFlag borrow;
};

struct Analyzer {
  sdk::Analyzer analyzer;
  BorrowFlag borrow;
};

struct FileAnalyzer {
  py::object model;  // the Model object, kept alive; released after the pair
  sdk::FileAnalyzer analyzer;
  BorrowFlag borrow;
};

// Every class of the module: its arguments are loaded only from constructed instances.
template <class T>
inline constexpr bool kModuleClass =
    std::is_same_v<T, Model> || std::is_same_v<T, OtelConfig> || std::is_same_v<T, ProcessorContext> ||
    std::is_same_v<T, ProcessorConfig> || std::is_same_v<T, ProcessorParameter> ||
    std::is_same_v<T, Processor> || std::is_same_v<T, ProcessorAsync> ||
    std::is_same_v<T, EnergyVadContext> || std::is_same_v<T, VadParameter> || std::is_same_v<T, VadContext> ||
    std::is_same_v<T, Vad> || std::is_same_v<T, VadAsync> || std::is_same_v<T, AnalysisResult> ||
    std::is_same_v<T, Collector> || std::is_same_v<T, Analyzer> || std::is_same_v<T, FileAnalyzer>;

}  // namespace zel_sdk

namespace pybind11::detail {

template <class T>
class type_caster<T, std::enable_if_t<zel_sdk::kModuleClass<T>>> : public zel_sdk::ConstructedOnly<T> {};

}  // namespace pybind11::detail

namespace zel_sdk {

// The asynchronous runtime: built by the first execution, with its exit hook (later executions do
// nothing).
void install_runtime(py::module_& m);
// Ends every download of download_async at its next step (the runtime's exit hook, before it
// waits for the blocking threads).
void end_downloads_for_exit();

// Module functions.
void define_functions(py::module_& m);
void define_analyzer_pair(py::module_& m);

// Class definitions (first execution of the module only), in the module's order.
void define_model(py::module_& m);
void define_otel_config(py::module_& m);
void define_processor_context(py::module_& m);
void define_processor_config(py::module_& m);
void define_processor_parameter(py::module_& m);
void define_processor(py::module_& m);
void define_processor_async(py::module_& m);
void define_energy_vad_context(py::module_& m);
void define_vad_parameter(py::module_& m);
void define_vad_context(py::module_& m);
void define_vad(py::module_& m);
void define_vad_async(py::module_& m);
void define_analysis_result(py::module_& m);
void define_collector(py::module_& m);
void define_analyzer(py::module_& m);
void define_file_analyzer(py::module_& m);

// Reads the telemetry settings of an optional OtelConfig argument (None: no settings).
[[nodiscard]] std::optional<sdk::OtelSettings> otel_settings_of(py::handle otel_config);

// Issues a DeprecationWarning through the warnings machinery; its exception propagates.
void deprecation_warning(const char* text);

}  // namespace zel_sdk
