// Creating array files, reopening them with the index rebuilt from the file,
// refusing malformed files, and the operations on the file's properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "hdf5_test_support.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/layout.hpp"

namespace kestrelbay {
namespace {

using hdf5_test::TempDir;
using Shape = std::vector<std::uint64_t>;

// Returns the bare text of the two error kinds that carry one, so tests can compare whole strings
// or prefixes. Other kinds fall back to message().
std::string text_of(const CoreError& e) {
  if (const auto* i = e.get_if<error::IntegrityError>()) return i->text;
  if (const auto* i = e.get_if<error::InvalidParameter>()) return i->text;
  return e.message();
}

// Fills an array with scale, 2 * scale, 3 * scale and so on, n being the product of the extents.
// Arrays of one shape but different scales differ in content, and therefore in the content hash
// under which the tests store them.
TypedArray f64_array(Shape shape, double scale) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> values(n);
  // Counting from i + 1 keeps zero out of the values for a nonzero scale: 24 elements at scale 2.0
  // run from 2 to 48.
  for (std::uint64_t i = 0; i < n; ++i) values[i] = scale * static_cast<double>(i + 1);
  return TypedArray::from_slice<double>(values, std::move(shape)).value();
}

// 3,600,000 ms is one hour, which dataset names in these tests spell as PT1H.
Spacing hourly() { return Spacing::regular(Period::fixed_millis(3'600'000)); }

// Makes a hash that belongs to no real array. Its hex form is the byte repeated, so 0x5a gives 64
// characters reading 5a5a and so on.
ContentHash fake_hash(std::uint8_t b) {
  ContentHash h;
  h.bytes.fill(b);
  return h;
}

// Failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The null result lets the caller stop with its own ASSERT_NE.
std::unique_ptr<Hdf5Backend> create(const std::string& path,
                                    CompressionPolicy policy = CompressionPolicy::default_policy()) {
  auto made = Hdf5Backend::create(path, policy);
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return made ? std::move(*made) : nullptr;
}

// Counterpart of create() for a file that already exists. It opens writable unless told otherwise,
// and also returns null after recording a failure.
std::unique_ptr<Hdf5Backend> reopen(const std::string& path, bool read_only = false) {
  auto opened = Hdf5Backend::open(path, read_only);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? std::move(*opened) : nullptr;
}

TEST(Hdf5Create, WritesTheTreeAndRootAttributes) {
  TempDir dir;
  const std::string path = dir.file("store.h5");
  auto backend = create(path, {CompressionPolicy::kDeflate, 6});
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->stored_format_version(), "0.19.0");
  EXPECT_FALSE(backend->needs_version_stamp());
  EXPECT_EQ(backend->compression(), (CompressionPolicy{CompressionPolicy::kDeflate, 6}));
  EXPECT_EQ(backend->read_catalog_generation(), std::nullopt);
  // 134,217,728 bytes is 128 * 1024 * 1024, or 128 MiB.
  EXPECT_EQ(backend->write_buffer_bytes(), 134'217'728u);
  // Nothing to restamp: succeeds and changes nothing.
  ASSERT_TRUE(backend->stamp_data_format_version());
  EXPECT_EQ(backend->stored_format_version(), "0.19.0");
  // Destroying the backend lets go of the file, so the checks below look at what was stored and
  // not at the backend's memory.
  backend.reset();

  // There is no catalog_generation attribute yet, which matches the nullopt read above. It appears
  // once write_catalog_generation has run, as the properties test shows.
  EXPECT_EQ(hdf5_test::root_attributes(path),
            (std::vector<std::string>{"compression", "data_format_version", "storage_backend"}));
  EXPECT_EQ(hdf5_test::members(path, "/"), (std::vector<std::string>{"time_series"}));
  EXPECT_EQ(hdf5_test::members(path, "/time_series"),
            (std::vector<std::string>{"single", "timestamps"}));
  EXPECT_TRUE(hdf5_test::members(path, "/time_series/single").empty());
  EXPECT_TRUE(hdf5_test::members(path, "/time_series/timestamps").empty());
  {
    // The lock is declared before the file handle, so the handle is closed first and the lock
    // released after it. Both are gone before the file is reopened below.
    hdf5::H5Lock lock;
    auto f = hdf5_test::open_read_only(path);
    EXPECT_EQ(hdf5::read_root_attr(f.get(), "data_format_version"), "0.19.0");
    // The policy is stored as text: method, level, then the shuffle setting, which is off when the
    // policy is built from a method and level alone.
    EXPECT_EQ(hdf5::read_root_attr(f.get(), "compression"), "deflate:6:noshuffle");
    EXPECT_EQ(hdf5::read_root_attr(f.get(), "storage_backend"), "hdf5");
  }

