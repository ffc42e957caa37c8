/*
 * Runs a set of capture channels together as one take, or lets a single channel preview by itself.
 * The grabber owns its channels, the settings for the next take and, while recording, the movie
 * sink. Starting a take copies those settings into a run context that every joined channel
 * receives by reference; each idle then lets the channels hand over media, and stopping makes them
 * flush before the movie is finished. The run context also holds the clock, which leaves pauses
 * out, so tracks share one time. A channel's own preview uses a separate context with no sink or
 * data proc.
 */
#include "SequenceGrabber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <climits>
#include <map>
#include <memory>
#include <vector>

#include "Base/CaptureFile.h"
#include "Base/Clock.h"
#include "ChannelComponent.h"
#include "Devices/VideoDevice.h"
#include "Base/ErrorLog.h"
#include "Base/Status.h"
#include "Base/FaultSwitch.h"
#include "Media/MovieSink.h"
#include "Base/ThreadCheck.h"

void registerBuiltinChannelTypes(); // ChannelTypes.cpp

// During a pause the two uses of steadyNs cancel out, so the clock stands still. With a start at
// 10 s, 2 s of earlier pauses and a pause begun at 20 s, asking at 25 s gives 25 - 10 - (2 + 5) =
// 8 s, the same as at 20 s.
int64_t SGRunContext::runTimeNs(int64_t steadyNs) const
{
  int64_t paused = pausedNs;
  if (this->paused)
    paused += steadyNs - pauseStartNs;
  return steadyNs - startNs - paused;
}

// Cuts the buffer at the pauses. Take 480 frames at 48000 per second captured from the run's
// start, with a pause from 2 ms to 5 ms: the parts are frames 0 to 95 at 0 ms and frames 240 to
// 479 at 5 - 3 = 2 ms, so they join without a gap. Frames captured before startNs are not dropped
// here; they come with a negative run time.
void SGRunContext::forEachRunningPart(
    int64_t captureNs, uint32_t frames, double rate,
    const std::function<void(uint32_t, uint32_t, int64_t)>& part) const
{
  // How many of the frames were captured before steady time `t`.
  auto before = [&](int64_t t) -> uint32_t {
    if (t <= captureNs)
      return 0;
    // Frame k is captured k / rate seconds after captureNs, so rounding up counts the frames
    // strictly before t. At 48000 per second, 30000 ns gives 1.44, hence 2 frames: the ones at 0
    // and at about 20833 ns.
    const double n = std::ceil(double(t - captureNs) * rate / 1e9);
    return n >= double(frames) ? frames : uint32_t(n);
  };
  // Sums the pauses passed so far, not run.pausedNs: a late buffer may date from before a pause
  // that has since ended, and that pause must not shift it.
  int64_t pausedBefore = 0;
  uint32_t from = 0; // the first frame of the running stretch
  auto stretch = [&](uint32_t until) {
    if (until > from)
      part(from, until - from,
           captureNs + int64_t(double(from) * 1e9 / rate) - startNs - pausedBefore);
  };
  // Relies on the pauses being in time order. One that ended before the buffer yields no part but
  // still moves the run time back; one that began after it lets the whole rest through and leaves
  // nothing for later rounds.
  for (const auto& [begin, end] : pauses) {
    stretch(before(begin));
    pausedBefore += end - begin;
    from = std::max(from, before(end));
  }
  // A pause still going on is not in the list yet, so it cuts the last stretch here.
  stretch(this->paused ? before(pauseStartNs) : frames);
}

// ---- channel kinds ----

namespace {
std::map<OSType, ChannelFactory>& channelTypes()
{
  // Built on first use, so a kind can be registered at any point of program start.
  static std::map<OSType, ChannelFactory> m;
  return m;
}
} // namespace

void registerChannelType(OSType mediaType, ChannelFactory factory)
{
  // Registering a media type again replaces its factory; channels already made are not affected.
  channelTypes()[mediaType] = std::move(factory);
}

void unregisterChannelType(OSType mediaType) { channelTypes().erase(mediaType); }


// ---- the grabber component ----

