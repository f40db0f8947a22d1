// Inputs found by the fuzz targets under fuzz/, kept as cases so that the
// faults they exposed stay fixed.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../../fuzz/store_seed.hpp"
#include "hdf5_test_support.hpp"
#include "log/log.hpp"
#include "log/subscriber.hpp"

namespace kestrelbay::log {
namespace {

// Whether a DEBUG event inside one span carrying field `f` = `value` passes
// the filter.
bool enabled_in_span(const Filter& filter, const std::string& value) {
  const SpanRecord span{Level::Info, "kestrelbay_core::store", "open", {{"f", value}}};
  const SpanRecord* stack[] = {&span};
  return filter.event_enabled({Level::Debug, "kestrelbay_core::store", "event"}, stack);
}

Filter strict(const std::string& text) {
  auto parsed = parse_filter_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text.substr(0, 80);
  return parsed ? *parsed : Filter();
}

// The regex compiler recursed once per nested group and per term: a long
// pattern in a directive (the log variable at import, or init_tracing)
// overflowed the stack. Long patterns are refused instead.
TEST(FuzzFindingLogFilter, LongAndDeeplyNestedFieldPatternsAreRefusedNotOverflowed) {
  struct Case {
    std::string pattern;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(20000, '(') + std::string(20000, ')'), false},
      {std::string(100000, 'a'), false},
      {std::string(1025, 'a'), false},
      {std::string(1024, 'a'), true},
      {std::string(512, '(') + std::string(512, ')'), true},
  };
  for (const auto& c : cases) {
    const std::string piece = "[{f=" + c.pattern + "}]=debug";
    const auto d = parse_directive(piece);
    EXPECT_EQ(d.has_value(), c.accepted) << c.pattern.size();
    if (!d) {
      EXPECT_EQ(d.error(), "invalid field filter: f=" + c.pattern);
      const LenientFilter lenient = parse_filter_lenient("info," + piece);
      EXPECT_EQ(lenient.ignored.size(), 1u);
      EXPECT_EQ(lenient.filter.directives().size(), 1u);
    }
  }
}

// The backtracking matcher recursed once per character of the field value,
// so a long value (a series name, a path) overflowed the stack when an event
// was checked, and nested repetitions took exponential time.
TEST(FuzzFindingLogFilter, LongFieldValuesMatchWithoutOverflowOrBacktracking) {
  const std::string long_a(200000, 'a');
  struct Case {
    std::string pattern;
    std::string value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {".*", long_a, true},
      {"(a|b)*", long_a, true},
      {"a*", long_a + "b", false},
      {"(a|a)*b", std::string(40, 'a'), false},
      {"(a*)*b", std::string(40, 'a'), false},
  };
  for (const auto& c : cases) {
    // Exponential backtracking would show as the test's timeout, not here.
    EXPECT_EQ(enabled_in_span(strict("[{f=" + c.pattern + "}]=debug"), c.value), c.matches) << c.pattern;
  }
}

// Matching without backtracking keeps the pattern language; only
// back-references, which need backtracking, are refused.
TEST(FuzzFindingLogFilter, FieldPatternsKeepTheirMeaning) {
  struct Case {
    std::string pattern;
    std::string value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"\\d+", "2030", true},      {"\\d+", "20x0", false},   {"gen|load", "load", true},
      {"gen|load", "loads", false}, {"(a|b|c)+_\\w*", "abc_x1", true}, {".*?x", "aax", true},
      {"(?=a)\\w+", "abc", true},  {"(?!a)\\w+", "abc", false}, {"a.c", "a\nc", false},
      {"", "", true},              {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enabled_in_span(strict("[{f=" + c.pattern + "}]=debug"), c.value), c.matches)
        << c.pattern << " / " << c.value;
  }
}

// Back-references cannot be matched without backtracking; libstdc++ also read
// a long back-reference number into a signed integer that overflowed (UB).
// Both are refused; an escaped backslash before a digit is not one.
TEST(FuzzFindingLogFilter, BackReferencesAreRefused) {
  const std::vector<std::string> refused = {"(a)\\1", "\\0", "x\\5555555555555555555",
                                            "\\\\\\1"};
  for (const auto& pattern : refused) {
    const auto d = parse_directive("[{f=" + pattern + "}]=debug");
    ASSERT_FALSE(d.has_value()) << pattern;
    EXPECT_EQ(d.error(), "invalid field filter: f=" + pattern);
  }
  EXPECT_TRUE(enabled_in_span(strict("[{f=\\\\1}]=debug"), "\\1"));
}

}  // namespace
}  // namespace kestrelbay::log

