// How often a call lists the store's folder: the folder of a model run may
// hold thousands of files, so a call lists it to sweep temporaries only
// where the record of temporaries says that a stopped call may have left
// some (once, and the record goes with them), and a refusal that a name
// decides lists nothing. Counted through file_io's observer, through which
// every listing goes.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <hdf5.h>

#include <fmt/format.h>

#include "storage/common/file_io.hpp"
#include "store/store_file_names.hpp"
#include "store_test_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::testing;
namespace fs = std::filesystem;

constexpr CompressionPolicy kDefault = CompressionPolicy::default_policy();

// Counts the listings of one folder.
class ListingCounter : public file_io::Observer {
 public:
  explicit ListingCounter(const fs::path& folder) : folder_(fs::canonical(folder)) {
    file_io::set_observer(this);
  }
  ~ListingCounter() override { file_io::set_observer(nullptr); }
  ListingCounter(const ListingCounter&) = delete;
  ListingCounter& operator=(const ListingCounter&) = delete;

  void listing(const fs::path& directory) override {
    std::error_code ec;
    if (fs::weakly_canonical(directory, ec) == folder_ && !ec) ++count_;
  }
  int count() const { return count_.load(); }

 private:
  const fs::path folder_;
  std::atomic<int> count_{0};
};

void make_store(const fs::path& path, CatalogMode mode = CatalogMode::Attached) {
  Store store = must(Store::create(path, false, kDefault, mode));
  if (mode == CatalogMode::Attached) add(store, "load", {1.0, 2.0, 3.0});
  must(store.close());
}

// An array file from before stamps, alone: a read-write open makes its
// catalog.
void make_unstamped_array_file(const fs::path& path) {
  make_store(path);
  fs::remove(catalog_path_for(path));
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  ASSERT_GE(H5Adelete(file, "catalog_generation"), 0);
  H5Fclose(file);
}

// What a killed persist left beside the store: a temporary, the sweep's
// work, and the record of temporaries that tells a call to look for it.
fs::path leave_orphan(const fs::path& array) {
  const fs::path orphan = array.string() + ".persist-0123456789abcdef";
  std::ofstream(orphan) << "left by a killed persist";
  std::ofstream(temporaries_record_path(array)).flush();
  return orphan;
}

struct Case {
  const char* name;
  std::function<void(const fs::path&)> setup;  // the store at the path
  // (the store, a free name beside it, another store in another folder)
  std::function<Result<void>(const fs::path&, const fs::path&, Store&)> call;
  int listings;  // the call's listings of the store's folder, beside a clean store
  std::optional<CoreError::Kind> refused;  // the error kind, when the call refuses
  bool sweeps;  // it takes the store's path: beside a record it lists once more, and
                // the orphan and the record go
};

Result<void> closed(Result<Store> store) {
  if (!store) return fail(std::move(store).error());
  return store->close();
}

TEST(StoreFolderListings, ACallListsTheFolderAtMostOnceAndARefusalByNameNever) {
  const auto with_catalog = [](const fs::path& p) { make_store(p); };
  const auto arrays_alone = [](const fs::path& p) { make_store(p, CatalogMode::Memory); };
  const auto open_read_write = [](const fs::path& p, const fs::path&, Store&) {
    return closed(Store::open(p, false, CatalogMode::Attached));
  };
  const std::vector<Case> cases = {
      {"open_without_catalog beside a catalog", with_catalog,
       [](const fs::path& p, const fs::path&, Store&) {
         return closed(Store::open_without_catalog(p, CatalogMode::Attached));
       },
       0, CoreError::Kind::StoreExists, false},
      {"persist_arrays_to onto a store with a catalog", with_catalog,
       [](const fs::path& p, const fs::path&, Store& other) { return other.persist_arrays_to(p); },
       0, CoreError::Kind::StoreExists, false},
      {"read-only open", with_catalog,
       [](const fs::path& p, const fs::path&, Store&) {
         return closed(Store::open(p, true, CatalogMode::Attached));
       },
       0, std::nullopt, false},
      {"read-write open", with_catalog,
       open_read_write,
       0, std::nullopt, true},
      {"read-write open that makes the catalog of a file from before stamps",
       make_unstamped_array_file,
       open_read_write,
       0, std::nullopt, true},
      {"replacing create", with_catalog,
       [](const fs::path& p, const fs::path&, Store&) {
         return closed(Store::create_overwrite(p, kDefault, CatalogMode::Attached));
       },
       0, std::nullopt, true},
      {"create on a free name", with_catalog,
       [](const fs::path&, const fs::path& free, Store&) {
         return closed(Store::create(free, false, kDefault, CatalogMode::Attached));
       },
       0, std::nullopt, false},  // no record of its own name: nothing to sweep there
      {"open_without_catalog of an array file alone", arrays_alone,
       [](const fs::path& p, const fs::path&, Store&) {
         return closed(Store::open_without_catalog(p, CatalogMode::Attached));
       },
       // beside no catalog, a look for a kept one of the file's stamp
       1, std::nullopt, true},
      {"persist_to over another store", with_catalog,
       [](const fs::path& p, const fs::path&, Store& other) { return other.persist_to(p); },
       0, std::nullopt, true},
      {"compact", with_catalog,
       [](const fs::path& p, const fs::path&, Store&) -> Result<void> {
         Store store = must(Store::open(p, false, CatalogMode::Attached));
         if (Result<CompactionReport> done = store.compact(); !done) return fail(done.error());
         return store.close();
       },
       0, std::nullopt, true},  // beside a record the open sweeps; the compaction's take finds none
  };
  for (const Case& c : cases) {
    for (const bool after_a_stop : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}{}", c.name, after_a_stop ? ", beside a stopped call's leftovers" : ""));
      TempDir dir;
      const fs::path path = dir / "store.h5";
      const fs::path record = temporaries_record_path(path);
      c.setup(path);
      const std::optional<fs::path> orphan =
          after_a_stop ? std::optional<fs::path>(leave_orphan(path)) : std::nullopt;
      fs::create_directory(dir / "elsewhere");
      Store other = must(Store::create(dir / "elsewhere" / "other.h5", false, kDefault,
                                       CatalogMode::Attached));
      add(other, "other", {4.0, 5.0});
      std::optional<ListingCounter> counter(std::in_place, dir.path());
      const Result<void> done = c.call(path, dir / "free.h5", other);
      const int listings = counter->count();
      counter.reset();
      if (c.refused) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind(), *c.refused) << done.error().message();
      } else {
        ASSERT_TRUE(done) << done.error().message();
      }
      EXPECT_EQ(listings, c.listings + (after_a_stop && c.sweeps ? 1 : 0));
      // A call leaves no record of its own; one that swept, none at all.
      EXPECT_FALSE(fs::exists(temporaries_record_path(dir / "free.h5")));
      const bool left = after_a_stop && !c.sweeps;
      EXPECT_EQ(fs::exists(record), left);
      if (orphan) {
        EXPECT_EQ(fs::exists(*orphan), left);
      }
      if (left) continue;
      // Afterwards the next call costs what it costs beside a clean store.
      counter.emplace(dir.path());
      must(closed(Store::open(path, false, CatalogMode::Attached)));
      EXPECT_EQ(counter->count(), 0);
    }
  }
}

}  // namespace
}  // namespace kestrelbay
