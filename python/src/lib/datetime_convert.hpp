#pragma once
// Python date-times to core instants with their spelling, and back.
//
// An instant is kept in UTC and its TimeReference records how it was written,
// so a read hands it back the same way: a naive datetime is a wall clock, kept
// as if it were UTC and spelled zoneless. Microseconds pass through unchanged;
// the store itself refuses instants that are not whole milliseconds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "timestamps/timestamp.hpp"
#include "types/time_reference.hpp"

namespace kestrelbay {
struct SingleTimeSeries;
}

namespace kestrelbay::py {

// One converted datetime: its UTC instant and how it was spelled.
struct SpelledInstant {
  TimeReference reference;
  Timestamp instant;
};

// `datetime.timezone.utc`, fetched once per process and never released
// (borrowed).
PyResult<PyObject*> utc_object();

// A `datetime.datetime` (or subclass instance) as an instant and spelling.
// Anything else is InvalidParameterError "expected a datetime, got {}";
// exceptions of the value's own methods pass through unchanged.
PyResult<SpelledInstant> extract_datetime(PyObject* value);

// Each item of a sequence (not a str) by extract_datetime, in order; the first
// failure ends the conversion. No parameter note is added here.
PyResult<std::vector<SpelledInstant>> extract_datetime_sequence(PyObject* sequence);

// The one reference all items share; none for no items.
PyResult<std::optional<TimeReference>> check_uniform_spelling(std::span<const SpelledInstant> items);

// A new `datetime` for an instant in the given spelling (none reads as UTC).
// A zone the interpreter lacks gives a UserWarning and a UTC datetime.
PyResult<Ref> instant_to_py_datetime(Timestamp instant, const std::optional<TimeReference>& reference);

// A new list of datetimes, one per instant, in order.
PyResult<Ref> timestamps_to_py_list(std::span<const Timestamp> instants,
                                    const std::optional<TimeReference>& reference);

// `zoneinfo.ZoneInfo(name)`; any exception of the import, lookup or call.
PyResult<Ref> zoneinfo_for_name(std::string_view name);

// The UserWarning (stack level 2) for a zone the interpreter's tz database
// lacks; fails when the warning is raised as an error, and refuses a name with
// a NUL byte.
PyResult<void> warn_missing_zone(std::string_view name);

// Signed milliseconds since 1970 (floor division: -1 is 23:59:59.999 the day
// before) as instants; InvalidParameterError "timestamp {} ms is not
// representable" for the first value out of range.
PyResult<std::vector<Timestamp>> millis_to_instants(std::span<const std::int64_t> millis);

// The instants of grid steps first .. end-1 of a regular series (none when
// end <= first). A step that cannot be represented is a broken invariant of a
// constructed series and raises a fault.
std::vector<Timestamp> grid_timestamps(const SingleTimeSeries& series, std::uint64_t first,
                                       std::uint64_t end);

// Text forms: zoneless series as wall clocks without an offset, every other
// series (or none) in RFC 3339 UTC with "+00:00"; fraction of 3, 6 or 9
// digits, the fewest that are exact, none when zero.
std::vector<std::string> timestamps_to_text(std::span<const Timestamp> instants,
                                            const std::optional<TimeReference>& reference);

}  // namespace kestrelbay::py
