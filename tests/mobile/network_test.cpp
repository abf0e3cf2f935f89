// Two real SDK nodes on loopback, each with its own key-store folder, ports
// and IM store: direct text messages end to end, the receiver's checks, the
// start mark, the user-info upload and the web server's /sendmessage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "utils/httplib.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "keystore/temp_dir.h"
#include "marvok/area.h"
#include "marvok/area_fixture.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/group_fake.h"
#include "mobile/groupmsg/group_server.h"
#include "mobile/mobile.h"
#include "mobile/sdk/sdk.h"
#include "mobile/server/server.h"
#include "mobile/utils/utils.h"
#include "utils/json.h"
#include "velqim/imnew/imnew.h"

namespace mobile::sdk {
namespace {

using namespace std::chrono_literals;
using marvok::area_test::Eventually;

// Network ports come from the system; web ports of this file: 28800-28899.
constexpr const char* kPwd = "sdk network test";
// A seed where nobody listens, for a node that starts alone.
constexpr const char* kNobody = "127.0.0.1:1";

// A one-shot gate.
class Gate {
 public:
  // The flag is set under the mutex and never cleared, so a Wait that comes after Open returns at
  // once.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives up after 60 s, so a test that fails before Open cannot block the waiting thread for
  // ever. The predicate covers both an early Open and a spurious wake-up.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 60s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One node's public identity as the texts of Init's reply: its id, its signing key and its
// key-exchange key.
struct Identity {
  std::string nodeid, edpub, curpub;
};

// One node with its own folder, SDK object and optional web thread. The constructor only creates
// the node and its identity; Run joins the network and StartWeb adds the web server, so a test can
// use the identity of a node that never started.
class SdkNode {
 public:
  // p2pPort 0: a port from the system.
  explicit SdkNode(uint16_t p2pPort = 0, std::function<void()> beforeRegisterIM = nullptr) {
    auto s = std::make_shared<config::Settings>();
    s->P2pPort = p2pPort;
    s->P2pIp.Set("127.0.0.1");
    s->Release.Set("test");
    s->LogToFile = false;
    // The polling and retry times are cut to milliseconds so that retries happen within a test's
    // deadlines.
    s->StartPollMillis = 20;
    s->WebRetryMillis = 10;
    s->WebPollMillis = 20;
    s->UserInfoRetryMillis = 20;
    s->UserInfoRetryMaxMillis = 160;
    NodeOptions o;
    o.imWorkDir = dir_.Path();
    std::string d = dir_.Path();
    // The folder path is captured by value, because the callback is stored in the options and may
    // run after this constructor has returned.
    o.areaSettings = [d](marvok::AreaSettings& as) { as = marvok::area_test::ShortSettings(d); };
    o.beforeRegisterIM = std::move(beforeRegisterIM);
    sdk_ = Sdk::New(s, o);
    std::string out = Init(*sdk_, dir_.Path("conf"), "IM", kPwd);
    // The reply is a JSON array: item 0 is the code, 200 on success, and item 1 is the list of
    // identity texts. That list holds the key-exchange key, the signing key and the id in this
    // order, so it is read backwards to fill Identity.
    auto p = utils::json::Parse(out);
    EXPECT_FALSE(p.err) << out;
    EXPECT_EQ(p.value.items.at(0).i, 200) << out;
    const auto& d2 = p.value.items.at(1);
    id_ = {d2.items.at(2).s, d2.items.at(1).s, d2.items.at(0).s};
  }
  ~SdkNode() {
    // Close comes before the join, since the web thread ends only when RunServer returns. The join
    // itself is required: destroying a joinable std::thread terminates the program.
    sdk_->Close();
    if (web_.joinable()) web_.join();
  }
  std::string Run(const std::string& seed) { return RunP2p(*sdk_, seed); }
  uint16_t P2pPort() const { return sdk_->Area()->GetNodeSelf().TcpPort; }
  // Starts the web server in its own thread and returns the port it really bound, which may differ
  // from the one asked for. Returns -1 when no port is reported within 20 s. Call it once per
  // node, as there is a single thread member.
  int StartWeb(uint16_t port) {
    sdk_->Settings().WebPort = port;
    std::promise<int> bound;
    auto f = bound.get_future();
    web_ = std::thread([this, p = std::move(bound)]() mutable {
      bool told = false;
      server::RunServer(*sdk_, [&](int port) {
        // A promise takes one value and throws on a second, so only the first reported port is
        // passed on. The flag and the promise live in the thread's own lambda and outlast the
        // callback.
        if (!told) p.set_value(port);
        told = true;
      });
    });
    return f.wait_for(20s) == std::future_status::ready ? f.get() : -1;
  }
  Sdk& sdk() { return *sdk_; }
  const Identity& id() const { return id_; }

