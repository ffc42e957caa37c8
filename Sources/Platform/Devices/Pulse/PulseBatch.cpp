#include "Devices/Pulse/PulseCore.h"

#include "Devices/Pulse/PulseRequest.h"

namespace kvdev {

// ---------------------------------------------------------------------------------------
// Coalesced requests (main loop)

void PulseCore::markDirty(pa_subscription_event_type_t facility, uint32_t idx)
{
  switch (facility) {
  case PA_SUBSCRIPTION_EVENT_SINK: mDirty.sinks.insert(idx); break;
  case PA_SUBSCRIPTION_EVENT_SOURCE: mDirty.sources.insert(idx); break;
  case PA_SUBSCRIPTION_EVENT_CARD: mDirty.cards.insert(idx); break;
  case PA_SUBSCRIPTION_EVENT_SERVER: mDirty.server = true; break;
  default: return;
  }
  scheduleBatch();
}

void PulseCore::scheduleBatch()
{
  if (mBatch)
    return; // the batch already due takes this one in
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
  timeval tv = fromNow(kPulseCoalesceUs);
  mBatch = api->time_new(api, &tv, &PulseCore::batchTimer, this);
}

void PulseCore::batchTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*,
                           void* self)
{
  auto* core = static_cast<PulseCore*>(self);
  api->time_free(e);
  core->mBatch = nullptr;
  core->sendBatch();
}

void PulseCore::sendBatch()
{
  constexpr auto kBatchSink =
      &nodeReply<pa_sink_info, &PulseCore::storeSink, &PulseCore::batchReplyDone>;
  constexpr auto kBatchSource =
      &nodeReply<pa_source_info, &PulseCore::storeSource, &PulseCore::batchReplyDone>;
  constexpr auto kBatchCard =
      &nodeReply<pa_card_info, &PulseCore::storeCard, &PulseCore::batchReplyDone>;
  Dirty d = std::move(mDirty);
  mDirty = Dirty{};
  if (!pulseContextReady(mContext) || !mConnected.load())
    return;
  // More than a few nodes of one kind changed: their whole list is one request.
  constexpr size_t kListFrom = 4;
  // After one request fails the connection has: the rest are not tried (its loss is
  // told by the state callback, and the next connection asks for everything).
  bool failed = false;
  auto ask = [&](auto&& call) {
    if (failed)
      return;
    if (pulseRequest(mContext, "-[PulseAudioBackend sendBatch]", call) != noErr) {
      failed = true;
      return;
    }
    ++mRequests;
    ++mBatchReplies;
  };
  auto self = this;
  if (d.all || d.sinks.size() >= kListFrom)
    ask([&](pa_context* c) { return pa_context_get_sink_info_list(c, kBatchSink, self); });
  else
    for (uint32_t i : d.sinks)
      ask([&](pa_context* c) { return pa_context_get_sink_info_by_index(c, i, kBatchSink, self); });
  if (d.all || d.sources.size() >= kListFrom)
    ask([&](pa_context* c) { return pa_context_get_source_info_list(c, kBatchSource, self); });
  else
    for (uint32_t i : d.sources)
      ask([&](pa_context* c) {
        return pa_context_get_source_info_by_index(c, i, kBatchSource, self);
      });
  if (d.all || d.cards.size() >= kListFrom)
    ask([&](pa_context* c) { return pa_context_get_card_info_list(c, kBatchCard, self); });
  else
    for (uint32_t i : d.cards)
      ask([&](pa_context* c) { return pa_context_get_card_info_by_index(c, i, kBatchCard, self); });
  if (d.all || d.server)
    ask([&](pa_context* c) {
      return pa_context_get_server_info(c, &PulseCore::batchServer, self);
    });
  if (mBatchReplies == 0 && d.refresh) {
    std::lock_guard lock(mState);
    refresh();
  } else if (d.refresh) {
    mDirty.refresh = true; // done with the replies' refresh
  }
}

// One reply of a batch is complete; the last one turns the whole batch into events.
void PulseCore::batchReplyDone()
{
  if (mBatchReplies > 0 && --mBatchReplies > 0)
    return;
  mDirty.refresh = false;
  std::lock_guard lock(mState);
  refresh();
}

void PulseCore::batchServer(pa_context* c, const pa_server_info* i, void* self)
{
  serverInfo(c, i, self);
  static_cast<PulseCore*>(self)->batchReplyDone();
}

} // namespace kvdev
