// The broker's pending table: one message per service ID, connection
// information expiring, knocks staying until taken.
#include "runtime/backend/grpcplugin/housekeeping/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace runtime::backend::grpcplugin {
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
// information on its own once it is due.
TEST(BrokerTest, ReceiveTaskFilesAndExpires) {
  Broker broker(50ms);
  broker.Start();
  broker.Deliver(Info(1, "/a"));
  broker.Deliver(Info(1, "/dropped"));
  broker.Deliver(Knock(2, true, false));

  auto pending = [&](uint32_t id) {
    bool has = false;
    broker.WithPending([&](PendingTable& t) { has = t.Has(id); });
    return has;
  };
  auto wait_for = [&](auto cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(2ms);
    return cond();
  };
  ASSERT_TRUE(wait_for([&] { return pending(1) && pending(2); }));
  std::optional<plugin::ConnInfo> first;
  broker.WithPending([&](PendingTable& t) { first = t.Take(1); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address(), "/a");

  broker.Deliver(Info(1, "/b"));
  ASSERT_TRUE(wait_for([&] { return pending(1); }));
  EXPECT_TRUE(wait_for([&] { return !pending(1); }));
  EXPECT_TRUE(pending(2));

  broker.Close();
  broker.Deliver(Info(9, "/late"));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pending(9));
}

}  // namespace
}  // namespace runtime::backend::grpcplugin
