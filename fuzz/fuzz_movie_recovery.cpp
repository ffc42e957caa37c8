// libFuzzer target on the bytes of a movie found in a capture folder at launch: the look
// that tells a take a crash cut short, and the finishing of one. What must hold for every
// input: no crash, no unbounded allocation, a file that is not a cut-short take is never
// changed, and a take once finished is finished to the next look.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "Codecs/MovieRecovery.h"

namespace {

std::string scratchFile()
{
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && dir[0] ? dir : "/tmp") + "/kv-fuzz-recovery-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    std::abort();
  ::close(fd);
  return pattern;
}

std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::string path = scratchFile();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), std::streamsize(size));
  using kvcodec::TakeState;
  const TakeState state = kvcodec::inspectTake(path);
  const OSStatus st = kvcodec::finishCutShortTake(path);
  if (state == TakeState::CutShort) {
    if (st == noErr && kvcodec::inspectTake(path) != TakeState::Finished)
      std::abort(); // finished, yet not seen as finished
  } else if (st == noErr || slurp(path) != bytes) {
    std::abort(); // a file that was not ours to finish was changed
  }
  return 0;
}
