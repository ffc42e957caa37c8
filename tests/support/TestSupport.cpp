#include "TestSupport.h"

#include <cstdlib>
#include <stdexcept>

namespace kvtest {

TempDir::TempDir()
{
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  mPath = tmpl;
}

TempDir::~TempDir()
{
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

} // namespace kvtest
