// The placement rule that the store, the pending blocks and the copy share.
#include "storage/common/placement.hpp"

#include <gtest/gtest.h>

#include "hash/content_hash.hpp"
#include "types/period.hpp"

namespace kestrelbay {
namespace {

// Pins the layout each listed kind gets before spacing or companions are considered; the second
// test covers how a packed start may then change.
TEST(Placement, KindsStartFromTheirLayout) {
  // DeterministicSingleTimeSeries starts packed like the plain series, while Deterministic starts
  // as standalone_windowed(1). The table is written by hand, so a new kind goes unchecked until it
  // gets a row.
  const struct {
    TimeSeriesType kind;
    ArrayLayout layout;
  } cases[] = {
      {TimeSeriesType::SingleTimeSeries, ArrayLayout::packed()},
      {TimeSeriesType::NonSequentialTimeSeries, ArrayLayout::packed()},
      {TimeSeriesType::PersistentTimeSeries, ArrayLayout::packed()},
      {TimeSeriesType::DeterministicSingleTimeSeries, ArrayLayout::packed()},
      {TimeSeriesType::Deterministic, ArrayLayout::standalone_windowed(1)},
      {TimeSeriesType::Probabilistic, ArrayLayout::standalone_windowed(2)},
      {TimeSeriesType::Scenarios, ArrayLayout::standalone_windowed(2)},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ doesn't stop the loop, so the trace is what tells which kind a mismatch belongs
    // to.
    SCOPED_TRACE(c.kind.name());
    EXPECT_EQ(layout_for_kind(c.kind), c.layout);
  }
}

TEST(Placement, OnlyALoneSeriesAtExplicitTimestampsWithoutFamilyStandsAlone) {
  // One hour in milliseconds.
  const Spacing regular = Spacing::regular(Period::fixed_millis(3'600'000));
  const Spacing irregular = Spacing::irregular(ContentHash{});
  // The first row is the one case that turns packed into standalone. Each later row changes a
  // single input of it (family, array count, spacing, layout) and expects the layout passed in to
  // come back, so dropping any one condition fails its own row.
  const struct {
    const char* name;
    ArrayLayout layout;
    Spacing spacing;
    // 1 means the series is alone under its key; 2 is already enough to keep it packed.
    std::uint64_t arrays_of_key;
    bool family_exists;
    ArrayLayout expected;
  } cases[] = {
      {"lone irregular founds nothing", ArrayLayout::packed(), irregular, 1, false,
       ArrayLayout::standalone()},
      {"irregular joins its family", ArrayLayout::packed(), irregular, 1, true,
       ArrayLayout::packed()},
      {"irregular with companions", ArrayLayout::packed(), irregular, 2, false,
       ArrayLayout::packed()},
      {"lone regular stays packed", ArrayLayout::packed(), regular, 1, false,
       ArrayLayout::packed()},
      {"windowed is kept", ArrayLayout::standalone_windowed(1), irregular, 1, false,
       ArrayLayout::standalone_windowed(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle_packed_layout(c.layout, c.spacing, c.arrays_of_key, c.family_exists),
              c.expected);
  }
}

}  // namespace
}  // namespace kestrelbay
