#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"

namespace hv::fs {

std::string ErrnoText(int errnum) {
  char buf[128];
  // GNU strerror_r: returns the text, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// Every error of a failed system call: the text, the errno as payload and
// the sentinel the errno matches.
Error ErrnoError(std::string message, std::string_view op, std::string_view path, int errnum) {
  Error err = Error(std::move(message)).WithPayload(PathError{std::string(op), std::string(path), errnum});
  switch (errnum) {
    case ENOENT: return err.WithIdentity(ErrNotExist);
    case EEXIST:
    case ENOTEMPTY: return err.WithIdentity(ErrExist);
    case EACCES:
    case EPERM: return err.WithIdentity(ErrPermission);
    default: return err;
  }
}

}  // namespace

Error PathErr(std::string_view op, std::string_view path, int errnum) {
  return ErrnoError(Sprintf("%s %s: %s", op, path, ErrnoText(errnum)), op, path, errnum);
}

Error SysError(std::string_view op, int errnum) {
  return ErrnoError(std::string(op) + ": " + ErrnoText(errnum), op, "", errnum);
}

Error SysError(int errnum) { return ErrnoError(ErrnoText(errnum), "", "", errnum); }

Error TooLargeErr(std::string_view path, size_t limit) {
  return WithSentinel(Sprintf("read %s: file exceeds %d bytes", path, limit), ErrTooLarge);
}

int ErrnoOf(const Error& err) {
  const PathError* p = As<PathError>(err);
  return p != nullptr ? p->errnum : 0;
}

}  // namespace hv::fs
