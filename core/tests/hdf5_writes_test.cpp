// Writing arrays into the array file: immediate packed writes and their slot
// reuse, deferred blocks under the write budget, bulk blocks, and standalone
// datasets with their chunking.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/typed_dataset.hpp"

namespace kestrelbay {
namespace {

using hdf5_test::TempDir;
using Shape = std::vector<std::uint64_t>;

const std::string kSingle = "/time_series/single/";

std::string text_of(const CoreError& e) {
  if (const auto* i = e.get_if<error::IntegrityError>()) return i->text;
  if (const auto* i = e.get_if<error::InvalidParameter>()) return i->text;
  return e.message();
}

template <class T = double>
TypedArray iota(Shape shape, double scale) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<T> values(n);
  for (std::uint64_t i = 0; i < n; ++i) values[i] = static_cast<T>(scale * static_cast<double>(i + 1));
  return TypedArray::from_slice<T>(values, std::move(shape)).value();
}

Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

PackedGroupKey key_of(const TypedArray& a, const Spacing& s = hourly()) {
  return PackedGroupKey::of(a, s);
}

class Writes : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("store.h5");
    auto made = Hdf5Backend::create(path_, CompressionPolicy::default_policy());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    backend_ = std::move(*made);
  }

  ContentHash put(const TypedArray& a, ArrayLayout layout = ArrayLayout::packed(),
                  WriteMode mode = WriteMode::Immediate, const Spacing& spacing = hourly()) {
    const ContentHash h = hash_typed_array(a);
    auto stored = backend_->put_array(h, a, spacing, layout, mode);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    if (stored) {
      EXPECT_TRUE(*stored);
    }
    return h;
  }

  ArrayPlacement placement(const ContentHash& h) {
    auto p = backend_->flush_array(h);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p.value_or(ArrayPlacement{});
  }

  hdf5_test::DatasetInfo info(const std::string& name) {
    EXPECT_TRUE(backend_->flush().has_value());
    return hdf5_test::inspect(path_, kSingle + name);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Hdf5Backend> backend_;
};

TEST_F(Writes, FirstImmediateWriteMakesTheFamilyDataset) {
  const TypedArray a = iota({8760}, 0.5);
  const ContentHash h = put(a);
  EXPECT_EQ(placement(h), ArrayPlacement::packed(kSingle + "sts_f64_s_8760_PT1H", 0));

  // One slot, in three chunks of 2,920 rows (4,096 rows of 8 bytes make
  // 32 KiB; three chunks of them, evened out).
  const auto data = info("sts_f64_s_8760_PT1H");
  EXPECT_EQ(data.dims, (Shape{8760, 1}));
  EXPECT_EQ(data.layout, H5D_CHUNKED);
  EXPECT_EQ(data.chunk, (Shape{2920, 1}));
  EXPECT_EQ(data.filters, (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}));
  EXPECT_EQ(data.deflate_level, (std::vector<unsigned>{3}));
  const auto companion = info("sts_f64_s_8760_PT1H_h");
  EXPECT_EQ(companion.dims, (Shape{1, 64}));
  EXPECT_EQ(companion.layout, H5D_COMPACT);
  EXPECT_TRUE(companion.filters.empty());
  EXPECT_EQ(companion.type_size, 1u);

  const auto rows = hdf5_test::read_raw(path_, kSingle + "sts_f64_s_8760_PT1H_h");
  ASSERT_EQ(rows.size(), 64u);
  EXPECT_EQ(std::string(rows.begin(), rows.begin() + 64), hash_hex(h));
  // Column 0 of the dataset holds the array.
  const auto values = hdf5_test::read_raw(path_, kSingle + "sts_f64_s_8760_PT1H");
  double first, last;
  std::memcpy(&first, values.data(), 8);
  ASSERT_EQ(values.size(), 8760u * 8);
  std::memcpy(&last, values.data() + 8759 * 8, 8);
  EXPECT_EQ(first, 0.5);
  EXPECT_EQ(last, 0.5 * 8760);
  EXPECT_EQ(backend_->get_array(h, Dtype::F64).value(), a);
}

