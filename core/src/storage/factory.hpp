#pragma once
// The one place that knows the concrete backends: it makes them, opens an
// existing array file after checking what it is, and writes the fresh array
// files of persisting and compaction. Callers above storage see only
// StorageBackend and these functions (and, for the journal beside an array
// file, storage/array_file_journal.hpp).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "storage/common/backend.hpp"
#include "storage/common/copy_source.hpp"
#include "storage/common/file_lock.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// A new, empty array file at `path` (an existing file is refused) with its
// compression fixed to `compression`.
Result<std::unique_ptr<StorageBackend>> create_array_file(const std::filesystem::path& path,
                                                          CompressionPolicy compression);

// An empty in-memory backend.
std::unique_ptr<StorageBackend> create_memory_backend();

// Opens an existing array file as a backend: Io "cannot open store ..." when
// nothing is there, InvalidParameter when it is no HDF5 file or no hdf5
// store, then the backend's own open.
Result<std::unique_ptr<StorageBackend>> open_array_file(const std::filesystem::path& path,
                                                        bool read_only);

// The process's lock of the array file at `path`, exclusive for a writer,
// which a store holds from its open to its close so that the lock stays
// whatever its backend does to the file: Io "cannot open store ..." when
// nothing is there, and open_array_file's refusal (InvalidParameter) when
// another process holds the file.
Result<FileLock> lock_array_file(const std::filesystem::path& path, bool exclusive);

// Writes a fresh array file at `path` with `compression` (and `generation`
// as its generation stamp, if given) holding every array and timestamp
// vector a row of `rows` names, read from `source` and packed densely; the
// file is flushed and closed on success, and a failed close (its last commit
// point) fails the call. A failure leaves the file as far as it got, with
// its journal, for the caller to remove. With `lock`, it receives a
// reference to the new file's exclusive lock, taken while the file is open:
// the file is never unlocked from its creation until the caller drops it.
Result<void> write_array_file_copy(const std::filesystem::path& path,
                                   CompressionPolicy compression,
                                   const std::optional<std::string>& generation,
                                   CopyCatalog& rows, StorageBackend& source,
                                   FileLock* lock = nullptr);

// A new, empty array file at `path` (an existing file is refused) with
// `compression`, stamped with `generation`, made durable and closed; `lock`
// receives a reference to its exclusive lock as write_array_file_copy's
// does. A failure leaves the file as far as it got for the caller to remove.
Result<void> write_empty_array_file(const std::filesystem::path& path,
                                    CompressionPolicy compression, const std::string& generation,
                                    FileLock& lock);

}  // namespace kestrelbay
