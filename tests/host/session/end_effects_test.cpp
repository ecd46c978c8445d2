// The registry of what sessions' ends leave running: quit hurries each effect, also one begun after
// it, and hears once that none is left, also when an effect's work was dropped without running.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "host/session/end_effects.h"

namespace qs {
namespace {

using namespace std::chrono_literals;

TEST(EndEffects, QuitHurriesEveryEffectAndHearsOnceThatNoneIsLeft) {
  struct Case {
    const char* name;
    std::function<void(EndEffects&, std::vector<EndEffects::Token>&, std::vector<std::chrono::microseconds>&)> before;
    std::function<void(EndEffects&, std::vector<EndEffects::Token>&, std::vector<std::chrono::microseconds>&)> after;
    std::size_t hurried;
  };
  auto hurryInto = [](std::vector<std::chrono::microseconds>& hurried) {
    return [&hurried](std::chrono::microseconds limit) { hurried.push_back(limit); };
  };
  const Case cases[] = {
      {"nothing under way", {}, {}, 0},
      {"two effects, released in turn",
       [&](EndEffects& e, auto& tokens, auto& hurried) {
         tokens.push_back(e.begin(hurryInto(hurried)));
         tokens.push_back(e.begin(hurryInto(hurried)));
       },
       [](EndEffects&, auto& tokens, auto&) {
         tokens[1].release();
         tokens[0].release();
       },
       2},
      {"one begun after quit is hurried at once",
       [&](EndEffects& e, auto& tokens, auto& hurried) { tokens.push_back(e.begin(hurryInto(hurried))); },
       [&](EndEffects& e, auto& tokens, auto& hurried) {
         tokens.push_back(e.begin(hurryInto(hurried)));
         tokens[0].release();
         tokens[1].release();
       },
       2},
      {"an effect whose work was dropped unrun",
       [](EndEffects& e, auto& tokens, auto&) { tokens.push_back(e.begin({})); },
       [](EndEffects&, auto& tokens, auto&) { tokens.clear(); }, 0},
      {"released on another thread",
       [](EndEffects& e, auto& tokens, auto&) { tokens.push_back(e.begin({})); },
       [](EndEffects&, auto& tokens, auto&) {
         std::thread([token = std::move(tokens[0])]() mutable { token.release(); }).join();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto effects = EndEffects::create();
    std::vector<EndEffects::Token> tokens;
    std::vector<std::chrono::microseconds> hurried;
    if (c.before) c.before(*effects, tokens, hurried);
    int quiet = 0;
    effects->quit(2s, [&] { ++quiet; });
    if (c.after) c.after(*effects, tokens, hurried);
    EXPECT_EQ(quiet, 1);
    EXPECT_EQ(effects->running(), 0u);
    EXPECT_EQ(hurried, std::vector<std::chrono::microseconds>(c.hurried, 2s));
    // An effect begun and ended after that is not heard of again.
    auto late = effects->begin({});
    late.release();
    EXPECT_EQ(quiet, 1);
  }
}

// A token moved from holds the effect no more; released twice, it ends the effect once.
TEST(EndEffects, ATokenEndsItsEffectOnce) {
  auto effects = EndEffects::create();
  auto first = effects->begin({});
  auto second = effects->begin({});
  EndEffects::Token moved = std::move(first);
  first.release();
  EXPECT_EQ(effects->running(), 2u);
  moved.release();
  moved.release();
  EXPECT_EQ(effects->running(), 1u);
  int quiet = 0;
  effects->quit(1s, [&] { ++quiet; });
  EXPECT_EQ(quiet, 0);
  second = EndEffects::Token();
  EXPECT_EQ(quiet, 1);
}

}  // namespace
}  // namespace qs