TEST_F(Writes, PackedShapesAndChunks) {
  struct Row {
    TypedArray array;
    std::string name;
    Shape dims;
    Shape chunk;
  } rows[] = {
      // 140,160-byte columns: one slot; 2,048 rows of 16 bytes make 32 KiB,
      // five chunks of them evened out to 1,752.
      {iota({8760, 2}, 1.0), "sts_f64_2_8760_PT1H", {8760, 1, 2}, {1752, 1, 2}},
      // 100-byte columns: 41 slots make the 4 KiB floor; all rows in one chunk.
      {iota<std::uint8_t>({100}, 1.0), "sts_u8_s_100_PT1H", {100, 41}, {100, 41}},
      {iota({2, 300, 1000}, 1.0), "sts_f64_300x1000_2_PT1H", {2, 1, 300, 1000}, {1, 1, 300, 1000}},
      // Empty columns cost nothing: the widest growth dataset.
      {iota<std::int32_t>({0}, 1.0), "sts_i32_s_0_PT1H", {0, 1000}, {1, 1000}},
  };
  for (const Row& row : rows) {
    const ContentHash h = put(row.array);
    EXPECT_EQ(placement(h), ArrayPlacement::packed(kSingle + row.name, 0));
    const auto got = info(row.name);
    EXPECT_EQ(got.dims, row.dims) << row.name;
    EXPECT_EQ(got.chunk, row.chunk) << row.name;
    EXPECT_EQ(backend_->get_array(h, row.array.dtype()).value(), row.array) << row.name;
  }
  // Three arrays written as one block get a dataset of exactly three slots.
  std::vector<TypedArray> three{iota({8760}, 1.0), iota({8760}, 2.0), iota({8760}, 3.0)};
  std::vector<ContentHash> hashes;
  for (const auto& a : three) hashes.push_back(hash_typed_array(a));
  ASSERT_EQ(backend_->put_packed_block(hashes, three, hourly(), WriteMode::Immediate).value(),
            (std::vector<bool>{true, true, true}));
  const auto block = info("sts_f64_s_8760_PT1H");
  // 1,366 rows of 24 bytes make 32 KiB: seven chunks, evened out to 1,252.
  EXPECT_EQ(block.dims, (Shape{8760, 3}));
  EXPECT_EQ(block.chunk, (Shape{1252, 3}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(placement(hashes[i]), ArrayPlacement::packed(kSingle + "sts_f64_s_8760_PT1H", i));
    EXPECT_EQ(backend_->get_array(hashes[i], Dtype::F64).value(), three[i]);
  }
}

TEST_F(Writes, PoolGrowsAndFreedSlotsAreReusedInPoolOrder) {
  // 16-byte columns: the first datasets have the floor's 256 slots.
  std::vector<ContentHash> hashes;
  for (int i = 0; i < 257; ++i) hashes.push_back(put(iota({2}, i + 1.0)));
  EXPECT_EQ(placement(hashes[255]), ArrayPlacement::packed(kSingle + "sts_f64_s_2_PT1H", 255));
  EXPECT_EQ(placement(hashes[256]), ArrayPlacement::packed(kSingle + "sts_f64_s_2_PT1H__1", 0));
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{255, 2}));

  ASSERT_TRUE(backend_->remove_array(hashes[7]));
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{256, 2}));
  const TypedArray next = iota({2}, -1.0);
  const ContentHash h = put(next);
  EXPECT_EQ(placement(h), ArrayPlacement::packed(kSingle + "sts_f64_s_2_PT1H", 7));
  EXPECT_EQ(backend_->get_array(h, Dtype::F64).value(), next);
  // The same array again after its removal fills the freed column again.
  ASSERT_TRUE(backend_->remove_array(h));
  EXPECT_EQ(put(next), h);
  EXPECT_EQ(placement(h), ArrayPlacement::packed(kSingle + "sts_f64_s_2_PT1H", 7));
}

