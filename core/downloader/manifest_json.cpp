#include "downloader/manifest_json.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

namespace zel_model_downloader {
namespace {

// nlohmann's SAX callbacks carry no position: the input iterator counts lines
// and columns (in bytes) as the reader consumes it.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  std::size_t offset = 0;  // bytes consumed
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, Position* position) : at_(at), position_(position) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    if (*at_ == '\n') {
      ++position_->line;
      position_->column = 0;
    } else {
      ++position_->column;
    }
    ++at_;
    ++position_->offset;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  Position* position_;
};

// A number whose value no double holds: the reader refuses it wherever it
// stands, an unknown key's value included. Such a number is handed to the
// reader as a zero of the same length ("0e000..."), which keeps every line
// and column, and the decoder remembers where the real one was.
struct Overflow {
  std::size_t begin;
  std::size_t length;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at the start of `text` (the reader's own
// grammar, longest match), or 0 when none starts there.
std::size_t number_length(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// The value as the reader's strtod reads it, whatever the process's locale.
bool is_finite_number(const std::string& number) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return std::isfinite(std::strtod(number.c_str(), nullptr));
  return std::isfinite(strtod_l(number.c_str(), nullptr, c_locale));
}

// Every number outside strings that stands where a value may (after "[", ","
// or ":" or at the start), ends where a value may (white space, ",", "]", "}"
// or the end) and overflows a double. The reader stops at a NUL byte, and so
// does this scan.
std::vector<Overflow> find_overflowing_numbers(std::string_view json) {
  std::vector<Overflow> found;
  bool in_string = false;
  char before = '[';  // the last byte outside white space; the start counts as "["
  for (std::size_t i = 0; i < json.size() && json[i] != '\0'; ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        before = c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') {
      in_string = true;
      continue;
    }
    if ((c == '-' || is_digit(c)) && (before == '[' || before == ',' || before == ':')) {
      const std::size_t length = number_length(json.substr(i));
      const std::size_t end = i + length;
      static constexpr std::string_view kAfterValue(" \t\n\r,]}\0", 8);
      const bool delimited = end == json.size() || kAfterValue.find(json[end]) != std::string_view::npos;
      // At least "0e0" fits in the place of a number; every overflowing one is longer.
      if (length >= 3 && delimited) {
        if (!is_finite_number(std::string(json.substr(i, length)))) found.push_back({i, length});
        i = end - 1;
        before = '0';
        continue;
      }
    }
    before = c;
  }
  return found;
}

// What a JSON value must decode into.
enum class Type : std::uint8_t {
  CachedManifest,
  Manifest,
  Model,
  Metadata,
  IdMap,       // model id -> manifest::Model
  VersionMap,  // version key -> manifest::ModelMetadata
  String,
  OptionalString,
  U64,
  Skip,  // an unknown key's value, or an array element beyond a record's fields
};

bool is_record(Type t) {
  return t == Type::CachedManifest || t == Type::Manifest || t == Type::Model || t == Type::Metadata;
}
bool is_map(Type t) { return t == Type::IdMap || t == Type::VersionMap; }

struct Field {
  const char* name;
  Type type;
  bool optional;
};

constexpr Field kCachedManifestFields[] = {{"fetched_at", Type::U64, false},
                                           {"max_age", Type::U64, false},
                                           {"etag", Type::OptionalString, true},
                                           {"manifest", Type::Manifest, false}};
constexpr Field kManifestFields[] = {{"models", Type::IdMap, false}};
constexpr Field kModelFields[] = {{"versions", Type::VersionMap, false}};
constexpr Field kMetadataFields[] = {
    {"file", Type::String, false}, {"filename", Type::String, false}, {"checksum", Type::String, false}};

struct RecordSpec {
  const char* expectation;
  const char* array_length;  // the array form's expected size
  std::span<const Field> fields;
};

RecordSpec spec(Type t) {
  switch (t) {
    case Type::CachedManifest:
      return {"struct CachedManifest", "struct CachedManifest with 4 elements", kCachedManifestFields};
    case Type::Manifest:
      return {"struct Manifest", "struct Manifest with 1 element", kManifestFields};
    case Type::Model:
      return {"struct Model", "struct Model with 1 element", kModelFields};
    default:
      return {"struct ModelMetadata", "struct ModelMetadata with 3 elements", kMetadataFields};
  }
}

const char* expectation(Type t) {
  if (is_record(t)) return spec(t).expectation;
  if (is_map(t)) return "a map";
  if (t == Type::U64) return "u64";
  return "a string";
}

// Where a field's value goes inside its record.
void* field_target(Type record, void* object, std::size_t index) {
  switch (record) {
    case Type::CachedManifest: {
      auto* c = static_cast<CachedManifest*>(object);
      void* targets[] = {&c->fetched_at, &c->max_age, &c->etag, &c->manifest};
      return targets[index];
    }
    case Type::Manifest:
      return &static_cast<Manifest*>(object)->models;
    case Type::Model:
      return &static_cast<manifest::Model*>(object)->versions;
    default: {
      auto* m = static_cast<manifest::ModelMetadata*>(object);
      void* targets[] = {&m->file, &m->filename, &m->checksum};
      return targets[index];
    }
  }
}

struct Slot {
  Type type;
  void* target;
};

struct Frame {
  Type type;  // a record or a map
  void* target;
  bool array_form;
  std::size_t elements = 0;           // array form: values seen
  std::uint32_t seen = 0;             // object form: one bit per field seen
  Slot pending{Type::Skip, nullptr};  // object form: the slot of the current key
};

class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Decoder(Type root, void* target, const Position* position, std::string_view json,
          const std::vector<Overflow>& overflows)
      : root_{root, target}, position_(position), json_(json), overflows_(overflows) {}

