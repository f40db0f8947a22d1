#pragma once
// The on-disk format version of the array file and the rule by which a file's
// version is accepted at open.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "types/error.hpp"

namespace kestrelbay {

// MAJOR.MINOR.PATCH, compared field by field in that order.
struct FormatVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  // Exactly three "."-separated unsigned decimal fields that fit 64 bits, each
  // with at most one leading "+" and any leading zeros; anything else is none.
  static std::optional<FormatVersion> parse(std::string_view text);

  friend constexpr auto operator<=>(const FormatVersion&, const FormatVersion&) = default;
};

// The version this build writes and reads.
inline constexpr std::string_view DATA_FORMAT_VERSION = "0.19.0";
// The oldest version this build still opens.
inline constexpr std::string_view OLDEST_READABLE_FORMAT_VERSION = "0.19.0";

// Accepts the text read from a file's `data_format_version` attribute (or
// "unspecified" when it has none). The answer says whether the file needs its
// version restamped: true only for an older but readable version opened for
// writing. Any other version is IncompatibleFormat {found: text, expected:
// DATA_FORMAT_VERSION}.
Result<bool> check_format_version(std::string_view found, bool read_only);

}  // namespace kestrelbay
