/*
 * Delivers a reply in stages: resolve the window, bring it forward, find its message field, focus
 * it, type piece by piece, press Return. A stage that fails ends the reply with a message for the
 * device; an empty result means Return was pressed. The focus is verified before typing because
 * keystrokes go to whatever holds it, and the pauses give the other program time to react.
 */
#include "host/assistant/assistant_writer.h"

#include <cmath>
#include <future>

#include "kit/base/graphemes.h"
#include "kit/device/mac_key.h"

namespace qs {
namespace {

constexpr std::string_view windowGoneText = "That window is no longer open.";
constexpr std::string_view noFieldText = "Could not find the message field in ";
constexpr std::string_view noCursorText = "Could not put the cursor into the message field of ";
constexpr std::string_view notTypedText = "Could not type the reply into ";

// The order matters: messageField reads the batch by position, role at 0, children at 1, enabled
// state at 2.
const std::vector<std::string>& fieldAttributes() {
  static const std::vector<std::string> names = {"AXRole", "AXChildren", "AXEnabled"};
  return names;
}

// Presses one piece and waits until the injector says whether all of it was typed.
bool typePiece(InputInjector& injector, const std::string& piece, std::chrono::seconds timeout) {
  // Shared with the callback because the wait can time out first; a late answer then still finds a
  // live promise.
  auto typed = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = typed->get_future();
  injector.text(piece, true, [typed](bool whole) { typed->set_value(whole); });
  bool whole = false;
  try {
    // An injector whose queue ended before the piece (quit) drops it: the promise is broken.
    whole = answer.wait_for(timeout) == std::future_status::ready && answer.get();
  } catch (const std::future_error&) {
    whole = false;
  }
  // The release follows even a piece that failed or timed out, so no press stays without its
  // counterpart.
  injector.text(piece, false, {});
  return whole;
}

}  // namespace

AssistantWriter::AssistantWriter(Accessibility& accessibility, AssistantReader& reader, AssistantClock& clock,
                                 InjectorFactory makeInjector)
    : ax_(accessibility), reader_(reader), clock_(clock), makeInjector_(std::move(makeInjector)) {}

std::optional<std::string> AssistantWriter::send(const std::string& text, std::uint32_t windowNumber) {
  // A null injector does not stop the reply here: it rules out the click and is reported only
  // before typing.
  const std::unique_ptr<InputInjector> injector = makeInjector_();
  const std::optional<AssistantBridge::Target> target = reader_.target(windowNumber);
  if (!target) return std::string(windowGoneText);

  // Activation and raising are one request to the window manager here, made from this queue.
  ax_.activate(target->pid);
  ax_.performAction(target->window, "AXRaise");
  clock_.sleep(afterRaise);

  const AXElementRef field = messageField(*target, fieldSearchSeconds);
  if (!field) return std::string(noFieldText) + target->title + ".";
  ax_.setAttribute(field, "AXFocused", true);
  clock_.sleep(afterFocus);

  // Setting AXFocused may have no effect, so the focus is read back, with a click in the middle of
  // the field as the fallback: a frame at x 100, 400 wide, is clicked at x 300.
  if (!focusIsInInput(target->pid)) {
    if (const std::optional<Accessibility::Rect> frame = ax_.frame(field); frame && injector) {
      injector->setPosition({frame->x + frame->width / 2, frame->y + frame->height / 2});
      injector->mouseButton(MouseButton::left, true, 1);
      injector->mouseButton(MouseButton::left, false, 1);
      clock_.sleep(afterClick);
    }
  }
  if (!focusIsInInput(target->pid)) return std::string(noCursorText) + target->title + ".";
  if (!injector) return std::string(notTypedText) + target->title + ".";

  // The first piece that fails ends the reply before Return; pieces typed earlier are not taken
  // back.
  for (const std::string& piece : InputInjector::chunks(pieceCharacters, cutToGraphemes(text, maxReplyCharacters))) {
    if (!typePiece(*injector, piece, pieceTimeout)) return std::string(notTypedText) + target->title + ".";
  }
  clock_.sleep(beforeReturn);
  injector->key(rawValue(MacKey::returnKey), true, KeyModifiers{});
  injector->key(rawValue(MacKey::returnKey), false, KeyModifiers{});
  return std::nullopt;
}

// Walks the tree depth first with its own stack, so deep pages do not grow the call stack. At the
// read limit or deadline it returns the best field so far, or null if there is none.
AXElementRef AssistantWriter::messageField(const AssistantBridge::Target& target, double timeoutSeconds) {
  const std::uint64_t deadline =
      clock_.nowMicros() + static_cast<std::uint64_t>(std::llround(std::max(timeoutSeconds, 0.0) * 1e6));
  std::vector<AXElementRef> stack = {target.window};
  int reads = 0;
  AXElementRef best;
  double bestBottom = 0;
  while (!stack.empty()) {
    AXElementRef element = std::move(stack.back());
    stack.pop_back();
    if (reads >= maxFieldReads || clock_.nowMicros() >= deadline) break;
    ++reads;
    const std::optional<std::vector<AXValue>> batch = ax_.attributes(element, fieldAttributes());
    if (!batch || batch->size() != fieldAttributes().size()) continue;
    const std::optional<std::string> role = textOf((*batch)[0]);
    // A missing or non-boolean AXEnabled counts as enabled; only an explicit false rules the field
    // out.
    const auto* enabled = std::get_if<bool>(&(*batch)[2]);
    if (role && AssistantReader::inputRoles().count(*role) != 0 && (enabled == nullptr || *enabled)) {
      if (const std::optional<Accessibility::Rect> frame = ax_.frame(element);
          frame && frame->width > minFieldWidth && frame->height > minFieldHeight) {
        // The bottom edge decides: y 700 with height 40 gives 740 and beats 100 plus 30. On a tie
        // the field found first stays.
        const double bottom = frame->y + frame->height;
        if (!best || bottom > bestBottom) {
          best = element;
          bestBottom = bottom;
        }
        // A usable input is not searched further; a disabled or too small one falls through to its
        // children.
        continue;
      }
    }
    const std::vector<AXElementRef> children = elementsOf((*batch)[1]);
    // The last child pushed is popped first, so siblings are visited from the end; those past the
    // limit are left out.
    const std::size_t take = std::min(children.size(), fieldSearchChildren);
    stack.insert(stack.end(), children.begin(), children.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return best;
}

namespace {

bool isInput(Accessibility& ax, const AXElementRef& element) {
  const std::optional<std::string> role = textOf(ax.attribute(element, "AXRole"));
  return role && AssistantReader::inputRoles().count(*role) != 0;
}

}  // namespace

// The process check keeps a focused text field of another program from counting.
bool AssistantWriter::focusIsInInput(std::int32_t pid) {
  const AXElementRef focused = ax_.focusedElement();
  return focused && ax_.pid(focused) == pid && isInput(ax_, focused);
}

bool AssistantWriter::textFieldFocused() {
  if (!ax_.isTrusted()) return false;
  const AXElementRef focused = ax_.focusedElement();
  return focused && isInput(ax_, focused);
}

}  // namespace qs