  const std::string& error() const { return error_; }

  bool null() override {
    if (skipping_ > 0) return true;
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) return true;
    if (slot.type == Type::OptionalString) {
      static_cast<std::optional<std::string>*>(slot.target)->reset();
      return true;
    }
    return invalid_type("null", slot.type);
  }

  bool boolean(bool value) override {
    if (skipping_ > 0) return true;
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) return true;
    return invalid_type(std::string("boolean `") + (value ? "true" : "false") + "`", slot.type);
  }

  bool number_integer(number_integer_t value) override {
    if (skipping_ > 0) return true;
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) return true;
    // "-0" arrives here as 0.
    if (slot.type == Type::U64 && value >= 0) {
      *static_cast<std::uint64_t*>(slot.target) = static_cast<std::uint64_t>(value);
      return true;
    }
    return invalid_type("integer `" + std::to_string(value) + "`", slot.type);
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (skipping_ > 0) return true;
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) return true;
    if (slot.type == Type::U64) {
      *static_cast<std::uint64_t*>(slot.target) = value;
      return true;
    }
    return invalid_type("integer `" + std::to_string(value) + "`", slot.type);
  }

  // Fractions, exponents and integers beyond 64 bits all arrive here, and the
  // stand-ins of numbers that overflow a double.
  bool number_float(number_float_t, const string_t& text) override {
    // The reader has consumed the number (and one byte after it) by now.
    const bool overflow =
        next_overflow_ < overflows_.size() && overflows_[next_overflow_].begin < position_->offset;
    std::string_view number = text;
    if (overflow) {
      const Overflow& o = overflows_[next_overflow_++];
      number = json_.substr(o.begin, o.length);
    }
    if (skipping_ > 0) return true;
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) return true;
    // Where a value is wanted, the reader's own refusal of such a number.
    if (overflow) {
      error_ = nlohmann::detail::out_of_range::create(
                   406, "number overflow parsing '" + quote_input(number) + "'", nullptr)
                   .what();
      return false;
    }
    return invalid_type("floating point `" + quote_input(number) + "`", slot.type);
  }

  bool string(string_t& value) override {
    if (skipping_ > 0) return true;
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) return true;
    if (slot.type == Type::String) {
      *static_cast<std::string*>(slot.target) = std::move(value);
      return true;
    }
    if (slot.type == Type::OptionalString) {
      *static_cast<std::optional<std::string>*>(slot.target) = std::move(value);
      return true;
    }
    return invalid_type("string " + quote_input(nlohmann::json(value).dump()), slot.type);
  }

  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) {
      skipping_ = 1;
      return true;
    }
    if (!is_record(slot.type) && !is_map(slot.type)) return invalid_type("map", slot.type);
    frames_.push_back(Frame{slot.type, slot.target, false});
    return true;
  }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    Frame& frame = frames_.back();
    if (frame.type == Type::IdMap) {
      auto& map = *static_cast<std::map<std::string, manifest::Model, std::less<>>*>(frame.target);
      // A repeated id replaces the earlier entry.
      auto it = map.insert_or_assign(std::move(name), manifest::Model{}).first;
      frame.pending = Slot{Type::Model, &it->second};
      return true;
    }
    if (frame.type == Type::VersionMap) {
      auto& map = *static_cast<std::map<std::string, manifest::ModelMetadata, std::less<>>*>(frame.target);
      auto it = map.insert_or_assign(std::move(name), manifest::ModelMetadata{}).first;
      frame.pending = Slot{Type::Metadata, &it->second};
      return true;
    }
    const auto fields = spec(frame.type).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (name != fields[i].name) continue;
      if ((frame.seen & (1u << i)) != 0) return fail("duplicate field `" + name + "`");
      frame.seen |= 1u << i;
      frame.pending = Slot{fields[i].type, field_target(frame.type, frame.target, i)};
      return true;
    }
    frame.pending = Slot{Type::Skip, nullptr};
    return true;
  }

  bool end_object() override {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (is_record(frame.type)) {
      const auto fields = spec(frame.type).fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].optional && (frame.seen & (1u << i)) == 0)
          return fail(std::string("missing field `") + fields[i].name + "`");
      }
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (!enter()) return false;
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const Slot slot = next_slot();
    if (slot.type == Type::Skip) {
      skipping_ = 1;
      return true;
    }
    if (!is_record(slot.type)) return invalid_type("sequence", slot.type);
    frames_.push_back(Frame{slot.type, slot.target, true});
    return true;
  }

  bool end_array() override {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    const RecordSpec record = spec(frame.type);
    if (frame.elements != record.fields.size())
      return fail("invalid length " + std::to_string(frame.elements) + ", expected " + record.array_length);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The reader's own text names the line and column, and quotes the input
    // it last read: "...; last read: '<input>'", perhaps followed by
    // "; expected <token>". The quoted input is capped.
    const std::string_view what = e.what();
    static constexpr std::string_view kLastRead = "last read: '";
    const std::size_t from = what.find(kLastRead);
    std::size_t to = what.rfind("'; expected ");
    if (to == std::string_view::npos && !what.empty() && what.back() == '\'') to = what.size() - 1;
    if (from == std::string_view::npos || to == std::string_view::npos || to < from + kLastRead.size()) {
      error_ = quote_input(what);
      return false;
    }
    const std::size_t start = from + kLastRead.size();
    error_ = std::string(what.substr(0, start)) + quote_input(what.substr(start, to - start)) +
             std::string(what.substr(to));
    return false;
  }

 private:
  // The slot the next value fills.
  Slot next_slot() {
    if (frames_.empty()) return root_;
    Frame& frame = frames_.back();
    if (!frame.array_form) return frame.pending;
    const auto fields = spec(frame.type).fields;
    const std::size_t index = frame.elements++;
    // Elements beyond the fields are counted (for the length error) and skipped.
    if (index >= fields.size()) return Slot{Type::Skip, nullptr};
    return Slot{fields[index].type, field_target(frame.type, frame.target, index)};
  }

  bool enter() {
    if (++depth_ > kJsonNestingLimit) return fail("recursion limit exceeded");
    return true;
  }

  bool invalid_type(const std::string& found, Type expected) {
    return fail("invalid type: " + found + ", expected " + expectation(expected));
  }

  bool fail(const std::string& message) {
    error_ = message + " at line " + std::to_string(position_->line) + " column " +
             std::to_string(position_->column);
    return false;
  }

  Slot root_;
  const Position* position_;
  std::string_view json_;                   // the text as given
  const std::vector<Overflow>& overflows_;  // in text order
  std::size_t next_overflow_ = 0;
  std::vector<Frame> frames_;
  int depth_ = 0;
  int skipping_ = 0;  // depth inside a value being skipped
  std::string error_;
};

