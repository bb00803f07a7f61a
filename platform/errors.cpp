#include "platform/errors.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kv {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may answer a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

OsError os_error(int code) {
  return OsError{code, os_error_text(code)};
}

OsError last_os_error() {
  return os_error(errno);
}

int windows_error_code(int errno_code) {
  switch (errno_code) {
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND: a middle component is not a folder
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return 21;  // ERROR_NOT_READY
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    case ETXTBSY:
    case EBUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case ENOSPC:
    case EDQUOT:
      return 112;  // ERROR_DISK_FULL
    case EREMOTEIO:
      return 59;  // ERROR_UNEXP_NET_ERR
    case ESTALE:
    case ECONNRESET:
      return 64;  // ERROR_NETNAME_DELETED
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case EEXIST:
      return 183;  // ERROR_ALREADY_EXISTS
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ETIMEDOUT:
      return 121;  // ERROR_SEM_TIMEOUT
    case ENETDOWN:
      return 1222;  // ERROR_NO_NETWORK
    case ENETUNREACH:
      return 1231;  // ERROR_NETWORK_UNREACHABLE
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return 1232;  // ERROR_HOST_UNREACHABLE
    case ECONNREFUSED:
      return 1225;  // ERROR_CONNECTION_REFUSED
    case ECONNABORTED:
      return 1236;  // ERROR_CONNECTION_ABORTED
    case ENOKEY:
    case EKEYREJECTED:
      return 1326;  // ERROR_LOGON_FAILURE: the share refused our credentials
    case EKEYEXPIRED:
      return 1907;  // ERROR_PASSWORD_MUST_CHANGE
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    default:
      return 0;
  }
}

}  // namespace kv