  // The next item of the node's queue, within the deadline.
  std::optional<P2PMessage> Next(std::chrono::steady_clock::duration d = 60s) {
    auto item = sdk_->CH().TakeUntil(std::chrono::steady_clock::now() + d);
    if (!item) return std::nullopt;
    // An item of another type is recorded as a failure but still parsed, so the caller's own
    // checks run as well.
    EXPECT_EQ(item->Type, config::ChMsgSin);
    return ParseP2PMessage(item->Msg);
  }

 private:
  // Declared first and therefore destroyed last, after the SDK that keeps its files in this folder
  // has been released.
  keystore_test::TempDir dir_;
  std::shared_ptr<Sdk> sdk_;
  Identity id_;
  std::thread web_;
};

// Two started nodes that see each other.
struct Pair {
  // The first node starts alone on a port from the system; that port is known only after Run, so
  // the second node is started afterwards with it as its seed. The constructor then waits until
  // both are online and have finished starting, since messages that arrive earlier are dropped.
  Pair() {
    EXPECT_EQ(a.Run(kNobody), R"({"code":200,"data":"ok"})");
    EXPECT_EQ(b.Run("127.0.0.1:" + std::to_string(a.P2pPort())), R"({"code":200,"data":"ok"})");
    EXPECT_TRUE(Eventually([&] { return a.sdk().CheckOnline() && b.sdk().CheckOnline(); }));
    EXPECT_TRUE(a.sdk().waitP2pStart());
    EXPECT_TRUE(b.sdk().waitP2pStart());
  }
  SdkNode a, b;
};

TEST(SdkNetwork, DirectMessagesReachTheOtherNodeDecryptedAndEchoAtTheSender) {
  Pair net;
  auto& a = net.a;
  auto& b = net.b;
  EXPECT_EQ(CheckOnline(a.sdk()), R"({"code":200,"data":"ok"})");
  const std::string texts[] = {"hello", "say \"hi\" to <b> & </b>", "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80",
                               "line\nbreak\ttab\\"};
  // The id goes up with each text, so a late or repeated item from an earlier round would fail the
  // id check.
  int64_t id = 100;
  for (const auto& text : texts) {
    ASSERT_TRUE(a.sdk().SendMsg(id, b.id().nodeid, b.id().curpub, text));
    // The sender's queue gets a copy of its own message with the delivery result in Reach. It is
    // taken in each round, so the user-info echo further down is the next item in the queue.
    auto echo = a.Next();
    ASSERT_TRUE(echo) << text;
    EXPECT_EQ(echo->Reach, "true");
    EXPECT_EQ(echo->Message, text);
    EXPECT_EQ(echo->Id, id);
    auto got = b.Next();
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->Message, text);
    EXPECT_EQ(got->Id, id);
    EXPECT_EQ(got->Type, config::MsgTypeNormal);
    EXPECT_EQ(got->From, a.id().nodeid);
    EXPECT_EQ(got->To, b.id().nodeid);
    EXPECT_EQ(got->EDPuk, a.id().edpub);
    EXPECT_EQ(got->CurPuk, a.id().curpub);
    EXPECT_EQ(got->Reach, "");
    // A 64-byte signature written as hex has 128 characters. The echo carries the same signature,
    // so both sides hold the same signed record.
    EXPECT_EQ(got->Sign.size(), 128u);
    EXPECT_EQ(got->Sign, echo->Sign);
    id++;
  }
  // Empty arguments: nothing sent.
  EXPECT_FALSE(a.sdk().SendMsg(1, b.id().nodeid, b.id().curpub, ""));
  EXPECT_FALSE(a.sdk().SendMsg(1, "", b.id().curpub, "x"));
  EXPECT_FALSE(a.sdk().SendMsg(1, b.id().nodeid, "", "x"));

