/*
 * Reads a whole .npy file into memory, finds its text header through the length stored in front of
 * it, and widens the elements that follow to double. fixture_path() turns a name relative to the
 * fixture directory into the path that load_npy() takes, and the resulting NpyArray can narrow its
 * values back to float. Problems it detects, such as a missing variable, an unreadable file or an
 * unsupported layout, are thrown as std::runtime_error.
 */
#pragma once
// Test-only reader of NumPy .npy files (format 1.0/2.0/3.0, little-endian
// f4, f8, i4, i8, u1, u4, u8; C order). Values come back as double and as
// float; the shape as a list of sizes. Fixtures are written by Python
// generators at build time under $ZEL_FIXTURES.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

struct NpyArray {
  std::vector<std::size_t> shape;
  // Flat, in file order with the last index varying fastest. 64-bit integers beyond 2^53 may be
  // rounded.
  std::vector<double> values;

  [[nodiscard]] std::size_t size() const { return values.size(); }
  // Finite f4 values survive the trip through double unchanged; f8 values are rounded to float.
  [[nodiscard]] std::vector<float> as_f32() const { return {values.begin(), values.end()}; }
};

inline std::string fixtures_dir() {
  const char* dir = std::getenv("ZEL_FIXTURES");
  if (dir == nullptr) throw std::runtime_error("ZEL_FIXTURES is not set (run the test through ctest)");
  return dir;
}

inline std::string fixture_path(const std::string& relative) { return fixtures_dir() + "/" + relative; }

inline NpyArray load_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Ten bytes cover the magic (6), the version (2) and the shorter form of the header length (2).
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0)
    throw std::runtime_error("not npy: " + path);
  const auto major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_len = 0, offset = 0;
  if (major == 1) {
    // The length is little-endian. The casts stop a byte above 127 from being sign-extended: 0x76
    // 0x00 gives 118, so the data starts at 10 + 118 = 128.
    header_len = static_cast<unsigned char>(bytes[8]) |
                 (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    offset = 10;
  } else {
    if (bytes.size() < 12) throw std::runtime_error("short npy: " + path);
    // Later versions store four length bytes; going from the highest down lets each shift make
    // room for the next.
    for (int i = 3; i >= 0; --i)
      header_len = (header_len << 8) | static_cast<unsigned char>(bytes[8 + static_cast<std::size_t>(i)]);
    offset = 12;
  }
  const std::string header = bytes.substr(offset, header_len);
  offset += header_len;
  // Returns everything after the key's colon up to the end of the header, not just the value, so
  // callers cut out their own part. For 'shape': (3, 4), } it gives " (3, 4), }".
  auto field = [&](const std::string& key) {
    const auto k = header.find("'" + key + "'");
    if (k == std::string::npos) throw std::runtime_error("npy header lacks " + key + ": " + path);
    return header.substr(header.find(':', k) + 1);
  };
  const std::string descr_field = field("descr");
  const auto q1 = descr_field.find('\'');
  const std::string descr = descr_field.substr(q1 + 1, descr_field.find('\'', q1 + 1) - q1 - 1);
  if (field("fortran_order").find("False") != 0 && field("fortran_order").find(" False") != 0)
    throw std::runtime_error("fortran order unsupported: " + path);
  NpyArray out;
  const std::string shape_field = field("shape");
  const std::string dims =
      shape_field.substr(shape_field.find('(') + 1, shape_field.find(')') - shape_field.find('(') - 1);
  std::stringstream ss(dims);
  std::string item;
  // Starting at 1 makes the empty shape () a scalar with one value.
  std::size_t count = 1;
  while (std::getline(ss, item, ',')) {
    // A blank piece would make stoull throw; leading spaces, as in " 4", are skipped by stoull
    // itself.
    if (item.find_first_not_of(' ') == std::string::npos) continue;
    out.shape.push_back(std::stoull(item));
    count *= out.shape.back();
  }
  // The first character is the byte order, so '<f4' gives kind 'f' and width 4.
  const char kind = descr.size() >= 2 ? descr[1] : '?';
  const std::size_t width = descr.size() >= 3 ? std::stoul(descr.substr(2)) : 0;
  if (descr[0] == '>' || bytes.size() - offset < count * width)
    throw std::runtime_error("bad npy payload: " + path);
  out.values.resize(count);
  const char* p = bytes.data() + offset;
  for (std::size_t i = 0; i < count; ++i, p += width) {
    // Elements are copied with memcpy because p need not be aligned for the element type.
    if (kind == 'f' && width == 4) {
      float v;
      std::memcpy(&v, p, 4);
      out.values[i] = v;
    } else if (kind == 'f' && width == 8) {
      double v;
      std::memcpy(&v, p, 8);
      out.values[i] = v;
    } else if (kind == 'i' && width == 4) {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      out.values[i] = v;
    } else if (kind == 'i' && width == 8) {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      out.values[i] = static_cast<double>(v);
    } else if (kind == 'u' && width == 1) {
      // The cast keeps bytes above 127 positive: 0xFF becomes 255, not -1.
      out.values[i] = static_cast<unsigned char>(*p);
    } else if (kind == 'u' && width == 4) {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      out.values[i] = v;
    } else if (kind == 'u' && width == 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      out.values[i] = static_cast<double>(v);
    } else if (kind == 'b' && width == 1) {
      out.values[i] = *p != 0;
    } else
      throw std::runtime_error("unsupported npy dtype " + descr + ": " + path);
  }
  return out;
}

}  // namespace support
