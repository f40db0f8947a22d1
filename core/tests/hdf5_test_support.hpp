/*
 * Gives tests a temporary directory that removes itself, and helpers that examine or alter array
 * files by path, opening the file anew on each call. Readers go through open_read_only and its
 * journaled driver, while the writers open read-write with the default one. Each helper declares
 * its H5Lock before its handles, so the handles close while the lock is still held. Readers hold
 * the lock when open_read_only takes it again, so it has to be reentrant. A failed ASSERT in a
 * writer ends only that helper, and the calling test goes on.
 */
#pragma once
// Temporary directories and a look into array files through the HDF5 API
// itself, so that tests check the file format rather than the backend's view.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"

namespace kestrelbay::hdf5_test {

// Owns the directory from construction to destruction. Copying is deleted because the first copy
// destroyed would remove the directory under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and afterwards it holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kb-hdf5-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a directory that
    // cannot be removed is left behind without failing the test.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Only builds the path; nothing is created on disk.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The defaults are the library's error values, so a dataset that could not be opened is not
// mistaken for a real one. The chunk stays empty unless the layout is chunked, and the sign stays
// H5T_SGN_ERROR for types that are not integers.
struct DatasetInfo {
  std::vector<std::uint64_t> dims;
  H5D_layout_t layout = H5D_LAYOUT_ERROR;
  std::vector<std::uint64_t> chunk;
  std::vector<H5Z_filter_t> filters;  // pipeline order
  // Does not line up with filters by index: shuffle followed by deflate gives two filters but one
  // level.
  std::vector<unsigned> deflate_level;  // client value of each deflate filter
  H5T_class_t type_class = H5T_NO_CLASS;
  std::size_t type_size = 0;
  H5T_sign_t sign = H5T_SGN_ERROR;
  bool scalar = false;
};

// Opens the file read-only (sharing it when a backend holds it open, which
// takes the backend's file driver).
inline hdf5::H5Id open_read_only(const std::string& path) {
  hdf5::H5Lock lock;
  auto fapl = hdf5::journaled_file_access();
  // An invalid handle stands for failure here, so callers have to test it.
  if (!fapl) return hdf5::H5Id();
  return hdf5::H5Id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl->get()));
}

// A file that cannot be opened also gives false, so a false result alone does not prove that the
// file lacks the link.
inline bool link_exists(const std::string& file, const std::string& path) {
  hdf5::H5Lock lock;
  auto f = open_read_only(file);
  if (!f) return false;
  // Check each component so that a missing parent is not an error.
  std::string prefix;
  // Starts after the leading slash of an absolute path. For "/a/b" the first pass checks "/a" and
  // moves to 3, the second checks "/a/b" and moves to 5, past the end.
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    // H5Lexists returns zero for a missing link and a negative value for an error; both end the
    // walk.
    if (H5Lexists(f.get(), prefix.c_str(), H5P_DEFAULT) <= 0) return false;
    at = next + 1;
  }
  return true;
}

inline DatasetInfo inspect(const std::string& file, const std::string& path) {
  hdf5::H5Lock lock;
  DatasetInfo info;
  auto f = open_read_only(file);
  EXPECT_TRUE(f.valid()) << file;
  hdf5::H5Id d(H5Dopen2(f.get(), path.c_str(), H5P_DEFAULT));
  EXPECT_TRUE(d.valid()) << path;
  if (!d) return info;
  hdf5::H5Id space(H5Dget_space(d.get()));
  const int rank = H5Sget_simple_extent_ndims(space.get());
  info.scalar = H5Sget_simple_extent_type(space.get()) == H5S_SCALAR;
  // The rank is negative when the query fails, and is raised to 0 so that the cast cannot ask for
  // a huge vector. A scalar also has rank 0, which is why it gets a flag of its own.
  std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
  if (rank > 0) H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
  info.dims.assign(dims.begin(), dims.end());
  hdf5::H5Id dcpl(H5Dget_create_plist(d.get()));
  info.layout = H5Pget_layout(dcpl.get());
  if (info.layout == H5D_CHUNKED) {
    std::vector<hsize_t> chunk(dims.size());
    H5Pget_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data());
    info.chunk.assign(chunk.begin(), chunk.end());
  }
  const int nfilters = H5Pget_nfilters(dcpl.get());
  for (int i = 0; i < nfilters; ++i) {
    unsigned flags = 0;
    // Goes in as the room in values and comes out as the number of values the filter has, so it
    // has to be set again for each filter.
    std::size_t nvalues = 4;
    unsigned values[4] = {0, 0, 0, 0};
    char name[64];
    unsigned config = 0;
    const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags,
                                           &nvalues, values, sizeof name, name, &config);
    info.filters.push_back(id);
    if (id == H5Z_FILTER_DEFLATE) info.deflate_level.push_back(nvalues > 0 ? values[0] : 0);
  }
  hdf5::H5Id type(H5Dget_type(d.get()));
  info.type_class = H5Tget_class(type.get());
  info.type_size = H5Tget_size(type.get());
  if (info.type_class == H5T_INTEGER) info.sign = H5Tget_sign(type.get());
  return info;
}