template <typename T>
Result<T> decode(std::string_view json, Type root) {
  T value{};
  Position position;
  const std::vector<Overflow> overflows = find_overflowing_numbers(json);
  std::string with_stand_ins;
  std::string_view read = json;
  if (!overflows.empty()) {
    with_stand_ins = json;
    for (const Overflow& o : overflows) {
      with_stand_ins.replace(o.begin, o.length, o.length, '0');
      with_stand_ins[o.begin + 1] = 'e';
    }
    read = with_stand_ins;
  }
  Decoder decoder(root, &value, &position, json, overflows);
  const CountingIterator first(read.data(), &position);
  const CountingIterator last(read.data() + read.size(), &position);
  // Strict: only whitespace may follow the value.
  const bool ok =
      nlohmann::json::sax_parse(first, last, &decoder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return Error::manifest_parse(decoder.error().empty() ? "invalid JSON" : decoder.error());
  // The reader takes a NUL byte for the end of its input. No JSON text holds
  // one, so after a value that decoded, the first NUL is where trailing bytes
  // begin.
  if (const std::size_t nul = json.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = json.substr(0, nul);
    const std::size_t newline = before.rfind('\n');
    const std::size_t column = nul - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
    return Error::manifest_parse("trailing characters at line " +
                                 std::to_string(std::count(before.begin(), before.end(), '\n') + 1) +
                                 " column " + std::to_string(column));
  }
  return value;
}

void append_string(std::string& out, const std::string& s) { out += nlohmann::json(s).dump(); }

}  // namespace