  // User info: the echo carries the upload's result.
  EXPECT_EQ(UpdateUserInfo(a.sdk(), 7, "my profile"), R"({"code":200,"data":"ok"})");
  auto info = a.Next();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Type, config::MsgTypeUpdateUserInfo);
  EXPECT_EQ(info->Id, 7);
  EXPECT_EQ(info->Reach, "true");
  EXPECT_EQ(info->Message, "my profile");
  EXPECT_EQ(info->From, a.id().nodeid);
  // A user-info echo is no message to a peer, so sender and receiver are both this node and the
  // signature stays empty.
  EXPECT_EQ(info->To, a.id().nodeid);
  EXPECT_EQ(info->Sign, "");
  EXPECT_EQ(UpdateUserInfo(a.sdk(), 8, ""), R"({"code":500,"data":"fail"})");
}

// The message 1000 that A would send to B, as B's handler gets it.
marvok::message_center::Message Incoming(const std::string& senderId, const std::string& json) {
  // The sender in the head and the record in the body are set independently, which lets a test
  // pass on a record under another node's id.
  marvok::message_center::Message m;
  m.Head.Sender = marvok::nodeStore::AddressFromB58String(senderId);
  m.Body.emplace();
  m.Body->MessageId = config::Msg_Text_ID;
  m.Body->Content = json;
  return m;
}

TEST(SdkNetwork, TamperedOrForeignMessagesAreDropped) {
  Pair net;
  auto& a = net.a;
  auto& b = net.b;
  auto built = a.sdk().BuildP2PMessage(55, b.id().nodeid, b.id().curpub, "the text");
  ASSERT_TRUE(built);
  const P2PMessage good = built->record;
  // On the wire the text is lower-case hex of whole cipher blocks.
  EXPECT_EQ(good.Message.size() % 32, 0u);
  EXPECT_EQ(good.Message.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(built->wireText, good.Message);
  // Calls the receiver's handler directly in this thread, so the handler has returned by the time
  // the queue size is read and no waiting is needed to see that nothing was queued.
  auto deliver = [&](const P2PMessage& m, const std::string& sender) {
    b.sdk().RecvMsgHandler(nullptr, {}, Incoming(sender, m.Json()));
  };

  using Change = std::function<void(P2PMessage&)>;
  // Each change touches one field and leaves the rest as signed. The changes to single characters
  // pick a replacement by the current one, such as 'b' for 'a' and 'a' for anything else, so the
  // text really differs whatever the random content was.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"id", [](P2PMessage& m) { m.Id++; }},
      {"type", [](P2PMessage& m) { m.Type = 6; }},
      {"from", [&](P2PMessage& m) { m.From = b.id().nodeid; }},
      {"to", [&](P2PMessage& m) { m.To = a.id().nodeid; }},
      {"edpuk", [&](P2PMessage& m) { m.EDPuk = b.id().edpub; }},
      {"curpuk", [&](P2PMessage& m) { m.CurPuk = b.id().curpub; }},
      {"message", [](P2PMessage& m) { m.Message[0] = m.Message[0] == 'a' ? 'b' : 'a'; }},
      {"time", [](P2PMessage& m) { m.Time--; }},
      {"protobuf", [](P2PMessage& m) { m.Protobuf = true; }},
      {"sign", [](P2PMessage& m) { m.Sign[5] = m.Sign[5] == '0' ? '1' : '0'; }},
      {"sign empty", [](P2PMessage& m) { m.Sign.clear(); }},
      {"sign not hex", [](P2PMessage& m) { m.Sign = "zz" + m.Sign.substr(2); }},
  };
  for (const auto& [name, change] : changes) {
    // Works on a fresh copy, so changes do not add up and a refusal can be put down to the one
    // named field.
    P2PMessage m = good;
    change(m);
    deliver(m, a.id().nodeid);
    EXPECT_EQ(b.sdk().CH().Size(), 0u) << name;
  }
  // Signed by A, but sent by B's own key: "from" must be the id of "edpuk".
  {
    // B builds and signs this record with its own keys and is also the sender in the head; only
    // From is then overwritten with A's id, while EDPuk remains B's.
    auto other = b.sdk().BuildP2PMessage(1, b.id().nodeid, b.id().curpub, "mine");
    ASSERT_TRUE(other);
    P2PMessage m = other->record;
    m.From = a.id().nodeid;
    deliver(m, b.id().nodeid);
    EXPECT_EQ(b.sdk().CH().Size(), 0u);
  }
  // A good record relayed by another node than its signer.
  deliver(good, b.id().nodeid);
  EXPECT_EQ(b.sdk().CH().Size(), 0u);
  // Unparsable content and cipher text that does not decrypt.
  b.sdk().RecvMsgHandler(nullptr, {}, Incoming(a.id().nodeid, "{not json"));
  b.sdk().RecvMsgHandler(nullptr, {}, Incoming(a.id().nodeid, ""));
  EXPECT_EQ(b.sdk().CH().Size(), 0u);
  for (std::string wire : {std::string(""), std::string("abcd"), std::string("0g")}) {
    // Re-signed by A over a message that is not whole cipher blocks.
    P2PMessage m = good;
    m.Message = wire;
    // The signature covers the record with an empty Sign field, so the field is cleared before
    // signing and filled in afterwards. With a valid signature in place, the broken cipher text is
    // what is left to refuse: no block at all, two bytes, and a character that is not hex.
    m.Sign.clear();
    auto sig = a.sdk().Sign(m.Json());
    ASSERT_FALSE(sig.err);
    m.Sign = sdkutil::HextoString(sig.value.Sign);
    deliver(m, a.id().nodeid);
    EXPECT_EQ(b.sdk().CH().Size(), 0u) << wire;
  }
  // The untouched record goes through, and so does one sent over the wire.
  deliver(good, a.id().nodeid);
  auto got = b.Next(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, "the text");
  // Both records now take the real network path. The good one must be the one that is queued, told
  // apart by its time, and the 300 ms of silence after it show that the changed one was dropped,
  // whichever arrived first. The good record was already accepted once above, so a repeat is
  // queued again.
  P2PMessage bad = good;
  bad.Time += 1;
  a.sdk().Area()->SendP2pMsg(config::Msg_Text_ID, marvok::nodeStore::AddressFromB58String(b.id().nodeid), bad.Json());
  a.sdk().Area()->SendP2pMsg(config::Msg_Text_ID, marvok::nodeStore::AddressFromB58String(b.id().nodeid), good.Json());
  got = b.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Time, good.Time);
  EXPECT_FALSE(b.Next(300ms));

