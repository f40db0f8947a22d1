#pragma once
// Which errno values are failures of the disk or of the system beneath a
// call, as opposed to refusals of what the call asked.

namespace kestrelbay {

// Whether an errno is a failure of the disk or of the system beneath a
// call (an I/O error, a full disk or quota, no descriptor or memory left)
// rather than a refusal of what the call asked (no such file, one there
// already, no permission): such a failure is reported as the I/O error it
// is, whichever layer met it.
bool is_disk_failure(int code);

}  // namespace kestrelbay