  auto opened = reopen(path, true);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->stored_format_version(), "0.19.0");
  EXPECT_FALSE(opened->needs_version_stamp());
  EXPECT_EQ(opened->compression(), (CompressionPolicy{CompressionPolicy::kDeflate, 6}));
  EXPECT_EQ(opened->read_catalog_generation(), std::nullopt);
  // The first number counts free slots, the second the datasets that hold arrays. A new file has
  // neither.
  EXPECT_EQ(opened->free_slot_count(), (FreeSlotCount{0, 0}));
  EXPECT_TRUE(opened->list_timestamps().value().empty());
}

TEST(Hdf5Create, RefusesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("taken.h5");
  { std::ofstream(path) << "not an array file"; }
  auto made = Hdf5Backend::create(path, CompressionPolicy::default_policy());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), CoreError::Kind::IntegrityError);
  EXPECT_TRUE(text_of(made.error()).starts_with("hdf5: ")) << text_of(made.error());
  // Reading the text back shows that the refused create left the existing file's contents as they
  // were, not truncated.
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not an array file");
}

TEST(Hdf5Open, MissingFileFails) {
  TempDir dir;
  auto opened = Hdf5Backend::open(dir.file("absent.h5"), true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(text_of(opened.error()).starts_with("hdf5: ")) << text_of(opened.error());
}

TEST(Hdf5Open, RebuildsTheIndexFromTheFile) {
  TempDir dir;
  const std::string path = dir.file("store.h5");
  // The first three arrays agree in dtype, length, element shape and spacing, so they share one
  // packed dataset. Their scales differ so that their hashes do too.
  const TypedArray immediate = f64_array({24}, 1.0);
  const TypedArray deferred = f64_array({24}, 2.0);
  const TypedArray freed = f64_array({24}, 3.0);
  const TypedArray standalone = f64_array({4, 3}, 4.0);
  // The second axis makes each element a pair, which needs a packed dataset of its own. A scalar
  // column takes 24 * 8 = 192 bytes, and 22 of them are the first to reach 4096 bytes; a pair
  // column takes 384 bytes, and 11 of them do.
  const TypedArray pairs = f64_array({24, 2}, 5.0);
  // One time lies before the epoch, so a negative millisecond value has to survive storing and
  // rebuilding.
  const std::vector<Timestamp> times{Timestamp::from_millis(-1).value(),
                                     Timestamp::from_millis(5000).value()};
  // The key is computed from the raw milliseconds, which must be the same values as in the
  // timestamps above.
  const ContentHash times_hash = hash_timestamps(std::vector<std::int64_t>{-1, 5000});
  {
    auto b = create(path);
    ASSERT_NE(b, nullptr);
    // Order matters here: the first array takes column 0 and the one to be freed takes column 1,
    // which the placement check at the end relies on.
    for (const auto* a : {&immediate, &freed}) {
      ASSERT_TRUE(b->put_array(hash_typed_array(*a), *a, hourly(), ArrayLayout::packed(),
                               WriteMode::Immediate));
    }
    // A deferred write shares the dataset with immediate ones, so the rebuilt index must find
    // arrays stored either way.
    ASSERT_TRUE(b->put_array(hash_typed_array(deferred), deferred, hourly(), ArrayLayout::packed(),
                             WriteMode::Deferred));
    ASSERT_TRUE(b->put_array(hash_typed_array(standalone), standalone, hourly(),
                             ArrayLayout::standalone_windowed(0), WriteMode::Immediate));
    ASSERT_TRUE(b->put_array(hash_typed_array(pairs), pairs, hourly(), ArrayLayout::packed(),
                             WriteMode::Immediate));
    ASSERT_TRUE(b->put_timestamps(times_hash, times));
    // Flushing before the removal means that a column already stored gets freed. The second flush
    // then brings the removal itself to the file.
    ASSERT_TRUE(b->flush());
    ASSERT_TRUE(b->remove_array(hash_typed_array(freed)));
    ASSERT_TRUE(b->flush());
  }
  // Neither pass writes, so both see the same file. The backend of one pass is destroyed before
  // the next one opens.
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    auto b = reopen(path, read_only);
    ASSERT_NE(b, nullptr);
    for (const auto* a : {&immediate, &deferred, &standalone, &pairs}) {
      EXPECT_EQ(b->get_array(hash_typed_array(*a), Dtype::F64).value(), *a);
    }
    EXPECT_FALSE(b->contains_array(hash_typed_array(freed)).value());
    EXPECT_EQ(b->get_timestamps(times_hash).value(), times);
    EXPECT_EQ(b->list_timestamps().value(), (std::vector<ContentHash>{times_hash}));
    // Two packed datasets (scalars, pairs; 4 KiB of columns each: 22 and
    // 11 slots) and one standalone; the freed column is free again, so 20
    // scalar slots and 10 pair slots are free.
    EXPECT_EQ(b->free_slot_count(), (FreeSlotCount{20 + 10, 3}));
    // Nothing has been put since reopening, so the answer comes from the rebuilt index: it knows
    // the group of length 24 and none of length 25.
    EXPECT_TRUE(b->has_pending_group(Dtype::F64, {}, 24, hourly()));
    EXPECT_FALSE(b->has_pending_group(Dtype::F64, {}, 25, hourly()));
  }
  // The freed column is the first free one and is taken again.
  auto b = reopen(path);
  const TypedArray next = f64_array({24}, 9.0);
  ASSERT_TRUE(b->put_array(hash_typed_array(next), next, hourly(), ArrayLayout::packed(),
                           WriteMode::Immediate));
  // flush_array reports where the array ended up. Column 1 of the scalar dataset is the one freed
  // above; a column after the used ones would mean the free slot was lost on reopening.
  EXPECT_EQ(b->flush_array(hash_typed_array(next)).value(),
            ArrayPlacement::packed("/time_series/single/sts_f64_s_24_PT1H", 1));
}

