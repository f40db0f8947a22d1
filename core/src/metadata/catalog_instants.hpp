#pragma once
// The instants a catalog row may hold: the years 0001 to 9999 in UTC, the
// range that the catalog's RFC 3339 text (four-digit years) and Python's
// datetime share. A row is never written with an instant outside it, and an
// instant text read back from a row must lie inside it, so every row the
// catalog writes can be read back by the catalog and by Python.
//
// A series spelled at a fixed offset is handed back to Python on that
// offset's wall clock, so its instants must be dates there too; one spelled
// in a zone is rendered through a time-zone database this system does not
// have, so it keeps a day inside each end (every zone offset is less than a
// day).
#include <expected>
#include <string>
#include <string_view>

#include "timestamps/timestamp.hpp"
#include "types/error.hpp"
#include "types/metadata.hpp"

namespace kestrelbay {

// 0001-01-01T00:00:00 UTC, the first instant the catalog holds.
Timestamp catalog_first_instant() noexcept;
// 10000-01-01T00:00:00 UTC, the first instant past the range.
Timestamp catalog_end_instant() noexcept;

// Whether the catalog holds the instant (in UTC, whatever its spelling).
bool catalog_holds(Timestamp t) noexcept;

// The catalog's reading of a stored instant text: an RFC 3339 date-time whose
// UTC instant the catalog holds. On failure the reason, which quotes the text.
std::expected<Timestamp, std::string> parse_catalog_instant(std::string_view text);

// Refuses (InvalidParameter) a row with an instant the catalog does not hold,
// on its own wall clock as well as in UTC: the initial timestamp, the last
// step of a regular grid, the end of the last forecast window, and every
// explicit timestamp or breakpoint. The message names the series, the
// instant and the range.
Result<void> check_row_instants(const TimeSeriesMetadata& row);

}  // namespace kestrelbay
