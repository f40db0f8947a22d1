#pragma once
// The HDF5 file driver of array files: POSIX I/O through the file's rollback
// journal (rollback_journal.hpp), registered with the library once per
// process. Every array file is created and opened through it, so every write
// the library makes between two commit points (the metadata cache's included,
// at any moment and on close) is covered by the journal. The file format is
// that of the library's default driver: the driver stores nothing in the file.
//
// Commit points: commit_file (a flush of the library's caches, then the
// journal's commit) and the close of a file, unless a write failed.
#include <hdf5.h>

#include "storage/hdf5/h5_handle.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// A file access property list using the journaled driver, with the array
// files' chunk cache settings.
Result<H5Id> journaled_file_access();

// Flushes the file through the library, then makes its state the committed
// one: after success the file survives a crash as it stands.
Result<void> commit_file(hid_t file);

// For the cost benchmark alone, which measures the journal against the same
// work without it: while off, files opened afterwards use the library's
// POSIX driver and commit points only flush (no crash safety).
void set_journal_for_benchmark(bool enabled);

}  // namespace kestrelbay::hdf5
