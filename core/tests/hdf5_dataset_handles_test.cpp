// The open dataset handles a backend keeps: cached and uncached handles
// bounded apart, a handle used by the current operation never closed for
// room, and a dataset never open both ways at once. Real datasets of a
// real file, so that a closed handle shows as an id the library no longer
// knows.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <string>
#include <vector>

#include "hdf5_test_support.hpp"
#include "storage/hdf5/dataset_handles.hpp"
#include "storage/hdf5/h5_handle.hpp"

namespace kestrelbay {
namespace {

using hdf5::DatasetHandles;
using hdf5::H5Id;
using hdf5::H5Lock;

class DatasetHandlesTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kDatasets = hdf5::kMaxOpenHandles * 3;

  void SetUp() override {
    H5Lock lock;
    file_ = H5Id(H5Fcreate(dir_.file("handles.h5").c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(file_);
    const hsize_t dims[] = {4};
    const H5Id space(H5Screate_simple(1, dims, nullptr));
    for (std::size_t i = 0; i < kDatasets; ++i) {
      const H5Id made(H5Dcreate2(file_.get(), name(i).c_str(), H5T_NATIVE_DOUBLE, space.get(), H5P_DEFAULT,
                                 H5P_DEFAULT, H5P_DEFAULT));
      ASSERT_TRUE(made);
    }
  }

  static std::string name(std::size_t i) { return "d" + std::to_string(i); }

  H5Id open(std::size_t i) const {
    H5Lock lock;
    return H5Id(H5Dopen2(file_.get(), name(i).c_str(), H5P_DEFAULT));
  }

  static bool is_open(hid_t id) {
    H5Lock lock;
    return H5Iis_valid(id) > 0;
  }

  hdf5_test::TempDir dir_;
  H5Id file_;
};

TEST_F(DatasetHandlesTest, EachKindIsBoundedByItsOwnCount) {
  struct Case {
    const char* name;
    bool uncached;
    std::size_t kept;  // after one operation per dataset
  } cases[] = {
      {"cached", false, hdf5::kMaxOpenHandles},
      // Fewer datasets here than the bound: none is closed.
      {"uncached", true, kDatasets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetHandles handles;
    std::vector<hid_t> ids;
    for (std::size_t i = 0; i < kDatasets; ++i) {
      ids.push_back(handles.insert(name(i), open(i), 0, /*operation=*/i + 1, c.uncached));
    }
    EXPECT_EQ(handles.size(), c.kept);
    EXPECT_EQ(handles.uncached_size(), c.uncached ? c.kept : 0);
    // The least recently used went first.
    EXPECT_EQ(is_open(ids.front()), c.kept == kDatasets);
    EXPECT_TRUE(is_open(ids.back()));
    EXPECT_EQ(handles.find_any(name(kDatasets - 1), kDatasets + 1), ids.back());
  }
}

TEST_F(DatasetHandlesTest, UncachedHandlesDoNotCrowdOutCachedOnes) {
  DatasetHandles handles;
  std::vector<hid_t> cached;
  for (std::size_t i = 0; i < hdf5::kMaxOpenHandles; ++i) cached.push_back(handles.insert(name(i), open(i), 0, 1));
  for (std::size_t i = hdf5::kMaxOpenHandles; i < kDatasets; ++i) handles.insert(name(i), open(i), 0, 2, true);
  EXPECT_EQ(handles.size(), kDatasets);
  for (const hid_t id : cached) EXPECT_TRUE(is_open(id));
}

TEST_F(DatasetHandlesTest, ACachedLookupClosesTheUncachedHandleOfAnEarlierOperation) {
  DatasetHandles handles;
  const hid_t uncached = handles.insert(name(0), open(0), 0, 1, true);
  // In the operation that opened it, its id may still be held: it stays.
  EXPECT_EQ(handles.find(name(0), 1), uncached);
  EXPECT_TRUE(is_open(uncached));
  EXPECT_EQ(handles.find_any(name(0), 2), uncached);
  // A later operation's cached open must not share its object.
  EXPECT_EQ(handles.find(name(0), 3), 0);
  EXPECT_FALSE(is_open(uncached));
  EXPECT_EQ(handles.size(), 0u);
  EXPECT_EQ(handles.uncached_size(), 0u);
  // A cached handle serves both lookups.
  const hid_t cached = handles.insert(name(0), open(0), 0, 4);
  EXPECT_EQ(handles.find_any(name(0), 5), cached);
  EXPECT_EQ(handles.find(name(0), 6), cached);
}

TEST_F(DatasetHandlesTest, HandlesOfTheCurrentOperationAreNeverClosedForRoom) {
  DatasetHandles handles;
  std::vector<hid_t> ids;
  for (std::size_t i = 0; i < kDatasets; ++i) ids.push_back(handles.insert(name(i), open(i), 0, 7));
  EXPECT_EQ(handles.size(), kDatasets);
  for (const hid_t id : ids) EXPECT_TRUE(is_open(id));
  // The next operation's first open brings the count back within bounds.
  handles.insert(name(0), open(0), 0, 8);
  EXPECT_EQ(handles.size(), hdf5::kMaxOpenHandles);
  handles.erase(name(0));
  handles.clear();
  EXPECT_EQ(handles.size(), 0u);
  for (const hid_t id : ids) EXPECT_FALSE(is_open(id));
}

}  // namespace
}  // namespace kestrelbay
