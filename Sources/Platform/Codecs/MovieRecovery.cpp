#include "MovieRecovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "Base/ByteStream.h"
#include "Base/ErrorLog.h"
#include "Base/FourCC.h"
#include "Base/SystemCall.h"

namespace kvcodec {

namespace {

// Bounds on what is read into memory from an untrusted file.
constexpr int64_t kMaxHeaderBytes = 64 << 20;
constexpr int64_t kMaxFragmentHeaderBytes = 64 << 20;

bool readAt(int fd, int64_t pos, void* buf, size_t n)
{
  const auto r = kvsys::readAllAt(fd, pos, {static_cast<uint8_t*>(buf), n});
  return r.ok() && r.bytes == n;
}

// A top-level box as its header tells it; `complete` when all of it is in the file.
struct TopBox {
  int64_t pos = 0;
  int64_t size = 0; // as the header says
  int header = 8;
  uint32_t type = 0;
  bool complete = false;
};

// The header at pos; nullopt where no header that makes sense is there (short or bogus).
std::optional<TopBox> topBoxAt(int fd, int64_t pos, int64_t fileSize)
{
  uint8_t h[16];
  if (fileSize - pos < 8 || !readAt(fd, pos, h, 8))
    return std::nullopt;
  TopBox b;
  b.pos = pos;
  b.type = ByteReader(h, 4).u32();
  b.size = ByteReader(h).u32();
  if (b.size == 1) {
    if (fileSize - pos < 16 || !readAt(fd, pos + 8, h + 8, 8))
      return std::nullopt;
    b.header = 16;
    const uint64_t large = ByteReader(h, 8).u64();
    if (large > uint64_t(INT64_MAX))
      return std::nullopt;
    b.size = int64_t(large);
  }
  if (b.size < b.header) // 0 ("to the end") included: the writer never writes it
    return std::nullopt;
  b.complete = b.size <= fileSize - pos;
  return b;
}

// The children of a box held in memory: [begin, end) of `data`. Calls f(type, body, end)
// for each; false where a child's size does not fit (the caller then leaves the file).
template <typename F>
bool forEachChild(const std::vector<uint8_t>& data, size_t begin, size_t end, F&& f)
{
  size_t pos = begin;
  while (pos < end) {
    if (end - pos < 8)
      return false;
    uint64_t size = ByteReader(data, pos).u32();
    size_t header = 8;
    if (size == 1) {
      if (end - pos < 16)
        return false;
      size = ByteReader(data, pos + 8).u64();
      header = 16;
    }
    if (size < header || size > end - pos)
      return false;
    if (!f(ByteReader(data, pos + 4).u32(), pos + header, pos + size_t(size)))
      return false;
    pos += size_t(size);
  }
  return true;
}

// A duration field in the file, 32 or 64 bits wide.
struct Field {
  int64_t pos = -1;
  int bytes = 0;
};

struct Track {
  uint32_t id = 0;
  uint32_t mediaScale = 0;
  Field tkhdDuration, mdhdDuration;
  uint32_t trexDuration = 0, trexSize = 0;
  int64_t end = 0;     // in the media time scale
  int64_t running = 0; // where the next fragment starts when it has no decode time
  struct Entry {
    int64_t time;
    int64_t moof;
    uint8_t traf;
  };
  std::vector<Entry> entries;
};

struct Header {
  uint32_t movieScale = 0;
  Field mvhdDuration;
  std::vector<Track> tracks;
  bool fragmented = false;
  bool emptyTables = true; // no sample in the header itself
};

// Reads a duration field after the version byte: offsets for version 0 and version 1.
bool durationField(const std::vector<uint8_t>& d, size_t body, size_t end, int64_t filePos,
                   size_t off0, size_t off1, Field* f)
{
  if (end - body < 4)
    return false;
  const bool v1 = d[body] == 1;
  const size_t off = v1 ? off1 : off0;
  const int bytes = v1 ? 8 : 4;
  if (end - body < off + size_t(bytes))
    return false;
  f->pos = filePos + int64_t(body + off);
  f->bytes = bytes;
  return true;
}

bool parseHeader(const std::vector<uint8_t>& d, int64_t moovPos, size_t begin, Header* h)
{
  auto trak = [&](size_t body, size_t end) {
    Track t;
    bool ok = forEachChild(d, body, end, [&](uint32_t type, size_t b, size_t e) {
      if (type == fourcc("tkhd")) {
        if (!durationField(d, b, e, moovPos, 20, 28, &t.tkhdDuration))
          return false;
        t.id = ByteReader(d, b + (d[b] == 1 ? 20 : 12)).u32();
      } else if (type == fourcc("mdia")) {
        return forEachChild(d, b, e, [&](uint32_t mtype, size_t mb, size_t me) {
          if (mtype == fourcc("mdhd")) {
            if (!durationField(d, mb, me, moovPos, 16, 24, &t.mdhdDuration))
              return false;
            t.mediaScale = ByteReader(d, mb + (d[mb] == 1 ? 20 : 12)).u32();
          } else if (mtype == fourcc("minf")) {
            return forEachChild(d, mb, me, [&](uint32_t itype, size_t ib, size_t ie) {
              if (itype != fourcc("stbl"))
                return true;
              return forEachChild(d, ib, ie, [&](uint32_t stype, size_t sb, size_t se) {
                if (stype == fourcc("stsz") && se - sb >= 12 && ByteReader(d, sb + 8).u32() != 0)
                  h->emptyTables = false;
                return true;
              });
            });
          }
          return true;
        });
      }
      return true;
    });
    if (!ok || !t.id || !t.mediaScale || t.tkhdDuration.pos < 0 || t.mdhdDuration.pos < 0)
      return false;
    h->tracks.push_back(t);
    return true;
  };
  bool ok = forEachChild(d, begin, d.size(), [&](uint32_t type, size_t b, size_t e) {
    if (type == fourcc("mvhd")) {
      if (!durationField(d, b, e, moovPos, 16, 24, &h->mvhdDuration))
        return false;
      h->movieScale = ByteReader(d, b + (d[b] == 1 ? 20 : 12)).u32();
    } else if (type == fourcc("trak")) {
      return trak(b, e);
    } else if (type == fourcc("mvex")) {
      h->fragmented = true;
      return forEachChild(d, b, e, [&](uint32_t xtype, size_t xb, size_t xe) {
        if (xtype == fourcc("trex") && xe - xb >= 24)
          for (Track& t : h->tracks)
            if (t.id == ByteReader(d, xb + 4).u32()) {
              t.trexDuration = ByteReader(d, xb + 12).u32();
              t.trexSize = ByteReader(d, xb + 16).u32();
            }
        return true;
      });
    }
    return true;
  });
  return ok && h->movieScale && h->mvhdDuration.pos >= 0 && !h->tracks.empty();
}

// One run of samples of a fragment, as far as the recovery needs it.
struct Run {
  int64_t countPos = 0; // the sample count's place in the file
  uint32_t count = 0;
  std::vector<int64_t> ends; // each sample's data end, absolute
  std::vector<uint32_t> durations;
};

struct TrackFragment {
  size_t track = 0;
  uint8_t number = 0; // 1-based, in its fragment
  std::optional<int64_t> decodeTime;
  std::vector<Run> runs;
};

bool parseFragment(const std::vector<uint8_t>& d, int64_t moofPos, Header& h,
                   std::vector<TrackFragment>* out)
{
  int trafNumber = 0;
  int64_t previousEnd = moofPos;
  return forEachChild(d, 8, d.size(), [&](uint32_t type, size_t b, size_t e) {
    if (type != fourcc("traf"))
      return true;
    ++trafNumber;
    TrackFragment tf;
    tf.number = uint8_t(std::min(trafNumber, 255));
    bool haveHeader = false;
    int64_t base = 0;
    uint32_t defDuration = 0, defSize = 0;
    bool ok = forEachChild(d, b, e, [&](uint32_t ctype, size_t cb, size_t ce) {
      if (ctype == fourcc("tfhd")) {
        if (ce - cb < 8)
          return false;
        const uint32_t flags = ByteReader(d, cb + 1).u24(); // after the version byte
        const uint32_t id = ByteReader(d, cb + 4).u32();
        auto it = std::find_if(h.tracks.begin(), h.tracks.end(),
                               [&](const Track& t) { return t.id == id; });
        if (it == h.tracks.end())
          return false;
        tf.track = size_t(it - h.tracks.begin());
        defDuration = it->trexDuration;
        defSize = it->trexSize;
        size_t p = cb + 8;
        auto take = [&](size_t n) -> std::optional<size_t> {
          if (ce - p < n)
            return std::nullopt;
          const size_t at = p;
          p += n;
          return at;
        };
        base = (flags & 0x20000) ? moofPos : previousEnd;
        if (flags & 0x1) {
          auto at = take(8);
          if (!at || ByteReader(d, *at).u64() > uint64_t(INT64_MAX))
            return false;
          base = int64_t(ByteReader(d, *at).u64());
        }
        if ((flags & 0x2) && !take(4))
          return false;
        if (flags & 0x8) {
          auto at = take(4);
          if (!at)
            return false;
          defDuration = ByteReader(d, *at).u32();
        }
        if (flags & 0x10) {
          auto at = take(4);
          if (!at)
            return false;
          defSize = ByteReader(d, *at).u32();
        }
        haveHeader = true;
      } else if (ctype == fourcc("tfdt")) {
        if (ce - cb < 8)
          return false;
        if (d[cb] == 1) {
          if (ce - cb < 12 || ByteReader(d, cb + 4).u64() > uint64_t(INT64_MAX))
            return false;
          tf.decodeTime = int64_t(ByteReader(d, cb + 4).u64());
        } else {
          tf.decodeTime = int64_t(ByteReader(d, cb + 4).u32());
        }
      } else if (ctype == fourcc("trun")) {
        if (!haveHeader || ce - cb < 8)
          return false;
        const uint32_t flags = ByteReader(d, cb + 1).u24(); // after the version byte
        Run r;
        r.countPos = moofPos + int64_t(cb + 4);
        r.count = ByteReader(d, cb + 4).u32();
        size_t p = cb + 8;
        // Without an offset of its own, a run goes on where the one before it ended.
        int64_t offset = base;
        if (!tf.runs.empty() && !tf.runs.back().ends.empty())
          offset = tf.runs.back().ends.back();
        if (flags & 0x1) {
          if (ce - p < 4)
            return false;
          offset = base + int64_t(int32_t(ByteReader(d, p).u32()));
          p += 4;
        }
        if (flags & 0x4) {
          if (ce - p < 4)
            return false;
          p += 4;
        }
        const size_t entry = 4 * size_t(((flags & 0x100) != 0) + ((flags & 0x200) != 0) +
                                        ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
        if (entry && (ce - p) / entry < r.count)
          return false;
        if (!entry && r.count > (1u << 24))
          return false;
        if (offset < 0)
          return false;
        r.ends.reserve(r.count);
        r.durations.reserve(r.count);
        int64_t at = offset;
        for (uint32_t i = 0; i < r.count; ++i) {
          uint32_t duration = defDuration, size = defSize;
          if (flags & 0x100) {
            duration = ByteReader(d, p).u32();
            p += 4;
          }
          if (flags & 0x200) {
            size = ByteReader(d, p).u32();
            p += 4;
          }
          p += 4 * size_t(((flags & 0x400) != 0) + ((flags & 0x800) != 0));
          at += size;
          r.ends.push_back(at);
          r.durations.push_back(duration);
        }
        tf.runs.push_back(std::move(r));
      }
      return true;
    });
    if (!ok || !haveHeader)
      return false;
    for (const Run& r : tf.runs)
      if (!r.ends.empty())
        previousEnd = std::max(previousEnd, r.ends.back());
    out->push_back(std::move(tf));
    return true;
  });
}

// Whether the file holds only zeros from pos on (looked at up to 256 MiB).
bool zerosFrom(int fd, int64_t pos, int64_t fileSize)
{
  if (fileSize - pos > (int64_t(256) << 20))
    return false;
  std::vector<uint8_t> buf(64 << 10);
  while (pos < fileSize) {
    const size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), fileSize - pos));
    if (!readAt(fd, pos, buf.data(), n))
      return false;
    if (std::any_of(buf.begin(), buf.begin() + ptrdiff_t(n), [](uint8_t b) { return b != 0; }))
      return false;
    pos += int64_t(n);
  }
  return true;
}