class SGComponentImpl : public ComponentInstanceRecord {
public:
  OSType componentType() const override { return SeqGrabComponentType; }

  // main thread
  bool initialized = false;
  // Owns the channels, in order of creation. Callers hold plain pointers to these objects, which
  // are valid until the channel is disposed or the grabber goes.
  std::vector<std::unique_ptr<SGChannelImpl>> channels;
  std::string dataRefPath;
  std::unique_ptr<CaptureFile> captureFile; // opened for dataRefPath, until a run takes it
  long captureFlags = 0;
  // In sixtieths of a second; 0 means no limit.
  uint32_t maxRecordTicks = 0;
  SGDataProc dataProc = nullptr;
  long dataProcRefCon = 0;
  bool running = false;
  // Channels get this object by reference, and its sink pointer refers to the sink owned below.
  SGRunContext run;
  std::unique_ptr<MovieSink> sink;

  // Looks the pointer up without dereferencing it, so a channel of another grabber or a null
  // pointer gives null.
  SGChannelImpl* find(SGChannel c)
  {
    for (auto& ch : channels)
      if (ch.get() == c)
        return ch.get();
    return nullptr;
  }

  // Ends the run for SGStop, and for SGStartRecord when a channel fails to start. An error does
  // not cut the work short: each joined channel is still stopped and the movie finished, and the
  // first error is returned.
  OSErr stopRun()
  {
    OSErr first = 0;
    // The take ends now for every track, whatever each channel still hands over.
    run.stopNs = steadyNowNs();
    // The sink learns the end before any channel flushes. If the run is stopped during a pause,
    // this is the time at which the pause began.
    if (sink)
      sink->setEndTime(run.runTimeNs(run.stopNs));
    for (auto& ch : channels) {
      // After a failed start, some channels never joined and must not be stopped.
      if (!ch->inRun())
        continue;
      OSErr err = ch->stopRun(run);
      ch->setInRun(false);
      if (err && !first)
        first = err;
    }
    // Only after the channels have stopped, because they may still write to the sink while
    // stopping.
    if (sink) {
      OSErr err = OSErr(sink->finish());
      if (err && !first)
        first = err;
      // A take that failed before any of its movie reached the file (a full disk) leaves no
      // file that no player can open.
      const bool nothing = err && !sink->statistics().holdsMovie;
      // The statistics had to be read before this, and the sink is gone before its file is
      // removed.
      sink.reset();
      std::error_code ec;
      // remove returns false without an error code when there is no such file; that case is not
      // logged.
      if (nothing && !dataRefPath.empty() && !std::filesystem::remove(dataRefPath, ec) && ec)
        KV_LOG_ERR("-[SequenceGrabber stopRun]", statusFromErrno(ec.value()));
    }
    running = false;
    // Also clears the plain pointer to the sink that was just destroyed.
    run = SGRunContext{};
    return first;
  }
};

void registerBuiltinComponents()
{
  registerComponent(SeqGrabComponentType, 0, [] { return std::make_unique<SGComponentImpl>(); });
  registerBuiltinChannelTypes();
}

namespace {
// Null for a null instance and for a component of another kind.
SGComponentImpl* grabberOf(SeqGrabComponent s) { return dynamic_cast<SGComponentImpl*>(s); }
} // namespace

// Declares g in the calling function and may return from it, so it fits only functions that return
// OSErr.
#define KV_GRABBER(s)                \
  SGComponentImpl* g = grabberOf(s); \
  if (!g)                            \
    return OSErr(badComponentInstance);

// SGStartRecord refuses a grabber on which this was not called. Calling it again changes nothing.
OSErr SGInitialize(SeqGrabComponent s)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGInitialize");
  KV_GRABBER(s);
  g->initialized = true;
  return 0;
}

