#pragma once
// The array half of a store: StorageBackend, the interface both backends
// implement, made of its four roles, each in its own header:
//   array_writer.hpp         putting arrays and timestamp vectors
//   array_reader.hpp         reading them back
//   storage_maintenance.hpp  removal, compaction, integrity, flush
//   storage_properties.hpp   generation stamp, format version, compression,
//                            write budget
// Callers above storage hold a StorageBackend and get one from
// storage/factory.hpp; backend implementations also include
// storage/common/backend_support.hpp.
//
// The interface is relied on by the store core, the readers and the Python
// layer. Changes are additive only; a changed signature is announced here.
#include "storage/common/array_reader.hpp"
#include "storage/common/array_writer.hpp"
#include "storage/common/storage_maintenance.hpp"
#include "storage/common/storage_properties.hpp"

namespace kestrelbay {

// All four roles; both backends implement every operation. The roles are
// pure interfaces with no state, so a call through StorageBackend costs one
// virtual dispatch as it would through a single class.
class StorageBackend : public ArrayWriter,
                       public ArrayReader,
                       public StorageMaintenance,
                       public StorageProperties {
 public:
  virtual ~StorageBackend() = default;

  StorageBackend() = default;
  StorageBackend(const StorageBackend&) = delete;
  StorageBackend& operator=(const StorageBackend&) = delete;
};

}  // namespace kestrelbay