// What a scan found, and what finishing would write.
struct Plan {
  TakeState state = TakeState::NotAMovie;
  Header header;
  int64_t keep = 0; // the length the finished file has before its index
  struct Patch {
    int64_t pos;
    std::vector<uint8_t> bytes;
  };
  std::vector<Patch> patches; // a last fragment cut off mid-write, trimmed to whole samples
};

void addFragment(Plan& plan, int64_t moofPos, std::vector<TrackFragment>& frags, int64_t dataEnd)
{
  // Only whole samples count; a run's count is lowered where its last samples are missing.
  for (TrackFragment& tf : frags) {
    Track& t = plan.header.tracks[tf.track];
    const int64_t start = tf.decodeTime.value_or(t.running);
    int64_t time = start;
    uint32_t kept = 0;
    for (Run& r : tf.runs) {
      uint32_t whole = 0;
      while (whole < r.count && r.ends[whole] <= dataEnd)
        ++whole;
      for (uint32_t i = 0; i < whole; ++i)
        time += r.durations[i];
      if (whole != r.count) {
        ByteWriter w;
        w.u32(whole);
        plan.patches.push_back({r.countPos, w.take()});
      }
      kept += whole;
    }
    t.running = time;
    if (kept) {
      t.end = std::max(t.end, time);
      t.entries.push_back({start, moofPos, tf.number});
    }
  }
}

