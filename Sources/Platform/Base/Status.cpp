/*
 * Two lookups over status codes: the names come from a switch generated from the header's status
 * table, the errno mapping from a list of rows searched in order.
 */
#include "Status.h"

#include <cerrno>

std::string_view statusName(OSStatus status)
{
  switch (status) {
// Two table rows with the same value would give duplicate case labels and stop the build.
#define KV_STATUS_CASE(name, value) \
  case (value): return #name;
    KV_STATUS_TABLE(KV_STATUS_CASE)
#undef KV_STATUS_CASE
  }
  return {};
}

namespace {
// clang-format off
const struct ErrnoRow {
  int error;
  OSStatus status;
} kErrnoRows[] = {
  {0, noErr},
  {ENOENT, fnfErr},      {ENOTDIR, fnfErr},
  {EACCES, permErr},     {EPERM, permErr},        {EROFS, vLckdErr},
  {ENOSPC, dskFulErr},   {EDQUOT, dskFulErr},     {EFBIG, dskFulErr},
  {EEXIST, dupFNErr},    {EISDIR, notAFileErr},   {ELOOP, notAFileErr},
  {ENOMEM, memFullErr},  {ENAMETOOLONG, bdNamErr},
  {EBUSY, deviceBusy},
  {ENODEV, deviceGone},  {ENXIO, deviceGone},
};
// clang-format on
} // namespace

OSStatus statusFromErrno(int error)
{
  for (const ErrnoRow& r : kErrnoRows)
    if (r.error == error)
      return r.status;
  return ioErr;
}
