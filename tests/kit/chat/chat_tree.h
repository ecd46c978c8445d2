/*
 * Builds nodes by position: role, text, heading level, hidden flag, children. Leaves carry their
 * own text and containers only children, which are taken by value and moved in.
 */
#pragma once
// Builders that keep chat trees in tests readable.

#include <string>
#include <utility>
#include <vector>

#include "kit/chat/chat_node.h"

namespace qs::chat_tree {

using Role = ChatNode::Role;

inline ChatNode node(Role role, std::vector<ChatNode> children = {}) {
  return ChatNode{role, {}, 0, false, std::move(children)};
}
inline ChatNode leaf(Role role, std::string text) { return ChatNode{role, std::move(text), 0, false, {}}; }
inline ChatNode text(std::string s) { return leaf(Role::text, std::move(s)); }
inline ChatNode group(std::vector<ChatNode> children) { return node(Role::group, std::move(children)); }
inline ChatNode heading(int level, std::string s) { return ChatNode{Role::heading, std::move(s), level, false, {}}; }
// Hidden and level 2, like the headings a chat page offers to screen readers; the flag sets it
// apart from an ordinary heading.
inline ChatNode speakerHeading(std::string s) { return ChatNode{Role::heading, std::move(s), 2, true, {}}; }
inline ChatNode article(std::vector<ChatNode> children) { return node(Role::article, std::move(children)); }

}  // namespace qs::chat_tree