Plan scan(int fd)
{
  Plan plan;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return plan;
  const int64_t fileSize = st.st_size;
  auto ftyp = topBoxAt(fd, 0, fileSize);
  uint8_t brand[4];
  if (!ftyp || ftyp->type != fourcc("ftyp") || !ftyp->complete || ftyp->size < 12 ||
      !readAt(fd, 8, brand, 4) || ByteReader(brand).u32() != fourcc("qt  "))
    return plan;
  int64_t pos = ftyp->size;
  std::optional<TopBox> box;
  while (
      (box = topBoxAt(fd, pos, fileSize)) && box->complete &&
      (box->type == fourcc("free") || box->type == fourcc("wide") || box->type == fourcc("skip")))
    pos += box->size;
  if (!box || box->type != fourcc("moov") || !box->complete || box->size > kMaxHeaderBytes)
    return plan;
  std::vector<uint8_t> moov(size_t(box->size));
  if (!readAt(fd, box->pos, moov.data(), moov.size()) ||
      !parseHeader(moov, box->pos, size_t(box->header), &plan.header) || !plan.header.fragmented ||
      !plan.header.emptyTables)
    return plan;
  pos = box->pos + box->size;

  int64_t wholeFragments = 0;
  int64_t pendingMoof = -1; // a fragment header whose data has not come yet
  std::vector<TrackFragment> pending;
  bool indexed = false;
  for (;;) {
    if (pos == fileSize)
      break;
    box = topBoxAt(fd, pos, fileSize);
    if (!box) {
      // A write cut off leaves the start of a box; only a header cut short, or the zeros a
      // power cut can leave, are cut away. Anything else is not ours to change.
      if (fileSize - pos >= 16 && !zerosFrom(fd, pos, fileSize))
        return plan;
      break;
    }
    indexed = false;
    if (box->type == fourcc("moof")) {
      if (!box->complete)
        break;
      std::vector<uint8_t> moof;
      std::vector<TrackFragment> frags;
      if (box->size > kMaxFragmentHeaderBytes)
        return plan;
      moof.resize(size_t(box->size));
      if (!readAt(fd, pos, moof.data(), moof.size()) ||
          !parseFragment(moof, pos, plan.header, &frags))
        return plan;
      if (pendingMoof >= 0) // a fragment header without data: its samples are all missing
        addFragment(plan, pendingMoof, pending, pendingMoof);
      pendingMoof = pos;
      pending = std::move(frags);
    } else if (box->type == fourcc("mdat") && pendingMoof >= 0) {
      const int64_t dataEnd = std::min(fileSize, box->pos + box->size);
      addFragment(plan, pendingMoof, pending, dataEnd);
      pending.clear();
      if (!box->complete) {
        // Cut off mid-write: the data box shrinks to what is there.
        const int64_t newSize = dataEnd - box->pos;
        ByteWriter w;
        if (box->header == 16) {
          w.u32(1);
          w.u32(fourcc("mdat"));
          w.u64(uint64_t(newSize));
        } else {
          w.u32(uint32_t(newSize));
        }
        plan.patches.push_back({box->pos, w.take()});
        pos = dataEnd;
        pendingMoof = -1;
        ++wholeFragments;
        break;
      }
      pendingMoof = -1;
      ++wholeFragments;
    } else if (box->type == fourcc("mfra")) {
      if (!box->complete)
        break;
      indexed = true;
    } else if (!box->complete) {
      return plan; // the writer writes no other box: not ours to cut
    }
    pos += box->size;
  }
  if (pendingMoof >= 0) {
    // The header of a fragment whose data never came: cut before it.
    plan.patches.erase(std::remove_if(plan.patches.begin(), plan.patches.end(),
                                      [&](const Plan::Patch& p) { return p.pos >= pendingMoof; }),
                       plan.patches.end());
    pos = pendingMoof;
  }
  if (indexed && pos == fileSize) {
    plan.state = TakeState::Finished;
    return plan;
  }
  if (!wholeFragments)
    return plan; // nothing recorded to finish
  plan.keep = pos;
  plan.state = TakeState::CutShort;
  return plan;
}

