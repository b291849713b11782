// The broker's pending table: one message per service ID, connection
// information expiring, knocks staying until taken.
#include "runtime/backend/grpcplugin/housekeeping/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace runtime::backend::grpcplugin::housekeeping {
namespace {

using namespace std::chrono_literals;

plugin::ConnInfo Info(uint32_t id, std::string address) {
  plugin::ConnInfo m;
  m.set_service_id(id);
  m.set_network("unix");
  m.set_address(std::move(address));
  return m;
}

plugin::ConnInfo Knock(uint32_t id, bool knock, bool ack) {
  plugin::ConnInfo m;
  m.set_service_id(id);
  m.mutable_knock()->set_knock(knock);
  m.mutable_knock()->set_ack(ack);
  return m;
}

class PendingTableTest : public ::testing::Test {
 protected:
  base::Clock::time_point now_ = base::Clock::time_point() + 1h;
  PendingTable table_{5s, [this] { return now_; }};
};

TEST_F(PendingTableTest, KnocksAreTheUnacknowledgedOnes) {
  struct Case {
    plugin::ConnInfo message;
    bool knock;
  } cases[] = {
      {Info(1, "/a"), false},
      {Knock(1, true, false), true},
      {Knock(1, true, true), false},
      {Knock(1, false, false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PendingTable::IsKnock(c.message), c.knock) << c.message.ShortDebugString();
  }
}

TEST_F(PendingTableTest, OneMessagePerIdFurtherOnesDropped) {
  EXPECT_TRUE(table_.File(Info(7, "/first")));
  EXPECT_FALSE(table_.File(Info(7, "/second")));
  EXPECT_FALSE(table_.File(Knock(7, true, false)));
  EXPECT_TRUE(table_.File(Info(8, "/other")));
  auto taken = table_.Take(7);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->address(), "/first");
  EXPECT_FALSE(table_.Take(7));
  // Once taken, the ID is free again.
  EXPECT_TRUE(table_.File(Info(7, "/third")));
}

TEST_F(PendingTableTest, ConnectionInfoExpiresKnocksStay) {
  table_.File(Info(1, "/a"));
  table_.File(Knock(2, true, false));
  now_ += 3s;
  table_.File(Info(3, "/c"));

  now_ += 1999ms;  // 4.999 s after the first filing
  auto next = table_.RemoveExpired();
  EXPECT_TRUE(table_.Has(1));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, now_ + 1ms);

  now_ += 1ms;
  next = table_.RemoveExpired();
  EXPECT_FALSE(table_.Has(1));
  EXPECT_TRUE(table_.Has(2));
  EXPECT_TRUE(table_.Has(3));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, now_ + 3s);

  now_ += 1h;
  EXPECT_FALSE(table_.RemoveExpired());
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_TRUE(table_.Has(2));
}

// The receive task files what streams deliver and removes connection
// information on its own once it is due. Whether a poll sees an entry before
// it expires depends on scheduling, so filing is observed with a long expiry
// and expiry with a short one.
TEST(BrokerTest, ReceiveTaskFilesAndExpires) {
  auto wait_for = [](auto cond) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!cond() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  };
  auto pending = [](Broker& broker, uint32_t id) {
    bool has = false;
    broker.WithPending([&](PendingTable& t) { has = t.Has(id); });
    return has;
  };

  Broker lasting(1h);
  ASSERT_FALSE(lasting.Start());
  lasting.Deliver(Info(1, "/a"));
  lasting.Deliver(Info(1, "/dropped"));
  lasting.Deliver(Knock(2, true, false));
  ASSERT_TRUE(wait_for([&] { return pending(lasting, 1) && pending(lasting, 2); }));
  std::optional<plugin::ConnInfo> first;
  lasting.WithPending([&](PendingTable& t) { first = t.Take(1); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address(), "/a");
  lasting.Close();
  lasting.Deliver(Info(9, "/late"));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pending(lasting, 9));

  // Deliveries are filed in order: once the knock is there, the information
  // before it was filed too, and it goes on its own; the knock stays.
  Broker brief(50ms);
  ASSERT_FALSE(brief.Start());
  brief.Deliver(Info(1, "/b"));
  brief.Deliver(Knock(2, true, false));
  ASSERT_TRUE(wait_for([&] { return pending(brief, 2); }));
  EXPECT_TRUE(wait_for([&] { return !pending(brief, 1); }));
  EXPECT_TRUE(pending(brief, 2));
  brief.Close();
}

}  // namespace
}  // namespace runtime::backend::grpcplugin::housekeeping
