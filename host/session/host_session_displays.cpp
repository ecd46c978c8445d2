// The display list told to the device and the device's choice of display.
#include "host/session/host_session.h"

namespace qs {

void HostSession::sendDisplays(bool force) { (void)force; }

void HostSession::displaySelected(const ControlMessage::SelectDisplay& message) { (void)message; }

}  // namespace qs