std::vector<uint8_t> indexBytes(const Header& h)
{
  ByteWriter w;
  w.u32(0); // the size, once known
  w.u32(fourcc("mfra"));
  for (const Track& t : h.tracks) {
    w.u32(uint32_t(24 + 19 * t.entries.size()));
    w.u32(fourcc("tfra"));
    w.u32(0x01000000); // version 1: 64-bit times and offsets
    w.u32(t.id);
    w.u32(0); // one byte each for the fragment, run and sample numbers
    w.u32(uint32_t(t.entries.size()));
    for (const Track::Entry& e : t.entries) {
      w.u64(uint64_t(e.time));
      w.u64(uint64_t(e.moof));
      w.u8(e.traf);
      w.u8(1);
      w.u8(1);
    }
  }
  const size_t total = w.size() + 16;
  w.patchU32(0, uint32_t(total));
  w.u32(16);
  w.u32(fourcc("mfro"));
  w.u32(0);
  w.u32(uint32_t(total));
  return w.take();
}

// Writes a duration where it fits the field; a field too narrow keeps its 0.
void durationPatch(std::vector<Plan::Patch>& patches, const Field& f, int64_t value)
{
  if (f.pos < 0 || value < 0 || (f.bytes == 4 && value > int64_t(UINT32_MAX)))
    return;
  ByteWriter w;
  if (f.bytes == 8)
    w.u64(uint64_t(value));
  else
    w.u32(uint32_t(value));
  patches.push_back({f.pos, w.take()});
}