// The grabber keeps ownership; the caller gets a plain pointer, or null on failure once the
// pointer argument itself has been accepted.
OSErr SGNewChannel(SeqGrabComponent s, OSType mediaType, SGChannel* channel)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGNewChannel", mediaType);
  KV_GRABBER(s);
  if (!channel)
    return OSErr(paramErr);
  *channel = nullptr;
  // Channels join only in SGStartRecord, so one added during a run would take no part in it.
  if (g->running)
    return OSErr(cantDoThatInCurrentMode);
  auto it = channelTypes().find(mediaType);
  if (it == channelTypes().end())
    return OSErr(noDeviceForChannel);
  OSErr status = 0;
  auto made = it->second(s, &status);
  // A factory may return null without giving a status; that counts as no device.
  if (!made)
    return status ? status : OSErr(noDeviceForChannel);
  *channel = made.get();
  g->channels.push_back(std::move(made));
  return 0;
}

// Unlike SGNewChannel this is allowed during a run. The channel object is destroyed here, so the
// caller's pointer must not be used afterwards.
OSErr SGDisposeChannel(SeqGrabComponent s, SGChannel channel)
{
  KV_ASSERT_MAIN_THREAD();
  KV_GRABBER(s);
  auto it = std::find_if(g->channels.begin(), g->channels.end(),
                         [channel](auto& c) { return c.get() == channel; });
  if (it == g->channels.end())
    return OSErr(badSGChannel);
  if ((*it)->inRun()) {
    (*it)->stopRun(g->run);
    (*it)->setInRun(false);
  }
  g->channels.erase(it);
  return 0;
}

// The index counts from 1 and follows the order of creation; disposing a channel moves the later
// ones down by one. Either output may be null.
OSErr SGGetIndChannel(SeqGrabComponent s, short index, SGChannel* channel, OSType* mediaType)
{
  KV_ASSERT_MAIN_THREAD();
  KV_GRABBER(s);
  if (index < 1 || size_t(index) > g->channels.size())
    return OSErr(badSGChannel);
  SGChannelImpl* c = g->channels[size_t(index - 1)].get();
  if (channel)
    *channel = c;
  if (mediaType)
    *mediaType = c->mediaType();
  return 0;
}

// All checks come before the first assignment, so a refused call leaves the former path, file and
// flags in place. A null dataRef clears the path, which is accepted unless the flags ask for a
// movie on disk.
OSErr SGSetDataRef(SeqGrabComponent s, Handle dataRef, OSType dataRefType, long whereFlags,
                   std::unique_ptr<CaptureFile> file)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetDataRef");
  KV_GRABBER(s);
  if (g->running)
    return OSErr(cantDoThatInCurrentMode);
  std::string path;
  if (dataRef) {
    if (dataRefType != AliasDataHandlerSubType)
      return OSErr(paramErr);
    path = dataReferencePath(dataRef);
    if (path.empty())
      return OSErr(paramErr);
  }
  if (path.empty() && (whereFlags & seqGrabToDisk) && !(whereFlags & seqGrabDontMakeMovie))
    return OSErr(paramErr);
  // An already opened file must belong to the very path given, since stopRun removes a failed
  // movie by dataRefPath.
  if (file && file->path() != path)
    return OSErr(paramErr);
  g->dataRefPath = path;
  // With no file given, one held from an earlier call is let go, and SGStartRecord opens the path
  // itself.
  g->captureFile = std::move(file);
  g->captureFlags = whereFlags;
  return 0;
}

OSErr SGGetDataRef(SeqGrabComponent s, std::string* path, long* whereFlags)
{
  KV_ASSERT_MAIN_THREAD();
  KV_GRABBER(s);
  if (path)
    *path = g->dataRefPath;
  if (whereFlags)
    *whereFlags = g->captureFlags;
  return 0;
}

OSErr SGSetMaximumRecordTime(SeqGrabComponent s, uint32_t ticks)
{
  KV_ASSERT_MAIN_THREAD();
  KV_GRABBER(s);
  g->maxRecordTicks = ticks;
  return 0;
}

OSErr SGGetMaximumRecordTime(SeqGrabComponent s, uint32_t* ticks)
{
  KV_ASSERT_MAIN_THREAD();
  KV_GRABBER(s);
  if (!ticks)
    return OSErr(paramErr);
  *ticks = g->maxRecordTicks;
  return 0;
}