Result<Manifest> decode_manifest(std::string_view json) { return decode<Manifest>(json, Type::Manifest); }

Result<CachedManifest> decode_cached_manifest(std::string_view json) {
  return decode<CachedManifest>(json, Type::CachedManifest);
}

std::string encode_cached_manifest(const CachedManifest& entry) {
  // Written by hand: nlohmann's default object sorts keys alphabetically, and
  // its insertion-ordered one looks keys up linearly.
  std::string out = "{\"fetched_at\":" + std::to_string(entry.fetched_at) +
                    ",\"max_age\":" + std::to_string(entry.max_age) + ",\"etag\":";
  if (entry.etag)
    append_string(out, *entry.etag);
  else
    out += "null";
  out += ",\"manifest\":{\"models\":{";
  bool first_model = true;
  for (const auto& [id, model] : entry.manifest.models) {
    if (!first_model) out += ',';
    first_model = false;
    append_string(out, id);
    out += ":{\"versions\":{";
    bool first_version = true;
    for (const auto& [key, metadata] : model.versions) {
      if (!first_version) out += ',';
      first_version = false;
      append_string(out, key);
      out += ":{\"file\":";
      append_string(out, metadata.file);
      out += ",\"filename\":";
      append_string(out, metadata.filename);
      out += ",\"checksum\":";
      append_string(out, metadata.checksum);
      out += '}';
    }
    out += "}}";
  }
  out += "}}}";
  return out;
}

}  // namespace zel_model_downloader
