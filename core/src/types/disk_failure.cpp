/*
 * Sorts errno values by an explicit list, so a code not named returns false.
 */
#include "types/disk_failure.hpp"

#include <cerrno>

namespace kestrelbay {

bool is_disk_failure(int code) {
  switch (code) {
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM: return true;
    default: return false;
  }
}

}  // namespace kestrelbay
