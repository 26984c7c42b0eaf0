// Model: one loaded model file.

#include <cstring>

#include "classes.h"
#include "convert.h"
#include "error.h"

namespace zel_sdk {

namespace {

std::unique_ptr<Model> from_file(py::object path) {
  const std::string text = to_path(path, "path");
  return std::make_unique<Model>(Model{unwrap(sdk::Model::from_file(text)), {}});
}

py::str get_id(Model& self) {
  SharedBorrow borrow(self.borrow);
  if (const char* id = self.model.id()) {
    PyObject* text = PyUnicode_DecodeUTF8(id, static_cast<Py_ssize_t>(std::strlen(id)), "strict");
    if (text != nullptr) return py::reinterpret_steal<py::str>(text);
    PyErr_Clear();
  }
  return py::str("unknown");
}

}  // namespace

void define_model(py::module_& m) {
  py::class_<Model>(m, "Model", py::is_final(),
                    "A loaded model file: a high-level wrapper around the C library's model handle.\n\n"
                    "It offers a safe interface to the library and manages memory automatically: the "
                    "model is released when the object is, and processors, detectors and analyzers made "
                    "from it keep what they need, so the Model may be dropped before them.\n\n"
                    "Example:\n"
                    "    >>> model = Model.from_file(\"denoiser.zelmodel\")\n"
                    "    >>> processor = Processor(model)\n"
                    "    >>> config = ProcessorConfig.optimal(model)\n"
                    "    >>> processor.initialize(config)")
      .def_static("from_file", &from_file, py::arg("path"),
                  "from_file(path)\n--\n\n"
                  "Creates a new model instance from a file.\n\n"
                  "Several models can be loaded at once, for enhancement, voice activity detection or "
                  "analysis. The file is opened, mapped and fully validated here.\n\n"
                  "Args:\n"
                  "    path (str | pathlib.Path): path to a \".zelmodel\" file, fetched manually from the "
                  "model artifact server.\n\n"
                  "Returns:\n    Model: the loaded model.\n\n"
                  "Raises:\n"
                  "    FileSystemError: the file is missing or cannot be read.\n"
                  "    ModelInvalidError: the file is not a valid model container.\n"
                  "    ModelVersionUnsupportedError: the container has another format version.\n"
                  "    FilePathInvalidError: the path contains a NUL character.\n\n"
                  "Examples:\n"
                  "    >>> model = Model.from_file(\"models/denoiser.zelmodel\")\n"
                  "    >>> model = Model.from_file(pathlib.Path(\"models\") / \"denoiser.zelmodel\")")
      // Downloads by model id, `download(model_id, download_dir)` and its awaitable form
      // `download_async`, are static methods beside from_file.
      .def("get_id", &get_id,
           "get_id($self)\n--\n\n"
           "Returns the model identifier string.\n\n"
           "Returns:\n    str: The model ID string.")
      .def(
          "get_optimal_sample_rate",
          [](Model& self) {
            SharedBorrow borrow(self.borrow);
            return self.model.optimal_sample_rate();
          },
          "get_optimal_sample_rate($self)\n--\n\n"
          "Returns the native sample rate of the model.\n\n"
          "Each model is optimised for one sample rate. Given audio at a higher rate, a model trained "
          "at a lower rate enhances only the frequencies up to its Nyquist limit (an 8 kHz model up to "
          "4 kHz). With an enhancement level below 1.0 the enhanced signal is blended with the input, "
          "so the full spectrum of the input is preserved. The optimal block size changes with the "
          "rate, while the output delay stays constant as long as the optimal block size for that rate "
          "is used. Matching the input rate to the model's native rate is recommended.\n\n"
          "Returns:\n    int: the sample rate in Hz.\n\n"
          "Example:\n    >>> rate = model.get_optimal_sample_rate()  # e.g. 48000")
      .def(
          "get_optimal_block_size",
          [](Model& self, py::object sample_rate) {
            const std::uint32_t rate = to_u32(sample_rate, "sample_rate");
            SharedBorrow borrow(self.borrow);
            return self.model.optimal_block_size(rate);
          },
          py::arg("sample_rate"),
          "get_optimal_block_size($self, sample_rate)\n--\n\n"
          "Returns the optimal block size at a given sample rate.\n\n"
          "Using it avoids internal buffering; any other block size adds buffering latency on top of "
          "the model's base delay. It varies with the rate because each model works on a fixed time "
          "window: 10 ms, for example, is 480 samples at 48 kHz and 160 samples at 16 kHz.\n\n"
          "Args:\n    sample_rate (int): the sample rate in Hz.\n\n"
          "Returns:\n    int: the block size in samples.\n\n"
          "Example:\n    >>> block = model.get_optimal_block_size(16000)");
}

}  // namespace zel_sdk