// Starts a run, with or without a movie depending on seqGrabDontMakeMovie. The file and sink are
// made before any device opens, so a bad destination fails early with the grabber still not
// running.
OSErr SGStartRecord(SeqGrabComponent s)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGStartRecord");
  KV_GRABBER(s);
  if (!g->initialized)
    return OSErr(badComponentInstance);
  if (g->running)
    return OSErr(cantDoThatInCurrentMode);

  g->run = SGRunContext{};
  g->run.recording = !(g->captureFlags & seqGrabDontMakeMovie);
  g->run.dataProc = g->dataProc;
  g->run.dataProcRefCon = g->dataProcRefCon;
  if (g->run.recording) {
    if (g->dataRefPath.empty())
      return OSErr(paramErr);
    if (!movieSinkFactory())
      return OSErr(couldntGetRequiredComponent);
    OSStatus status = 0;
    // An opened file serves one run only. The next run finds none here and opens dataRefPath
    // according to the flags.
    std::unique_ptr<CaptureFile> file = std::move(g->captureFile);
    if (!file) {
      file = CaptureFile::open(g->dataRefPath,
                               (g->captureFlags & kvCaptureNewFile) ? CaptureFile::Mode::NewFile
                                                                    : CaptureFile::Mode::Replace,
                               &status);
      if (!file)
        return OSErr(status);
    }
    g->sink = movieSinkFactory()(std::move(file), g->captureFlags, &status);
    if (!g->sink)
      return OSErr(status ? status : writerFailed);
    g->run.sink = g->sink.get();
  }
  g->run.startNs = steadyNowNs();
  g->running = true;
  // Sound channels first: opening many devices takes a while. The take begins once they
  // all run (what they captured before is dropped), and the cameras start right then: a
  // camera started earlier would lose the take's first frames from its small queue, as
  // nothing takes them before the first idle.
  for (const bool video : {false, true}) {
    if (video)
      g->run.startNs = steadyNowNs();
    // The first pass takes every kind that is not video, the second only video; within a pass the
    // order is that of creation.
    for (auto& ch : g->channels) {
      if ((ch->mediaType() == VideoMediaType) != video)
        continue;
      OSErr err = ch->startRun(g->run);
      if (err) {
        // The failing channel has not joined yet, so stopRun passes it by and its startRun has to
        // undo what it began. The start error is the one returned, whatever stopping reports.
        g->stopRun();
        return err;
      }
      ch->setInRun(true);
    }
  }
  return 0;
}

OSErr SGStop(SeqGrabComponent s)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGStop");
  KV_GRABBER(s);
  if (!g->running)
    return 0;
  return g->stopRun();
}

// Only the lowest bit of pause counts: 1 and 255 pause, 0 and 2 resume.
OSErr SGPause(SeqGrabComponent s, uint8_t pause)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGPause");
  KV_GRABBER(s);
  if (!g->running)
    return 0;
  const bool want = pause & 1;
  // A repeated pause must not move pauseStartNs, or the time paused so far would count as running.
  if (want == g->run.paused)
    return 0;
  const int64_t now = steadyNowNs();
  if (want) {
    g->run.paused = true;
    g->run.pauseStartNs = now;
  } else {
    // The total and the list entry use the same instant, so runTimeNs and forEachRunningPart agree
    // on the length of the pause.
    g->run.pausedNs += now - g->run.pauseStartNs;
    g->run.pauses.emplace_back(g->run.pauseStartNs, now);
    g->run.paused = false;
  }
  // Told last, so each channel sees the run context already in its new state.
  for (auto& ch : g->channels)
    if (ch->inRun())
      ch->setPaused(g->run, want);
  return 0;
}

OSErr SGGetPause(SeqGrabComponent s, uint8_t* paused)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetPause");
  KV_GRABBER(s);
  if (!paused)
    return OSErr(paramErr);
  *paused = g->running && g->run.paused ? 1 : 0;
  return 0;
}

