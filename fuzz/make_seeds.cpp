// Writes the seed corpus of every target: one directory per target under the
// given directory, one small valid (or nearly valid) input a file.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store_seed.hpp"
#include "store/hydrate.hpp"

namespace {

namespace fs = std::filesystem;

// Files are named by position, so the texts {"PT1H", "P1M"} become seed-0 and seed-1. A rerun
// overwrites the same names, but files left by an earlier, longer list stay in the directory.
void write_texts(const fs::path& dir, const std::vector<std::string_view>& texts) {
  fs::create_directories(dir);
  int n = 0;
  for (std::string_view t : texts) kestrelbay::fuzzing::write_bytes(dir / ("seed-" + std::to_string(n++)), t);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelbay;
  using namespace kestrelbay::fuzzing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIRECTORY\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  write_texts(out / "period", {"PT1H", "P1M", "P1Y", "PT0S", "-PT1.5S", " p1w2dt3h4m5.006s ", "P1Y2M",
                               "PT9223372036854775807S", "P2147483647M"});
  write_texts(out / "time_reference", {"utc", "zoneless", "+05:30", "-0700", "+05", "Europe/Berlin",
                                       "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC"});
  write_texts(out / "element_type", {"f64", "bool", "u8", "tuple(3,f64)", "tuple( +003 , i32 )",
                                     "linear_function", "quadratic_function", "piecewise_linear",
                                     "piecewise_step"});
  write_texts(out / "timestamp", {"2024-01-01T00:00:00Z", "2024-02-29t23:59:59.123456789+05:30",
                                  "1969-12-31 23:59:59.5-00:00", "+262142-12-31T23:59:59Z",
                                  "0000-01-01T00:00:00z"});
  // The entry built with an explicit length holds a NUL, where a plain literal would end. The
  // target reads the filter from before the NUL and the field value to match from after it.
  write_texts(out / "log_filter", {"info", "kestrelbay_core::store=debug,warn", "[open]=trace",
                                   std::string_view("store[open{path name=a.*b}]=3\0abb", 34),
                                   "off,a=0,[s{f}]"});

  const fs::path work = process_directory();
  const fs::path arrays = work / "seed.h5";
  write_seed_store(arrays);
  {
    // A seed that did not open would leave the file targets fuzzing only the
    // first refusal.
    Store s = need(Store::open(arrays, true, CatalogMode::Attached), "reopen seed");
    // write_seed_store adds six series, one of each kind, for owners 1 to 6, so any other row
    // count means the listing and the writer disagree. Each row is then read by its id, and s is
    // destroyed at the end of this block, before the files are copied.
    const auto rows = need(list_with_timestamps(s.catalog, s.backend.get(), ListFilter{}), "list seed");
    if (rows.size() != 6) die("seed store lists " + std::to_string(rows.size()) + " rows, not 6");
    for (const auto& row : rows) need(s.read_by_id(*row.id, ReadWindow{}), "read seed");
  }
  fs::create_directories(out / "store_hdf5");
  fs::create_directories(out / "store_sqlite");
  fs::copy_file(arrays, out / "store_hdf5" / "seed-0", fs::copy_options::overwrite_existing);
  // The two seeds are halves of one store. Both carry kSeedGeneration, so this catalog also pairs
  // with an array file that write_seed_store makes in another process.
  fs::copy_file(arrays.string() + ".sqlite", out / "store_sqlite" / "seed-0",
                fs::copy_options::overwrite_existing);
  // A failure above ends in die(), which aborts and leaves the work directory behind.
  fs::remove_all(work);
  return 0;
}
