// The exchange against real stores: derived forecasts, the log event of an
// unfiltered export, and backend failures during an import.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "openapi/exchange.hpp"
#include "openapi/json_text.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::series_testing {
namespace {

// A tuple(2,f64) hourly series of 24 steps.
SingleTimeSeries pairs(std::string name) {
  // The 24-value array is replaced by 48 values in shape {24, 2}: two components for each of the
  // 24 steps, which the tuple element type has to match.
  SingleTimeSeries s = single(std::move(name), ramp(24));
  s.data = f64_array(ramp(48), {24, 2});
  s.element_type = ElementType::tuple(Dtype::F64, 2);
  return s;
}

// Keeps the exchange's own warnings, so that a test can count them without seeing other log
// traffic.
class ExchangeEvents final : public log::Subscriber {
 public:
  std::vector<std::pair<std::string, std::string>> warnings;  // message, count

  log::LevelFilter max_level_hint() const override { return log::LevelFilter::Trace; }
  bool span_enabled(const log::Metadata&, log::SpanContext) const override { return false; }
  // Filters by target and level before on_event runs, so on_event can store whatever it is given.
  bool event_enabled(const log::Metadata& m, log::SpanContext) const override {
    return m.target == openapi::kExchangeLogTarget && m.level == log::Level::Warn;
  }
  void on_event(const log::Event& e, log::SpanContext) override {
    // Stays empty if the event has no such field, which then shows up as a mismatch in the test.
    std::string count;
    for (const auto& f : e.fields) {
      if (std::string_view(f.name) == "count") count = log::display_value(f.value);
    }
    warnings.emplace_back(std::string(e.message), count);
  }
};

TEST(Exchange, DerivedForecastsKeepTheirElementShapeAndRoundTrip) {
  TempDir dir;
  const auto path = dir / "s.h5";
  std::string text;
  {
    // The block ends the first store's life before its catalog is deleted and the same path is
    // opened again.
    Store store = must(Store::create(path, false, CompressionPolicy{}, CatalogMode::Attached));
    add_one(store, 1, pairs("flow"));
    // Windows of 4 hours every 4 hours over 24 hourly steps start at 0, 4, 8, 12, 16 and 20, which
    // gives the count of 6 expected below.
    EXPECT_EQ(must(store.transform_single_time_series(hours(4), hours(4), std::nullopt, std::nullopt)), 1u);
    text = must(openapi::export_time_series_associations_openapi(store, ListFilter{}));
  }
  const openapi::Json rows = openapi::Json::parse(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["time_series_type"], "DeterministicSingleTimeSeries");
  EXPECT_EQ(rows[1]["element_shape"].dump(), "[2]");
  EXPECT_EQ(rows[1]["array_shape"].dump(), "[24,2]");
  EXPECT_EQ(rows[1]["count"], 6);

  // Without the catalog file only the arrays remain, so both rows of the target must come from the
  // imported text.
  std::filesystem::remove(path.string() + ".sqlite");
  Store target = must(Store::open_without_catalog(path, CatalogMode::Attached));
  EXPECT_EQ(must(openapi::import_time_series_associations_openapi(target, text)), 2u);
  EXPECT_EQ(must(openapi::export_time_series_associations_openapi(target, ListFilter{})), text);
}

TEST(Exchange, AnUnfilteredExportCountsThePersistentRowsItLeavesOut) {
  Store store = must(Store::create(std::nullopt, true, CompressionPolicy{}, CatalogMode::Memory));
  add_one(store, 1, single("a", ramp(3)));
  add_one(store, 1, persistent("p", {at_hour(0), at_hour(2)}, {1, 2}));
  add_one(store, 2, persistent("p", {at_hour(0), at_hour(3)}, {1, 2}));
  auto events = std::make_shared<ExchangeEvents>();
  {
    log::ScopedSubscriber scope(events);
    const std::string text = must(openapi::export_time_series_associations_openapi(store, ListFilter{}));
    EXPECT_EQ(openapi::Json::parse(text).size(), 1u);
    // Owner 1 has one of the two persistent series, so the second export reports 1 where the first
    // reported 2.
    ListFilter named;
    named.owner_id = 1;
    must(openapi::export_time_series_associations_openapi(store, named));
  }
  ASSERT_EQ(events->warnings.size(), 2u);
  EXPECT_EQ(events->warnings[0].first,
            "export leaves out PersistentTimeSeries rows, which have no wire schema");
  EXPECT_EQ(events->warnings[0].second, "2");
  EXPECT_EQ(events->warnings[1].second, "1");
}

TEST(Exchange, OnlyAMissingTimeAxisIsReportedAsNotHeld) {
  Store store = must(Store::create(std::nullopt, true, CompressionPolicy{}, CatalogMode::Memory));
  add_one(store, 1, nonseq("e", {at_hour(0), at_hour(5)}, {1, 2}));
  std::string text = must(openapi::export_time_series_associations_openapi(store, ListFilter{}));
  // The same row under a new id and owner, so it could be filed again.
  openapi::Json rows = openapi::Json::parse(text);
  rows[0]["association_id"] = 10;
  rows[0]["owner_id"] = 2;
  text = rows.dump();
  SpyBackend& spy = spy_on(store);
  // A failing read of the timestamps must surface as an Io error, not pass for a time axis the
  // store lacks, and must add no row.
  spy.fail_get_timestamps = true;
  auto failed = openapi::import_time_series_associations_openapi(store, text);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(row_count(store), 1);
  // The same text goes through once the fault is cleared, so the failed attempt left nothing
  // behind that blocks its id or owner.
  spy.fail_get_timestamps = false;
  EXPECT_EQ(must(openapi::import_time_series_associations_openapi(store, text)), 1u);
  EXPECT_EQ(row_count(store), 2);
}

}  // namespace
}  // namespace kestrelbay::series_testing
