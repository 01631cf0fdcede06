// The check a file must pass before its content is trusted as private to
// this user: a regular file that neither the group nor others may touch.
#pragma once

#include "base/error/error.h"

namespace hv::agentd::privatefile {

inline const Sentinel ErrRefused{"private_file_refused"};

// Check examines the open file `fd`: a regular file with none of the
// permission bits 0077 passes; anything else is ErrRefused. A failing
// fstat is given as it is.
Status Check(int fd);

}  // namespace hv::agentd::privatefile