// A companion of 1000 rows (as wide as a pool's datasets grow) is
// contiguous and gets its file space late; the space of a removed dataset
// is reused for it. Rows no slot took must still read as free, not as the
// removed dataset's bytes, or the file no longer opens.
TEST(Hdf5Open, CompanionsInReusedFileSpaceReadAsFree) {
  // Both policies are tried because compression changes how much file space the removed dataset
  // leaves behind.
  for (const CompressionPolicy policy :
       {CompressionPolicy::default_policy(), CompressionPolicy::none()}) {
    SCOPED_TRACE(hdf5::compression_text(policy));
    TempDir dir;
    const std::string path = dir.file("store.h5");
    // Values whose every byte is nonzero and which do not compress away.
    std::vector<double> noise(24 * 400);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = 1.1 + 0.37 * static_cast<double>(i);
    // 24 * 400 doubles are 76,800 bytes, more than the 64,000 of the companion created later, so
    // the freed space is large enough to take it. A much smaller array would leave the reuse
    // untested.
    const TypedArray windows = TypedArray::from_slice<double>(noise, {24, 400}).value();
    std::vector<std::int16_t> steps(8760);
    // The largest value is 8759, well inside the range of int16, so the cast loses nothing.
    for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = static_cast<std::int16_t>(i);
    const TypedArray packed = TypedArray::from_slice<std::int16_t>(steps, {8760}).value();
    const Spacing half_hourly = Spacing::regular(Period::fixed_millis(1'800'000));
    // A companion bears its packed dataset's name with _h added. PT30M is the half-hour spacing of
    // 1,800,000 ms.
    const std::string companion = "/time_series/single/sts_i16_s_8760_PT30M_h";
    {
      auto b = create(path, policy);
      ASSERT_NE(b, nullptr);
      ASSERT_TRUE(b->put_array(hash_typed_array(windows), windows, hourly(),
                               ArrayLayout::standalone_windowed(1), WriteMode::Immediate));
      // The windows must reach the file before they are removed, or the freed space would hold no
      // nonzero bytes to show through.
      ASSERT_TRUE(b->flush());
      ASSERT_TRUE(b->remove_array(hash_typed_array(windows)));
      // Reserving for 1000 arrays fixes the width of the dataset and its companion, though a
      // single array follows. That leaves 999 companion rows that no put fills.
      ASSERT_TRUE(b->reserve_packed_datasets(PackedGroupKey::of(packed, half_hourly), 1000));
      ASSERT_TRUE(b->put_array(hash_typed_array(packed), packed, half_hourly,
                               ArrayLayout::packed(), WriteMode::Immediate));
      ASSERT_TRUE(b->flush());
    }
    const std::vector<std::uint8_t> rows = hdf5_test::read_raw(path, companion);
    // One row per slot, 64 hex characters each: 1000 * 64 = 64,000 bytes.
    ASSERT_EQ(rows.size(), 1000u * 64);
    const std::string hex = hash_hex(hash_typed_array(packed));
    EXPECT_EQ(std::string(rows.begin(), rows.begin() + 64), hex);
    // A row of zero bytes marks a free slot. Leftover bytes here would be taken for a hash when
    // the file is opened.
    EXPECT_TRUE(std::all_of(rows.begin() + 64, rows.end(), [](std::uint8_t b) { return b == 0; }));
    for (bool read_only : {true, false}) {
      auto b = reopen(path, read_only);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->get_array(hash_typed_array(packed), Dtype::I16).value(), packed);
      // One slot of the 1000 is taken, in a single dataset.
      EXPECT_EQ(b->free_slot_count(), (FreeSlotCount{999, 1}));
    }
  }
}