namespace kestrelbay {
namespace {

// The HDF5 library this process runs with (not the one it was built against).
std::tuple<unsigned, unsigned, unsigned> library_version() {
  unsigned major = 0, minor = 0, release = 0;
  H5get_libversion(&major, &minor, &release);
  return {major, minor, release};
}

// Array files from the store_hdf5 target that fault the HDF5 library itself
// inside the calls that read the root attributes, whatever the caller passes:
// nothing the module does first can avoid it. Each case runs only with a
// library that refuses its file; the store must then refuse the file, opened
// either way, and walking it must not fault.
struct LibraryFinding {
  const char* name;
  const char* file;
  // The first release checked to refuse the file; none when every release
  // checked faults.
  std::optional<std::tuple<unsigned, unsigned, unsigned>> fixed_in;
  const char* fault;
};

const LibraryFinding kLibraryFindings[] = {
    // The seed store with the dataspace size of the root attribute
    // "catalog_generation" raised from 8 to 264 bytes: the attribute's value
    // would lie past the end of its message. H5Aexists decodes the message
    // and copies the value from there, past the library's own buffer
    // (reported as a heap use-after-free); 1.14.5 checks the bounds ("ran off
    // end of input buffer").
    {"AttributeValuePastItsMessage", "store_hdf5-attribute-past-its-message.h5",
     std::tuple{1u, 14u, 5u},
     "reads past its buffer when it decodes the attribute message (checked fixed in 1.14.5)"},
    // The free-space object of the global heap collection that holds the
    // root attributes' strings has size 0: the collection's parser does not
    // move on from it and H5Aread never returns. 1.10.8, 1.14.5 and 2.0.0
    // all loop.
    {"GlobalHeapFreeSpaceOfSizeZero", "store_hdf5-global-heap-free-space-of-size-zero.h5",
     std::nullopt,
     "loops forever on the global heap collection (1.10.8, 1.14.5 and 2.0.0 were checked)"},
    // The stored length of the root attribute "storage_backend" (a string in
    // the global heap) is 0xfff90004 and its heap address is past the end
    // of the file: H5Aread allocates and fills about 4 GiB for it before it
    // finds the address bad. 1.10.8, 1.14.5 and 2.0.0 all do.
    {"StringAttributeOf4GiB", "store_hdf5-string-attribute-of-4-gib.h5", std::nullopt,
     "allocates about 4 GiB for the attribute (1.10.8, 1.14.5 and 2.0.0 were checked)"},
    // The datatype of the root attribute "data_format_version", a string in
    // the global heap, records 13 bytes instead of 16: the value is stored
    // in 13 bytes, and H5Aread takes a 16-byte heap reference from them.
    // 1.10.8 and 1.14.5 read past the buffer (ASan), 2.0.0 reads
    // uninitialised bytes (valgrind).
    {"StringTypeOf13Bytes", "store_hdf5-string-type-of-13-bytes.h5", std::nullopt,
     "reads past the attribute's value (1.10.8, 1.14.5 and 2.0.0 were checked)"},
};

// The files below pair with the fuzz target's catalog: the seed store's own.
std::filesystem::path seed_store_with_array_file(const hdf5_test::TempDir& dir,
                                                 const std::string& file) {
  const std::filesystem::path arrays = dir.file("store.h5");
  fuzzing::write_seed_store(arrays);
  std::filesystem::copy_file(std::string(KESTRELBAY_TEST_DATA_DIR) + "/" + file, arrays,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(arrays, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  return arrays;
}

// The chunk index of the seed's first series claims a stored chunk of
// 2,506,128,640 bytes in a file of 111,192: its buffer was sized from that
// before the library refused the read (2.5 GB for one read of a small
// file). A stored chunk is now bounded by its file's size.
TEST(FuzzFindingArrayFile, AChunkLargerThanItsFileIsRefusedBeforeItsBufferIsMade) {
  hdf5_test::TempDir dir;
  const auto arrays = seed_store_with_array_file(dir, "store_hdf5-chunk-larger-than-its-file.h5");
  {
    auto store = Store::open(arrays, true, CatalogMode::Attached);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const auto read = store->read_by_id(1, ReadWindow{});
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), CoreError::Kind::IntegrityError);
    EXPECT_EQ(read.error().message(),
              "integrity check failed: hdf5: a stored chunk of 2506128640 bytes, more than its "
              "file holds");
    EXPECT_TRUE(store->read_by_id(2, ReadWindow{}).has_value());
  }
  fuzzing::exercise_store(arrays);
}

class FuzzFindingFaultsTheLibrary : public ::testing::TestWithParam<LibraryFinding> {};

TEST_P(FuzzFindingFaultsTheLibrary, IsRefusedWhereTheLibraryIsFixed) {
  const LibraryFinding& c = GetParam();
  const auto version = library_version();
  if (!c.fixed_in || version < *c.fixed_in) {
    GTEST_SKIP() << "HDF5 " << std::get<0>(version) << "." << std::get<1>(version) << "."
                 << std::get<2>(version) << " " << c.fault;
  }
  hdf5_test::TempDir dir;
  const auto arrays = seed_store_with_array_file(dir, c.file);
  for (bool read_only : {true, false}) {
    auto opened = Store::open(arrays, read_only, CatalogMode::Attached);
    ASSERT_FALSE(opened.has_value()) << "read_only=" << read_only;
    EXPECT_FALSE(opened.error().message().empty());
  }
  fuzzing::exercise_store(arrays);
}

INSTANTIATE_TEST_SUITE_P(ArrayFile, FuzzFindingFaultsTheLibrary,
                         ::testing::ValuesIn(kLibraryFindings),
                         [](const ::testing::TestParamInfo<LibraryFinding>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kestrelbay