// The raw bytes of a dataset, read as unsigned 8-bit integers when its
// elements are one byte wide and in its own type otherwise.
inline std::vector<std::uint8_t> read_raw(const std::string& file, const std::string& path) {
  hdf5::H5Lock lock;
  auto f = open_read_only(file);
  hdf5::H5Id d(H5Dopen2(f.get(), path.c_str(), H5P_DEFAULT));
  EXPECT_TRUE(d.valid()) << path;
  if (!d) return {};
  hdf5::H5Id type(H5Dget_type(d.get()));
  // Reading in the native type gives the elements in the host's byte order whatever order the file
  // uses. The buffer below is sized from this type because it is what H5Dread fills.
  hdf5::H5Id native(H5Tget_native_type(type.get(), H5T_DIR_ASCEND));
  hdf5::H5Id space(H5Dget_space(d.get()));
  const auto n = static_cast<std::size_t>(H5Sget_simple_extent_npoints(space.get()));
  std::vector<std::uint8_t> out(n * H5Tget_size(native.get()));
  if (n > 0) H5Dread(d.get(), native.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
  return out;
}

// Member names of a group, sorted.
inline std::vector<std::string> members(const std::string& file, const std::string& group) {
  hdf5::H5Lock lock;
  auto f = open_read_only(file);
  hdf5::H5Id g(H5Gopen2(f.get(), group.c_str(), H5P_DEFAULT));
  EXPECT_TRUE(g.valid()) << group;
  std::vector<std::string> names;
  if (!g) return names;
  H5G_info_t info;
  H5Gget_info(g.get(), &info);
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    char buffer[512];
    const ssize_t len = H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, buffer,
                                           sizeof buffer, H5P_DEFAULT);
    names.emplace_back(buffer, static_cast<std::size_t>(len));
  }
  return names;
}

// Root attribute names, in name order.
inline std::vector<std::string> root_attributes(const std::string& file) {
  hdf5::H5Lock lock;
  auto f = open_read_only(file);
  std::vector<std::string> names;
  // The iteration starts at this position, and the library moves it along.
  hsize_t at = 0;
  H5Aiterate2(
      f.get(), H5_INDEX_NAME, H5_ITER_INC, &at,
      [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
        // The lambda captures nothing, so that it converts to a C function pointer, and the vector
        // arrives through the data argument. Returning 0 continues the iteration; another value
        // would stop it.
        static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &names);
  return names;
}

// Writes raw contents into a file the backend is not holding, to build
// malformed files: a new dataset of unsigned bytes, or a deletion.
inline void write_dataset(const std::string& file, const std::string& path, hid_t type,
                          std::vector<std::uint64_t> dims, const std::vector<std::uint8_t>& bytes) {
  hdf5::H5Lock lock;
  hdf5::H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  ASSERT_TRUE(f.valid());
  std::vector<hsize_t> d(dims.begin(), dims.end());
  hdf5::H5Id space(H5Screate_simple(static_cast<int>(d.size()), d.data(), nullptr));
  // Default link properties create no missing groups, so the parent of the path has to exist
  // already.
  hdf5::H5Id ds(H5Dcreate2(f.get(), path.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT,
                           H5P_DEFAULT));
  ASSERT_TRUE(ds.valid()) << path;
  // Without bytes the dataset keeps its fill value. Otherwise they must cover all of dims in the
  // given type, because H5Dwrite takes the length from the dataspace and not from the vector.
  if (!bytes.empty()) {
    ASSERT_GE(H5Dwrite(ds.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), 0);
  }
}

inline void write_u8_dataset(const std::string& file, const std::string& path,
                             std::vector<std::uint64_t> dims,
                             const std::vector<std::uint8_t>& bytes) {
  write_dataset(file, path, H5T_NATIVE_UINT8, std::move(dims), bytes);
}

// Deletes a root attribute (when present) and, with a text, writes it anew as
// a variable-length string.
inline void set_root_attr(const std::string& file, const std::string& name,
                          const std::optional<std::string>& text) {
  hdf5::H5Lock lock;
  hdf5::H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  ASSERT_TRUE(f.valid());
  // Creating an attribute under a name already in use fails, so the old one has to go first.
  if (H5Aexists(f.get(), name.c_str()) > 0) H5Adelete(f.get(), name.c_str());
  if (!text) return;
  hdf5::H5Id type(H5Tcopy(H5T_C_S1));
  H5Tset_size(type.get(), H5T_VARIABLE);
  hdf5::H5Id space(H5Screate(H5S_SCALAR));
  hdf5::H5Id attr(H5Acreate2(f.get(), name.c_str(), type.get(), space.get(), H5P_DEFAULT,
                             H5P_DEFAULT));
  // For a variable-length string the library expects the address of a character pointer, not the
  // characters themselves. The text ends at its first zero byte.
  const char* value = text->c_str();
  ASSERT_GE(H5Awrite(attr.get(), type.get(), &value), 0);
}

inline void delete_link(const std::string& file, const std::string& path) {
  hdf5::H5Lock lock;
  hdf5::H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  ASSERT_TRUE(f.valid());
  ASSERT_GE(H5Ldelete(f.get(), path.c_str(), H5P_DEFAULT), 0) << path;
}

// Overwrites the first value of column `column` of a packed f64 dataset with
// -12345.0, in the file behind any backend.
inline void overwrite_first_value(const std::string& file, const std::string& dataset, std::uint64_t column) {
  hdf5::H5Lock lock;
  hdf5::H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  ASSERT_TRUE(f.valid());
  hdf5::H5Id d(H5Dopen2(f.get(), dataset.c_str(), H5P_DEFAULT));
  ASSERT_TRUE(d.valid()) << dataset;
  hdf5::H5Id space(H5Dget_space(d.get()));
  // The selection has two entries per array, so the dataset must have exactly two axes. Column 3
  // gives start {0, 3} and count {1, 1}: a single cell in the first row.
  const hsize_t start[2] = {0, column};
  const hsize_t count[2] = {1, 1};
  ASSERT_GE(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr), 0);
  hdf5::H5Id memory(H5Screate_simple(2, count, nullptr));
  const double value = -12345.0;
  ASSERT_GE(H5Dwrite(d.get(), H5T_NATIVE_DOUBLE, memory.get(), space.get(), H5P_DEFAULT, &value), 0);
}

}  // namespace kestrelbay::hdf5_test
