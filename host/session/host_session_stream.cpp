// Stream start and restart.
#include "host/session/host_session.h"

namespace qs {

void HostSession::startStream(const ControlMessage::Start& message) { (void)message; }

}  // namespace qs
