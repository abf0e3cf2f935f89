/*
 * Runs the TCP connections, listeners and address helpers against real loopback sockets. The
 * connection tests start from Connect, which dials a listener and hands back both ends, so that a
 * test can write on one and check what arrives or fails on the other. Calls that may block run
 * through std::async, while the test thread reads, waits or closes. No state is shared between
 * tests, and a listener asks for port 0, so that the system picks a free port.
 */
#include "marvok/engine/socket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "marvok/engine/packet.h"

namespace {

using namespace std::chrono_literals;
using marvok::engine::Conn;
using Clock = std::chrono::steady_clock;

struct Loopback {
  std::shared_ptr<marvok::engine::Listener> lis;
  std::shared_ptr<Conn> client, server;
};

// ASSERT_ macros need a function returning void, so failures here are recorded with EXPECT_ and
// the function goes on.
Loopback Connect() {
  Loopback lb;
  auto l = marvok::engine::ListenTCP4("127.0.0.1", 0);
  EXPECT_TRUE(l.err.ok()) << l.err.Text();
  auto lis = l.value;
  lb.lis = lis;
  // Accept blocks until someone dials, so it waits in its own thread. The lambda holds its own
  // reference to the listener.
  auto fut = std::async(std::launch::async, [lis] { return lis->Accept(); });
  auto d = marvok::engine::DialTimeout("127.0.0.1", lis->Port(), 3000ms);
  EXPECT_TRUE(d.ok()) << d.err.Text();
  lb.client = d.value;
  auto a = fut.get();
  EXPECT_TRUE(a.ok()) << a.err.Text();
  lb.server = a.value;
  return lb;
}

TEST(Socket, ReadsExactlyAcrossPiecesAndTellsEndsApart) {
  auto lb = Connect();
  EXPECT_EQ(lb.client->RemoteAddr(), "127.0.0.1:" + std::to_string(lb.lis->Port()));
  EXPECT_EQ(lb.server->RemoteAddr(), lb.client->LocalAddr());
  // A large piece (read past the internal buffer) and small ones.
  std::string big(200000, 'b');
  ASSERT_TRUE(lb.client->WriteBatch({"ab", "cd", big}).ok());
  ASSERT_TRUE(lb.client->Write("xyz").ok());
  char four[4];
  // Four bytes span the pieces "ab" and "cd": the reader sees one stream, without the writer's
  // piece boundaries.
  ASSERT_TRUE(lb.server->ReadFull(four, 4).ok());
  EXPECT_EQ(std::string(four, 4), "abcd");
  std::string got(big.size(), '\0');
  ASSERT_TRUE(lb.server->ReadFull(got.data(), got.size()).ok());
  EXPECT_EQ(got, big);
  char two[2];
  ASSERT_TRUE(lb.server->ReadFull(two, 2).ok());
  // Two of the three bytes of "xyz" are read by now, so "z" is still to come. The next read wants
  // two bytes, gets one and ends as an unexpected EOF; the one after it finds nothing at all and
  // gets the plain EOF.
  lb.client->Close();
  char rest[2];
  EXPECT_EQ(lb.server->ReadFull(rest, 2).Text(), marvok::engine::ERROR_unexpected_EOF);
  EXPECT_EQ(lb.server->ReadFull(rest, 1).Text(), marvok::engine::ERROR_EOF);
}

TEST(Socket, AWriteThatMustNotWaitTakesEveryPieceTheSocketHasRoomFor) {
  // A batch of queued frames comes as many pieces; a full socket takes part.
  for (size_t pieceBytes : {size_t(3), size_t(100000)}) {
    SCOPED_TRACE(pieceBytes);
    auto lb = Connect();
    std::vector<std::string> owned;
    for (int i = 0; i < 300; ++i) owned.emplace_back(pieceBytes, static_cast<char>('a' + i % 26));
    // The views point into the strings of owned, so they are made only once it has stopped
    // growing; a reallocation would move short strings.
    std::vector<std::string_view> pieces(owned.begin(), owned.end());
    std::string all;
    for (auto& p : owned) all += p;
    auto r = lb.client->TryWriteBatch(pieces);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    // 300 pieces of 3 bytes are 900 bytes, which must be taken whole despite the number of pieces.
    // With 100000 bytes each the batch is 30 million bytes, and any non-empty part will do.
    if (pieceBytes < 10) EXPECT_EQ(r.value, all.size());
    EXPECT_GT(r.value, 0u);
    EXPECT_LE(r.value, all.size());
    // Asks for just the bytes that were taken; a longer read would wait for data that was never
    // sent.
    std::string got(r.value, '\0');
    ASSERT_TRUE(lb.server->ReadFull(got.data(), got.size()).ok());
    EXPECT_EQ(got, all.substr(0, r.value));
  }
}

TEST(Socket, LargeReadsAndTheSmallOnesAfterThemKeepTheStreamInOrder) {
  // A large read may take the start of what follows into the internal
  // buffer; every byte must still come out once, in order, whatever the
  // sizes and however the stream arrives.
  auto lb = Connect();
  const std::vector<size_t> sizes = {8, 70000, 8, 5, 20000, 1, 16384, 16383, 3, 65536, 8, 100, 200000, 2};
  std::string stream;
  // The letters cycle and start 7 further on for each read, so read 1 begins with 'h'. A single
  // repeated letter would hide bytes out of order.
  for (size_t i = 0; i < sizes.size(); ++i)
    for (size_t k = 0; k < sizes[i]; ++k) stream.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
  // The writer needs its own thread, as it can block until the reader makes room. Its steps run
  // 777, 2332, 6997, 20992, 12977 and so on; the added 1 keeps a step from being zero, and substr
  // cuts the last one to what is left.
  auto writer = std::async(std::launch::async, [&] {
    // In uneven pieces, so that reads end anywhere.
    for (size_t at = 0, step = 777; at < stream.size(); at += step, step = step * 3 % 50000 + 1)
      if (!lb.client->Write(std::string_view(stream).substr(at, step)).ok()) return false;
    return true;
  });
  size_t at = 0;
  for (size_t n : sizes) {
    std::string got(n, '\0');
    ASSERT_TRUE(lb.server->ReadFull(got.data(), n).ok());
    ASSERT_EQ(got, stream.substr(at, n)) << "read of " << n << " at " << at;
    at += n;
  }
  EXPECT_TRUE(writer.get());
}

TEST(Socket, DeadlineTurnsASilentPeerIntoTimeout) {
  auto lb = Connect();
  // The deadline is a point in time, not a duration.
  lb.server->SetDeadline(Clock::now() + 50ms);
  auto start = Clock::now();
  char b;
  EXPECT_EQ(lb.server->ReadFull(&b, 1).Text(), marvok::engine::ERROR_io_timeout);
  EXPECT_LT(Clock::now() - start, 2s);
  // Cleared, the read waits again for data.
  lb.server->SetDeadline(std::nullopt);
  ASSERT_TRUE(lb.client->Write("k").ok());
  ASSERT_TRUE(lb.server->ReadFull(&b, 1).ok());
  EXPECT_EQ(b, 'k');
}

TEST(Socket, CloseWakesABlockedReaderAndWriter) {
  auto lb = Connect();
  auto reader = std::async(std::launch::async, [&] {
    char b;
    return lb.server->ReadFull(&b, 1);
  });
  // The peer never reads: the writer blocks once the buffers are full.
  auto writer = std::async(std::launch::async, [&] {
    std::string chunk(1 << 20, 'w');
    for (;;)
      if (auto err = lb.server->Write(chunk)) return err;
  });
  // Gives both threads time to block before the close.
  std::this_thread::sleep_for(50ms);
  lb.server->Close();
  ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(reader.get().Text(), marvok::engine::ERROR_closed_conn);
  ASSERT_EQ(writer.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(writer.get().Text(), marvok::engine::ERROR_closed_conn);
  EXPECT_TRUE(lb.server->Closed());
}

TEST(Socket, WritingToAClosedPeerFailsWithoutSignal) {
  auto lb = Connect();
  lb.server->Close();
  utils::Error err;
  std::string chunk(64 * 1024, 'x');
  // The first writes can succeed, since they only fill the local send buffer before the peer's
  // reset is seen. Up to 200 chunks, 12.5 MiB in all, are tried until one fails.
  for (int i = 0; i < 200 && !err; ++i) err = lb.client->Write(chunk);
  EXPECT_TRUE(err);  // and the process is still here
}

TEST(Socket, ListenerCloseWakesAccept) {
  auto l = marvok::engine::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(l.err.ok());
  auto lis = l.value;
  auto fut = std::async(std::launch::async, [lis] { return lis->Accept(); });
  std::this_thread::sleep_for(20ms);
  lis->Close();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(fut.get().err);
  EXPECT_TRUE(lis->Closed());
}

TEST(Socket, ListenAndDialErrors) {
  auto [lis, err] = marvok::engine::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(err.ok());
  uint16_t port = lis->Port();
  auto again = marvok::engine::ListenTCP4("127.0.0.1", port);
  EXPECT_TRUE(again.err);
  EXPECT_NE(again.err.Text().find("address already in use"), std::string::npos) << again.err.Text();
  // Ports end at 65535. Cut to 16 bits, 70000 would pass as 4464, so it has to be an error.
  EXPECT_TRUE(marvok::engine::ListenTCP4("127.0.0.1", 70000).err);
  EXPECT_TRUE(marvok::engine::ListenTCP4("::1", 0).err);  // IPv4 only
  // Frees the port, so that the dial below finds nobody listening.
  lis->Close();
  lis.reset();
  auto start = Clock::now();
  auto d = marvok::engine::DialTimeout("127.0.0.1", port, 3000ms);
  EXPECT_TRUE(d.err);
  EXPECT_NE(d.err.Text().find("refused"), std::string::npos) << d.err.Text();
  // Well under the 3 s dial limit: the refusal is reported at once, not waited out.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Socket, PairCarriesFrames) {
  auto [pair, err] = marvok::engine::SocketPair();
  ASSERT_TRUE(err.ok());
  utils::Bytes d = "head", dp = "body";
  ASSERT_TRUE(pair.first->Write(marvok::engine::MarshalPacket(9, &d, &dp).value).ok());
  auto p = marvok::engine::RecvPackage(*pair.second);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value.MsgID, 9u);
  EXPECT_EQ(p.value.Data, d);
  EXPECT_EQ(p.value.Dataplus, dp);
}

TEST(Socket, JoinAndSplitHostPort) {
  EXPECT_EQ(marvok::engine::JoinHostPort("10.0.0.7", 19975), "10.0.0.7:19975");
  // An IPv6 host has colons of its own, so brackets mark where it ends.
  EXPECT_EQ(marvok::engine::JoinHostPort("fd00::7", 19975), "[fd00::7]:19975");
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  // An empty host or port is accepted as long as the colon is there. A missing port, a bare host
  // with colons, an unclosed bracket and text between the bracket and the colon are errors.
  const Case cases[] = {
      {"10.0.0.7:19975", "10.0.0.7", "19975", true},
      {"[fd00::7]:19975", "fd00::7", "19975", true},
      {":80", "", "80", true},
      {"host:", "host", "", true},
      {"10.0.0.7", "", "", false},
      {"fd00::7:19975", "", "", false},
      {"[fd00::7]", "", "", false},
      {"[fd00::7:1", "", "", false},
      {"[a]b:1", "", "", false},
  };
  for (auto& c : cases) {
    auto r = marvok::engine::SplitHostPort(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(r.value, std::make_pair(c.host, c.port)) << c.in;
  }
}

}  // namespace
