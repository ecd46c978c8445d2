// Windows, their focus, and the assistant windows the device reads and answers.
#include "host/session/host_session.h"

namespace qs {

void HostSession::listWindows() {}

void HostSession::focusWindow(const ControlMessage::FocusWindow& message) { (void)message; }

void HostSession::readAssistant(const ControlMessage::AssistantRead& message) { (void)message; }

void HostSession::replyToAssistant(const ControlMessage::AssistantReply& message) { (void)message; }

}  // namespace qs
