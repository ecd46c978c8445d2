// Clipboard text and pictures between the device and this computer's clipboard.
#include "host/session/host_session.h"

namespace qs {

void HostSession::clipboardFromDevice(std::string text) { (void)text; }

}  // namespace qs