TEST(Hdf5Open, RefusesOtherFormatVersions) {
  TempDir dir;
  const std::string path = dir.file("store.h5");
  // The backend is a temporary, so it is destroyed at the end of this statement and the file can
  // be edited afterwards.
  ASSERT_NE(create(path), nullptr);
  // An older version, a newer one differing in the last number, and no attribute at all. The match
  // must be exact, and a file without the attribute is reported as "unspecified".
  for (std::optional<std::string> version :
       {std::optional<std::string>("0.18.0"), std::optional<std::string>("0.19.1"),
        std::optional<std::string>()}) {
    hdf5_test::set_root_attr(path, "data_format_version", version);
    for (bool read_only : {true, false}) {
      auto opened = Hdf5Backend::open(path, read_only);
      ASSERT_FALSE(opened.has_value());
      const auto* incompatible = opened.error().get_if<error::IncompatibleFormat>();
      ASSERT_NE(incompatible, nullptr) << opened.error().message();
      EXPECT_EQ(incompatible->found, version.value_or("unspecified"));
      EXPECT_EQ(incompatible->expected, "0.19.0");
    }
  }
  // Refused before the groups are looked at: a file without them fails the
  // same way.
  hdf5_test::delete_link(path, "/time_series");
  auto opened = Hdf5Backend::open(path, true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::IncompatibleFormat);
  // The loop ended with the attribute removed, so it is put back. With the version accepted, the
  // absent group is what fails, and the error kind changes.
  hdf5_test::set_root_attr(path, "data_format_version", "0.19.0");
  auto no_groups = Hdf5Backend::open(path, true);
  ASSERT_FALSE(no_groups.has_value());
  EXPECT_TRUE(text_of(no_groups.error()).starts_with("hdf5: ")) << text_of(no_groups.error());
}

TEST(Hdf5Open, MissingCompressionAttributeMeansTheDefault) {
  TempDir dir;
  const std::string path = dir.file("store.h5");
  // Created without compression on purpose: the default seen after the attribute is gone cannot
  // come from how the file was made.
  ASSERT_NE(create(path, CompressionPolicy::none()), nullptr);
  hdf5_test::set_root_attr(path, "compression", std::nullopt);
  auto b = reopen(path, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->compression(), CompressionPolicy::default_policy());
}

