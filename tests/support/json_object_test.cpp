/*
 * Tests `Json` objects built on `OrderedObject`. Members iterate in insertion order and are found
 * by key both below and above the size where the hash index starts. Erasing keeps the rest in
 * order, and copies are deep while moves keep the same storage. A repeated key keeps its first
 * place and takes its last value. Two objects compare member by member in order, and the usual
 * nlohmann calls (update, insert, value, get, parse) work on them.
 */
#include "corvix/support/json_object.h"

#include <gtest/gtest.h>

#include <string>

#include "corvix/support/json.h"
#include "corvix/support/json_text.h"

namespace corvix::support {
namespace {

// Keys are longer than a short string's inline buffer, so their bytes live on the heap. A stable
// `data()` pointer then means the key was moved, not copied.
std::string key_of(int i) { return "member-" + std::to_string(i) + "-with-a-name-longer-than-inline-storage"; }

// Objects below and above the size where the hash index starts.
class ObjectSizes : public ::testing::TestWithParam<int> {};

TEST_P(ObjectSizes, KeepInsertionOrderAndFindEveryMember) {
  const int n = GetParam();
  Json object = Json::object();
  // Inserting in descending order makes insertion order differ from sorted order, so iteration
  // must yield n-1 down to 0.
  for (int i = n - 1; i >= 0; --i) object[key_of(i)] = i;
  ASSERT_EQ(object.size(), static_cast<std::size_t>(n));
  int expected = n - 1;
  for (const auto& [key, value] : object.items()) {
    EXPECT_EQ(key, key_of(expected));
    EXPECT_EQ(value, expected);
    --expected;
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(object.contains(key_of(i))) << i;
    EXPECT_EQ(object.at(key_of(i)), i);
    EXPECT_EQ(object.find(std::string_view(key_of(i)))->get<int>(), i);
  }
  EXPECT_FALSE(object.contains("member-absent"));
  EXPECT_EQ(object.find("member-absent"), object.end());
  EXPECT_EQ(object.count(key_of(0)), 1u);
}

TEST_P(ObjectSizes, ErasingKeepsTheOrderOfTheRestAndTheirLookup) {
  const int n = GetParam();
  Json object = Json::object();
  for (int i = 0; i < n; ++i) object[key_of(i)] = i;
  // Every even key is erased and each `erase` reports 1. Erasing an already erased key reports 0.
  for (int i = 0; i < n; i += 2) EXPECT_EQ(object.erase(key_of(i)), 1u);
  EXPECT_EQ(object.erase(key_of(0)), 0u);
  int expected = 1;
  for (auto it = object.begin(); it != object.end(); ++it, expected += 2) EXPECT_EQ(it.key(), key_of(expected));
  for (int i = 0; i < n; ++i) EXPECT_EQ(object.contains(key_of(i)), i % 2 == 1) << i;
  // With n = 2 only key 1 is left, so there is no `key_of(3)` to check. Every size above 2 is at
  // least 8.
  if (n > 2) {
    object.erase(object.begin());
    EXPECT_EQ(object.begin().key(), key_of(3));
  }
  // A re-added key goes to the end, not back to its old place.
  object[key_of(0)] = "back";
  EXPECT_EQ((--object.end()).key(), key_of(0));
  EXPECT_EQ(object[key_of(0)], "back");
}

TEST_P(ObjectSizes, CopiesAreIndependentAndEqualInOrder) {
  const int n = GetParam();
  Json object = Json::object();
  for (int i = 0; i < n; ++i) object[key_of(i)] = {{"n", i}};
  Json copy = object;
  EXPECT_EQ(copy, object);
  // Changing a nested value in the copy leaves the original's nested object at 0, so the copy is
  // deep.
  copy[key_of(0)]["n"] = -1;
  EXPECT_NE(copy, object);
  EXPECT_EQ(object[key_of(0)]["n"], 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(copy.at(key_of(i)).is_object(), true);

  Json assigned = Json::object();
  assigned = object;
  EXPECT_EQ(assigned, object);
  Json moved = std::move(assigned);
  EXPECT_EQ(moved, object);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(moved.contains(key_of(i)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ObjectSizes, ::testing::Values(1, 2, 8, 9, 17, 32, 33, 1000));

TEST(JsonObject, ARepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  OrderedObject<std::string, int> map;
  map.insert_or_assign("b", 1);
  map.insert_or_assign("a", 2);
  map.insert_or_assign("b", 3);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "b");
  EXPECT_EQ(map.begin()->second, 3);
  // Adding without assigning keeps the existing value.
  EXPECT_FALSE(map.emplace("a", 9).second);
  EXPECT_EQ(map.at("a"), 2);
}

TEST(JsonObject, GrowingMovesMembersInsteadOfCopyingThem) {
  Json object = Json::object();
  object[key_of(0)] = {{"nested", {{"deep", "value"}}}};
  // These are the nested object's address and the first key's bytes, taken before 4999 more
  // members force the storage to grow.
  const Json* nested = &object[key_of(0)]["nested"];
  const char* key_bytes = object.begin().key().data();
  for (int i = 1; i < 5000; ++i) object[key_of(i)] = i;
  // A copy would have built new nested objects and new key buffers.
  EXPECT_EQ(&object[key_of(0)]["nested"], nested);
  EXPECT_EQ(object.begin().key().data(), key_bytes);
}

TEST(JsonObject, ComparesInMemberOrder) {
  const Json ab = {{"a", 1}, {"b", 2}};
  const Json ba = {{"b", 2}, {"a", 1}};
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab, Json({{"a", 1}, {"b", 2}}));
  // The first members differ, "a" before "b", so `ab` sorts first even though both hold the same
  // pairs.
  EXPECT_TRUE(ab < ba);
  EXPECT_FALSE(ba < ab);
}

TEST(JsonObject, TheOrdinaryLibraryInterfaceWorks) {
  Json object = {{"z", 1}, {"a", {1, 2}}};
  object.update({{"m", true}, {"z", 5}});
  // `update` overwrites `z` in its place and appends `m`. `dump_compact` writes ", " and ": "
  // between items.
  EXPECT_EQ(dump_compact(object), R"({"z": 5, "a": [1, 2], "m": true})");
  object.emplace("n", nullptr);
  object.push_back({"o", "x"});
  const Json more = {{"p", 1}, {"z", 0}};
  // `insert` appends `p` but leaves the existing `z` at 5, as the dump below shows.
  object.insert(more.begin(), more.end());
  EXPECT_EQ(object.value("o", ""), "x");
  EXPECT_EQ(object.value("missing", 7), 7);
  // The `std::map` sorts by key. Its size still equals the object's because keys are unique.
  const auto as_map = object.get<std::map<std::string, Json>>();
  EXPECT_EQ(as_map.size(), object.size());
  EXPECT_EQ(Json(as_map).size(), object.size());
  EXPECT_THROW(static_cast<void>(object.at("missing")), Json::out_of_range);
  EXPECT_EQ(object.dump(), R"({"z":5,"a":[1,2],"m":true,"n":null,"o":"x","p":1})");
  Json parsed = Json::parse(R"({"k": 1, "j": 2, "k": 3})");
  // The repeated `k` keeps its first place and takes its last value, 3.
  EXPECT_EQ(parsed.dump(), R"({"k":3,"j":2})");
}

}  // namespace
}  // namespace corvix::support
