#include "storage/factory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "process/free_memory.hpp"
#include "storage/common/file_io.hpp"
#include "storage/hdf5/copy_arrays.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/journal/rollback_journal.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/memory/memory_backend.hpp"
#include "text/path_text.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// The refusal of an array file that HDF5 cannot open, in particular one that
// another process holds locked (the process's lock of the file, which every
// open of a store and of the file through the journaled driver takes
// whatever the library's locking settings; the words stay those of the
// library's lock).
CoreError unopenable(const std::string& shown, std::string_view why) {
  return CoreError::invalid(fmt::format(
      "{} could not be opened as an HDF5 file, so whether it is a kestrelbay store is "
      "unknown. If another process has it open for writing, close that one first — HDF5 "
      "takes an exclusive lock on a store it is writing. libhdf5 reported: {}",
      shown, why));
}

// Whether another process holds the file locked against an open of this
// kind (hdf5/journal/rollback_journal.hpp); this process's own lock is no refusal.
bool locked_by_another_process(const fs::path& path, bool for_writing) {
  Result<FileLock> lock = FileLock::acquire(path, for_writing);
  return !lock && lock_refused(lock.error());
}

// The library's words of a refusal, without its prefix.
std::string library_words(const CoreError& error) {
  std::string why = error.message();
  if (const auto* failure = error.get_if<error::IntegrityError>()) why = failure->text;
  if (const auto* failure = error.get_if<error::Io>()) why = failure->failure.description;
  if (std::string_view(why).starts_with("hdf5: ")) why.erase(0, 6);
  return why;
}

// The file opened read-only through the journaled driver; InvalidParameter
// when it does not open as HDF5.
Result<hdf5::H5Id> open_read_only_as_hdf5(const fs::path& path, const std::string& shown) {
  hdf5::H5Id fapl = KB_TRY(hdf5::journaled_file_access());
  hdf5::H5Lock lock;
  const hid_t raw = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get());
  if (raw < 0) return fail(unopenable(shown, hdf5::current_error_description("unable to open file")));
  return hdf5::H5Id(raw);
}

// The refusal of a file whose root records no kestrelbay backend name.
Result<void> check_backend_name(hid_t file, const std::string& shown) {
  if (hdf5::read_root_attr(file, hdf5::kStorageBackendAttr) == std::string(hdf5::kStorageBackendName)) return {};
  return fail(CoreError::invalid(fmt::format(
      "{} is not a kestrelbay hdf5 store (stores written by the removed netcdf backend are no "
      "longer supported; re-create the store to migrate)",
      shown)));
}

}  // namespace

Result<std::unique_ptr<StorageBackend>> create_array_file(const fs::path& path,
                                                          CompressionPolicy compression) {
  std::unique_ptr<Hdf5Backend> backend = KB_TRY(Hdf5Backend::create(path.string(), compression));
  return std::unique_ptr<StorageBackend>(std::move(backend));
}

std::unique_ptr<StorageBackend> create_memory_backend() {
  return std::make_unique<MemoryBackend>();
}

Result<std::unique_ptr<StorageBackend>> open_array_file(const fs::path& path, bool read_only) {
  const std::string shown = text::path_text_lossy(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot open store {}", shown)));
  }
  // A hot journal is rolled back (or, read-only, refused) before anything
  // reads the file: until then the file may hold uncommitted changes.
  KB_TRY_VOID(hdf5::settle_rollback_journal(path.string(), read_only));
  // What the file is, told by a read-only open before any writable one (a
  // writable open of another program's file could change it); a read-only
  // open of the store goes on with the file so opened.
  hdf5::H5Id file = KB_TRY(open_read_only_as_hdf5(path, shown));
  KB_TRY_VOID(check_backend_name(file.get(), shown));
  if (!read_only) file.reset();
  auto backend = read_only ? Hdf5Backend::over_open_file(std::move(file), true)
                           : Hdf5Backend::open(path.string(), false);
  if (!backend) {
    // A reader elsewhere lets the read-only probe above through but keeps a
    // writable open out; that is the same refusal, not a damaged file.
    if (locked_by_another_process(path, !read_only)) {
      return fail(unopenable(shown, library_words(backend.error())));
    }
    return fail(std::move(backend).error());
  }
  return std::unique_ptr<StorageBackend>(std::move(*backend));
}

Result<FileLock> lock_array_file(const fs::path& path, bool exclusive) {
  const std::string shown = text::path_text_lossy(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot open store {}", shown)));
  }
  Result<FileLock> lock = FileLock::acquire(path, exclusive);
  if (!lock && lock_refused(lock.error())) return fail(unopenable(shown, library_words(lock.error())));
  return lock;
}

namespace {

// A new array file, stamped when `generation` is given, and with `lock`, a
// reference to its lock.
Result<std::unique_ptr<Hdf5Backend>> new_stamped_file(const fs::path& path,
                                                      CompressionPolicy compression,
                                                      const std::optional<std::string>& generation,
                                                      FileLock* lock) {
  std::unique_ptr<Hdf5Backend> target = KB_TRY(Hdf5Backend::create(path.string(), compression));
  // The open file holds this process's lock: this takes another reference.
  if (lock != nullptr) *lock = KB_TRY(FileLock::acquire(path, true));
  if (generation) KB_TRY_VOID(target->write_catalog_generation(*generation));
  return target;
}

}  // namespace

Result<void> write_array_file_copy(const fs::path& path, CompressionPolicy compression,
                                   const std::optional<std::string>& generation,
                                   CopyCatalog& rows, StorageBackend& source, FileLock* lock) {
  // The copy passes every array through memory: what it used goes back
  // when it ends, however it ends.
  const ReturnsMemoryOnDrop returns_memory;
  std::unique_ptr<Hdf5Backend> target = KB_TRY(new_stamped_file(path, compression, generation, lock));
  KB_TRY_VOID(copy_arrays_to(rows, source, *target));
  KB_TRY_VOID(target->flush());
  return target->close();
}

Result<void> write_empty_array_file(const fs::path& path, CompressionPolicy compression,
                                    const std::string& generation, FileLock& lock) {
  std::unique_ptr<Hdf5Backend> target = KB_TRY(new_stamped_file(path, compression, generation, &lock));
  KB_TRY_VOID(target->flush());
  return target->close();
}

}  // namespace kestrelbay
