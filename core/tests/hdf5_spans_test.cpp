// The backend's operations are logged as INFO spans under one target, with
// the fields that say what each wrote or read.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"

namespace kestrelbay {
namespace {

// Drives one HDF5 backend through writes, reads and a reopen while a recording subscriber is
// installed, then checks which spans were entered, in what order and with which fields. Field
// values are turned into display text on entry, so expectations compare strings such as "24". The
// record is cleared before each step; index 0 is therefore the first span that step entered and
// index 1 the next.
struct Recorded {
  std::string target;
  std::string name;
  log::Level level;
  std::map<std::string, std::string> fields;
};

class Recorder : public log::Subscriber {
 public:
  // Asks for the most verbose level, and the two methods below accept everything, so a comparison
  // of the full name list catches an unexpected span as well as a missing one.
  log::LevelFilter max_level_hint() const override { return log::LevelFilter::Trace; }
  bool span_enabled(const log::Metadata&, log::SpanContext) const override { return true; }
  bool event_enabled(const log::Metadata&, log::SpanContext) const override { return true; }
  void on_event(const log::Event&, log::SpanContext) override {}
  // Spans are appended on entry, not on exit, so an enclosing span comes before the ones it
  // contains. The assignment into the map keeps the last value if a field name occurs twice.
  void on_span_enter(const log::SpanRecord& span) override {
    Recorded r{span.target, span.name, span.level, {}};
    for (const auto& f : span.fields) r.fields[f.name] = log::display_value(f.value);
    spans.push_back(std::move(r));
  }
  std::vector<Recorded> spans;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : spans) out.push_back(s.name);
    return out;
  }
};

TEST(Hdf5Spans, NamesAndFields) {
  hdf5_test::TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  log::ScopedSubscriber scope(recorder);
  const std::string path = dir.file("store.h5");
  auto backend = Hdf5Backend::create(path, CompressionPolicy::default_policy()).value();

  const std::vector<double> values{1, 2, 3};
  const TypedArray a = TypedArray::from_slice<double>(values, {3}).value();
  const ContentHash h = hash_typed_array(a);
  const Spacing spacing = Spacing::regular(Period::months(1));
  // Drops whatever creating the backend logged; otherwise index 0 would not have to be the put.
  recorder->spans.clear();
  ASSERT_TRUE(backend->put_array(h, a, spacing, ArrayLayout::packed(), WriteMode::Immediate));
  ASSERT_GE(recorder->spans.size(), 2u);
  // A reference into the recorder's vector, so it may be used only until the next clear.
  const Recorded& put = recorder->spans[0];
  EXPECT_EQ(put.target, "kestrelbay_core::storage::hdf5");
  EXPECT_EQ(put.level, log::Level::Info);
  EXPECT_EQ(put.name, "put_array");
  EXPECT_EQ(put.fields.at("group"), "Regular(Months(1))");
  EXPECT_EQ(put.fields.at("layout"), "Packed");
  EXPECT_EQ(put.fields.at("mode"), "Immediate");
  // Three doubles of eight bytes each.
  EXPECT_EQ(put.fields.at("bytes"), "24");
  EXPECT_EQ(recorder->spans[1].name, "put_packed");
  EXPECT_EQ(recorder->spans[1].fields.at("bytes"), "24");

  recorder->spans.clear();
  const TypedArray b = TypedArray::from_slice<double>(std::vector<double>{4, 5, 6}, {3}).value();
  ASSERT_TRUE(backend->put_array(hash_typed_array(b), b, spacing,
                                 ArrayLayout::standalone_windowed(0), WriteMode::Deferred));
  EXPECT_EQ(recorder->spans[0].fields.at("layout"), "StandaloneWindowed { count_axis: 0 }");
  EXPECT_EQ(recorder->spans[0].fields.at("mode"), "Deferred");
  EXPECT_EQ(recorder->spans[1].name, "put_standalone");
  EXPECT_EQ(recorder->spans[1].fields.at("window_axis"), "Some(0)");

  recorder->spans.clear();
  // The range is half-open: 1..3 reads the last two of the three values.
  ASSERT_TRUE(backend->get_slice(h, Dtype::F64, 1, 3));
  EXPECT_EQ(recorder->names(), (std::vector<std::string>{"get_slice", "read_locked"}));
  EXPECT_EQ(recorder->spans[0].fields.at("dtype"), "F64");
  EXPECT_EQ(recorder->spans[0].fields.at("range"), "1..3");
  EXPECT_EQ(recorder->spans[0].fields.at("start"), "1");
  EXPECT_EQ(recorder->spans[0].fields.at("end"), "3");

  recorder->spans.clear();
  ASSERT_TRUE(backend->read_arrays(std::vector<ContentHash>{h}, std::vector<Dtype>{Dtype::F64}));
  EXPECT_EQ(recorder->spans[0].name, "read_arrays");
  EXPECT_EQ(recorder->spans[0].fields.at("dtypes"), "[F64]");
  EXPECT_EQ(recorder->spans[0].fields.at("n"), "1");

  recorder->spans.clear();
  ByteBuffer buf;
  ASSERT_TRUE(backend->read_index_into(std::vector<ContentHash>{h}, Dtype::F64, 0, buf));
  ASSERT_TRUE(backend->read_window_block_into(h, Dtype::F64, 0, 0, 2, buf));
  EXPECT_EQ(recorder->names(), (std::vector<std::string>{"read_index_into", "read_window_block_into"}));
  EXPECT_EQ(recorder->spans[1].fields.at("len"), "2");
  EXPECT_EQ(recorder->spans[1].fields.at("count_axis"), "0");
  EXPECT_EQ(recorder->spans[1].fields.at("window_start"), "0");

  recorder->spans.clear();
  // The same array went in as a standalone one above. Both spans here carry the same name, and the
  // absence of "mode" on the second is what tells the inner one from the outer.
  ASSERT_TRUE(backend->put_packed_block(std::vector<ContentHash>{hash_typed_array(b)},
                                        std::vector<TypedArray>{b}, spacing, WriteMode::Immediate));
  EXPECT_EQ(recorder->names(), (std::vector<std::string>{"put_packed_block", "put_packed_block"}));
  EXPECT_EQ(recorder->spans[0].fields.at("mode"), "Immediate");
  EXPECT_EQ(recorder->spans[1].fields.count("mode"), 0u);

  // The backend is destroyed before the file is opened again, and the record is cleared after
  // that, so spans entered while closing are not counted as part of the open.
  backend.reset();
  recorder->spans.clear();
  ASSERT_TRUE(Hdf5Backend::open(path, true));
  EXPECT_EQ(recorder->names(), (std::vector<std::string>{"rebuild_index"}));
}

}  // namespace
}  // namespace kestrelbay
