#pragma once
// One node of the simplified accessibility tree of a chat window: what the assistant reader gathers
// and the renderer turns into transcript text. A plain value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

struct ChatNode {
  enum class Role {
    group,
    text,
    strong,
    emphasis,
    code,
    link,
    heading,
    list,
    item,
    marker,
    article,
    button,
    status,
    input,
    table,
    row,
    cell,
    image,
  };

  Role role = Role::group;
  std::string text;
  int level = 0;        // heading level for headings, 0 otherwise
  bool hidden = false;  // visible to screen readers only
  std::vector<ChatNode> children;

  friend bool operator==(const ChatNode&, const ChatNode&) = default;

  // The case names, exactly; anything else is absent.
  static std::optional<Role> roleFromRaw(std::string_view raw);
  static std::string_view rawValue(Role role);
};

}  // namespace qs
