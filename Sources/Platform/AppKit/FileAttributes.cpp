/*
 * Keeps the extension-hidden flag in an extended attribute: setting writes one byte, clearing
 * removes the attribute, and reading looks for exactly that byte.
 */
#include "FileAttributes.h"

#include <sys/xattr.h>

#include <cerrno>

namespace appkit {

OSStatus setExtensionHidden(const std::string& path, bool hidden)
{
  int rc;
  if (hidden)
    rc = ::setxattr(path.c_str(), kExtensionHiddenAttribute, "1", 1, 0);
  else
    rc = ::removexattr(path.c_str(), kExtensionHiddenAttribute);
  if (rc == 0)
    return noErr;
  switch (errno) {
  case ENOTSUP: return noErr; // no user attributes here
  // Removing an absent attribute already gives the wanted state, so only setting treats this as an
  // error.
  case ENODATA: return hidden ? ioErr : noErr;
  default: return statusFromErrno(errno);
  }
}

bool isExtensionHidden(const std::string& path)
{
  char value[4] = {};
  const ssize_t n = ::getxattr(path.c_str(), kExtensionHiddenAttribute, value, sizeof value);
  return n == 1 && value[0] == '1';
}

} // namespace appkit
