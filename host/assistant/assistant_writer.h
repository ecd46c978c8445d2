#pragma once
// Types a device's reply into an assistant window: brings the window forward, finds its message field
// (the lowest enabled text input of a usable size), puts the keyboard focus there (clicking it when
// focusing alone does not), types the text through a fresh input injector and presses Return.
// Return is pressed only after every piece was typed whole, so a truncated reply is never sent.
//
// Runs on the assistant queue and blocks it for the whole reply (about a second plus the typing).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/assistant/assistant_clock.h"
#include "host/assistant/assistant_reader.h"
#include "host/platform/accessibility.h"
#include "host/platform/input_injector.h"

namespace qs {

class AssistantWriter {
 public:
  using InjectorFactory = std::function<std::unique_ptr<InputInjector>()>;

  static constexpr std::size_t maxReplyCharacters = 4000;
  static constexpr std::size_t pieceCharacters = 20;
  static constexpr int maxFieldReads = 12000;
  static constexpr std::size_t fieldSearchChildren = 400;
  static constexpr double fieldSearchSeconds = 0.8;
  // A message field is wider and taller than these.
  static constexpr double minFieldWidth = 60;
  static constexpr double minFieldHeight = 8;
  static constexpr std::chrono::milliseconds afterRaise{250};
  static constexpr std::chrono::milliseconds afterFocus{150};
  static constexpr std::chrono::milliseconds afterClick{200};
  static constexpr std::chrono::milliseconds beforeReturn{120};
  // The longest a typed piece may take before it counts as not typed.
  static constexpr std::chrono::seconds pieceTimeout{5};

  AssistantWriter(Accessibility& accessibility, AssistantReader& reader, AssistantClock& clock,
                  InjectorFactory makeInjector);

  std::optional<std::string> send(const std::string& text, std::uint32_t windowNumber);

  // The steps, exposed for their tests.
  AXElementRef messageField(const AssistantBridge::Target& target, double timeoutSeconds);
  bool focusIsInInput(std::int32_t pid);
  // The session's text-focus probe: whether the keyboard focus is in a text input of any program;
  // false without accessibility trust.
  bool textFieldFocused();

 private:
  Accessibility& ax_;
  AssistantReader& reader_;
  AssistantClock& clock_;
  InjectorFactory makeInjector_;
};

}  // namespace qs
