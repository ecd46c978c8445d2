/*
 * Converts node roles to their text names and back by scanning one shared table, so the two
 * directions cannot disagree.
 */
#include "kit/chat/chat_node.h"

#include <array>
#include <utility>

namespace qs {
namespace {

using Role = ChatNode::Role;

// A new Role needs a row here and a larger array size; without the row, rawValue() gives an empty
// view and roleFromRaw() cannot return that role.
constexpr std::array<std::pair<Role, std::string_view>, 18> roleNames = {{
    {Role::group, "group"},   {Role::text, "text"},     {Role::strong, "strong"}, {Role::emphasis, "emphasis"},
    {Role::code, "code"},     {Role::link, "link"},     {Role::heading, "heading"}, {Role::list, "list"},
    {Role::item, "item"},     {Role::marker, "marker"}, {Role::article, "article"}, {Role::button, "button"},
    {Role::status, "status"}, {Role::input, "input"},   {Role::table, "table"},   {Role::row, "row"},
    {Role::cell, "cell"},     {Role::image, "image"},
}};

}  // namespace

std::optional<Role> ChatNode::roleFromRaw(std::string_view raw) {
  for (const auto& [role, name] : roleNames) {
    if (name == raw) return role;
  }
  return std::nullopt;
}

std::string_view ChatNode::rawValue(Role role) {
  for (const auto& [r, name] : roleNames) {
    if (r == role) return name;
  }
  return {};
}

}  // namespace qs
