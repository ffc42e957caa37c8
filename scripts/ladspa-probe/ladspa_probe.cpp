// kestrova-ladspa-probe: opens each LADSPA library named on the command line, lists its
// plugins in the form of LadspaProbe.h, and runs each plugin once on silence. It runs as
// a child of Kestrova so that a library that crashes takes only this process down.
//   kestrova-ladspa-probe [-m<bytes>] library...
// -m bounds the probe's address space: a library that asks for more memory is refused it
// (its allocation fails), and an "M" line says so.
#include <dlfcn.h>
#include <ladspa.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<bool> gRefused{false}; // the library being probed was refused memory

// At once, from the failed allocation: a library may crash for it right after. The line
// starts with a line end, so that it ends a record the probe was writing (which is then
// malformed and skipped); written straight to the pipe, since stdio may allocate.
void refused()
{
  if (!gRefused.exchange(true, std::memory_order_relaxed)) {
    static const char line[] = "\nM\n";
    ssize_t w = write(1, line, sizeof line - 1);
    (void)w;
  }
}

} // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n)
{
  void* p = __libc_malloc(n);
  if (!p && n)
    refused();
  return p;
}
void* calloc(size_t n, size_t size)
{
  void* p = __libc_calloc(n, size);
  if (!p && n && size)
    refused();
  return p;
}
void* realloc(void* old, size_t n)
{
  void* p = __libc_realloc(old, n);
  if (!p && n)
    refused();
  return p;
}
}
#endif

namespace {

// Makes text fit for one field of a tab-separated line. Control bytes, tab and newline included,
// become spaces, so "a\tb" comes out as "a b" and cannot split a record. Null gives an empty
// string, and at most 255 bytes are kept.
std::string clean(const char* s)
{
  std::string out;
  for (size_t i = 0; s && s[i] && i < 255; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out += (c < 0x20 || c == 0x7f) ? ' ' : char(c);
  }
  return out;
}

// True means that instantiate gave a handle. A plugin with more than 256 ports, or without
// connect_port or run, still counts although it is not run.
bool tryRun(const LADSPA_Descriptor* d)
{
  LADSPA_Handle h = d->instantiate ? d->instantiate(d, 48000) : nullptr;
  if (!h)
    return false;
  if (d->PortCount <= 256 && d->connect_port && d->run) {
    std::vector<std::vector<LADSPA_Data>> bufs(d->PortCount, std::vector<LADSPA_Data>(256, 0.f));
    for (unsigned long p = 0; p < d->PortCount; ++p) {
      const LADSPA_PortDescriptor pd = d->PortDescriptors[p];
      if (LADSPA_IS_PORT_CONTROL(pd) && LADSPA_IS_PORT_INPUT(pd)) {
        const auto& hint = d->PortRangeHints[p];
        float v = 0;
        // A control input takes its lower bound if it has one, otherwise 0 unless the upper bound
        // is negative: a range of 1 to 10 gives 1, an upper bound of -6 alone gives -6.
        if (LADSPA_IS_HINT_BOUNDED_BELOW(hint.HintDescriptor))
          v = hint.LowerBound;
        else if (LADSPA_IS_HINT_BOUNDED_ABOVE(hint.HintDescriptor) && hint.UpperBound < 0)
          v = hint.UpperBound;
        bufs[p][0] = v;
      }
      d->connect_port(h, p, bufs[p].data());
    }
    if (d->activate)
      d->activate(h);
    d->run(h, 256);
    if (d->deactivate)
      d->deactivate(h);
  }
  if (d->cleanup)
    d->cleanup(h);
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  int a = 1;
  if (a < argc && std::strncmp(argv[a], "-m", 2) == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    const unsigned long long bytes = std::strtoull(argv[a] + 2, nullptr, 10);
    const rlimit r{rlim_t(bytes), rlim_t(bytes)};
    if (bytes)
      setrlimit(RLIMIT_AS, &r);
#endif
    ++a;
  }
  for (; a < argc; ++a) {
    std::printf("L\t%s\n", clean(argv[a]).c_str());
    std::fflush(stdout);
    gRefused.store(false, std::memory_order_relaxed);
    void* lib = dlopen(argv[a], RTLD_NOW | RTLD_LOCAL);
    auto fn = lib ? reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib, "ladspa_descriptor"))
                  : nullptr;
    for (unsigned long i = 0; fn && i < 4096; ++i) {
      const LADSPA_Descriptor* d = fn(i);
      if (!d)
        break;
      std::printf("P\t%lu\t%lu\t%d\t%lu\t", i, d->UniqueID, int(d->Properties), d->PortCount);
      std::fflush(stdout);
      const bool ok = tryRun(d);
      std::printf("%d\t%s\t%s\n", ok ? 1 : 0, clean(d->Label).c_str(), clean(d->Name).c_str());
      const unsigned long listed = d->PortCount < 257 ? d->PortCount : 257;
      for (unsigned long p = 0; p < listed; ++p)
        std::printf("p\t%lu\t%d\t%d\t%a\t%a\t%s\n", p, int(d->PortDescriptors[p]),
                    int(d->PortRangeHints[p].HintDescriptor),
                    double(d->PortRangeHints[p].LowerBound),
                    double(d->PortRangeHints[p].UpperBound),
                    clean(d->PortNames ? d->PortNames[p] : "").c_str());
      std::fflush(stdout);
    }
    std::printf("E\n");
    std::fflush(stdout);
  }
  return 0;
}
