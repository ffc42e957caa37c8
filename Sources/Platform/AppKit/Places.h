#pragma once
// The user's folders as the desktop names them (xdg user dirs).
#include <string>

namespace appkit {

// Where takes go by default: the desktop folder the user's desktop reports, when it
// exists; else the videos folder (~/Videos unless the user dirs say otherwise), made if
// it is missing; else the home folder.
std::string defaultCaptureFolder();

} // namespace appkit
