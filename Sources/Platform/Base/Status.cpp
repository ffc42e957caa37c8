#include "Status.h"

std::string_view statusName(OSStatus status)
{
  switch (status) {
#define KV_STATUS_CASE(name, value) \
  case (value):                     \
    return #name;
    KV_STATUS_TABLE(KV_STATUS_CASE)
#undef KV_STATUS_CASE
  }
  return {};
}
