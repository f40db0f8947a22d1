#pragma once
// The VFS every catalog connection opens its files through: each call goes
// to the VFS that is SQLite's default at the time, and each file opened is
// kept in the process's table of catalog files, so that a child made by
// fork lets go of the files it inherited before it opens one of its own.
//
// Why: SQLite's unix VFS keeps one record per inode for all the connections
// of a process: the locks it believes it holds on the file and the mapping
// of its shared-memory index. A child made by fork inherits those records
// with the parent's connections, and its own later open of the same file
// reuses them by (device, inode): it takes for held the locks the parent
// held (a fork passes on no POSIX lock), and reads and writes the mapping of
// a -shm file that another process may have deleted and made anew since.
// So, before a process opens any catalog file, every file of the table that
// another process opened is let go here: its index unmapped, its descriptor
// closed, the unix VFS's records of it released (a close in the child
// drops no lock of the parent's; locks belong to a process), and nothing of
// it written. The child's opens then start from no record, as a fresh
// process's. A file let go answers every later call with an I/O error;
// the connection that owns it must never run again (sqlite::Connection
// neither runs nor closes a connection opened in another process).
//
// The table's mutex is held across a fork (process/fork_guard.hpp); nothing
// of this module is taken under it.
//
// Failed opens: the unix VFS retries an open for writing that failed as an
// open for reading (of the database, its journal, its log and its index),
// and reports what the retry met: "unable to open database file (No such
// file or directory)" when a disk failed to create the file, "attempt to
// write a readonly database" when the retry found the file. So the VFS's
// "open" system call is wrapped, for every connection of the process (from
// before its first connection opens, also one in memory whose VACUUM INTO
// makes a file through the default VFS): an open that asked to write and
// failed for the disk's reason (an I/O error, a full disk or quota, no
// descriptor or memory left) is kept for this thread, for the caller to
// report as what it was (failed_write_open).
#include <sqlite3.h>

#include <optional>
#include <string>

namespace kestrelbay::sqlite {

// An open for writing that failed for the disk's reason.
struct FailedOpen {
  int error = 0;     // errno
  std::string path;  // as SQLite named the file
};

// The last such failure on this thread since forget_failed_write_open(), if
// any.
const std::optional<FailedOpen>& failed_write_open();
void forget_failed_write_open();

// Tests only: each open of the unix VFS asks `fault` first, which fails it
// with the errno returned when nonzero (nullptr: none). Install it while no
// catalog is being opened.
using OpenFault = int (*)(const char* path, int flags);
void set_open_fault(OpenFault fault);

// The name of the VFS for an ordinary catalog path; registered (not as the
// default) at the first call. nullptr when SQLite has no default VFS of
// version 2 or later to wrap.
const char* catalog_vfs_name();

// The same VFS for a file reached as "/proc/self/fd/<folder>/<name>"
// (sqlite_file_name.hpp): it takes such a name as its own full path, which
// the default VFS would resolve to the folder's long path.
const char* by_folder_vfs_name();

// The files of the table that this process opened and has not closed
// (tests).
int open_catalog_files();

}  // namespace kestrelbay::sqlite