// A file with one packed dataset of two slots, then altered by `alter`.
class MalformedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("store.h5");
    auto b = create(path_);
    ASSERT_NE(b, nullptr);
    const TypedArray a = f64_array({24}, 1.0);
    const TypedArray c = f64_array({24}, 2.0);
    const std::vector<ContentHash> hashes{hash_typed_array(a), hash_typed_array(c)};
    // The block makes one dataset with exactly two slots, both taken. The backend is destroyed
    // when SetUp returns, so the tests can alter the file.
    ASSERT_TRUE(b->put_packed_block(hashes, std::vector<TypedArray>{a, c}, hourly(),
                                    WriteMode::Immediate));
  }

  // Checks that opening fails in both modes with exactly this text. A fatal failure here leaves
  // this helper but does not stop the test that called it.
  void expect_refusal(const std::string& text) {
    for (bool read_only : {true, false}) {
      auto opened = Hdf5Backend::open(path_, read_only);
      ASSERT_FALSE(opened.has_value()) << text;
      EXPECT_EQ(opened.error().kind(), CoreError::Kind::IntegrityError);
      EXPECT_EQ(text_of(opened.error()), text);
    }
  }

  // Replaces the companion with one of the given rows.
  void replace_companion(const std::vector<std::uint8_t>& rows) {
    // The old companion is unlinked first because a dataset cannot be created under a name still
    // in use.
    hdf5_test::delete_link(path_, "/time_series/single/sts_f64_s_24_PT1H_h");
    // The row count comes from the byte count, so rows must be a multiple of 64 bytes: 128 bytes
    // give a 2 by 64 dataset.
    hdf5_test::write_u8_dataset(path_, "/time_series/single/sts_f64_s_24_PT1H_h",
                                {rows.size() / 64, 64}, rows);
  }

  TempDir dir_;
  std::string path_;
  const std::string single_ = "/time_series/single/";
};

TEST_F(MalformedFile, PackedDatasetWithoutCompanion) {
  hdf5_test::delete_link(path_, single_ + "sts_f64_s_24_PT1H_h");
  expect_refusal("missing hash dataset sts_f64_s_24_PT1H_h");
}

TEST_F(MalformedFile, CompanionWithoutDatasetIsIgnored) {
  // The row of 64 times 'a' is valid hex, so nothing but the absent dataset sets this companion
  // apart.
  hdf5_test::write_u8_dataset(path_, single_ + "sts_f64_s_48_PT1H_h", {1, 64},
                              std::vector<std::uint8_t>(64, 'a'));
  auto b = reopen(path_, true);
  ASSERT_NE(b, nullptr);
  // Still one dataset with no free slot; a counted stray companion would have raised the second
  // number to 2.
  EXPECT_EQ(b->free_slot_count(), (FreeSlotCount{0, 1}));
}

TEST_F(MalformedFile, CompanionRows) {
  std::vector<std::uint8_t> rows(128, 0);
  // Row 0 a valid hash, row 1 free.
  const std::string valid = hash_hex(fake_hash(0x5a));
  std::copy(valid.begin(), valid.end(), rows.begin());
  replace_companion(rows);
  {
    auto b = reopen(path_, true);
    ASSERT_NE(b, nullptr);
    // The hash matches neither stored array, yet it is found: opening takes companion rows as they
    // are and does not hash the columns again.
    EXPECT_TRUE(b->contains_array(fake_hash(0x5a)).value());
    EXPECT_EQ(b->free_slot_count(), (FreeSlotCount{1, 1}));
  }

  // Starts from the good rows, so that row 0 stays valid and the refusal must come from row 1.
  std::vector<std::uint8_t> non_hex = rows;
  std::fill(non_hex.begin() + 64, non_hex.end(), 'z');
  replace_companion(non_hex);
  // The position counts within the row's own text, not within the companion: row 1 starts at byte
  // 64, yet the message says 0.
  expect_refusal("bad hex byte at 0 in " + std::string(64, 'z'));

  std::vector<std::uint8_t> not_utf8 = rows;
  // The byte 0xff cannot occur in UTF-8, so this row is refused before its hex is looked at, and
  // the message gives its row number in place of its text.
  std::fill(not_utf8.begin() + 64, not_utf8.end(), 0xff);
  replace_companion(not_utf8);
  expect_refusal("bad hash row 1 in sts_f64_s_24_PT1H_h");
}

