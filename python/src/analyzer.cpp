// AnalysisResult, Collector, Analyzer and analyzer_pair: scoring the most recent span of a
// stream, collected on the audio thread and analysed on another.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "audio.h"
#include "classes.h"
#include "convert.h"
#include "error.h"
#include "gil.h"
#include "record_members.h"

namespace zel_sdk {

namespace {

// The shortest digits that read back as the same float, placed without an exponent: 1e20 is
// "100000000000000000000", 1e-7 "0.0000001", 1.0 "1".
std::string shortest(float value) {
  // NaN and the infinities must leave here: their to_chars text has no exponent, so the search for
  // 'e' below would find nothing.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];  // "-d.ddddddddde-xx" at most
  // Without a precision argument, to_chars gives the shortest text that reads back as the same
  // float, and the scientific form guarantees an exponent to parse: 0.15f becomes "1.5e-01".
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  // to_chars fails only when the text does not fit. Sign, point, at most 9 digits and 4 exponent
  // characters make 15, so 32 bytes suffice for every finite float.
  if (error != std::errc()) throw sdk::Panic("cannot format an analysis score");
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = text.front() == '-';
  const std::size_t e = text.find('e');
  std::string digits;
  // Keeps only the significant digits between the sign and the 'e': "-1.25e+01" gives "125". Zero
  // arrives as "0e+00" and leaves the single digit "0".
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is skipped; otherwise "1e+20" would
  // fail to parse and leave the exponent at 0.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // The value is below 1, so -point zeros go between "0." and the digits. For 1e-7 the exponent is
  // -7 and point is -6, which gives six zeros and then "1"; for 0.15 point is 0 and no zero is
  // added.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The digits end at or before the decimal point, so zeros fill the gap and no point is
    // written. For 1e20 point is 21 with one digit, hence 20 zeros; for 1.0 both are 1 and the
    // result is "1".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The decimal point falls inside the digits: 12.5 has digits "125" and point 2, giving "12.5".
    // Both parts are non-empty here, because point is at least 1 and less than the number of
    // digits.
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Formats the floats themselves, not the doubles that the Python properties return. A score of
// 0.1f therefore prints as 0.1 here, while the property shows 0.10000000149011612.
std::string repr(const AnalysisResult& self) {
  const ZelAnalysisResult& s = self.scores;
  return "AnalysisResult(risk_score=" + shortest(s.risk_score) +
         ", speaker_reverb=" + shortest(s.speaker_reverb) +
         ", speaker_loudness=" + shortest(s.speaker_loudness) +
         ", interfering_speech=" + shortest(s.interfering_speech) + ", noise=" + shortest(s.noise) +
         ", codec_degradation=" + shortest(s.codec_degradation) + ", packet_loss=" + shortest(s.packet_loss) +
         ")";
}

py::tuple analyzer_pair(py::object model) {
  auto& m = to_instance<Model>(model, "model", "Model");
  auto pair = from_model(m, &sdk::analyzer_pair);
  // Both C++ objects own their handles before either Python object exists, so a failure to make
  // one releases both.
  auto collector = std::make_unique<Collector>(Collector{std::move(pair.collector), {}});
  auto analyzer = std::make_unique<Analyzer>(Analyzer{std::move(pair.analyzer), {}});
  // Each cast moves ownership out of the unique_ptr into the new Python object. If the second cast
  // throws, `c` still releases the collector and the unique_ptr the analyzer.
  py::object c = py::cast(std::move(collector));
  py::object a = py::cast(std::move(analyzer));
  return py::make_tuple(c, a);
}

}  // namespace

// The binding sets no keep_alive between the two results or towards the model, so Python may
// collect them in any order. The docstring starts with the "name(args)\n--\n\n" header from which
// CPython derives the text signature; it has to stay first and agree with py::arg.
void define_analyzer_pair(py::module_& m) {
  m.def("analyzer_pair", &analyzer_pair, py::arg("model"),
        "analyzer_pair(model)\n--\n\n"
        "Creates a Collector and an Analyzer that share one analysis model.\n\n"
        "The collector belongs in the audio thread: it takes each block of the stream and keeps the "
        "model's span of recent audio without allocating. The analyzer, on another thread, scores "
        "the most recently collected span on request; analysis runs the network and is not real-time "
        "safe. An analysis before the model's span has been collected scores silence in the tail of "
        "the input.\n\n"
        "Args:\n    model (Model): an analysis model.\n\n"
        "Returns:\n    tuple[Collector, Analyzer]: the pair.\n\n"
        "Raises:\n"
        "    ModelTypeUnsupportedError: the model is not an analysis model, lies beyond the model bounds "
        "(README, \"Model bounds\"), or its network cannot be built or run in the working memory it stores "
        "(or that memory cannot be had); the error does not say which.\n"
        "    InternalError: the telemetry session cannot be started.\n\n"
        "Example:\n"
        "    >>> collector, analyzer = analyzer_pair(model)\n"
        "    >>> collector.initialize(ProcessorConfig.optimal(model))\n"
        "    >>> collector.buffer(block)          # audio thread\n"
        "    >>> result = analyzer.analyze_buffered()   # worker thread");
}

// Binds no constructor, so calling the class from Python raises TypeError; instances come from
// Analyzer.analyze_buffered().
void define_analysis_result(py::module_& m) {
  py::class_<AnalysisResult> cls(m, "AnalysisResult", py::is_final(),
                                 "The seven scores of one analysis.\n\n"
                                 "Each lies in 0.0 - 1.0 for a well-behaved model; lower is less problematic "
                                 "for all but speaker_loudness.");
  // One row per property: the pointer to member picks the score, so a single getter body serves
  // the whole table.
  struct Field {
    const char* name;
    float ZelAnalysisResult::*member;
    const char* doc;
  };
  // A new score needs a row here and a term in repr(), which lists the same fields by hand in the
  // same order.
  static constexpr Field kFields[] = {
      {"risk_score", &ZelAnalysisResult::risk_score, "Overall risk that the audio is impaired."},
      {"speaker_reverb", &ZelAnalysisResult::speaker_reverb, "Reverberation of the speaker's voice."},
      {"speaker_loudness", &ZelAnalysisResult::speaker_loudness, "Loudness of the speaker's voice."},
      {"interfering_speech", &ZelAnalysisResult::interfering_speech, "Competing speech besides the speaker."},
      {"noise", &ZelAnalysisResult::noise, "Background noise."},
      {"codec_degradation", &ZelAnalysisResult::codec_degradation, "Degradation by audio coding."},
      {"packet_loss", &ZelAnalysisResult::packet_loss, "Packet loss."},
  };
  for (const Field& field : kFields) {
    // The getter is stored in the Python class and runs long after this loop, so it captures its
    // own copy of the member pointer.
    auto member = field.member;
    // Widening to double is exact and matches Python's float. With no setter bound, assigning to
    // the property raises AttributeError.
    cls.def_property_readonly(
        field.name, [member](const AnalysisResult& self) { return static_cast<double>(self.scores.*member); },
        field.doc);
  }
  cls.def("__repr__", &repr);
}

// Like AnalysisResult, the class has no constructor binding; analyzer_pair() makes the instances.
// Both methods hand self.borrow to their helper together with the work, so access to the collector
// is tracked per object.
void define_collector(py::module_& m) {
  py::class_<Collector>(m, "Collector", py::is_final(),
                        "The audio side of an analyzer pair: collects the stream on the audio thread.\n\n"
                        "Made by analyzer_pair(). buffer() allocates nothing and takes no lock; the "
                        "Analyzer of the pair scores what it collected, from another thread.")
      .def(
          "initialize",
          [](Collector& self, py::object config) { initialize_record(self.borrow, self.collector, config); },
          py::arg("config"),
          "initialize($self, config)\n--\n\n"
          "Initialises the collector for a sample rate and block size and clears what it collected.\n\n"
          "Allocates memory: must not be called from audio threads.\n\n"
          "Args:\n    config (ProcessorConfig): the audio format.\n\n"
          "Raises:\n"
          "    AudioConfigUnsupportedError: a rate outside 8000 - 192000 Hz or a refused block size.")
      .def(
          "buffer",
          [](Collector& self, py::object buffer) {
            // This callback can run without the interpreter lock, so it must not touch Python
            // objects; it uses only the raw sample pointer, the count and the C++ collector. Its
            // return value carries the collector's outcome back to read_audio.
            read_audio(self.borrow, buffer, "buffer", [&](const float* samples, std::size_t count) {
              return self.collector.buffer(samples, count);
            });
          },
          py::arg("buffer"),
          "buffer($self, buffer)\n--\n\n"
          "Collects one block of audio; meant for the audio thread.\n\n"
          "The array is only read, a contiguous one in place and without the interpreter lock: do "
          "not write it until the call returns.\n\n"
          "Args:\n    buffer (numpy.ndarray): one-dimensional float32 samples, any strides.\n\n"
          "Raises:\n"
          "    NotInitializedError: the collector was never initialised.\n"
          "    AudioConfigMismatchError: the block's length does not fit the configuration.");
}

// The three methods use the object's borrow state differently: reset() takes it shared,
// analyze_buffered() takes it exclusively, and terminate_session() leaves it to end_session.
void define_analyzer(py::module_& m) {
  py::class_<Analyzer>(m, "Analyzer", py::is_final(),
                       "The worker side of an analyzer pair: scores the most recently collected span.\n\n"
                       "Made by analyzer_pair(). Analysis runs the network on the calling thread and is "
                       "not real-time safe: call it from a worker thread, not from the audio thread.")
      .def(
          "reset",
          [](Analyzer& self) {
            // Held until the method returns, so it covers the reset. The interpreter lock is not
            // released here, as the call has nothing to wait for.
            SharedBorrow borrow(self.borrow);
            self.analyzer.reset();
          },
          "reset($self)\n--\n\n"
          "Clears analyzer and collector state: analyses score silence until the collector has "
          "collected anew. A single flag store, so it may be called from audio threads.")
      .def(
          "analyze_buffered",
          [](Analyzer& self) {
            // Other Python threads can call into this same object once the interpreter lock is
            // released, so the borrow has to cover the whole analysis. Declared outside the inner
            // scope, it is both taken and given up with that lock held.
            ExclusiveBorrow borrow(self.borrow);
            // The optional lets the result be built inside the inner scope and still be used after
            // it, without needing an empty Result to start from.
            std::optional<sdk::Result<ZelAnalysisResult>> result;
            {
              // The inner scope ends before the result is unwrapped, so the interpreter lock is
              // held again by then. Nothing inside this scope may use a Python object.
              GilReleased nogil;
              result.emplace(self.analyzer.analyze_buffered());
            }
            // Needs the interpreter lock, because a failed analysis becomes a Python exception and
            // a successful one a new Python object. unwrap is evaluated first, so no
            // AnalysisResult is made on failure.
            return std::make_unique<AnalysisResult>(AnalysisResult{unwrap(std::move(*result))});
          },
          "analyze_buffered($self)\n--\n\n"
          "Scores the most recently collected span of audio.\n\n"
          "Not real-time safe; the interpreter lock is released meanwhile. Before the collector has "
          "gathered the model's span, the missing part is scored as silence.\n\n"
          "Returns:\n    AnalysisResult: the seven scores.\n\n"
          "Raises:\n"
          "    InternalError: the collected frames do not fit the model.\n"
          "    ProcessingNotAllowedError: the telemetry session was terminated.")
      .def(
          "terminate_session", [](Analyzer& self) { end_session(self.borrow, self.analyzer); },
          "terminate_session($self)\n--\n\n"
          "Ends the analyzer's telemetry session; afterwards analyze_buffered() raises "
          "ProcessingNotAllowedError. May wait for the telemetry thread, without the interpreter lock.");
}

}  // namespace zel_sdk
