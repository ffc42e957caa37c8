#pragma once
// System services: the movie-services version, the application's resources, opening a
// file with the desktop's default application, showing one in the file manager.
#include <cstdint>
#include <functional>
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

// Asks the desktop (xdg-open) to open the file with its default application. `done` is
// called later on the main thread with false when there is no opener, no application
// for the file, or the opener failed; with true once it succeeded.
void openWithDefaultApplication(const std::string& path, std::function<void(bool opened)> done);
// The program that opens files ("xdg-open"); tests put a stand-in of theirs.
void setFileOpener(const std::string& program);

// Shows the file selected in the desktop's file manager (org.freedesktop.FileManager1
// ShowItems on the session bus); where no file manager answers, opens the file's folder
// with the default application. `done` as for openWithDefaultApplication.
void showInFileManager(const std::string& path, std::function<void(bool shown)> done);
// The bus the file manager is asked on, by address (empty: the session bus); tests give a
// bus of their own.
void setFileManagerBus(const std::string& address);

// Where a resource of that name and type is looked for first (beside the binary), for
// telling the user where it should be.
std::string bundleResourceFolder();
// Tests put the resources in a folder of their own (an empty path: beside the binary
// again), so that test programs running side by side do not share one file.
void setBundleResourceFolder(const std::string& folder);

} // namespace appkit