// An error or grabTimeComplete is only reported: the run goes on until SGStop is called. An error
// from one channel also keeps the later ones from being served in this call.
OSErr SGIdle(SeqGrabComponent s)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGIdle");
  KV_GRABBER(s);
  if (!g->running)
    return 0;
  for (auto& ch : g->channels) {
    if (!ch->inRun())
      continue;
    if (OSErr err = ch->idle(g->run))
      return err;
  }
  if (g->sink)
    if (OSStatus err = g->sink->status())
      return OSErr(err);
  if (g->maxRecordTicks && g->run.recording) {
    // 600 ticks give 10,000,000,000 ns, which is 10 s. The product fits in 64 bits even for the
    // largest tick count. Pauses do not use up the limit, as it is compared with the run clock.
    const int64_t limitNs = int64_t(g->maxRecordTicks) * 1000000000LL / 60;
    if (g->run.runTimeNs(steadyNowNs()) >= limitNs)
      return OSErr(grabTimeComplete);
  }
  return 0;
}

OSErr SGSetDataProc(SeqGrabComponent s, SGDataProc proc, long refCon)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetDataProc");
  KV_GRABBER(s);
  g->dataProc = proc;
  g->dataProcRefCon = refCon;
  // A run works with its own copy, so a change during the run must go to both places.
  if (g->running) {
    g->run.dataProc = proc;
    g->run.dataProcRefCon = refCon;
  }
  return 0;
}

OSErr SGSettingsDialog(SeqGrabComponent s, SGChannel c, short, const OSType*, long, void*, long)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSettingsDialog");
  KV_GRABBER(s);
  SGChannelImpl* ch = g->find(c);
  if (!ch)
    return OSErr(badSGChannel);
  return ch->settingsDialog();
}

// Returns bool, so it cannot use the macro; a wrong instance counts as not running.
bool SGIsRunning(SeqGrabComponent s)
{
  KV_ASSERT_MAIN_THREAD();
  SGComponentImpl* g = grabberOf(s);
  return g && g->running;
}

// Gives all zeros and empty lists unless a recording run is going on; a plain preview run reports
// nothing.
OSErr SGGetRecordStatistics(SeqGrabComponent s, SGRecordStatistics* statistics)
{
  KV_ASSERT_MAIN_THREAD();
  KV_GRABBER(s);
  if (!statistics)
    return OSErr(paramErr);
  *statistics = SGRecordStatistics{};
  if (!g->running || !g->run.recording)
    return 0;
  statistics->recording = true;
  statistics->elapsedNs = std::max<int64_t>(0, g->run.runTimeNs(steadyNowNs()));
  std::vector<std::string> outputs; // counted already
  for (auto& ch : g->channels) {
    if (!ch->inRun())
      continue;
    const auto losses = ch->runLosses();
    statistics->droppedVideoFrames += losses.droppedVideoFrames;
    statistics->audioGaps += losses.audioGaps;
    if (!losses.noPicturesDevice.empty())
      statistics->camerasWithoutPictures.push_back(losses.noPicturesDevice);
    // Two tracks that both report 3 underruns under one uid add 3, not 6. An empty uid means there
    // is no preview output to count.
    if (!losses.previewDevice.empty() &&
        std::find(outputs.begin(), outputs.end(), losses.previewDevice) == outputs.end()) {
      outputs.push_back(losses.previewDevice);
      statistics->previewUnderruns += losses.previewUnderruns;
    }
  }
  if (g->sink) {
    const auto figures = g->sink->statistics();
    statistics->fileBytes = figures.fileBytes;
    // Frames lost in the writer come on top of those the channels dropped.
    statistics->droppedVideoFrames += figures.droppedVideoFrames;
  }
  return 0;
}

// ---- channel ----

OSErr SGChannelImpl::setUsage(long usage)
{
  mUsage = usage;
  return 0;
}
OSErr SGChannelImpl::setPlayFlags(long flags)
{
  mPlayFlags = flags;
  return 0;
}
// The default hooks succeed and do nothing, so a kind that overrides none of them does not make a
// run fail.
OSErr SGChannelImpl::startRun(SGRunContext&) { return 0; }
OSErr SGChannelImpl::idle(SGRunContext&) { return 0; }
void SGChannelImpl::setPaused(SGRunContext&, bool) {}
OSErr SGChannelImpl::stopRun(SGRunContext&) { return 0; }
OSErr SGChannelImpl::getSettings(std::vector<uint8_t>& out)
{
  out.clear();
  return 0;
}
// Accepts any bytes and keeps none; a kind with settings overrides both this and getSettings.
OSErr SGChannelImpl::setSettings(std::span<const uint8_t>) { return 0; }