  // Without encryption the text travels as it is.
  a.sdk().Settings().IsEncrypt = false;
  b.sdk().Settings().IsEncrypt = false;
  auto plain = a.sdk().BuildP2PMessage(56, b.id().nodeid, b.id().curpub, "clear <text>");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->record.Message, "clear <text>");
  deliver(plain->record, a.id().nodeid);
  got = b.Next(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, "clear <text>");
}

TEST(SdkNetwork, AMessageBeforeTheIMLayerIsRegisteredIsNotQueued) {
  // Declared before the nodes so that it outlives them: the second node's start hook waits on it.
  Gate gate;
  SdkNode a;
  // The hook stops this node just before its IM layer is registered, which holds it in the state
  // between having a network session and being started.
  SdkNode c(0, [&] { gate.Wait(); });
  ASSERT_EQ(a.Run(kNobody), R"({"code":200,"data":"ok"})");
  ASSERT_EQ(c.Run("127.0.0.1:" + std::to_string(a.P2pPort())), R"({"code":200,"data":"ok"})");
  // Asks the network layer directly, because the SDK's own CheckOnline also wants the start mark
  // and would stay false here.
  ASSERT_TRUE(Eventually([&] { return c.sdk().Area()->CheckOnline(); }));
  EXPECT_FALSE(c.sdk().Start());
  EXPECT_FALSE(c.sdk().CheckOnline());  // a session, but not started
  auto built = a.sdk().BuildP2PMessage(3, c.id().nodeid, c.id().curpub, "early");
  ASSERT_TRUE(built);
  c.sdk().RecvMsgHandler(nullptr, {}, Incoming(a.id().nodeid, built->record.Json()));
  EXPECT_EQ(c.sdk().CH().Size(), 0u);
  gate.Open();
  ASSERT_TRUE(c.sdk().waitP2pStart());
  // The very same record is accepted now, so the earlier refusal came from the missing start mark
  // and not from the record. The first attempt was dropped, not kept for later, as the queue was
  // still empty after it.
  c.sdk().RecvMsgHandler(nullptr, {}, Incoming(a.id().nodeid, built->record.Json()));
  auto got = c.Next(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, "early");
}

