// FileAnalyzer: an analyzer pair run over whole buffers, window by window.

#include <memory>
#include <optional>
#include <vector>

#include "audio.h"
#include "classes.h"
#include "convert.h"
#include "error.h"
#include "gil.h"
#include "record_members.h"

namespace zel_sdk {

namespace {

// Converts and checks the model argument first, then builds the analyzer pair from it; a failure
// in either raises before a FileAnalyzer exists. The Python model object is stored beside the
// analyzer, which works on that model's handle, so the handle's owner stays referenced for as long
// as the analyzer does.
std::unique_ptr<FileAnalyzer> create(py::object model) {
  auto& m = to_instance<Model>(model, "model", "Model");
  auto pair = from_model(m, &sdk::analyzer_pair);
  return std::make_unique<FileAnalyzer>(
      FileAnalyzer{model, sdk::FileAnalyzer(m.model.handle(), std::move(pair)), {}});
}

py::list analyze(FileAnalyzer& self, py::object audio, py::object sample_rate, py::object step_samples) {
  // The arguments are converted while the GIL is held and before the borrow is taken, so a refused
  // argument raises without touching the analyzer.
  const AudioView view = audio_view(audio, "audio");
  const std::uint32_t rate = to_u32(sample_rate, "sample_rate");
  std::optional<std::uint64_t> step;
  // None leaves the optional empty, which tells the analyzer to choose the step itself; a step of
  // 0 is passed on as a real value and is not taken for None.
  if (!step_samples.is_none()) step = to_usize(step_samples, "step_samples");
  // Held until the function returns, so it also covers the stretch without the GIL, when another
  // Python thread could call into the same object.
  ExclusiveBorrow borrow(self.borrow);

  // Declared outside the inner block so that the result outlives it: the scores are produced
  // without the GIL, but unwrap may raise a Python error and must run after the GIL is back.
  std::optional<sdk::Result<std::vector<ZelAnalysisResult>>> results;
  {
    // Destroyed last in this block, after the samples. Nothing between here and the closing brace
    // may touch a Python object.
    GilReleased nogil;
    const AudioSamples samples(view);  // a strided view is gathered once
    results.emplace(self.analyzer.analyze(samples.data(), samples.size(), rate, step));
  }
  const std::vector<ZelAnalysisResult> scores = unwrap(std::move(*results));
  // The list is created at its final length with empty slots, so the loop must fill each index
  // before the list is returned. Three scores give slots 0, 1 and 2, in the order of the
  // analyzer's vector.
  py::list out(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i)
    out[i] = py::cast(std::make_unique<AnalysisResult>(AnalysisResult{scores[i]}));
  return out;
}

}  // namespace

void define_file_analyzer(py::module_& m) {
  py::class_<FileAnalyzer>(
      m, "FileAnalyzer", py::is_final(),
      "FileAnalyzer(model)\n--\n\n"
      "Analysis of audio already in memory, in windows of five seconds.\n\n"
      "It runs an analyzer pair over a whole buffer and returns one AnalysisResult per "
      "window. It keeps its Model alive; its telemetry session ends when it is "
      "released.\n\n"
      "Args:\n    model (Model): an analysis model.\n\n"
      "Raises:\n"
      "    ModelTypeUnsupportedError: the model is not an analysis model, lies beyond the model bounds "
      "(README, \"Model bounds\"), or its network cannot be built or run in the working memory it stores (or "
      "that memory cannot be had); the error does not say which.\n"
      "    InternalError: the telemetry session cannot be started.\n\n"
      "Example:\n"
      "    >>> results = FileAnalyzer(model).analyze(recording, 16000)")
      .def(py::init(&create), py::arg("model"),
           "__init__(self, model)\n--\n\nCreates the analyzer; see the class documentation.")
      .def("analyze", &analyze, py::arg("audio"), py::arg("sample_rate"),
           py::arg("step_samples") = py::none(),
           "analyze($self, audio, sample_rate, step_samples=None)\n--\n\n"
           "Scores a whole recording window by window.\n\n"
           "Windows are 5 * sample_rate samples long and start every step_samples samples (default: "
           "one window, so they do not overlap); a recording no longer than one window gives one "
           "window. Each window is scored on its own, its missing samples as zeros. The analyzer "
           "scores the end of a window longer than its model's span. Not real-time safe; the "
           "interpreter lock is released for the whole analysis.\n\n"
           "Args:\n"
           "    audio (numpy.ndarray): one-dimensional float32 samples, any strides.\n"
           "    sample_rate (int): the recording's sample rate in Hz.\n"
           "    step_samples (int | None): the distance between window starts; None for one window.\n\n"
           "Returns:\n    list[AnalysisResult]: one result per window, in window order.\n\n"
           "Raises:\n"
           "    AudioConfigUnsupportedError: a zero sample rate or step, or a rate the model refuses.");
}

}  // namespace zel_sdk
