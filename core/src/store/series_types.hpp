#pragma once
// The records that the series operations of Store name in their member
// declarations (store/series_members.inc).
//
// store/store.hpp includes this file inside namespace kestrelbay, before the
// class, after its own includes. So it holds no #include and no namespace of
// its own, and relies only on what store.hpp has already made visible
// (Timestamp, Period, ElementType, FeatureMap, the catalog's records). Types
// that need more are only declared here and defined in the header of the
// operation that owns them (AddItem in store/validate.hpp, the series values
// in types/time_series.hpp). Never include this file directly: include
// store/store.hpp.

struct SingleTimeSeries;
struct NonSequentialTimeSeries;
struct Deterministic;
struct Probabilistic;
struct Scenarios;
struct PersistentTimeSeries;
// The same alias as types/time_series.hpp declares.
using TimeSeriesValue = std::variant<SingleTimeSeries, NonSequentialTimeSeries, Deterministic,
                                     Probabilistic, Scenarios, PersistentTimeSeries>;

// One series to add with its owner and features (store/validate.hpp).
struct AddItem;

// A resolved read range: [start, end), both bounds wall clocks when
// `zoneless` is set. Every read hands its selection to hydration this way;
// no range means the whole series.
struct TimeRange {
  Timestamp start;
  Timestamp end;
  bool zoneless = false;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

// The window parameters of one stored forecast; every field absent when the
// store holds no forecast that matches.
struct ForecastParameters {
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<std::uint64_t> count;
  std::optional<Period> resolution;
  std::optional<Timestamp> initial_timestamp;

  friend bool operator==(const ForecastParameters&, const ForecastParameters&) = default;
};

// One group of the supplemental-attribute summary.
struct SupplementalAttributeSummaryRow {
  std::string attribute_type;
  std::string component_type;
  std::int64_t count = 0;

  friend bool operator==(const SupplementalAttributeSummaryRow&,
                         const SupplementalAttributeSummaryRow&) = default;
};

// The bulk readers (reader/static_reader.hpp, reader/forecast_reader.hpp).
struct StaticReader;
struct ForecastReader;