TEST(SdkNetwork, WithoutAPeerTheOfflineCopyFailsAndTheEchoSaysSo) {
  SdkNode a;
  ASSERT_EQ(a.Run(kNobody), R"({"code":200,"data":"ok"})");
  ASSERT_TRUE(a.sdk().waitP2pStart());
  EXPECT_FALSE(a.sdk().CheckOnline());
  EXPECT_EQ(CheckOnline(a.sdk()), R"({"code":500,"data":"fail"})");
  SdkNode b;  // not started: only its identity is used
  // SendMsg returns true even though nobody can be reached: it only says that the message was
  // taken on. The outcome arrives later as the echo's Reach.
  ASSERT_TRUE(a.sdk().SendMsg(9876, b.id().nodeid, b.id().curpub, "invite"));
  auto echo = a.Next();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Reach, "false");
  EXPECT_EQ(echo->Id, 9876);
  EXPECT_EQ(echo->Message, "invite");
  EXPECT_TRUE(a.sdk().Start());  // the reconnect step sets it whatever its outcome
  // The upload works the same way: accepted at once, with the failure reported through the echo.
  ASSERT_TRUE(a.sdk().UpdateUserInfo(1, "info"));
  auto info = a.Next();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Reach, "false");
}

TEST(SdkNetwork, ALoneNodesFailedUserInfoUploadIsMadeAgainOnceItHasAPeer) {
  SdkNode a(28700);
  ASSERT_EQ(a.Run("127.0.0.1:28699"), R"({"code":200,"data":"ok"})");  // nobody there
  ASSERT_TRUE(a.sdk().waitP2pStart());
  ASSERT_TRUE(a.sdk().UpdateUserInfo(1, "first of the network"));
  auto info = a.Next();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Reach, "false");
  // The failed upload stays marked as not stored, and this is what the later retries depend on.
  EXPECT_FALSE(a.sdk().UserInfoStored());
  // A second node joins it: the upload is made again and the new node finds
  // the first one's user info on the network.
  SdkNode b(28750);
  ASSERT_EQ(b.Run("127.0.0.1:" + std::to_string(a.P2pPort())), R"({"code":200,"data":"ok"})");
  ASSERT_TRUE(b.sdk().waitP2pStart());
  // No new UpdateUserInfo call is made after the peer joins, so the stored mark can only come from
  // the node's own retry. The retry count checked next confirms this.
  ASSERT_TRUE(Eventually([&] { return a.sdk().UserInfoStored(); }));
  EXPECT_GT(a.sdk().UserInfoRetries(), 0);
  const auto aid = marvok::nodeStore::AddressFromB58String(a.id().nodeid);
  // The lookup is repeated until it succeeds, as an error, a null user or other content may simply
  // mean that the data has not reached the network yet.
  ASSERT_TRUE(Eventually([&] {
    auto [u, err] = b.sdk().IM()->GetUserInfoRemote(aid);
    return !err && u && u->Content == "first of the network";
  }));
}