TEST(GrowthSlots, QuarterOfThePoolWithinTheFloorTheRewriteBoundAndTheCap) {
  struct Row {
    std::uint64_t pool_slots;
    std::uint64_t column_bytes;
    std::uint64_t slots;
  } rows[] = {
      // A year of hourly f64: 70,080 bytes a column, three within the bound.
      {0, 70'080, 1},         {7, 70'080, 1},       {8, 70'080, 2},        {11, 70'080, 2},
      {12, 70'080, 3},        {1000, 70'080, 3},    {1'000'000, 70'080, 3},
      // Columns as large as the bound or larger: a dataset each.
      {1000, 131'072, 2},     {1000, 262'144, 1},   {1000, 280'320, 1},
      // 4 KiB columns: the quarter up to 64 slots.
      {0, 4096, 1},           {255, 4096, 63},      {256, 4096, 64},       {1000, 4096, 64},
      {0, 4097, 1},           {0, 4095, 2},
      // Short columns: the floor, then the quarter up to the cap.
      {0, 192, 22},           {87, 192, 22},        {88, 192, 22},         {92, 192, 23},
      {3999, 192, 999},       {4000, 192, 1000},    {0, 1, 1000},          {0, 0, 1000},
      {0, UINT64_MAX, 1},     {UINT64_MAX, 8, 1000}, {UINT64_MAX, UINT64_MAX, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(hdf5::growth_slots(row.pool_slots, row.column_bytes), row.slots)
        << row.pool_slots << " slots of " << row.column_bytes << "-byte columns";
  }
}

// Single adds of one key: after every add the pool has at most a quarter
// of its arrays' worth of free slots (a thousand-slot dataset would leave
// 999), no dataset is wider than what one add may rewrite, its datasets
// are named in order, and every array reads back, also after a reopen.
TEST_F(Writes, SingleAddsGrowThePoolGeometricallyUpToTheRewriteBound) {
  struct Case {
    std::uint64_t length;
    int adds;
    std::uint64_t widest;  // what the bound allows
    std::uint64_t last;    // the width of the last dataset
  } cases[] = {
      {512, 120, 64, 24},  // 4 KiB columns: the quarter does not reach the bound here
      {8760, 40, 3, 3},    // a year of hours: the bound of three columns
      {40'000, 6, 1, 1},   // wider than the bound: a dataset each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<TypedArray> arrays;
    std::vector<ContentHash> hashes;
    const std::uint64_t free_before = backend_->free_slot_count().free_slots;
    for (int i = 0; i < c.adds; ++i) {
      arrays.push_back(iota({c.length}, i + 1.0));
      hashes.push_back(put(arrays.back()));
      const FreeSlotCount free = backend_->free_slot_count();
      ASSERT_LE(4 * (free.free_slots - free_before), hashes.size()) << hashes.size() << " arrays";
    }
    const std::string family = fmt::format("sts_f64_s_{}_PT1H", c.length);
    const std::vector<std::string> pool = backend_->growth_pool(key_of(arrays[0]));
    std::vector<std::string> names{family};
    for (std::size_t n = 1; n < pool.size(); ++n) names.push_back(fmt::format("{}__{}", family, n));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(pool, names);
    // Widths never shrink along the datasets' creation order, nor pass the bound.
    std::uint64_t previous = 1;
    for (std::size_t n = 0; n < pool.size(); ++n) {
      const std::string name = n == 0 ? family : fmt::format("{}__{}", family, n);
      const std::uint64_t width = backend_->packed_dataset(name)->slots.size();
      EXPECT_GE(width, previous) << name;
      EXPECT_LE(width, c.widest) << name;
      EXPECT_LE(width * c.length * 8, std::max<std::uint64_t>(hdf5::kGrowthRewriteBytes, c.length * 8)) << name;
      previous = width;
    }
    EXPECT_EQ(previous, c.last);

    backend_.reset();
    backend_ = std::move(Hdf5Backend::open(path_, false).value());
    std::vector<IntegrityCheck> checks;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      EXPECT_EQ(backend_->get_array(hashes[i], Dtype::F64).value(), arrays[i]) << i;
      checks.push_back({hashes[i], Dtype::F64});
    }
    EXPECT_EQ(backend_->read_arrays(hashes, std::vector<Dtype>(hashes.size(), Dtype::F64)).value(), arrays);
    EXPECT_TRUE(backend_->verify_integrity(checks).value().empty());
  }
}

// An immediate add takes the first free slot of its pool in bytewise name
// order, however the pool came to have it: slots freed in datasets made late
// ("__10" sorts before "__2") and in the middle of a run of full ones are
// found again, within one open and after a reopen, before a new dataset is
// made.
TEST_F(Writes, SingleAddsRefillFreedSlotsInNameOrder) {
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "after a reopen" : "same open");
    backend_.reset();
    path_ = dir_.file(reopen ? "reopened.h5" : "kept.h5");
    backend_ = std::move(Hdf5Backend::create(path_, CompressionPolicy::default_policy()).value());
    // Wider than the rewrite bound: a dataset of one slot each.
    const std::uint64_t length = 40'000;
    const std::string family = fmt::format("sts_f64_s_{}_PT1H", length);
    std::vector<ContentHash> hashes;
    for (int i = 0; i < 12; ++i) hashes.push_back(put(iota({length}, i + 1.0)));
    ASSERT_EQ(placement(hashes[11]), ArrayPlacement::packed(kSingle + family + "__11", 0));
    // Committed first: a dataset that no commit holds goes when it empties.
    ASSERT_TRUE(backend_->flush().has_value());
    ASSERT_TRUE(backend_->remove_array(hashes[2]).has_value());
    ASSERT_TRUE(backend_->remove_array(hashes[10]).has_value());
    ASSERT_TRUE(backend_->flush().has_value());
    if (reopen) {
      backend_.reset();
      backend_ = std::move(Hdf5Backend::open(path_, false).value());
    }
    for (const char* expected : {"__10", "__2", "__12"}) {
      const ContentHash h = put(iota({length}, 100.0 + static_cast<double>(hashes.size())));
      hashes.push_back(h);
      EXPECT_EQ(placement(h), ArrayPlacement::packed(kSingle + family + expected, 0)) << expected;
    }
  }
}

// A pool that bulk blocks made wide grows from its whole width: the next
// single add's dataset is a quarter of it, up to what one add may rewrite
// (64 columns of 4 KiB).
TEST_F(Writes, GrowthAfterABulkBlockIsAQuarterOfThePoolWithinTheRewriteBound) {
  struct Row {
    std::uint64_t block;
    std::uint64_t next_slots;
  } rows[] = {{3, 1}, {40, 10}, {200, 50}, {1000, 64}, {6000, 64}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.block);
    // A key per row: 512 values, hours apart by the row.
    const Spacing spacing = Spacing::regular(Period::fixed_millis(3'600'000 * static_cast<std::int64_t>(row.block)));
    std::vector<TypedArray> block;
    std::vector<ContentHash> hashes;
    for (std::uint64_t i = 0; i < row.block; ++i) {
      block.push_back(iota({512}, static_cast<double>(10'000 * row.block + i + 1)));
      hashes.push_back(hash_typed_array(block.back()));
    }
    ASSERT_TRUE(backend_->put_packed_block(hashes, block, spacing, WriteMode::Immediate));
    const TypedArray one = iota({512}, -static_cast<double>(row.block));
    const ContentHash h = put(one, ArrayLayout::packed(), WriteMode::Immediate, spacing);
    const std::string family = hdf5::packed_dataset_name(key_of(one, spacing));
    EXPECT_EQ(placement(h), ArrayPlacement::packed(kSingle + family + "__1", 0));
    EXPECT_EQ(backend_->packed_dataset(family + "__1")->slots.size(), row.next_slots);
    EXPECT_EQ(backend_->get_array(h, Dtype::F64).value(), one);
  }
}

// A file from before pools grew: its immediate writes made datasets of
// 1,000 slots, here chunked [5, 1000] over 7 rows, so that the last chunk
// overhangs them. Its arrays read back, single adds fill its free slots
// first, and the pool then grows from its 1,000 slots.
TEST_F(Writes, ThousandSlotDatasetsOfEarlierFilesAreFilledFirst) {
  for (const CompressionPolicy policy : {CompressionPolicy::default_policy(), CompressionPolicy::none()}) {
    SCOPED_TRACE(hdf5::compression_text(policy));
    backend_.reset();
    path_ = dir_.file(fmt::format("old-{}.h5", hdf5::compression_text(policy)));
    ASSERT_TRUE(Hdf5Backend::create(path_, policy).has_value());
    std::vector<TypedArray> arrays;
    std::vector<ContentHash> hashes;
    for (int i = 0; i < 3; ++i) {
      arrays.push_back(iota({7}, i + 1.0));
      hashes.push_back(hash_typed_array(arrays.back()));
    }
    {
      hdf5::H5Lock lock;
      hdf5::H5Id file(H5Fopen(path_.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
      ASSERT_TRUE(file.valid());
      hdf5::H5Id single(H5Gopen2(file.get(), kSingle.c_str(), H5P_DEFAULT));
      const Shape dims{7, 1000}, chunk{5, 1000}, companion_dims{1000, 64};
      auto data = hdf5::create_typed_dataset(single.get(), "sts_f64_s_7_PT1H", Dtype::F64, dims,
                                             std::span<const std::uint64_t>(chunk), policy);
      ASSERT_TRUE(data.has_value()) << data.error().message();
      auto companion = hdf5::create_typed_dataset(single.get(), "sts_f64_s_7_PT1H_h", Dtype::Bool, companion_dims,
                                                  std::nullopt, CompressionPolicy::none());
      ASSERT_TRUE(companion.has_value()) << companion.error().message();
      std::vector<double> cells(7 * 1000, 0.0);
      std::vector<std::uint8_t> rows(1000 * 64, 0);
      for (std::size_t c = 0; c < arrays.size(); ++c) {
        for (std::size_t r = 0; r < 7; ++r) cells[r * 1000 + c] = (c + 1.0) * static_cast<double>(r + 1);
        const std::string hex = hash_hex(hashes[c]);
        std::copy(hex.begin(), hex.end(), rows.begin() + static_cast<std::ptrdiff_t>(64 * c));
      }
      ASSERT_GE(H5Dwrite(data->get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, cells.data()), 0);
      ASSERT_GE(H5Dwrite(companion->get(), H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()), 0);
    }
    backend_ = std::move(Hdf5Backend::open(path_, false).value());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      EXPECT_EQ(backend_->get_array(hashes[i], Dtype::F64).value(), arrays[i]);
    }
    for (int i = 3; i < 1001; ++i) {
      arrays.push_back(iota({7}, i + 1.0));
      hashes.push_back(put(arrays.back()));
    }
    EXPECT_EQ(placement(hashes[999]), ArrayPlacement::packed(kSingle + "sts_f64_s_7_PT1H", 999));
    EXPECT_EQ(placement(hashes[1000]), ArrayPlacement::packed(kSingle + "sts_f64_s_7_PT1H__1", 0));
    EXPECT_EQ(backend_->packed_dataset("sts_f64_s_7_PT1H__1")->slots.size(), 250u);
    EXPECT_EQ(info("sts_f64_s_7_PT1H").chunk, (Shape{5, 1000}));

    backend_.reset();
    backend_ = std::move(Hdf5Backend::open(path_, true).value());
    EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{249, 2}));
    EXPECT_EQ(backend_->read_arrays(hashes, std::vector<Dtype>(hashes.size(), Dtype::F64)).value(), arrays);
    std::vector<IntegrityCheck> checks;
    for (const ContentHash& h : hashes) checks.push_back({h, Dtype::F64});
    EXPECT_TRUE(backend_->verify_integrity(checks).value().empty());
  }
}

TEST_F(Writes, HeldHashKeepsItsFirstPlacement) {
  const TypedArray a = iota({24}, 1.0);
  const ContentHash h = put(a, ArrayLayout::standalone());
  for (auto mode : {WriteMode::Immediate, WriteMode::Deferred}) {
    EXPECT_FALSE(backend_->put_array(h, iota({24}, 2.0), hourly(), ArrayLayout::packed(), mode).value());
  }
  EXPECT_EQ(placement(h), ArrayPlacement::standalone(kSingle + "arr_" + hash_hex(h)));
  EXPECT_EQ(backend_->get_array(h, Dtype::F64).value(), a);
  EXPECT_FALSE(backend_->has_pending_group(Dtype::F64, {}, 24, hourly()));
}

TEST_F(Writes, CompanionFailureLeavesNoDataset) {
  backend_.reset();
  hdf5_test::write_u8_dataset(path_, kSingle + "sts_f64_s_24_PT1H_h", {1, 64},
                              std::vector<std::uint8_t>(64, 0));
  auto opened = Hdf5Backend::open(path_, false);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  backend_ = std::move(*opened);
  const TypedArray a = iota({24}, 1.0);
  auto stored = backend_->put_array(hash_typed_array(a), a, hourly(), ArrayLayout::packed(),
                                    WriteMode::Immediate);
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(text_of(stored.error()).starts_with("hdf5: ")) << text_of(stored.error());
  EXPECT_FALSE(hdf5_test::link_exists(path_, kSingle + "sts_f64_s_24_PT1H"));
  EXPECT_TRUE(backend_->growth_pool(key_of(a)).empty());
  EXPECT_FALSE(backend_->packed_dataset("sts_f64_s_24_PT1H").has_value());
  EXPECT_FALSE(backend_->contains_array(hash_typed_array(a)).value());
}

TEST_F(Writes, DeferredBlockIsWrittenAtCapacity) {
  // Arrays of 24 f64 values are 192 bytes: a budget of ten of them makes a
  // block of ten.
  ASSERT_TRUE(backend_->set_write_buffer_bytes(1920));
  std::vector<TypedArray> arrays;
  for (int i = 0; i < 11; ++i) arrays.push_back(iota({24}, i + 1.0));
  for (int i = 0; i < 9; ++i) put(arrays[i], ArrayLayout::packed(), WriteMode::Deferred);
  EXPECT_TRUE(backend_->growth_pool(key_of(arrays[0])).empty());
  EXPECT_TRUE(backend_->has_pending_group(Dtype::F64, {}, 24, hourly()));
  put(arrays[9], ArrayLayout::packed(), WriteMode::Deferred);
  ASSERT_EQ(backend_->growth_pool(key_of(arrays[0])),
            (std::vector<std::string>{"sts_f64_s_24_PT1H"}));
  EXPECT_EQ(backend_->packed_dataset("sts_f64_s_24_PT1H")->slots.size(), 10u);
  const ContentHash eleventh = put(arrays[10], ArrayLayout::packed(), WriteMode::Deferred);
  EXPECT_EQ(backend_->growth_pool(key_of(arrays[0])).size(), 1u);  // still pending
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(placement(hash_typed_array(arrays[i])),
              ArrayPlacement::packed(kSingle + "sts_f64_s_24_PT1H", i));
  }
  // A lone regular array of a key that has a pool goes into a free slot,
  // here a new growth dataset: the 22 slots of 4 KiB of 192-byte columns.
  EXPECT_EQ(placement(eleventh), ArrayPlacement::packed(kSingle + "sts_f64_s_24_PT1H__1", 0));
  EXPECT_EQ(backend_->packed_dataset("sts_f64_s_24_PT1H__1")->slots.size(), 22u);
  for (const auto& a : arrays) {
    EXPECT_EQ(backend_->get_array(hash_typed_array(a), Dtype::F64).value(), a);
  }
}

TEST_F(Writes, DefaultBudgetCapacityForHourlyYears) {
  // 8760 f64 values are 70,080 bytes; 128 MiB / 70,080 = 1915.
  std::vector<ContentHash> hashes;
  for (int i = 0; i < 1914; ++i) {
    hashes.push_back(put(iota({8760}, i + 1.0), ArrayLayout::packed(), WriteMode::Deferred));
  }
  EXPECT_TRUE(backend_->growth_pool(key_of(iota({8760}, 1.0))).empty());
  hashes.push_back(put(iota({8760}, 1915.0), ArrayLayout::packed(), WriteMode::Deferred));
  ASSERT_EQ(backend_->growth_pool(key_of(iota({8760}, 1.0))).size(), 1u);
  EXPECT_EQ(info("sts_f64_s_8760_PT1H").dims, (Shape{8760, 1915}));
  EXPECT_EQ(backend_->get_array(hashes[1234], Dtype::F64).value(), iota({8760}, 1235.0));
}

TEST_F(Writes, BudgetSpillsTheLargestBlock) {
  const TypedArray small[] = {iota({24}, 1.0), iota({24}, 2.0), iota({24}, 3.0), iota({24}, 4.0)};
  const TypedArray wide = iota({48}, 1.0);
  ASSERT_TRUE(backend_->set_write_buffer_bytes(1000));
  for (const auto& a : small) put(a, ArrayLayout::packed(), WriteMode::Deferred);
  EXPECT_TRUE(backend_->growth_pool(key_of(small[0])).empty());
  // 4 x 192 + 384 bytes exceed the budget: the larger block is written.
  put(wide, ArrayLayout::packed(), WriteMode::Deferred);
  ASSERT_EQ(backend_->growth_pool(key_of(small[0])).size(), 1u);
  EXPECT_EQ(backend_->packed_dataset("sts_f64_s_24_PT1H")->slots.size(), 4u);
  EXPECT_TRUE(backend_->growth_pool(key_of(wide)).empty());
  EXPECT_TRUE(backend_->has_pending_group(Dtype::F64, {}, 48, hourly()));

  // Lowering the budget below what is buffered writes blocks out at once.
  const TypedArray more[] = {iota({24}, 5.0), iota({24}, 6.0)};
  ASSERT_TRUE(backend_->set_write_buffer_bytes(kDefaultWriteBufferBytes));
  for (const auto& a : more) put(a, ArrayLayout::packed(), WriteMode::Deferred);
  ASSERT_TRUE(backend_->set_write_buffer_bytes(400));
  EXPECT_EQ(backend_->write_buffer_bytes(), 400u);
  // 384 + 384 > 400: one of the two equal blocks goes, then 384 fits.
  const bool wide_written = !backend_->growth_pool(key_of(wide)).empty();
  const bool small_written = backend_->growth_pool(key_of(small[0])).size() == 2;
  EXPECT_NE(wide_written, small_written);
  ASSERT_TRUE(backend_->set_write_buffer_bytes(0));
  EXPECT_FALSE(backend_->growth_pool(key_of(wide)).empty());
  EXPECT_EQ(backend_->growth_pool(key_of(small[0])).size(), 2u);
  for (const auto* a : {&small[0], &wide, &more[1]}) {
    EXPECT_EQ(backend_->get_array(hash_typed_array(*a), Dtype::F64).value(), *a);
  }
}

TEST_F(Writes, LoneBlocksOfIrregularAndRegularKeys) {
  const ContentHash times = hash_timestamps(std::vector<std::int64_t>{1, 2, 3});
  const TypedArray irregular = iota<std::int64_t>({3}, 1.0);
  const TypedArray regular = iota<std::int64_t>({3}, 2.0);
  const ContentHash hi =
      put(irregular, ArrayLayout::packed(), WriteMode::Deferred, Spacing::irregular(times));
  const ContentHash hr = put(regular, ArrayLayout::packed(), WriteMode::Deferred);
  ASSERT_TRUE(backend_->flush());
  EXPECT_EQ(placement(hi), ArrayPlacement::standalone(kSingle + "arr_" + hash_hex(hi)));
  EXPECT_EQ(placement(hr), ArrayPlacement::packed(kSingle + "sts_i64_s_3_PT1H", 0));
  EXPECT_EQ(info("sts_i64_s_3_PT1H").dims, (Shape{3, 171}));
  EXPECT_EQ(backend_->get_array(hi, Dtype::I64).value(), irregular);

  // Two arrays of one vector share a block dataset named after the vector.
  const TypedArray pair[] = {iota<std::int64_t>({3}, 3.0), iota<std::int64_t>({3}, 4.0)};
  for (const auto& a : pair) {
    put(a, ArrayLayout::packed(), WriteMode::Deferred, Spacing::irregular(times));
  }
  ASSERT_TRUE(backend_->flush());
  const std::string name = "nsts_i64_s_3_" + hash_hex(times);
  EXPECT_EQ(placement(hash_typed_array(pair[1])), ArrayPlacement::packed(kSingle + name, 1));
  EXPECT_EQ(info(name).dims, (Shape{3, 2}));
}

TEST_F(Writes, PackedBlockAnswers) {
  const TypedArray a = iota({24}, 1.0), b = iota({24}, 2.0), c = iota({24}, 3.0),
                   d = iota({24}, 4.0), e = iota({24}, 5.0);
  const std::vector<ContentHash> five{hash_typed_array(a), hash_typed_array(b),
                                      hash_typed_array(c), hash_typed_array(d),
                                      hash_typed_array(e)};
  EXPECT_EQ(backend_->put_packed_block(five, std::vector<TypedArray>{a, b, c, d}, hourly(),
                                       WriteMode::Deferred)
                .value(),
            (std::vector<bool>{true, true, true, true, false}));
  EXPECT_FALSE(backend_->contains_array(five[4]).value());

  // The same hash twice in one immediate block: one column.
  const TypedArray f = iota({48}, 1.0);
  const std::vector<ContentHash> twice{hash_typed_array(f), hash_typed_array(f)};
  EXPECT_EQ(backend_->put_packed_block(twice, std::vector<TypedArray>{f, f}, hourly(),
                                       WriteMode::Immediate)
                .value(),
            (std::vector<bool>{true, false}));
  EXPECT_EQ(backend_->packed_dataset("sts_f64_s_48_PT1H")->slots.size(), 1u);
  // Twice deferred: held once.
  const TypedArray g = iota({72}, 1.0);
  const std::vector<ContentHash> again{hash_typed_array(g), hash_typed_array(g)};
  EXPECT_EQ(backend_->put_packed_block(again, std::vector<TypedArray>{g, g}, hourly(),
                                       WriteMode::Deferred)
                .value(),
            (std::vector<bool>{true, false}));
  ASSERT_TRUE(backend_->flush());
  EXPECT_EQ(backend_->packed_dataset("sts_f64_s_72_PT1H")->slots.size(), 8u);
  EXPECT_EQ(backend_->packed_dataset("sts_f64_s_24_PT1H")->slots.size(), 4u);
}

TEST_F(Writes, PackedBlockRefusesArraysOfAnotherShape) {
  const TypedArray a = iota({24}, 1.0);
  struct Row {
    const char* name;
    TypedArray other;
  } rows[] = {
      {"longer", iota({25}, 1.0)},
      {"shorter", iota({23}, 1.0)},
      {"element shape", iota({24, 1}, 1.0)},
      {"dtype", iota<float>({24}, 1.0)},
  };
  for (const Row& row : rows) {
    for (auto mode : {WriteMode::Immediate, WriteMode::Deferred}) {
      const std::vector<ContentHash> hashes{hash_typed_array(a), hash_typed_array(row.other)};
      auto stored =
          backend_->put_packed_block(hashes, std::vector<TypedArray>{a, row.other}, hourly(), mode);
      ASSERT_FALSE(stored.has_value()) << row.name;
      EXPECT_EQ(stored.error().kind(), CoreError::Kind::InvalidParameter) << row.name;
      EXPECT_FALSE(backend_->contains_array(hashes[0]).value()) << row.name;
      EXPECT_FALSE(backend_->contains_array(hashes[1]).value()) << row.name;
    }
  }
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{0, 0}));
}