int64_t rescaleUp(int64_t v, uint32_t from, uint32_t to)
{
  const __int128 r = (__int128(v) * to + from - 1) / from;
  return r > INT64_MAX ? INT64_MAX : int64_t(r);
}

} // namespace

TakeState inspectTake(const std::string& path)
{
  const kvsys::Fd f(kvsys::retry(::open, path.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f)
    return TakeState::NotAMovie;
  const Plan plan = scan(f.get());
  if (plan.state == TakeState::CutShort && ::flock(f.get(), LOCK_SH | LOCK_NB) != 0)
    return TakeState::InUse;
  return plan.state;
}

OSStatus finishCutShortTake(const std::string& path)
{
  const kvsys::Fd f(
      kvsys::retry(::open, path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f)
    return statusFromErrno(errno);
  // A writer holds its take locked while it records.
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0)
    return deviceBusy;
  Plan plan = scan(f.get());
  if (plan.state != TakeState::CutShort)
    return paramErr;
  const Header& h = plan.header;
  int64_t movieEnd = 0;
  for (const Track& t : h.tracks) {
    const int64_t end = rescaleUp(t.end, t.mediaScale, h.movieScale);
    movieEnd = std::max(movieEnd, end);
    durationPatch(plan.patches, t.mdhdDuration, t.end);
    durationPatch(plan.patches, t.tkhdDuration, end);
  }
  durationPatch(plan.patches, h.mvhdDuration, movieEnd);

  auto failed = [&](const char* what, int e) {
    const OSStatus st = statusFromErrno(e ? e : EIO);
    KV_LOG_ERR(what, st);
    return st ? st : ioErr;
  };
  // The trimmed fragment and the durations first, the index last: until the index is
  // there, the take still reads as cut short and a later look finishes it again.
  for (const Plan::Patch& p : plan.patches)
    if (const auto w = kvsys::writeAllAt(f.get(), p.pos, p.bytes); !w.ok())
      return failed("-[MovieRecovery finish] header", w.error);
  struct stat st;
  if (::fstat(f.get(), &st) == 0 && st.st_size > plan.keep && ::ftruncate(f.get(), plan.keep) != 0)
    return failed("-[MovieRecovery finish] truncate", errno);
  if (::fdatasync(f.get()) != 0 && errno != EINVAL)
    return failed("-[MovieRecovery finish] sync", errno);
  const std::vector<uint8_t> index = indexBytes(h);
  if (const auto w = kvsys::writeAllAt(f.get(), plan.keep, index); !w.ok()) {
    const OSStatus status = failed("-[MovieRecovery finish] index", w.error);
    if (::ftruncate(f.get(), plan.keep) != 0) // no half index at the end
      KV_LOG_ERR("-[MovieRecovery finish] truncate", statusFromErrno(errno));
    return status;
  }
  if (::fsync(f.get()) != 0 && errno != EINVAL)
    return failed("-[MovieRecovery finish] sync", errno);
  return noErr;
}

} // namespace kvcodec
