/*
 * Tests how Upnp asks a gateway to remove port mappings and how its own record follows the
 * answers. FakeGateway runs an httplib server on a separate thread, stores each POST and answers
 * 200, or 500 for ports given to Refuse. A test builds a client with NewUpnp, calls DelPortMapping
 * or Reclaim, then compares Requests() with what should have been sent and ListsOf with what
 * should still be recorded. The rule under test is that an entry leaves the record only after the
 * gateway accepted its removal. Plain sockets stand in for a closed port and for a peer that never
 * answers.
 */
#include "marvok/upnp/upnp.h"

#include "utils/httplib.h"
#include "utils/plainlog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace marvok::upnp {
namespace {

// A gateway on 127.0.0.1 that records every request it gets and refuses the
// external ports it is told to.
class FakeGateway {
 public:
  struct Seen {
    std::string method, path, body;
    httplib::Headers headers;
  };

  FakeGateway() {
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      // Stored before the refusal check, so refused requests also show up in Requests().
      seen_.push_back({req.method, req.path, req.body, req.headers});
      // The tag in front and the "<" behind make the match exact: refusing 1998 does not refuse a
      // body with 19980.
      for (int p : refuse_)
        if (req.body.find("<NewExternalPort>" + std::to_string(p) + "<") != std::string::npos) {
          res.status = 500;
          return;
        }
      res.status = 200;
      res.set_content("<ok/>", "text/xml");
    });
    // Binding happens before the thread starts, so port_ is known and Host() is valid once the
    // constructor returns. listen_after_bind blocks until stop(), hence the thread, and the loop
    // below waits until the server really runs.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeGateway() {
    // stop() makes listen_after_bind return; without it join() would wait forever. Joining here
    // also ends the thread before the members it uses are destroyed.
    srv_.stop();
    th_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  void Refuse(int port) {
    std::lock_guard<std::mutex> lk(mu_);
    refuse_.insert(port);
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  // Guards seen_ and refuse_, which the server's handler and the test thread both use.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::set<int> refuse_;
};

// The (external port, protocol) pairs that the gateway was asked to remove.
std::vector<std::pair<std::string, std::string>> Removals(const std::vector<FakeGateway::Seen>& seen) {
  auto field = [](const std::string& body, const std::string& tag) {
    auto a = body.find("<" + tag + ">");
    auto b = body.find("</" + tag + ">");
    // A missing tag yields "?", which matches no expected port or protocol, so the comparison
    // fails with a readable value.
    if (a == std::string::npos || b == std::string::npos) return std::string("?");
    // Skips the opening tag: for NewProtocol that is 11 letters plus the two angle brackets, 13
    // characters.
    a += tag.size() + 2;
    return body.substr(a, b - a);
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : seen) out.emplace_back(field(s.body, "NewExternalPort"), field(s.body, "NewProtocol"));
  return out;
}

// Builds a client with the gateway set directly, so no discovery is needed. The short time-outs
// bound how long a failing call can hold up a test.
std::unique_ptr<Upnp> NewUpnp(const std::string& host) {
  auto u = std::make_unique<Upnp>();
  u->Gateway = std::make_shared<Gateway>();
  u->Gateway->Host = host;
  u->CtrlUrl = "/upnp/control/WANIPConn1";
  u->ConnectTimeout = std::chrono::milliseconds(500);
  u->ReadTimeout = std::chrono::milliseconds(500);
  u->WriteTimeout = std::chrono::milliseconds(500);
  return u;
}

// Reads one protocol's lists from a snapshot: index 0 holds the first argument of addMapping,
// index 1 the second, the remote port. A protocol without an entry gives a default Lists.
MappingPortStruct::Lists ListsOf(Upnp& u, const std::string& proto) {
  auto rec = u.MappingPort.Snapshot();
  auto it = rec.find(proto);
  return it == rec.end() ? MappingPortStruct::Lists{} : it->second;
}

TEST(UpnpRequest, BodyIsTheSoapDeletePortMappingEnvelope) {
  EXPECT_EQ(DelPortMapping::buildBody(19980, "TCP"),
            "<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<SOAP-ENV:Body>"
            "<m:DeletePortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewExternalPort>19980</NewExternalPort>"
            "<NewProtocol>TCP</NewProtocol>"
            "<NewRemoteHost></NewRemoteHost>"
            "</m:DeletePortMapping>"
            "</SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>");
}

// The attribute value brings its own quotes, so 'v' is written as it stands, and the node's
// content comes before its children.
TEST(UpnpRequest, NodeWritesNamesContentsAndAttributesUnescaped) {
  Node n{"a", "x<y", {{"k", "'v'"}}, {}};
  n.AddChild(Node{"b", "", {}, {}});
  EXPECT_EQ(n.BuildXML(), "<a k='v'>x<y<b></b></a>");
}

TEST(UpnpRequest, GatewayGetsPostWithHeadersAndBody) {
  FakeGateway gw;
  auto u = NewUpnp(gw.Host());
  ASSERT_TRUE(u->DelPortMapping(19980, "TCP"));
  auto seen = gw.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/upnp/control/WANIPConn1");
  EXPECT_EQ(r.body, DelPortMapping::buildBody(19980, "TCP"));
  // Headers is a multimap, so the count also catches a header sent twice, which a plain lookup
  // would miss.
  auto one = [&](const std::string& k) {
    EXPECT_EQ(r.headers.count(k), 1u) << k;
    auto it = r.headers.find(k);
    return it == r.headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(one("Accept"), "text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2");
  EXPECT_EQ(one("SOAPAction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"");
  EXPECT_EQ(one("Content-Type"), "text/xml");
  EXPECT_EQ(one("Connection"), "Close");
  EXPECT_EQ(one("Content-Length"), std::to_string(r.body.size()));
}

TEST(UpnpMappings, RecordAndForgetKeepOrderAndOtherProtocol) {
  MappingPortStruct m;
  m.delMapping(1, "TCP");  // no record yet: nothing happens
  EXPECT_FALSE(m.mappingPorts.has_value());
  m.addMapping(19980, 19980, "TCP");
  m.addMapping(19981, 20001, "TCP");
  m.addMapping(19982, 20002, "TCP");
  m.addMapping(5000, 6000, "UDP");
  m.delMapping(19980, "TCP");
  auto rec = m.Snapshot();
  // Removing 19980 takes the first entry out of both lists, so the two stay paired by index: 19981
  // with 20001, 19982 with 20002.
  EXPECT_EQ(rec["TCP"][0], (std::vector<int>{19981, 19982}));
  EXPECT_EQ(rec["TCP"][1], (std::vector<int>{20001, 20002}));
  EXPECT_EQ(rec["UDP"][0], (std::vector<int>{5000}));
  EXPECT_EQ(rec["UDP"][1], (std::vector<int>{6000}));
  m.delMapping(6000, "TCP");  // a UDP remote port named with the other protocol
  EXPECT_EQ(m.Snapshot()["UDP"][1], (std::vector<int>{6000}));
}

TEST(UpnpDelPortMapping, SuccessPrintsTheRemovedRemotePort) {
  FakeGateway gw;
  auto u = NewUpnp(gw.Host());
  std::vector<std::string> lines;
  std::mutex mu;
  utils::plainlog::SetOutput([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(l);
  });
  gw.Refuse(20001);
  EXPECT_TRUE(u->DelPortMapping(19980, "TCP"));
  EXPECT_FALSE(u->DelPortMapping(20001, "TCP"));
  // Resets the output before the assertions, because the lambda refers to locals of this test and
  // a failing ASSERT returns at once.
  utils::plainlog::SetOutput(nullptr);
  // One line for two calls: the refused removal of 20001 prints nothing here.
  ASSERT_EQ(lines.size(), 1u);
  const std::string want = "删除了一个端口映射： remote: 19980\n";
  ASSERT_GE(lines[0].size(), want.size());
  // Only the end of the line is compared, so a prefix before the message does not matter.
  EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want);
}

TEST(UpnpReclaim, NothingRecordedSendsNothing) {
  FakeGateway gw;
  auto u = NewUpnp(gw.Host());
  u->Reclaim();
  EXPECT_TRUE(gw.Requests().empty());
}

TEST(UpnpReclaim, RemovesTcpInOrderThenUdpAndEmptiesRecord) {
  FakeGateway gw;
  auto u = NewUpnp(gw.Host());
  // UDP is recorded first, yet TCP must be removed first, so the expected order cannot come from
  // insertion order. The pair 19981/20001 shows that the remote port is the one sent.
  u->MappingPort.addMapping(19980, 19980, "UDP");
  u->MappingPort.addMapping(19980, 19980, "TCP");
  u->MappingPort.addMapping(19981, 20001, "TCP");
  u->Reclaim();
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Removals(gw.Requests()),
            (std::vector<P>{{"19980", "TCP"}, {"20001", "TCP"}, {"19980", "UDP"}}));
  EXPECT_TRUE(ListsOf(*u, "TCP")[1].empty());
  EXPECT_TRUE(ListsOf(*u, "UDP")[1].empty());
}

TEST(UpnpReclaim, RefusedRemovalStaysRecordedAndWalkGoesOn) {
  FakeGateway gw;
  gw.Refuse(20001);
  auto u = NewUpnp(gw.Host());
  u->MappingPort.addMapping(19980, 19980, "TCP");
  u->MappingPort.addMapping(19981, 20001, "TCP");
  u->MappingPort.addMapping(19982, 20002, "TCP");
  u->Reclaim();
  // Three requests prove that the refusal of the second port did not stop the walk; only its pair,
  // 19981 and 20001, remains.
  EXPECT_EQ(gw.Requests().size(), 3u);
  EXPECT_EQ(ListsOf(*u, "TCP")[0], (std::vector<int>{19981}));
  EXPECT_EQ(ListsOf(*u, "TCP")[1], (std::vector<int>{20001}));
}

TEST(UpnpDelPortMapping, FirstOfThreeLeavesTheRestInOrder) {
  FakeGateway gw;
  auto u = NewUpnp(gw.Host());
  u->MappingPort.addMapping(1, 11, "TCP");
  u->MappingPort.addMapping(2, 12, "TCP");
  u->MappingPort.addMapping(3, 13, "TCP");
  u->MappingPort.addMapping(4, 14, "UDP");
  EXPECT_TRUE(u->DelPortMapping(11, "TCP"));
  EXPECT_EQ(ListsOf(*u, "TCP")[1], (std::vector<int>{12, 13}));
  EXPECT_EQ(ListsOf(*u, "TCP")[0], (std::vector<int>{2, 3}));
  EXPECT_EQ(ListsOf(*u, "UDP")[1], (std::vector<int>{14}));
  // An unrecorded port is still asked for; the record stays as it is.
  EXPECT_TRUE(u->DelPortMapping(99, "TCP"));
  EXPECT_EQ(gw.Requests().size(), 2u);
  EXPECT_EQ(ListsOf(*u, "TCP")[1], (std::vector<int>{12, 13}));
}

TEST(UpnpDelPortMapping, RefusedOrUnreachableGatewayKeepsRecord) {
  FakeGateway gw;
  gw.Refuse(11);
  auto u = NewUpnp(gw.Host());
  u->MappingPort.addMapping(1, 11, "TCP");
  EXPECT_FALSE(u->DelPortMapping(11, "TCP"));
  EXPECT_EQ(ListsOf(*u, "TCP")[1], (std::vector<int>{11}));

  // No gateway at all, and a gateway port nobody listens on.
  Upnp none;
  // This Upnp has no Gateway set, so the call must fail without one to contact.
  none.MappingPort.addMapping(1, 11, "TCP");
  EXPECT_FALSE(none.DelPortMapping(11, "TCP"));
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is zero, so the system picks a free port; getsockname then reads back which one, and
  // closing the socket leaves it without a listener.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);  // the port is now closed
  auto closed = NewUpnp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  closed->MappingPort.addMapping(1, 11, "TCP");
  EXPECT_FALSE(closed->DelPortMapping(11, "TCP"));
  EXPECT_EQ(ListsOf(*closed, "TCP")[1], (std::vector<int>{11}));
}

TEST(UpnpDelPortMapping, SilentGatewayFailsWithinReadTimeout) {
  // Accepts the connection (backlog) but never answers.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes connections for a listening socket even though accept is never called, so
  // connecting succeeds and the wait falls on the read.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto u = NewUpnp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  u->ReadTimeout = std::chrono::milliseconds(200);
  u->MappingPort.addMapping(1, 11, "TCP");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(u->DelPortMapping(11, "TCP"));
  // Far above the 200 ms read time-out, so a slow machine does not fail the test while a call that
  // hangs does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // No answer counts like a refusal: the mapping may still exist at the gateway, so it stays
  // recorded.
  EXPECT_EQ(ListsOf(*u, "TCP")[1], (std::vector<int>{11}));
  ::close(s);
}

}  // namespace
}  // namespace marvok::upnp
