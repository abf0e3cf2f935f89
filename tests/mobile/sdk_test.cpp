// The SDK node without a network: the delivery queue, the direct-message
// record and its JSON, the exported calls' edge cases.
#include "mobile/sdk/sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "keystore/temp_dir.h"
#include "mobile/mobile.h"
#include "mobile/server/server.h"
#include "mobile/utils/utils.h"
#include "mobile/wallet/coin.h"

namespace mobile::sdk {
namespace {

using namespace std::chrono_literals;
using keystore_test::TempDir;

constexpr const char* kPwd = "sdk test password";

// Each call builds its own Settings, so a port, path or prefix set in one test can't leak into the
// next. Logging to a file is switched off.
std::shared_ptr<Sdk> NewNode() {
  auto s = std::make_shared<config::Settings>();
  s->LogToFile = false;
  return Sdk::New(s);
}

// ---- delivery queue ----------------------------------------------------------

TEST(DeliveryQueue, FullQueueHoldsTheProducerUntilAReaderTakes) {
  DeliveryQueue q;
  // A queue made without a size has room for 100, so these puts return with no reader present.
  // With less room the loop itself would wait forever, since nothing takes until later.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(q.Put({config::ChMsgSin, std::to_string(i)}));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q.Put({config::ChMsgSin, "100"});
    done = true;
  });
  // Gives the producer time to reach its put. A thread that starts late still leaves done false,
  // so a slow machine can't make the next check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  auto first = q.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Msg, "0");
  producer.join();
  EXPECT_TRUE(done.load());
  // 100 held, one taken, one let in: the waiting put was completed, not dropped.
  EXPECT_EQ(q.Size(), 100u);
}

// With room for two, "a" and "b" fill the queue and "back" makes three. The takes then give "back"
// before "a", so an item put in front overtakes what was queued earlier.
TEST(DeliveryQueue, PutFrontGoesFirstNeverWaitsAndMayExceedTheRoom) {
  DeliveryQueue q(2);
  q.Put({config::ChMsgSin, "a"});
  q.Put({config::ChMsgSin, "b"});
  EXPECT_TRUE(q.PutFront({config::ChMsgSin, "back"}));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Take()->Msg, "back");
  EXPECT_EQ(q.Take()->Msg, "a");
  // Two takes leave only "b", so "c" brings the queue to its room of two and not over it.
  EXPECT_FALSE(q.PutUntil({config::ChMsgSin, "c"}, DeliveryQueue::Clock::now() + 10ms) && q.Size() > 2);
}

TEST(DeliveryQueue, CloseEndsEveryWait) {
  DeliveryQueue q(1);
  q.Put({config::ChMsgSin, "x"});
  std::atomic<int> ended{0};
  // "x" fills the single place, so this put can end only through Close, and it then reports false.
  // The result is the same if the thread gets to its put after the close.
  std::thread producer([&] {
    EXPECT_FALSE(q.Put({config::ChMsgSin, "y"}));
    ended++;
  });
  std::this_thread::sleep_for(20ms);
  q.Close();
  producer.join();
  EXPECT_EQ(q.Take()->Msg, "x");  // what is left is still read
  // Once closed and empty, the queue answers with no value instead of waiting. It also shows that
  // the refused "y" was not kept.
  EXPECT_FALSE(q.Take());
  EXPECT_EQ(ended.load(), 1);
}

// ---- the record ---------------------------------------------------------------

TEST(P2PMessage, KeysInOrderCompact) {
  P2PMessage m;
  m.Id = 9876;
  m.Type = config::MsgTypeNormal;
  m.From = "f";
  m.To = "t";
  m.EDPuk = "ab";
  m.CurPuk = "cd";
  m.Sign = "ef";
  m.Message = "hi";
  m.Time = 17;
  // The text is compared whole, so key order and spacing count. Unset fields are still written, as
  // with the empty reach and the false protobuf.
  EXPECT_EQ(m.Json(),
            R"({"id":9876,"type":5,"from":"f","to":"t","reach":"","edpuk":"ab","curpuk":"cd","sign":"ef",)"
            R"("message":"hi","time":17,"protobuf":false})");
  // Same record with sign blanked and every other field kept, so the text doesn't depend on the
  // signature stored in it.
  EXPECT_EQ(m.SignedText(),
            R"({"id":9876,"type":5,"from":"f","to":"t","reach":"","edpuk":"ab","curpuk":"cd","sign":"",)"
            R"("message":"hi","time":17,"protobuf":false})");
}

