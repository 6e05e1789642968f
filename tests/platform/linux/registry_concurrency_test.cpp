#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "support/temp_dir.h"

namespace maro::platform {
namespace {

// Eight writers, each owning one value of the same key, half of them through a second store on
// the same root (as another process would be): every last write survives.
TEST(RegistryConcurrencyTest, ConcurrentWritersToOneKeyLoseNoUpdate) {
  const maro::testing::TempDir tmp;
  const auto first = OpenFileRegistry(tmp.str());
  const auto second = OpenFileRegistry(tmp.str());
  ASSERT_TRUE(first->CreateKey("SOFTWARE\\sdp", true).has_value());
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Registry& store = (w % 2 == 0) ? *first : *second;
      auto key = store.OpenKey("software\\SDP", KeyAccess::ReadWrite);
      ASSERT_TRUE(key.has_value());
      for (int round = 0; round < kRounds; ++round) {
        const auto set = (*key)->SetString("value" + std::to_string(w),
                                           std::to_string(w) + ":" + std::to_string(round));
        ASSERT_TRUE(set.has_value()) << set.error().message();
      }
    });
  }
  for (auto& t : writers) t.join();

  const auto key = OpenFileRegistry(tmp.str())->OpenKey("SOFTWARE\\sdp", KeyAccess::Read);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)->ValueNames()->size(), static_cast<std::size_t>(kWriters));
  for (int w = 0; w < kWriters; ++w) {
    const auto value = (*key)->GetString("value" + std::to_string(w));
    ASSERT_TRUE(value.has_value()) << w;
    EXPECT_EQ(*value, std::to_string(w) + ":" + std::to_string(kRounds - 1));
  }
}

}  // namespace
}  // namespace maro::platform
