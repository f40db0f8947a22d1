/*
 * Decides whether a stored version text can be opened and whether the file then needs restamping.
 * The exact current text is accepted at once; other texts are parsed into three numbers and
 * compared with the readable range.
 */
#include "version/format_version.hpp"

#include <cstdlib>
#include <cstdio>
#include <string>

namespace kestrelbay {

namespace {
std::optional<std::uint64_t> parse_field(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: with value 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

FormatVersion parse_constant(std::string_view text) {
  auto parsed = FormatVersion::parse(text);
  if (!parsed) {
    std::fputs("a MAJOR.MINOR.PATCH literal\n", stderr);
    std::abort();
  }
  return *parsed;
}
}  // namespace

std::optional<FormatVersion> FormatVersion::parse(std::string_view text) {
  std::uint64_t fields[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto field = parse_field(i < 2 ? text.substr(0, dot) : text);
    if (!field) return std::nullopt;
    fields[i] = *field;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return FormatVersion{fields[0], fields[1], fields[2]};
}

Result<bool> check_format_version(std::string_view found, bool read_only) {
  if (found == DATA_FORMAT_VERSION) return false;
  auto incompatible = [&] {
    return fail(error::IncompatibleFormat{std::string(found), DATA_FORMAT_VERSION});
  };
  auto version = FormatVersion::parse(found);
  if (!version) return incompatible();
  const FormatVersion current = parse_constant(DATA_FORMAT_VERSION);
  const FormatVersion oldest = parse_constant(OLDEST_READABLE_FORMAT_VERSION);
  // With both constants at 0.19.0 this range is empty, so 00.19.0, which parses equal to the
  // current version, is refused.
  if (oldest <= *version && *version < current) return !read_only;
  return incompatible();
}

}  // namespace kestrelbay
