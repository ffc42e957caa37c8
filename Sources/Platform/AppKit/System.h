#pragma once
// System services: the movie-services version, the application's resources, opening a
// file with the desktop's default application.
#include <cstdint>
#include <string>

#include "Base/FourCC.h"
#include "Base/Status.h"

namespace appkit {

// The movie-services version number as 0xMMmmbbxx (7.6.8 release = 0x07680000 + stage).
inline constexpr int32_t kMovieServicesVersion = 0x07688000;

// The system version as 0xMMmb (0x1068 is 10.6.8): the platform layer offers every
// system service that version had.
inline constexpr int32_t kSystemVersion = 0x1068;

// Answers "qtim" with kMovieServicesVersion and "sysv" with kSystemVersion; any other
// selector: gestaltUndefSelectorErr.
OSErr Gestalt(OSType selector, int32_t* response);

// A resource installed beside the binary ("Kestrova Users Guide" of type "pdf"), or an
// empty string when it is not there.
std::string bundleResourcePath(const std::string& name, const std::string& type);

// Asks the desktop to open the file with its default application; false if it refused.
bool openWithDefaultApplication(const std::string& path);

} // namespace appkit
