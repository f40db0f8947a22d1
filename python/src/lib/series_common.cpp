/*
 * Turns the fields of a core series into the text and Python values its members return, and turns
 * core refusals into Python errors. For a repr, quoted_name decodes the name, asks needs_escape
 * about each non-ASCII character and writes the kept ones back with append_utf8, while
 * float_list_text joins the results of float_text. Functions returning PyResult pass a failure on
 * to their caller, and those returning plain strings have no error path. Nothing is remembered
 * between calls; the one piece of shared data is a constant table.
 */
#include "series_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>
#include <variant>

#include "exceptions.hpp"

namespace kestrelbay::py::series {

namespace {

// Characters that join the one before them into a grapheme although they are
// neither nonspacing nor enclosing marks (Unicode's Other_Grapheme_Extend).
struct CodeRange {
  // Both ends belong to the range, so a single character has first and last equal.
  char32_t first;
  char32_t last;
};
// The category test in needs_escape cannot replace this table: U+09BE, for one, is a spacing mark
// (Mc), which that test lets through.
constexpr CodeRange kOtherGraphemeExtend[] = {
    {0x09BE, 0x09BE}, {0x09D7, 0x09D7}, {0x0B3E, 0x0B3E}, {0x0B57, 0x0B57}, {0x0BBE, 0x0BBE},
    {0x0BD7, 0x0BD7}, {0x0CC2, 0x0CC2}, {0x0CD5, 0x0CD6}, {0x0D3E, 0x0D3E}, {0x0D57, 0x0D57},
    {0x0DCF, 0x0DCF}, {0x0DDF, 0x0DDF}, {0x1B35, 0x1B35}, {0x200C, 0x200C}, {0x302E, 0x302F},
    {0xFF9E, 0xFF9F}, {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0},
    {0x114BD, 0x114BD}, {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165},
    {0x1D16E, 0x1D172}, {0xE0020, 0xE007F},
};

bool other_grapheme_extend(char32_t c) {
  for (const CodeRange& r : kOtherGraphemeExtend) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Whether a non-ASCII character is written as an escape: not printable
// (Unicode categories C* and Z*) or extending the grapheme before it.
PyResult<bool> needs_escape(PyObject* unicodedata, char32_t c) {
  // The table is asked first because it answers without a call into Python.
  if (other_grapheme_extend(c)) return true;
  Ref ch = KB_TRY(checked(PyUnicode_FromOrdinal(static_cast<int>(c))));
  Ref category = KB_TRY(checked(PyObject_CallMethod(unicodedata, "category", "O", ch.get())));
  const std::string cat = KB_TRY(Extract<std::string>::from(category.get()));
  if (cat.empty()) return true;
  // One letter covers a whole group here, so Cc, Cf, Zs and the rest need no list. Marks are named
  // in full because spacing marks (Mc) outside the table stay readable and are not escaped.
  return cat[0] == 'C' || cat[0] == 'Z' || cat == "Mn" || cat == "Me";
}

// Writes one code point as one to four bytes, the lead byte holding the highest bits and each
// later byte six more. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Surrogates do not
// get here from quoted_name, since their category Cs makes them escapes.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

PyResult<std::string> quoted_name(std::string_view name) {
  // Decoding through the interpreter gives code points; a byte sequence that
  // is not UTF-8 (never from Python, conceivably from a damaged catalog)
  // shows as U+FFFD rather than failing the repr.
  Ref text = KB_TRY(checked(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace")));
  const Py_ssize_t length = PyUnicode_GetLength(text.get());
  if (length < 0) return fail_py(PyError::fetch());
  // Filled at the first non-ASCII character and reused for the rest of the name, so a plain ASCII
  // name imports no module.
  Ref unicodedata;
  std::string out = "\"";
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(text.get(), i);
    // The all-ones value is only a hint of failure; the pending Python exception confirms it.
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
    // Each continue goes on to the next character of the loop, skipping the general escape below.
    // Without it NUL, tab, CR and LF would be written twice, the second time as hex.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    bool escape = false;
    if (c < 0x80) {
      escape = c < 0x20 || c == 0x7F;
    } else {
      if (!unicodedata) unicodedata = KB_TRY(checked(PyImport_ImportModule("unicodedata")));
      escape = KB_TRY(needs_escape(unicodedata.get(), static_cast<char32_t>(c)));
    }
    if (escape) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, read off the scientific form
  // "d.ddde[+-]xx", then laid out again.
  char buffer[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double; 1234.5 becomes 1.2345e+03.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // Parsing the exponent drops its plus sign and leading zero, so +03 is 3 and -05 is -5, which is
  // how the exponent form below prints it.
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const double magnitude = std::fabs(value);
  // Zero is named apart because it is below 1e-4 and would otherwise take the exponent form.
  // Negative zero keeps its sign and prints as -0.0.
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    std::string whole, fraction;
    if (exponent >= 0) {
      // The number of digits before the decimal point. 1234.5 has digits 12345 and exponent 3, so
      // four go to the whole part and 5 is left; 1500000 has digits 15 and exponent 6, so five
      // zeros are appended.
      const auto point = static_cast<std::size_t>(exponent) + 1;
      whole = digits.substr(0, std::min(point, digits.size()));
      if (whole.size() < point) whole.append(point - whole.size(), '0');
      fraction = digits.size() > point ? digits.substr(point) : "";
    } else {
      whole = "0";
      // For 0.00025 the digits are 25 and the exponent is -4, so three zeros go in front of them.
      fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    if (fraction.empty()) fraction = "0";
    return sign + whole + "." + fraction;
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exponent);
}

std::string float_list_text(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += float_text(values[i]);
  }
  return out + "]";
}

std::string time_reference_text(const std::optional<TimeReference>& reference) {
  // The text form for a repr; time_reference_value gives None for the same absent reference.
  return reference ? reference->as_storage_string() : "unspecified";
}

PyResult<Ref> optional_text_value(const std::optional<std::string>& text) {
  if (!text) return py_none();
  return to_py_str(*text);
}

PyResult<Ref> unit_system_value(std::optional<UnitSystem> unit_system) {
  if (!unit_system) return py_none();
  return to_py_str(unit_system_text(*unit_system));
}

PyResult<Ref> time_reference_value(const std::optional<TimeReference>& reference) {
  if (!reference) return py_none();
  return to_py_str(reference->as_storage_string());
}

PyResult<Ref> period_value(const Period& period) { return to_py_str(period.to_iso8601()); }

// An array without axes has an empty shape, so the test must come before the first extent is read.
std::uint64_t first_extent(const TypedArray& array) { return array.ndim() == 0 ? 0 : array.shape()[0]; }

std::uint64_t decoded_count(const DecodedValues& values) {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        // Raw values carry no per-timestep entries to count. The compile-time branch also spares
        // that alternative from needing a values member with a size.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, DecodedValues::Raw>) {
          return 0;
        } else {
          return v.values.size();
        }
      },
      values.value);
}

PyResult<EncodedValues> encode_entries(const DecodedValues& values,
                                       std::span<const std::uint64_t> leading_dims) {
  auto encoded = encode_typed_values(values, leading_dims);
  if (!encoded) return fail_py(invalid_parameter_error(std::move(encoded).error()));
  return std::move(*encoded);
}

PyError refused(std::string message) { return invalid_parameter_error(std::move(message)); }

PyResult<Timestamp> grid_step_instant(const SingleTimeSeries& series, std::uint64_t i) {
  auto t = series.timestamp_at(i);
  if (t) return *t;
  // The name is quoted only on this path; if quoting fails, that Python error is returned in place
  // of this one.
  return fail_py(invalid_parameter_error(fmt::format(
      "step {} of the grid of series {} ({} plus {} steps of {}) lies outside the range of "
      "representable instants",
      i, KB_TRY(quoted_name(series.name)), timestamp_message_text(series.initial_timestamp), i,
      series.resolution.to_iso8601())));
}

PyResult<Py_ssize_t> length_value(std::uint64_t count) {
  // Checked before the cast, since a larger count could turn into a negative length, which Python
  // takes as a sign of failure.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
    return fail_py(overflow_error("cannot fit 'int' into an index-sized integer"));
  }
  return static_cast<Py_ssize_t>(count);
}

}  // namespace kestrelbay::py::series