// Opens nothing: devices are opened in startRun. Refused while the channel is in a run, its own
// preview included.
OSErr SGChannelImpl::prepare(bool forPreview, bool forRecord)
{
  if (mInRun)
    return OSErr(cantDoThatInCurrentMode);
  mPrepared = forPreview || forRecord;
  return 0;
}

// Runs the same hooks as a grabber run, but on the channel's own context, where recording is
// false. The flags are set only once startRun succeeds, so a failed start leaves the channel out
// of any run.
OSErr SGChannelImpl::startOwnPreview()
{
  if (mInRun)
    return OSErr(cantDoThatInCurrentMode);
  if (mOwnPreview)
    return 0;
  mOwnRun = SGRunContext{};
  mOwnRun.startNs = steadyNowNs();
  if (OSErr err = startRun(mOwnRun))
    return err;
  mOwnPreview = true;
  mInRun = true;
  return 0;
}

// Does nothing for a channel that is in a grabber's run; SGIdle on the grabber serves that one.
OSErr SGChannelImpl::idleOwnPreview() { return mOwnPreview ? idle(mOwnRun) : OSErr(0); }

// Leaves the run even if stopRun fails, so the preview can be started again.
OSErr SGChannelImpl::stopOwnPreview()
{
  if (!mOwnPreview)
    return 0;
  OSErr err = stopRun(mOwnRun);
  mOwnPreview = false;
  mInRun = false;
  return err;
}

// May be called without a preview running. A status from stopping the preview is not passed on.
OSErr SGChannelImpl::release()
{
  stopOwnPreview();
  mPrepared = false;
  return 0;
}

// The calls that take a channel check only for null, not whether some grabber still owns it; the
// caller must not pass a disposed channel.
OSErr SGSetChannelUsage(SGChannel c, long usage)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetChannelUsage");
  if (!c)
    return OSErr(badSGChannel);
  return c->setUsage(usage);
}

OSErr SGGetChannelUsage(SGChannel c, long* usage)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetChannelUsage");
  if (!c)
    return OSErr(badSGChannel);
  if (!usage)
    return OSErr(paramErr);
  *usage = c->usage();
  return 0;
}

OSErr SGSetChannelPlayFlags(SGChannel c, long playFlags)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetChannelPlayFlags");
  if (!c)
    return OSErr(badSGChannel);
  return c->setPlayFlags(playFlags);
}

OSErr SGGetChannelPlayFlags(SGChannel c, long* playFlags)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetChannelPlayFlags");
  if (!c)
    return OSErr(badSGChannel);
  if (!playFlags)
    return OSErr(paramErr);
  *playFlags = c->playFlags();
  return 0;
}

OSErr SGSetChannelRefCon(SGChannel c, long refCon)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGSetChannelRefCon");
  if (!c)
    return OSErr(badSGChannel);
  c->setRefCon(refCon);
  return 0;
}

OSErr SGGetChannelRefCon(SGChannel c, long* refCon)
{
  KV_ASSERT_MAIN_THREAD();
  if (!c)
    return OSErr(badSGChannel);
  if (!refCon)
    return OSErr(paramErr);
  *refCon = c->refCon();
  return 0;
}

// In units per second, 600 unless the kind overrides it.
OSErr SGGetChannelTimeScale(SGChannel c, TimeScale* scale)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGGetChannelTimeScale");
  if (!c)
    return OSErr(badSGChannel);
  if (!scale)
    return OSErr(paramErr);
  *scale = c->timeScale();
  return 0;
}

OSErr SGGetChannelLostDevice(SGChannel c, std::string* deviceName)
{
  KV_ASSERT_MAIN_THREAD();
  if (!c)
    return OSErr(badSGChannel);
  if (!deviceName)
    return OSErr(paramErr);
  *deviceName = c->lostDeviceName();
  return 0;
}

