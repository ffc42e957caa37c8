#pragma once
// File attributes the file manager keeps beside a file's data. The extension-hidden flag is
// the extended attribute "user.kestrova.extension-hidden" ("1" or absent); on a file system
// without user attributes it is simply not kept.
#include <string>

#include "Base/Status.h"

namespace appkit {

inline constexpr const char* kExtensionHiddenAttribute = "user.kestrova.extension-hidden";

// 0 when set, or when the file system keeps no such attributes (nothing to be done);
// fnfErr for a missing file, permErr when not allowed, ioErr otherwise.
OSStatus setExtensionHidden(const std::string& path, bool hidden);
bool isExtensionHidden(const std::string& path);

} // namespace appkit
