// havelo-machine's run lock: the file in a state folder whose flock()
// keeps a second agent off that folder. While the lock is held the file
// names its holder, so that the desktop daemon can tell a supervised agent
// left running on its folder from anything else that holds it. The file
// stays after the lock is released.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::wire::runlock {

// The lock file's name in the state folder.
inline constexpr std::string_view kFileName = "agent.lock";

// The content while held: the holder's process id in decimal and a line
// feed, nothing else.
std::string Content(pid_t pid);

// The holder's process id from the file's content: exactly what Content
// gives for a positive id. Anything else names no holder, among them a
// content without its line feed, which a holder may still be writing.
std::optional<pid_t> ParseContent(std::string_view content);

// Makes the lock file open at `fd` name `pid`: the file is emptied, then
// Content(pid) written at its start. Called by the holder once it has the
// lock; the lock does not depend on it.
Status WriteHolder(int fd, pid_t pid);

// The process the lock file at `path` names: read as a file its holder
// keeps for itself (a symbolic link, a fifo, a device or a file longer
// than a content can be names nobody) and parsed by ParseContent. Whether
// that process holds the lock now is the caller's question.
std::optional<pid_t> ReadHolder(std::string_view path);

// The process the lock file at `path` names (ReadHolder), when that very
// process holds the lock now (proc::HoldsFlock); nothing when the file
// names nobody, a missing file included, or the process it names does not
// hold the lock. A holder that has not yet written its id is not told:
// whether anyone else holds the lock is never asked, so no table of the
// whole machine is read. Fails only when whether the named process holds
// it cannot be told (proc::HoldsFlock's failure).
Result<std::optional<pid_t>> NamedHolder(std::string_view path);

}  // namespace hv::wire::runlock
