#include "TestSupport.h"

#include "AppKit/Alerts.h"
#include "Base/FaultSwitch.h"

#include <cstdlib>
#include <sstream>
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

ScopedEnv::ScopedEnv(const char* name, const char* value) : mName(name)
{
  if (const char* old = std::getenv(name)) {
    mHad = true;
    mOld = old;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
  if (mHad)
    setenv(mName.c_str(), mOld.c_str(), 1);
  else
    unsetenv(mName.c_str());
}

void TestHome::enter()
{
  appkit::clearAlertHistory();
  mHome.emplace("HOME", mDir.path().c_str());
}

void TestHome::leave()
{
  kvfault::clear();
  mHome.reset();
}

int countLines(const std::string& text, const std::string& needle)
{
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.find(needle) != std::string::npos;
  return n;
}

} // namespace kvtest
