// The in-memory store of skipped keys, and its two pruning rules.
#include "marvok/message_center/security_signal/doubleratchet/keys_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

using testing::KeyFill;

const Key kH1 = KeyFill(1), kH2 = KeyFill(2);

TEST(KeysStorageInMemoryTest, PutGetCountDelete) {
  KeysStorageInMemory s;
  EXPECT_FALSE(s.Get(kH1, 0).value.found);
  EXPECT_EQ(s.Count(kH1).value, 0u);
  ASSERT_FALSE(s.Put("S", kH1, 0, KeyFill(10), 0));
  ASSERT_FALSE(s.Put("S", kH1, 1, KeyFill(11), 1));
  ASSERT_FALSE(s.Put("S", kH1, 1, KeyFill(12), 2));  // replaces
  ASSERT_FALSE(s.Put("S", kH2, 5, KeyFill(13), 3));
  EXPECT_EQ(s.Count(kH1).value, 2u);
  auto got = s.Get(kH1, 1).value;
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.mk, KeyFill(12));

  SkippedKeys all = s.All().value;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[kH2][5], KeyFill(13));
  all[kH1].clear();  // a copy: the store is untouched
  EXPECT_EQ(s.Count(kH1).value, 2u);

  EXPECT_FALSE(s.DeleteMk(kH2, 99));
  EXPECT_FALSE(s.DeleteMk(KeyFill(77), 0));
  EXPECT_FALSE(s.DeleteMk(kH2, 5));
  EXPECT_EQ(s.All().value.count(kH2), 0u);  // emptied table removed
  EXPECT_FALSE(s.Get(kH2, 5).value.found);
}

TEST(KeysStorageInMemoryTest, TruncateKeepsNewestOfSession) {
  KeysStorageInMemory s;
  for (uint64_t i = 0; i < 6; ++i) s.Put("S", i % 2 ? kH1 : kH2, i, KeyFill(static_cast<uint8_t>(i)), 10 + i);
  s.Put("other", kH1, 100, KeyFill(99), 0);
  EXPECT_FALSE(s.TruncateMks("S", 6));
  EXPECT_EQ(s.Count(kH1).value + s.Count(kH2).value, 7u);
  EXPECT_FALSE(s.TruncateMks("S", 2));
  SkippedKeys all = s.All().value;
  // Sequence numbers 14 and 15 (messages 4 and 5) stay, and the other session's key.
  EXPECT_EQ(all[kH2].size(), 1u);
  EXPECT_EQ(all[kH2].count(4), 1u);
  EXPECT_EQ(all[kH1].size(), 2u);
  EXPECT_EQ(all[kH1].count(5), 1u);
  EXPECT_EQ(all[kH1].count(100), 1u);
  EXPECT_FALSE(s.TruncateMks("S", 0));
  all = s.All().value;
  EXPECT_EQ(all[kH2].size(), 0u);  // emptied inner tables stay in place
  EXPECT_EQ(all.count(kH2), 1u);
  EXPECT_EQ(all[kH1].size(), 1u);
}

TEST(KeysStorageInMemoryTest, DeleteOldMksUpToAndIncluding) {
  KeysStorageInMemory s;
  for (uint64_t i = 0; i < 5; ++i) s.Put("S", kH1, i, KeyFill(static_cast<uint8_t>(i)), i);
  s.Put("T", kH1, 50, KeyFill(50), 0);
  EXPECT_FALSE(s.DeleteOldMks("S", 2));
  SkippedKeys all = s.All().value;
  EXPECT_EQ(all[kH1].size(), 3u);
  EXPECT_EQ(all[kH1].count(2), 0u);
  EXPECT_EQ(all[kH1].count(3), 1u);
  EXPECT_EQ(all[kH1].count(50), 1u);
}

}  // namespace
// The store skips walks it can prove useless (by its size and lowest
// sequence number): a random mix of every operation, with two session ids,
// must leave it exactly as a plain model that always walks.
TEST(KeysStorageInMemoryTest, PruningAgreesWithModel) {
  struct Entry {
    Key mk;
    uint64_t seq;
    std::string sid;
  };
  std::map<Key, std::map<uint64_t, Entry>> model;
  KeysStorageInMemory s;
  uint32_t x = 12345;
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  uint64_t seq = 0;
  for (int i = 0; i < 20000; ++i) {
    const Key hk = KeyFill(static_cast<uint8_t>(1 + rnd(3)));
    const std::string sid = rnd(8) == 0 ? "T" : "S";
    switch (rnd(10)) {
      case 0: {  // keep the newest n of sid
        const int64_t n = rnd(40);
        std::vector<uint64_t> seqs;
        for (auto& [h, inner] : model)
          for (auto& [num, e] : inner)
            if (e.sid == sid) seqs.push_back(e.seq);
        if (static_cast<int64_t>(seqs.size()) > n) {
          std::sort(seqs.begin(), seqs.end());
          const uint64_t last = seqs[seqs.size() - static_cast<size_t>(n) - 1];
          for (auto& [h, inner] : model)
            std::erase_if(inner, [&](const auto& e) { return e.second.sid == sid && e.second.seq <= last; });
        }
        ASSERT_FALSE(s.TruncateMks(sid, n));
        break;
      }
      case 1: {
        const uint64_t until = seq - std::min<uint64_t>(seq, rnd(60));
        for (auto& [h, inner] : model)
          std::erase_if(inner, [&](const auto& e) { return e.second.sid == sid && e.second.seq <= until; });
        ASSERT_FALSE(s.DeleteOldMks(sid, until));
        break;
      }
      case 2: {
        const uint64_t num = rnd(50);
        if (auto it = model.find(hk); it != model.end()) {
          it->second.erase(num);
          if (it->second.empty()) model.erase(it);
        }
        ASSERT_FALSE(s.DeleteMk(hk, num));
        break;
      }
      default: {
        const uint64_t num = rnd(50);
        const Key mk = KeyFill(static_cast<uint8_t>(rnd(200)));
        model[hk][num] = Entry{mk, seq, sid};
        ASSERT_FALSE(s.Put(sid, hk, num, mk, seq++));
      }
    }
    SkippedKeys want;
    std::vector<HeaderKeyNumber> wantHeaders;
    for (auto& [h, inner] : model) {
      auto& dst = want[h];
      for (auto& [num, e] : inner) dst[num] = e.mk;
      if (!inner.empty()) wantHeaders.push_back({h, inner.begin()->first});
    }
    ASSERT_EQ(s.All().value, want) << "step " << i;
    auto headers = s.HeaderKeys().value;
    ASSERT_EQ(headers.size(), wantHeaders.size());
    for (size_t k = 0; k < headers.size(); ++k) {
      EXPECT_EQ(headers[k].hk, wantHeaders[k].hk);
      EXPECT_EQ(headers[k].firstNum, wantHeaders[k].firstNum);
    }
  }
}

}  // namespace marvok::message_center::security_signal::doubleratchet