TEST_F(MalformedFile, ForeignNamesInTheGroups) {
  const std::string hex = hash_hex(fake_hash(0x01));
  hdf5_test::write_u8_dataset(path_, single_ + "tsv_" + hex, {1}, {0});
  // tsv_ is a known prefix in the timestamps group, as the tsv_12 case below shows, but not in
  // this one. Each stray object is deleted after its check, so that the next refusal has one
  // cause.
  expect_refusal("dataset tsv_" + hex + " has neither a 'sts_' nor an 'nsts_' prefix");
  hdf5_test::delete_link(path_, single_ + "tsv_" + hex);

  hdf5_test::write_u8_dataset(path_, "/time_series/timestamps/arr_" + hex, {1}, {0});
  expect_refusal("unexpected object arr_" + hex + " in the timestamps group");
  hdf5_test::delete_link(path_, "/time_series/timestamps/arr_" + hex);

  hdf5_test::write_u8_dataset(path_, "/time_series/timestamps/tsv_12", {1}, {0});
  // The length counts what follows the prefix, here the two characters "12".
  expect_refusal("hash hex string should be 64 chars, got 2");
  hdf5_test::delete_link(path_, "/time_series/timestamps/tsv_12");

  hdf5_test::write_u8_dataset(path_, single_ + "arr_12", {1}, {0});
  expect_refusal("hash hex string should be 64 chars, got 2");
  hdf5_test::delete_link(path_, single_ + "arr_12");

  hdf5_test::write_u8_dataset(path_, single_ + "sts_f64_s_24", {1}, {0});
  // The name has the right prefix but stops before the spacing, so it cannot be read as dtype,
  // element, length and spacing.
  expect_refusal("bad dataset name sts_f64_s_24");
}

// Eleven one-slot datasets of one family, named as the writers name them.
TEST(Hdf5Open, GrowthPoolsInBytewiseOrder) {
  TempDir dir;
  const std::string path = dir.file("store.h5");
  ASSERT_NE(create(path), nullptr);
  const std::string family = "sts_f64_s_2_PT1H";
  // The first dataset bears the plain family name and later ones a number, so there are eleven
  // names ending in __10.
  std::vector<std::string> names{family};
  for (int i = 1; i <= 10; ++i) names.push_back(family + "__" + std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string dataset = "/time_series/single/" + names[i];
    // Two rows by one slot of doubles, 16 bytes. With a single slot, whether a dataset has room
    // depends on one companion row.
    hdf5_test::write_dataset(path, dataset, H5T_NATIVE_DOUBLE, {2, 1},
                             std::vector<std::uint8_t>(16, 0));
    // Every slot is taken except those of __10 and __2.
    std::vector<std::uint8_t> row(64, 0);
    if (names[i] != family + "__10" && names[i] != family + "__2") {
      // i + 1 gives the taken slots different hashes: 0x01 for the plain name, 0x02 for __1, and
      // so on.
      const std::string hex = hash_hex(fake_hash(static_cast<std::uint8_t>(i + 1)));
      std::copy(hex.begin(), hex.end(), row.begin());
    }
    hdf5_test::write_u8_dataset(path, dataset + "_h", {1, 64}, row);
  }
  auto b = reopen(path);
  ASSERT_NE(b, nullptr);
  // The element shape is left at its default, which stands for scalars. The key must match the
  // family name in dtype, length and spacing to find the pool.
  PackedGroupKey key;
  key.dtype = Dtype::F64;
  key.length = 2;
  key.spacing = hourly();
  // Compared byte by byte, __10 follows __1 and comes before __2, since '1' is less than '2'.
  // Numeric order would put it last.
  std::vector<std::string> expected{family, family + "__1", family + "__10"};
  for (int i = 2; i <= 9; ++i) expected.push_back(family + "__" + std::to_string(i));
  EXPECT_EQ(b->growth_pool(key), expected);

  const TypedArray first = f64_array({2}, 1.0);
  const TypedArray second = f64_array({2}, 2.0);
  // Two slots are free, so the third array forces a new dataset. The pool then has eleven members,
  // and its size, 11, is also the first unused number.
  const TypedArray third = f64_array({2}, 3.0);
  for (const auto* a : {&first, &second, &third}) {
    ASSERT_TRUE(b->put_array(hash_typed_array(*a), *a, hourly(), ArrayLayout::packed(),
                             WriteMode::Immediate));
  }
  // __10 is filled before __2 because it comes earlier in the pool. Pools are rebuilt on opening,
  // so another order would send new arrays elsewhere.
  EXPECT_EQ(b->flush_array(hash_typed_array(first)).value().path,
            "/time_series/single/" + family + "__10");
  EXPECT_EQ(b->flush_array(hash_typed_array(second)).value().path,
            "/time_series/single/" + family + "__2");
  // With the pool full, a new dataset is named after the pool's size.
  EXPECT_EQ(b->flush_array(hash_typed_array(third)).value().path,
            "/time_series/single/" + family + "__11");
  EXPECT_EQ(b->get_array(hash_typed_array(third), Dtype::F64).value(), third);
}

