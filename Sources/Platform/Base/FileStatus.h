#pragma once
// What a failed file operation means: errno as a status (the one map of the whole tree),
// and the plain sentence a user reads for a status, naming the place it was about.
#include <string>

#include "Status.h"

// ENOENT/ENOTDIR fnfErr, EACCES/EPERM permErr, EROFS vLckdErr, ENOSPC/EDQUOT/EFBIG
// dskFulErr, EEXIST dupFNErr, EISDIR/ELOOP/ENXIO notAFileErr, ENOMEM memFullErr, the
// rest ioErr; 0 is noErr.
OSStatus statusForErrno(int error);

// One sentence about `path` (a file; its folder is named where the folder is the cause):
//   fnfErr       The folder “/a/b” does not exist.
//   permErr      You do not have permission to write in the folder “/a/b”.
//   vLckdErr     The folder “/a/b” is on a read-only disk.
//   dskFulErr    There is no space left on the disk of “/a/b”.
//   dupFNErr     A file named “t.mov” is already in “/a/b”.
//   notAFileErr  “/a/b/t.mov” is not a plain file (a folder, a link or a device).
// and a general sentence for anything else. An empty path gives the same sentences
// without the place.
std::string fileProblemSentence(OSStatus status, const std::string& path);