TEST(P2PMessage, RewriteOfAParsedRecordIsByteForByteTheSame) {
  for (std::string text : {std::string("say \"hi\" <b> & </b>"), std::string("back\\slash\nline\ttab"),
                           std::string("\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xe2\x80\xa8"),
                           std::string("bad \xff utf-8"), std::string("\x01\x1f ctl")}) {
    P2PMessage m;
    m.Id = -5;
    m.Message = text;
    m.Time = 1700000000;
    std::string once = m.SignedText();
    // The two texts are compared, not the messages: a byte that isn't valid UTF-8 may come back
    // changed by the parse, as long as writing it again gives the same bytes.
    auto back = ParseP2PMessage(once);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->SignedText(), once) << once;
  }
  P2PMessage m;
  m.Message = "<&>";
  EXPECT_NE(m.Json().find(R"(\u003c\u0026\u003e)"), std::string::npos);
}

TEST(P2PMessage, ParseFailuresAndLists) {
  EXPECT_FALSE(ParseP2PMessage(""));
  EXPECT_FALSE(ParseP2PMessage("{"));
  // A value of the wrong type, or a fraction for an integer, fails the whole parse instead of
  // leaving the field at zero.
  EXPECT_FALSE(ParseP2PMessage(R"({"id":"x"})"));
  EXPECT_FALSE(ParseP2PMessage(R"({"id":1.5})"));
  // Keys match whatever their case, unknown keys are skipped and absent ones are no error.
  auto m = ParseP2PMessage(R"({"ID":3,"Message":"m","other":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Id, 3);
  EXPECT_EQ(m->Message, "m");
  auto list = ParseP2PMessages(R"([{"id":1},{"id":2}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Id, 2);
  EXPECT_FALSE(ParseP2PMessages(R"({"id":1})"));
}

// ---- small parsers ------------------------------------------------------------

TEST(WebForm, MessageIdAndFormValues) {
  struct {
    const char* text;
    int64_t want;
  } ids[] = {{"12", 12},  {"-7", -7}, {"+8", 8}, {"abc", 0}, {"", 0}, {"1e3", 0}, {" 1", 0},
             {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
             {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  // Text that isn't a plain signed decimal gives 0, the same as a real "0", while a number out of
  // range is clamped to the nearest int64 limit.
  for (auto& c : ids) EXPECT_EQ(server::ParseMessageId(c.text), c.want) << c.text;

  // The first of several values wins. A pair with a broken escape is passed over, so "a=%zz&a=3"
  // gives "3", and a bare key has an empty value, unlike an absent one.
  EXPECT_EQ(server::FormLookup("a=1&b=x+y%21&a=2", "a"), std::optional<std::string>("1"));
  EXPECT_EQ(server::FormLookup("a=1&b=x+y%21", "b"), std::optional<std::string>("x y!"));
  EXPECT_EQ(server::FormLookup("a=%zz&a=3", "a"), std::optional<std::string>("3"));
  EXPECT_EQ(server::FormLookup("a", "a"), std::optional<std::string>(""));
  EXPECT_EQ(server::FormLookup("b=1", "a"), std::nullopt);
}

// ---- exported calls -----------------------------------------------------------

TEST(Calls, PortsAndCallsBeforeInit) {
  auto node = NewNode();
  // The rows run in order on one node, and port is the value left after each. Accepted numbers are
  // cut to 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. A refused text keeps the port of
  // the row before it.
  struct {
    const char* text;
    bool ok;
    uint16_t port;
  } web[] = {{"8880", true, 8880}, {":8880", false, 8880}, {"70000", true, 4464}, {"-1", true, 65535},
             {"", false, 65535}, {"99999999999999999999", false, 65535}};
  for (auto& c : web) {
    EXPECT_EQ(SetServerPort(*node, c.text), c.ok ? R"({"code":200,"data":"ok"})" : R"({"code":500,"data":"fail"})")
        << c.text;
    EXPECT_EQ(node->Settings().WebPort.load(), c.port) << c.text;
  }
  EXPECT_EQ(SetP2pPort(*node, "70000"), R"({"code":200,"data":"ok"})");
  EXPECT_EQ(node->Settings().P2pPort.load(), 4464);
  EXPECT_EQ(SetP2pPort(*node, "abc"), R"({"code":500,"data":"parsing \"abc\": invalid syntax"})");
  EXPECT_EQ(node->Settings().P2pPort.load(), 4464);

  // Without a key store each call still answers in JSON, but the data differs: an error text, null
  // or "fail".
  EXPECT_EQ(RunP2p(*node, "127.0.0.1:28999"), R"({"code":500,"data":"kstore error"})");
  EXPECT_EQ(GetNodeId(*node), R"({"code":500,"data":"kstore error"})");
  EXPECT_EQ(GetCoinbase(*node), R"({"code":500,"data":null})");
  EXPECT_EQ(CheckOnline(*node), R"({"code":500,"data":"fail"})");
  SetWallet(*node, 3);  // nothing to choose from: no effect, no fault
  SetLang(*node, ::keystore::crypto::EnglishWordList());
}

TEST(Calls, InitGivesTheIdentityAndTheKeyStoreKeepsIt) {
  TempDir dir;
  auto node = NewNode();
  std::string conf = dir.Path("conf");
  std::string out = Init(*node, conf, "IM", kPwd);
  auto parsed = utils::json::Parse(out);
  ASSERT_FALSE(parsed.err) << out;
  ASSERT_EQ(parsed.value.keys.size(), 2u);
  EXPECT_EQ(parsed.value.keys[0], "code");
  EXPECT_EQ(parsed.value.items[0].i, 200);
  const auto& data = parsed.value.items[1];
  // The keys come in alphabetical order, and the checks below pick values by position: 0 is
  // curpub, 1 edpub, 2 nodeid.
  ASSERT_EQ(data.keys, (std::vector<std::string>{"curpub", "edpub", "nodeid"}));
  EXPECT_EQ(data.items[0].s.size(), 64u);
  EXPECT_EQ(data.items[1].s.size(), 64u);
  EXPECT_EQ(node->Settings().ConfFilePath.Get(), conf + "/key.json");
  EXPECT_EQ(node->Settings().AddrPre.Get(), "IM");
  ASSERT_TRUE(node->KStore());
  ASSERT_TRUE(node->InitIdinfo());

  EXPECT_EQ(GetNodeId(*node), R"({"code":200,"data":{"nodeid":")" + data.items[2].s + R"("}})");
  auto cb = utils::json::Parse(GetCoinbase(*node));
  ASSERT_FALSE(cb.err);
  EXPECT_EQ(cb.value.items[0].i, 200);
  ASSERT_EQ(cb.value.items[1].keys, (std::vector<std::string>{"Addr", "Puk"}));
  EXPECT_FALSE(cb.value.items[1].items[0].s.empty());
  EXPECT_EQ(cb.value.items[1].items[1].s, data.items[1].s);  // the coinbase key is the network key

  // A second start reads the same key store.
  auto again = NewNode();
  // Comparing the whole reply covers both keys and the node id at once; a newly made identity
  // would differ.
  EXPECT_EQ(Init(*again, conf, "IM", kPwd), out);
  // The wrong password opens no signing key.
  auto wrong = NewNode();
  auto w = utils::json::Parse(Init(*wrong, conf, "IM", "not the password"));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.value.items[0].i, 500);
}

TEST(Calls, SetWalletChoosesAnExistingWalletOnly) {
  TempDir dir;
  auto node = NewNode();
  Init(*node, dir.Path("conf"), "IM", kPwd);
  const std::string first = GetCoinbase(*node);
  SetWallet(*node, 1);  // no second wallet yet
  EXPECT_EQ(GetCoinbase(*node), first);
  // The call returns an error value, so false here means the wallet was made.
  ASSERT_FALSE(node->KStore()->KstoreTmp->CreateNewWallet(kPwd));
  SetWallet(*node, 1);
  const std::string second = GetCoinbase(*node);
  EXPECT_NE(second, first);
  // An error reply would also differ from the first coinbase, so the start of the text is checked
  // for success.
  EXPECT_EQ(second.rfind(R"({"code":200,"data":{"Addr":")", 0), 0u);
  // With two wallets, index 7 is out of range and the current choice stays; it doesn't fall back
  // to wallet 0.
  SetWallet(*node, 7);
  EXPECT_EQ(GetCoinbase(*node), second);
  SetWallet(*node, 0);
  EXPECT_EQ(GetCoinbase(*node), first);
}

TEST(Coins, RecordsAndSymbols) {
  const auto& s = wallet::CoinSymbols();
  EXPECT_EQ(s.BTC, "BTC");
  EXPECT_EQ(s.ETH, "ETH");
  EXPECT_EQ(s.LTC, "LTC");
  EXPECT_EQ(s.BCH, "BCH");
  EXPECT_EQ(s.TRX, "TRX");
  EXPECT_EQ(wallet::coinWallet().Size(), 0u);
  EXPECT_FALSE(wallet::coinWallet().Get("BTC"));
  EXPECT_STREQ(wallet::ErrorLackBalance, "lack of balance");
}

TEST(Node, WaitP2pStartEndsWhenTheNodeCloses) {
  auto s = std::make_shared<config::Settings>();
  // A short poll interval lets the 50 ms sleep below span several polls.
  s->StartPollMillis = 10;
  auto node = Sdk::New(s);
  // -1 means the wait hasn't returned, 1 that it reported a start, 0 that it gave up.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = node->waitP2pStart() ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  node->Close();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(node->ReConnect());  // no area: not started
  EXPECT_FALSE(node->Start());
}

}  // namespace
}  // namespace mobile::sdk