OSErr SGGetChannelLostDeviceTime(SGChannel c, int64_t* runNs)
{
  KV_ASSERT_MAIN_THREAD();
  if (!c)
    return OSErr(badSGChannel);
  if (!runNs)
    return OSErr(paramErr);
  *runNs = c->lostDeviceTimeNs();
  return 0;
}

OSErr SGGetChannelNoPicturesTime(SGChannel c, int64_t* runNs)
{
  KV_ASSERT_MAIN_THREAD();
  if (!c)
    return OSErr(badSGChannel);
  if (!runNs)
    return OSErr(paramErr);
  *runNs = c->noPicturesSinceNs();
  return 0;
}

OSErr SGPrepare(SGChannel c, bool prepareForPreview, bool prepareForRecord)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGPrepare");
  if (!c)
    return OSErr(badSGChannel);
  return c->prepare(prepareForPreview, prepareForRecord);
}

OSErr SGStartPreview(SGChannel c)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGStartPreview");
  if (!c)
    return OSErr(badSGChannel);
  return c->startOwnPreview();
}

// The overloads of SGIdle and SGStop are told apart by argument type: a channel here means its own
// preview, a grabber means the whole run.
OSErr SGIdle(SGChannel c)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGIdle");
  if (!c)
    return OSErr(badSGChannel);
  return c->idleOwnPreview();
}

OSErr SGStop(SGChannel c)
{
  KV_ASSERT_MAIN_THREAD();
  KV_FAULT("SGStop");
  if (!c)
    return OSErr(badSGChannel);
  return c->stopOwnPreview();
}

OSErr SGRelease(SGChannel c)
{
  KV_ASSERT_MAIN_THREAD();
  if (!c)
    return OSErr(badSGChannel);
  return c->release();
}

// ---- data references ----

OSErr QTNewDataReferenceFromFullPathCFString(const std::string& path, OSType pathStyle, uint32_t,
                                             Handle* dataRef, OSType* dataRefType)
{
  KV_FAULT("QTNewDataReferenceFromFullPathCFString");
  if (!dataRef || !dataRefType)
    return OSErr(paramErr);
  *dataRef = nullptr;
  if (pathStyle != kQTNativeDefaultPathStyle)
    return OSErr(paramErr);
  if (path.empty())
    return OSErr(fnfErr);
  // The path must be absolute. A NUL inside it would end the name early in system calls, which
  // would then reach another file.
  if (path.front() != '/' || path.find('\0') != std::string::npos)
    return OSErr(paramErr);
  // The whole path and every component of it must fit the system's limits; a name too long
  // is told as that (bdNamErr, as ENAMETOOLONG is).
  if (path.size() >= PATH_MAX)
    return OSErr(bdNamErr);
  // Walks the components behind the leading slash. For "/tmp/a.mov" these are bytes 1 to 3 and 5
  // to 9; start then becomes 11, past the size of 10, and the loop ends. Doubled slashes give
  // empty components, which pass.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end - start > NAME_MAX)
      return OSErr(bdNamErr);
    start = end + 1;
  }
  // The bytes are stored without a terminating NUL; dataReferencePath takes the length from the
  // handle.
  Handle h = NewHandleFromBytes({reinterpret_cast<const uint8_t*>(path.data()), path.size()});
  if (!h)
    return OSErr(memFullErr);
  *dataRef = h;
  *dataRefType = AliasDataHandlerSubType;
  return 0;
}

// An empty result means that the handle holds no path; SGSetDataRef refuses it.
std::string dataReferencePath(Handle dataRef)
{
  auto bytes = HandleBytes(dataRef);
  return std::string(bytes.begin(), bytes.end());
}

// The observer gets only the device's uid, not what happened to it, so it has to look up the
// device's state itself. The returned id is what SGRemoveVideoDeviceObserver takes.
int SGAddVideoDeviceObserver(SGVideoDeviceObserver observer)
{
  return kvdev::VideoDeviceRegistry::instance().addObserver(
      [observer = std::move(observer)](const std::string& uid, kvdev::VideoDeviceEvent) {
        observer(uid);
      });
}

void SGRemoveVideoDeviceObserver(int id)
{
  kvdev::VideoDeviceRegistry::instance().removeObserver(id);
}