TEST_F(Writes, ImmediateBulkWritesRunsOfTheRowWidth) {
  // f64 scalars: a row of 1 MiB holds 131,072 of them.
  const std::uint64_t n = 300'000;
  std::vector<TypedArray> arrays;
  std::vector<ContentHash> hashes;
  arrays.reserve(n);
  hashes.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<double> values{static_cast<double>(i), -static_cast<double>(i)};
    arrays.push_back(TypedArray::from_slice<double>(values, {2}).value());
    hashes.push_back(hash_typed_array(arrays.back()));
  }
  auto stored = backend_->put_packed_block(hashes, arrays, hourly(), WriteMode::Immediate);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(std::count(stored->begin(), stored->end(), true), static_cast<long>(n));
  const auto pool = backend_->growth_pool(key_of(arrays[0]));
  ASSERT_EQ(pool.size(), 3u);
  EXPECT_EQ(backend_->packed_dataset(pool[0])->slots.size(), 131'072u);
  EXPECT_EQ(backend_->packed_dataset(pool[1])->slots.size(), 131'072u);
  EXPECT_EQ(backend_->packed_dataset(pool[2])->slots.size(), 37'856u);
  EXPECT_EQ(placement(hashes[200'000]),
            ArrayPlacement::packed(kSingle + "sts_f64_s_2_PT1H__1", 200'000 - 131'072));
  EXPECT_EQ(backend_->get_array(hashes[299'999], Dtype::F64).value(), arrays[299'999]);
}

TEST_F(Writes, StandaloneLayoutAndChunks) {
  struct Row {
    const char* name;
    TypedArray array;
    ArrayLayout layout;
    H5D_layout_t storage;
    Shape chunk;
  } rows[] = {
      {"small", iota({24}, 1.0), ArrayLayout::standalone(), H5D_COMPACT, {}},
      {"at limit", iota({7168}, 1.0), ArrayLayout::standalone_windowed(0), H5D_COMPACT, {}},
      {"past limit", iota({7169}, 1.0), ArrayLayout::standalone_windowed(0), H5D_CHUNKED, {7169}},
      {"year of days", iota({365, 24}, 1.0), ArrayLayout::standalone_windowed(0), H5D_CHUNKED, {365, 24}},
      {"windows", iota({100, 48, 99}, 1.0), ArrayLayout::standalone_windowed(0), H5D_CHUNKED, {27, 48, 99}},
      {"windows on axis 1", iota({48, 100, 99}, 1.0), ArrayLayout::standalone_windowed(1), H5D_CHUNKED, {48, 27, 99}},
      {"axis past shape", iota({100, 100}, 1.0), ArrayLayout::standalone_windowed(3), H5D_CHUNKED, {100, 100}},
      {"huge window", iota({3, 200, 1000}, 1.0), ArrayLayout::standalone_windowed(0), H5D_CHUNKED, {1, 200, 1000}},
      {"long", iota({100'000}, 1.0), ArrayLayout::standalone(), H5D_CHUNKED, {100'000}},
      {"empty", iota({0, 5}, 1.0), ArrayLayout::standalone_windowed(0), H5D_CONTIGUOUS, {}},
  };
  for (const Row& row : rows) {
    const ContentHash h = put(row.array, row.layout);
    const std::string name = "arr_" + hash_hex(h);
    EXPECT_EQ(placement(h), ArrayPlacement::standalone(kSingle + name)) << row.name;
    const auto got = info(name);
    EXPECT_EQ(got.layout, row.storage) << row.name;
    EXPECT_EQ(got.dims, row.array.shape()) << row.name;
    if (row.storage == H5D_CHUNKED) {
      EXPECT_EQ(got.chunk, row.chunk) << row.name;
      EXPECT_EQ(got.filters, (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}))
          << row.name;
    } else {
      EXPECT_TRUE(got.filters.empty()) << row.name;
    }
    EXPECT_EQ(backend_->get_array(h, Dtype::F64).value(), row.array) << row.name;
  }
  EXPECT_EQ(backend_->free_slot_count(), (FreeSlotCount{0, 10}));
}

TEST_F(Writes, MoreDatasetsThanTheHandlesKeptOpenWriteAndReadBackExactly) {
  // Writes into many more packed families and standalone datasets than the
  // backend keeps handles open for, each followed by a read of one written
  // long before, so that handles of datasets with unflushed writes are
  // closed for room and reopened; every array reads back exactly before and
  // after a reopen of the file.
  const std::size_t n = 3 * hdf5::kMaxOpenHandles;
  std::vector<std::pair<ContentHash, TypedArray>> written;
  for (std::size_t i = 0; i < n; ++i) {
    TypedArray packed = iota({i + 1}, 1.0 + static_cast<double>(i));  // a family of its own
    TypedArray alone = iota({3, i + 1}, 0.5 + static_cast<double>(i));
    written.emplace_back(put(packed), packed);
    written.emplace_back(put(alone, ArrayLayout::standalone_windowed(1)), alone);
    const auto& [old_hash, old_array] = written[(i * 7) % written.size()];
    EXPECT_EQ(backend_->get_array(old_hash, Dtype::F64).value(), old_array);
  }
  for (const auto& [hash, array] : written) EXPECT_EQ(backend_->get_array(hash, Dtype::F64).value(), array);
  ASSERT_TRUE(backend_->flush());
  ASSERT_TRUE(backend_->close());
  backend_ = Hdf5Backend::open(path_, true).value();
  for (const auto& [hash, array] : written) EXPECT_EQ(backend_->get_array(hash, Dtype::F64).value(), array);
}

}  // namespace
}  // namespace kestrelbay
