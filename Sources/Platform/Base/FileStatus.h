#pragma once
// The plain sentence a user reads for the status of a failed file operation (errno comes
// to a status through statusFromErrno, Status.h), naming the place it was about.
#include <string>

#include "Status.h"

// One sentence about `path` (a file; its folder is named where the folder is the cause):
//   fnfErr       The folder “/a/b” does not exist.
//   permErr      You do not have permission to write in the folder “/a/b”.
//   vLckdErr     The folder “/a/b” is on a read-only disk.
//   dskFulErr    There is no space left on the disk of “/a/b”.
//   dupFNErr     A file named “t.mov” is already in “/a/b”.
//   notAFileErr  “/a/b/t.mov” is not a plain file (a folder, a link or a device).
//   bdNamErr     The name “/a/b/t.mov” is longer than the system allows; choose …
// and a general sentence for anything else. An empty path gives the same sentences
// without the place.
std::string fileProblemSentence(OSStatus status, const std::string& path);
