// OtelConfig: per-object telemetry settings.

#include <Python.h>

#include <cstdio>
#include <string>

#include "classes.h"
#include "convert.h"
#include "field_property.h"

namespace zel_sdk {

namespace {

// Appends one code point as one to four UTF-8 bytes: the lead byte carries the top bits and each
// later byte six more. U+20AC takes the three-byte branch: 0xE0 | 2 gives E2, 0x80 | 2 gives 82,
// and 0x80 | 0x2C gives AC. It does not check for surrogates; its caller passes printable
// characters only, which excludes them.
void append_utf8(std::string& out, Py_UCS4 c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The id in double quotes: quote, backslash, tab, carriage return, line feed and NUL as
// backslash sequences, other characters that str.isprintable refuses as \u{hex}.
std::string quoted(const std::string& utf8) {
  // With "replace", malformed bytes become U+FFFD instead of an error, so a null result means a
  // real failure such as lack of memory, and that Python error is passed on.
  auto text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
  if (!text) throw py::error_already_set();
  std::string out = "\"";
  // Length and index count code points, not bytes, so a character beyond U+FFFF is one step and an
  // embedded NUL does not end the loop.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (Py_UNICODE_ISPRINTABLE(c)) {
          append_utf8(out, c);
        } else {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        }
    }
  }
  return out + "\"";
}

// The text shows true/false and Some(...)/None, so it is not a Python expression:
// OtelConfig(enable=true, session_id=Some("a"), export_interval_ms=0).
std::string repr(OtelConfig& self) {
  SharedBorrow borrow(self.borrow);
  return std::string("OtelConfig(enable=") + (self.enable ? "true" : "false") + ", session_id=" +
         (self.session_id ? "Some(" + quoted(*self.session_id) + ")" : std::string("None")) +
         ", export_interval_ms=" + std::to_string(self.export_interval_ms) + ")";
}

}  // namespace

// None yields nullopt, which stays distinct from a config whose enable is false: the first leaves
// the decision to the environment, the second is an explicit setting.
std::optional<sdk::OtelSettings> otel_settings_of(py::handle otel_config) {
  if (otel_config.is_none()) return std::nullopt;
  auto& config = to_instance<OtelConfig>(otel_config, "otel_config", "OtelConfig or None");
  // The type check has to come first, because the borrow lives inside the checked object; it then
  // covers the whole settings() call.
  SharedBorrow borrow(config.borrow);
  return config.settings();
}

void define_otel_config(py::module_& m) {
  py::class_<OtelConfig> cls(
      m, "OtelConfig", py::is_final(),
      "OtelConfig(enable, session_id=None, export_interval_ms=0)\n--\n\n"
      "OpenTelemetry configuration for a Processor or Vad.\n\n"
      "Pass it to Processor, ProcessorAsync, Vad or VadAsync to control telemetry per "
      "instance. Without it, the runtime environment decides (ZEL_SDK_OTEL_ENABLE and the "
      "standard OTLP exporter variables).\n\n"
      "Example:\n"
      "    >>> processor = Processor(model, config,\n"
      "    ...     otel_config=OtelConfig(enable=True, session_id=\"my-session\"))");
  cls.def(py::init([](py::object enable, py::object session_id, py::object export_interval_ms) {
            // No borrow is needed here, since Python cannot reach the object until the factory
            // returns. If a conversion throws, the unique_ptr frees the half-filled object.
            auto config = std::make_unique<OtelConfig>();
            config->enable = to_bool(enable, "enable");
            config->session_id = to_optional_str(session_id, "session_id");
            config->export_interval_ms = to_u32(export_interval_ms, "export_interval_ms");
            return config;
          }),
          py::arg("enable"), py::arg("session_id") = py::none(), py::arg("export_interval_ms") = py::int_(0),
          "__init__(self, enable, session_id=None, export_interval_ms=0)\n--\n\n"
          "Creates the configuration; see the class documentation.");
  def_field<&OtelConfig::enable, &to_bool>(
      cls, "enable",
      "Whether to enable OpenTelemetry telemetry.\nOverrides the ZEL_SDK_OTEL_ENABLE environment variable.");
  cls.def_property(
      "session_id",
      [](OtelConfig& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        if (!self.session_id) return py::none();
        return py::str(*self.session_id);
      },
      [](OtelConfig& self, py::object value) {
        // Conversion comes before the borrow and the assignment, so a refused value throws with
        // the old id intact and no borrow held.
        auto session_id = to_optional_str(value, "session_id");
        ExclusiveBorrow borrow(self.borrow);
        self.session_id = std::move(session_id);
      },
      "Optional session ID for telemetry. If None, a random session ID is generated.");
  def_field<&OtelConfig::export_interval_ms, &to_u32>(
      cls, "export_interval_ms",
      "OpenTelemetry metric export interval in milliseconds.\nSet to 0 to use the SDK default of 60,000 ms.");
  cls.def("__repr__", &repr);
}

}  // namespace zel_sdk