TEST(Hdf5Properties, GenerationStampAndReadOnlyRefusals) {
  TempDir dir;
  const std::string path = dir.file("store.h5");
  const TypedArray a = f64_array({3}, 1.0);
  const ContentHash h = hash_typed_array(a);
  // The hash of an empty list of timestamps, which is stored and keyed like others.
  const ContentHash ts = hash_timestamps(std::vector<std::int64_t>{});
  {
    auto b = create(path);
    // Written twice so that the read below shows the second value replacing the first.
    ASSERT_TRUE(b->write_catalog_generation("first"));
    ASSERT_TRUE(b->write_catalog_generation("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(b->read_catalog_generation(), "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(b->put_array(h, a, hourly(), ArrayLayout::packed(), WriteMode::Immediate));
    ASSERT_TRUE(b->put_timestamps(ts, {}));
    ASSERT_TRUE(b->flush());
  }
  EXPECT_EQ(hdf5_test::root_attributes(path),
            (std::vector<std::string>{"catalog_generation", "compression", "data_format_version",
                                      "storage_backend"}));

  auto b = reopen(path, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->read_catalog_generation(), "0123456789abcdef0123456789abcdef");
  // Changing the generation is refused on a read-only store, while stamping the version succeeds
  // because the file already carries the current one.
  EXPECT_EQ(b->write_catalog_generation("other").error().kind(), CoreError::Kind::ReadOnlyStore);
  EXPECT_TRUE(b->stamp_data_format_version().has_value());
  // The array is already stored, so the refusal comes ahead of a success for content that is
  // present. The timestamps below are in the same position.
  EXPECT_EQ(b->put_array(h, a, hourly(), ArrayLayout::packed(), WriteMode::Immediate).error().kind(),
            CoreError::Kind::ReadOnlyStore);
  // Even a deferred block is refused at the call, not left to fail at a later flush.
  EXPECT_EQ(b->put_packed_block(std::vector<ContentHash>{h}, std::vector<TypedArray>{a}, hourly(),
                                WriteMode::Deferred)
                .error()
                .kind(),
            CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(b->put_timestamps(ts, {}).error().kind(), CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(b->remove_array(h).error().kind(), CoreError::Kind::ReadOnlyStore);
  EXPECT_EQ(b->remove_timestamps(ts).error().kind(), CoreError::Kind::ReadOnlyStore);
  // With nothing accepted there is nothing to write, so flushing succeeds even on a read-only
  // store.
  EXPECT_TRUE(b->flush().has_value());
  EXPECT_EQ(b->get_array(h, Dtype::F64).value(), a);
  // The backend lets go of the file before stamp_catalog_generation opens it by path to write.
  b.reset();

  ASSERT_TRUE(stamp_catalog_generation(path, "fedcba9876543210fedcba9876543210"));
  // The stamp made without a backend is read back through one, which shows that both use the same
  // attribute.
  EXPECT_EQ(reopen(path, true)->read_catalog_generation(), "fedcba9876543210fedcba9876543210");
  EXPECT_FALSE(stamp_catalog_generation(dir.file("absent.h5"), "x").has_value());
}

}  // namespace
}  // namespace kestrelbay
