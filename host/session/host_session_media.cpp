// Media sending: encoded frames, resends, sound and the statistics, each handed to the session's own
// send queue so that neither the encoder, the capturer nor the host queue waits for sealing or the
// network.
#include <cstdio>

#include "host/session/host_session.h"

namespace qs {

// Passes outgoing media to media_ in tasks on the send queue. Each task calls mediaLink() when it
// runs, not when it is posted, so a frame queued before a change of connection leaves over the new
// one. Tasks hold the session weakly and do nothing once it is gone. When a connection has no
// room, the hook set by wireMediaSender() waits for it and posts a resume.
MediaSender::Link HostSession::mediaLink() const {
  MediaSender::Link link;
  {
    std::lock_guard guard(udpLock_);
    link.connection = udp_;
  }
  {
    std::lock_guard guard(udpLock_);
    link.sealer = datagramSealer_;
  }
  if (relay_) link.relayToken = relay_->token;
  return link;
}

void HostSession::wireMediaSender() {
  media_->setWaitForRoom([weak = weak_from_this()](const std::shared_ptr<DirectFlow>& connection) {
    auto self = weak.lock();
    if (!self) return;
    // The wake-up holds neither the session nor the connection.
    connection->whenWritable([weak, queue = self->sendQueue_] {
      // Only posts, so that resume() runs on the send queue with the other media work; the queue
      // is captured by itself to be reachable without the session.
      queue->post([weak] {
        if (auto session = weak.lock()) session->media_->resume(session->mediaLink());
      });
    });
  });
}

void HostSession::resumeSending() {
  sendQueue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->media_->resume(self->mediaLink());
  });
}

void HostSession::sendVideoFrame(EncodedFrame frame) {
  sendQueue_->post([weak = weak_from_this(), frame = std::move(frame)] {
    auto self = weak.lock();
    if (!self) return;
    self->media_->sendFrame(frame, self->mediaLink());
  });
}

void HostSession::resend(std::uint32_t frameID, std::vector<std::uint16_t> indices) {
  sendQueue_->post([weak = weak_from_this(), frameID, indices = std::move(indices)] {
    auto self = weak.lock();
    if (!self) return;
    self->media_->resend(frameID, indices, self->mediaLink());
  });
}

void HostSession::sendAudio(Bytes samples) {
  sendQueue_->post([weak = weak_from_this(), samples = std::move(samples)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->permissionsLock_);
      // Checked when the task runs, so sound still queued when the right is withdrawn is dropped.
      // The lock is released before sending, so rightsChanged() does not wait for it.
      if (!self->permissions_.audio) return;
    }
    self->media_->sendAudio(samples, self->mediaLink());
  });
}

void HostSession::reportStats(double encodeMillis) {
  // Housekeeping posts this on every second tick, 2 × 500 ms = 1 s, so the counts are printed as
  // rates without a division: 60 frames read as 60 fps.
  const MediaSender::Stats stats = media_->takeStats();
  // This runs on the send queue, while control messages are sealed in one order on the host queue.
  hop([encodeMillis, frames = stats.frames](HostSession& self) {
    self.send(ControlMessage(ControlMessage::HostStats{encodeMillis, frames}));
  });
  char line[96];
  std::snprintf(line, sizeof line, "%lld fps · %.1f Mbit/s · encode %.1f ms", static_cast<long long>(stats.frames),
                stats.megabits, encodeMillis);
  emit(Stats{line});
}

}  // namespace qs