TEST(SdkNetwork, OnlyTheExactReleaseWordStartsARealNetwork) {
  for (const char* word : {"release", "Release", "test"}) {
    SdkNode a;
    // Set after the SDK was created but before Run, so the network type is decided at the start.
    // The comparison is case-sensitive: "Release" with a capital still gives the test network.
    a.sdk().Settings().Release.Set(word);
    ASSERT_EQ(a.Run(kNobody), R"({"code":200,"data":"ok"})");
    auto want = std::string(word) == "release" ? marvok::nodeStore::NetType_release : marvok::nodeStore::NetType_test;
    EXPECT_EQ(a.sdk().Area()->NodeManager->NetType.load(), want) << word;
    // Starting must not change the identity: the running node has the id that was made at Init and
    // reported in its reply.
    EXPECT_EQ(a.sdk().Idinfo().Id, a.sdk().InitIdinfo()->Id);
    EXPECT_EQ(marvok::nodeStore::B58String(a.sdk().Idinfo().Id), a.id().nodeid);
  }
}

TEST(SdkNetwork, ReceiptsWaitingForRoomAreBounded) {
  Pair net;
  auto& a = net.a;
  auto& b = net.b;
  // One receipt may wait for room in the full queue; a further one has to be dropped.
  b.sdk().Settings().MaxRecvWaiting = 1;
  for (size_t i = 0; i < CHSize; i++) b.sdk().CH().Put(CHMsg{config::ChMsgSin, "{}"});
  auto built = a.sdk().BuildP2PMessage(1, b.id().nodeid, b.id().curpub, "one");
  ASSERT_TRUE(built);
  auto in = Incoming(a.id().nodeid, built->record.Json());
  std::atomic<bool> firstDone{false};
  // The handler blocks while the queue is full, so it runs in a thread of its own and reports its
  // return through firstDone.
  std::thread first([&] {
    b.sdk().RecvMsgHandler(nullptr, {}, in);
    firstDone = true;
  });
  // Gives the first handler time to reach its wait; otherwise the second call could become the one
  // permitted waiter and block this thread.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(firstDone.load());      // waits for room
  b.sdk().RecvMsgHandler(nullptr, {}, in);  // one waiter already: dropped at once
  EXPECT_EQ(b.sdk().CH().Size(), CHSize);
  // Taking one item leaves CHSize - 1, and the waiting receipt fills the gap, so the size is back
  // at CHSize after the join. The dropped receipt does not show up in it.
  ASSERT_TRUE(b.sdk().CH().Take());  // a reader makes room
  first.join();
  EXPECT_TRUE(firstDone.load());
  EXPECT_EQ(b.sdk().CH().Size(), CHSize);
}

TEST(SdkNetwork, SendMessageThroughTheWebServer) {
  Pair net;
  auto& a = net.a;
  auto& b = net.b;
  int port = a.StartWeb(28800);
  ASSERT_GT(port, 0);
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);

  // The same field is given in the query and in the form body, with different texts, to show that
  // the body's value wins.
  httplib::Params form{{"id", "12"}, {"to", b.id().nodeid}, {"topuk", b.id().curpub}, {"msg", "from the body"}};
  auto r = c.Post("/sendmessage?msg=from+the+query", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"code":200,"data":"ok"})");
  auto got = b.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, "from the body");
  EXPECT_EQ(got->Id, 12);
  auto echo = c.Get("/message");  // the sender's echo
  ASSERT_TRUE(echo);
  auto parsed = utils::json::Parse(echo->body);
  ASSERT_FALSE(parsed.err) << echo->body;
  EXPECT_EQ(parsed.value.items.at(0).i, 200);
  // The reply holds the record as a JSON node inside an array, so it is written out as text again
  // for the usual record parser.
  auto m = ParseP2PMessage(utils::json::Marshal(utils::json::Value::FromNode(parsed.value.items.at(1)).value));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Reach, "true");
  EXPECT_EQ(m->Message, "from the body");

  // Query values, an id that is not a number.
  std::string q = "/sendmessage?id=abc&to=" + b.id().nodeid + "&topuk=" + b.id().curpub + "&msg=q%26a";
  // An id that is not a number is taken as 0 and the message is still sent. The escaped %26
  // becomes part of the text, giving "q&a", and does not start another parameter.
  r = c.Get(q.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"code":200,"data":"ok"})");
  got = b.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Id, 0);
  EXPECT_EQ(got->Message, "q&a");

  // A form body over the HTTP library's own 8 KB form limit, and a
  // multipart form: both are read by the route.
  const std::string long_text(20 * 1024, 'l');
  httplib::Params big{{"id", "13"}, {"to", b.id().nodeid}, {"topuk", b.id().curpub}, {"msg", long_text}};
  r = c.Post("/sendmessage", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"code":200,"data":"ok"})");
  got = b.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, long_text);
  httplib::MultipartFormDataItems parts{{"id", "14", "", ""},
                                        {"to", b.id().nodeid, "", ""},
                                        {"topuk", b.id().curpub, "", ""},
                                        {"msg", "in parts", "", ""}};
  r = c.Post("/sendmessage", parts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"code":200,"data":"ok"})");
  got = b.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message, "in parts");
  EXPECT_EQ(got->Id, 14);

  // Missing values.
  for (const char* path : {"/sendmessage", "/sendmessage?to=x&topuk=y", "/sendmessage?msg=m&topuk=y"}) {
    r = c.Get(path);
    ASSERT_TRUE(r) << path;
    // Failure is told in the JSON body; the HTTP status stays 200, so a client has to read the
    // code field.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"code":500,"data":"fail"})") << path;
  }
}


