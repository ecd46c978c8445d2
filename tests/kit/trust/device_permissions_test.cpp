/*
 * Checks the set of rights granted to a device and its JSON form. Grants come from the presets
 * standard and viewOnly, from with, which changes one right, or from JSON, where parsing yields
 * either a complete grant or nothing. The tests compare grants by value and query them through
 * allows.
 */
#include "kit/trust/device_permissions.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

TEST(DevicePermissions, StandardAndViewOnlyGrants) {
  const DevicePermissions standard = DevicePermissions::standard();
  EXPECT_TRUE(standard.allows(DeviceRight::control));
  EXPECT_TRUE(standard.allows(DeviceRight::clipboard));
  EXPECT_TRUE(standard.allows(DeviceRight::audio));
  EXPECT_FALSE(standard.allows(DeviceRight::files));
  EXPECT_FALSE(standard.allows(DeviceRight::privacy));
  for (DeviceRight right : allDeviceRights) {
    EXPECT_FALSE(DevicePermissions::viewOnly().allows(right)) << rawValue(right);
    // Each right is its own field.
    const DevicePermissions one = DevicePermissions::viewOnly().with(right, true);
    // Starting from no rights, exactly the one that was set may be allowed; two rights sharing
    // storage would show up here.
    for (DeviceRight other : allDeviceRights) EXPECT_EQ(one.allows(other), other == right);
  }
  EXPECT_NE(standard, DevicePermissions::viewOnly());
  // with returns a changed copy, so standard itself keeps its value and the two differ.
  EXPECT_NE(standard, standard.with(DeviceRight::privacy, true));
}

TEST(DevicePermissions, JsonFormHasExactlyTheFiveKeys) {
  // The values alternate, so exchanging two neighbouring fields would change the text.
  const DevicePermissions grant{true, false, true, false, true};
  // The keys are expected in alphabetical order, without spaces.
  EXPECT_EQ(grant.jsonText(), R"({"audio":true,"clipboard":false,"control":true,"files":false,"privacy":true})");
  EXPECT_EQ(DevicePermissions::fromJsonText(grant.jsonText()), grant);
  EXPECT_EQ(DevicePermissions::fromJson(grant.toJson()), grant);
}

TEST(DevicePermissions, AJsonRecordLackingARightIsRejectedWhole) {
  // A missing key or a value that is not a boolean gives no grant at all, instead of a grant with
  // that right set to false. The number 1 and the text "true" are not converted, while an unknown
  // key such as x is ignored.
  struct Case {
    const char* name;
    const char* json;
    std::optional<DevicePermissions> expected;
  } cases[] = {
      {"all five", R"({"control":false,"clipboard":true,"audio":true,"files":true,"privacy":false})",
       DevicePermissions{false, true, true, true, false}},
      {"an extra key", R"({"control":true,"clipboard":true,"audio":true,"files":false,"privacy":false,"x":1})",
       DevicePermissions::standard()},
      {"without privacy", R"({"control":true,"clipboard":true,"audio":true,"files":false})", std::nullopt},
      {"a number for a boolean", R"({"control":1,"clipboard":true,"audio":true,"files":false,"privacy":false})",
       std::nullopt},
      {"a text for a boolean", R"({"control":"true","clipboard":true,"audio":true,"files":false,"privacy":false})",
       std::nullopt},
      {"null for a boolean", R"({"control":null,"clipboard":true,"audio":true,"files":false,"privacy":false})",
       std::nullopt},
      {"an array", "[true,true,true,false,false]", std::nullopt},
      {"no JSON", "{control: true", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DevicePermissions::fromJsonText(c.json), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qs
