// ProcessorConfig: the audio format given to every initialise call.

#include <string>

#include "classes.h"
#include "convert.h"
#include "field_property.h"

namespace zel_sdk {

namespace {

// Prints booleans in lower case, so the text is for reading and not for evaluating:
// ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false).
std::string repr(ProcessorConfig& self) {
  SharedBorrow borrow(self.borrow);
  return "ProcessorConfig(sample_rate=" + std::to_string(self.sample_rate) +
         ", block_size=" + std::to_string(self.block_size) +
         ", variable_block_size=" + (self.variable_block_size ? "true" : "false") + ")";
}

// Fills each setting from the argument when one is given and from the model otherwise. Every
// argument is converted before the model is borrowed, so a wrong type is reported without touching
// the model's borrow state.
std::unique_ptr<ProcessorConfig> optimal(py::object model, py::object sample_rate, py::object block_size,
                                         py::object variable_block_size) {
  auto& m = to_instance<Model>(model, "model", "Model");
  // An empty optional stands for None, which keeps "not given" apart from any number: a converted
  // 0 is kept as 0 and does not select the model's default.
  std::optional<std::uint32_t> rate;
  if (!sample_rate.is_none()) rate = to_u32(sample_rate, "sample_rate");
  std::optional<std::uint64_t> block;
  if (!block_size.is_none()) block = to_usize(block_size, "block_size");
  const bool variable = to_bool(variable_block_size, "variable_block_size");

  // One borrow spans both model queries below, so rate and block size are read from the model in
  // the same state.
  SharedBorrow borrow(m.borrow);
  auto config = std::make_unique<ProcessorConfig>();
  config->sample_rate = rate ? *rate : m.model.optimal_sample_rate();
  // Has to follow the rate, because the block size is asked for at the rate just stored, not at
  // the model's own. With sample_rate=44100 and no block size this is optimal_block_size(44100);
  // with both given, the model is not queried at all.
  config->block_size = block ? *block : m.model.optimal_block_size(config->sample_rate);
  // Does not influence the block size chosen above; it is only recorded for the later initialise
  // call.
  config->variable_block_size = variable;
  return config;
}

}  // namespace

void define_processor_config(py::module_& m) {
  py::class_<ProcessorConfig> cls(
      m, "ProcessorConfig", py::is_final(),
      "ProcessorConfig(sample_rate, block_size, variable_block_size=False)\n--\n\n"
      "Audio configuration passed to Processor.initialize(), Vad.initialize(),\n"
      "and Collector.initialize().\n\n"
      "Use ProcessorConfig.optimal() as a starting point, then adjust fields\n"
      "to match your audio stream.");
  // Converts types but does not compare the values with each other or with the supported rates, so
  // a config can exist that initialize() later refuses. Arguments are converted in order, so with
  // several bad ones the first is reported, and the unique_ptr frees the partly filled object.
  cls.def(py::init([](py::object sample_rate, py::object block_size, py::object variable_block_size) {
            auto config = std::make_unique<ProcessorConfig>();
            config->sample_rate = to_u32(sample_rate, "sample_rate");
            config->block_size = to_usize(block_size, "block_size");
            config->variable_block_size = to_bool(variable_block_size, "variable_block_size");
            return config;
          }),
          py::arg("sample_rate"), py::arg("block_size"), py::arg("variable_block_size") = py::bool_(false),
          "__init__(self, sample_rate, block_size, variable_block_size=False)\n--\n\n"
          "Creates the configuration; see the class documentation.")
      .def_static("optimal", &optimal, py::arg("model"), py::arg("sample_rate") = py::none(),
                  py::arg("block_size") = py::none(), py::arg("variable_block_size") = py::bool_(false),
                  "optimal(model, sample_rate=None, block_size=None, variable_block_size=False)\n--\n\n"
                  "Returns a ProcessorConfig pre-filled with the model's optimal settings.\n\n"
                  "Args:\n"
                  "    model (Model): the model the configuration is for.\n"
                  "    sample_rate (int | None): the sample rate in Hz; None chooses the model's native\n"
                  "        rate.\n"
                  "    block_size (int | None): samples per processing call; None chooses the model's\n"
                  "        optimal block size at the sample rate (no buffering latency).\n"
                  "    variable_block_size (bool): allow calls shorter than block_size, at the cost of\n"
                  "        added latency. Default False.\n\n"
                  "Returns:\n    ProcessorConfig: the configuration. Ranges are checked when it is used.\n\n"
                  "Examples:\n"
                  "    All optimal defaults:\n\n"
                  "    >>> config = ProcessorConfig.optimal(model)\n\n"
                  "    A custom sample rate; the block size follows it:\n\n"
                  "    >>> config = ProcessorConfig.optimal(model, sample_rate=44100)\n\n"
                  "    A custom rate and block size:\n\n"
                  "    >>> config = ProcessorConfig.optimal(model, sample_rate=48000, block_size=512)");
  // Each field is bound with the converter the constructor uses for it, so assignment and
  // construction accept the same types. Keep the pairs in step when a field's type changes.
  def_field<&ProcessorConfig::sample_rate, &to_u32>(cls, "sample_rate", "Sample rate in Hz (8000 - 192000)");
  def_field<&ProcessorConfig::block_size, &to_usize>(
      cls, "block_size",
      "Number of samples provided to each processing call.\n"
      "Note that using a non-optimal block size increases latency.");
  def_field<&ProcessorConfig::variable_block_size, &to_bool>(
      cls, "variable_block_size", "Allows calls shorter than block_size at the cost of added latency.");
  cls.def("__repr__", &repr);
}

}  // namespace zel_sdk