// A socket that listens on host:port (SO_REUSEADDR, and SO_REUSEPORT when
// asked); -1 when the port cannot be had.
int HoldPort(uint16_t port, bool reusePort, const char* host) {
  // With port 0 the system picks a free port, which the caller reads back with getsockname. The
  // caller owns the returned descriptor and closes it; on failure it is closed here.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Two free neighbouring ports from the system, p and p + 1.
uint16_t FreePortPair() {
  // Makes up to 50 attempts and returns 0 when none succeeds. If the system hands out 40000, for
  // example, 40001 is tried while 40000 is still held; when that is taken, the loop starts again
  // with a new port. 65535 is skipped because it has no neighbour.
  for (int i = 0; i < 50; i++) {
    int a = HoldPort(0, false, "0.0.0.0");
    sockaddr_in got{};
    socklen_t n = sizeof got;
    getsockname(a, reinterpret_cast<sockaddr*>(&got), &n);
    uint16_t p = ntohs(got.sin_port);
    int b = p < 65535 ? HoldPort(p + 1, false, "0.0.0.0") : -1;
    close(a);
    if (b >= 0) {
      close(b);
      // Both sockets are closed at this point, as the caller needs the first port for its holder
      // and the second for the server under test.
      return p;
    }
  }
  return 0;
}

// Whatever holds a server's first port (a plain socket, one with
// SO_REUSEPORT, another node's same server), the server moves to the next
// port and says so on the console; no connection reaches the holder.
TEST(PortMoves, EachServerMovesToTheNextFreePortWhateverHoldsItsPort) {
  enum class Holder { kPlain, kReusePort, kSecondNode };
  enum class Server { kWeb, kGroup, kP2p };
  struct Case {
    Server server;
    Holder holder;
    const char* what;
  };
  const Case cases[] = {
      {Server::kWeb, Holder::kPlain, "web, plain socket"},
      {Server::kWeb, Holder::kReusePort, "web, SO_REUSEPORT socket"},
      {Server::kWeb, Holder::kSecondNode, "web, a second node"},
      {Server::kGroup, Holder::kPlain, "group, plain socket"},
      {Server::kGroup, Holder::kReusePort, "group, SO_REUSEPORT socket"},
      {Server::kGroup, Holder::kSecondNode, "group, a second node"},
      {Server::kP2p, Holder::kPlain, "p2p, plain socket"},
      {Server::kP2p, Holder::kReusePort, "p2p, SO_REUSEPORT socket"},
      {Server::kP2p, Holder::kSecondNode, "p2p, a second node"},
  };
  group_test::FakeNet net;
  group_test::FakePeer peer{net, 0};
  GroupSdk groups{peer};
  auto nodeid = [] { return std::string("{}"); };
  for (const auto& c : cases) {
    // Created anew for each case, so the counts of matching console lines below cover this case
    // only.
    group_test::PlainLines lines;
    const uint16_t port = FreePortPair();
    ASSERT_NE(port, 0) << c.what;
    int held = -1;
    std::unique_ptr<SdkNode> other;
    std::unique_ptr<groupmsg::GroupServer> otherGroup;
    std::thread otherGroupRun;
    if (c.holder != Holder::kSecondNode) {
      // On Linux, sockets that all set SO_REUSEPORT may listen on one port and share its
      // connections. A server that set the option too could then bind without an error and lose
      // requests to the holder, which is why this kind is tried separately.
      held = HoldPort(port, c.holder == Holder::kReusePort,
                      c.holder == Holder::kReusePort ? "0.0.0.0" : "127.0.0.1");
      ASSERT_GE(held, 0) << c.what;
    } else if (c.server == Server::kGroup) {
      otherGroup = std::make_unique<groupmsg::GroupServer>(groups, nodeid);
      otherGroupRun = std::thread([&, port] { otherGroup->Run(port); });
      ASSERT_TRUE(Eventually([&] { return otherGroup->Port() != 0; })) << c.what;
      // The other node must really sit on the port; had it moved on itself, the case would prove
      // nothing.
      ASSERT_EQ(otherGroup->Port(), port) << c.what;
    } else if (c.server == Server::kWeb) {
      other = std::make_unique<SdkNode>();
      ASSERT_EQ(other->StartWeb(port), port) << c.what;
    } else {
      other = std::make_unique<SdkNode>(port);
      other->Run(kNobody);
      ASSERT_EQ(other->P2pPort(), port) << c.what;
    }
    int got = -1;
    if (c.server == Server::kWeb) {
      SdkNode node;
      got = node.StartWeb(port);
      EXPECT_EQ(got, port + 1) << c.what;
      // The setting follows the port that was really bound, so code that reads it later finds the
      // running server.
      EXPECT_EQ(node.sdk().Settings().WebPort.load(), port + 1) << c.what;
      EXPECT_EQ(lines.Matching("SDK web server: http://127.0.0.1:" + std::to_string(port + 1)).size(), 1u) << c.what;
      // Every request reaches this node.
      for (int i = 0; i < 5; i++) {
        // Each round puts one item in this node's queue and one request takes it out. A request
        // that reached the holder instead would leave its item behind, and the size check after
        // the loop would show it.
        node.sdk().CH().Put(CHMsg{config::ChMsgSin, P2PMessage{}.Json()});
        httplib::Client cli("127.0.0.1", got);
        cli.set_read_timeout(20, 0);
        auto r = cli.Get("/message");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 200) << c.what;
      }
      EXPECT_EQ(node.sdk().CH().Size(), 0u);
    } else if (c.server == Server::kGroup) {
      groupmsg::GroupServer server{groups, nodeid};
      // Run keeps its thread until Stop, so the port is polled from here; it reads 0 until the
      // server has bound one.
      std::thread run([&] { server.Run(port); });
      EXPECT_TRUE(Eventually([&] { return server.Port() != 0; })) << c.what;
      got = server.Port();
      EXPECT_EQ(got, port + 1) << c.what;
      // The console shows the failed bind on the first port once, then the start line with the
      // port after it.
      EXPECT_EQ(lines.Matching("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind:").size(), 1u) << c.what;
      EXPECT_EQ(lines.Matching("================= Group Server Start: " + std::to_string(port + 1) +
                               " =================").size(),
                1u)
          << c.what;
      server.Stop();
      run.join();
    } else {
      SdkNode node(port);
      node.Run(kNobody);
      got = node.P2pPort();
      EXPECT_EQ(got, port + 1) << c.what;
    }
    // The holder is released only after the server has settled on its port, or the first port
    // might have become free in time. The other group server is stopped before its thread is
    // joined, since Run would not return otherwise.
    if (held >= 0) close(held);
    if (otherGroup) {
      otherGroup->Stop();
      otherGroupRun.join();
    }
  }
}

}  // namespace
}  // namespace mobile::sdk
