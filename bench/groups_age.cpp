// What an old group costs beside a new one, on one node:
//
//  * pull: GetGroupMsg_DB on a serving node's store holding 100,000 messages
//    of one group whose member list has 1 or 1,000 versions, for a member at
//    rest (nothing new) and for one a page (100 messages) behind; beside it
//    the floor, the same page read straight from the store (one index range
//    and the bodies); and the console bytes of 200 pulls at rest over 2 s at
//    the logger's start-up level (a member pulls every 300 ms, so that is
//    about 60 members' worth);
//  * store: its size on disk after those 100,000 messages (closed and opened
//    again, so the write-ahead log is folded in), beside the bytes of the
//    messages' own encodings, and the entries of the duplicate filter;
//  * shown files: a node that follows 1 or 1,000 groups, each with a full
//    shown-message file: the time and resident memory to set up the pullers'
//    shown sets (start-up), then to take one new message in every group, then
//    with every group at rest again; beside it the floor, reading the same
//    files whole into memory.
//
// Run: build/bench/bench_groups_age [groups...]   (default 1 1000; real time,
// no assertions; about a minute and a half)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keystore/temp_dir.h"
#include "marvok/engine/log.h"
#include "mobile/shown.h"
#include "utils/ledisdb.h"
#include "utils/plainlog.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/imnew/imdb/imdb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace imdb = velqim::imnew::imdb;
namespace cfg = velqim::imnew::imconfig;
using velqim::imnew::bean::GroupMember;
using velqim::imnew::bean::GroupMemberList;
using velqim::imnew::bean::UserMessage;

constexpr int kMessages = 100000;
constexpr size_t kShownCapacity = 20000;  // the puller's setting

// Results go here: the standard streams carry the store's own lines, which
// are sent to /dev/null (or, to count them, to a file).
FILE* out = stdout;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double RssMB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

uint64_t DirBytes(const std::filesystem::path& p) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

std::string Id(char c, int k) {
  std::string id(32, c);
  std::memcpy(id.data(), &k, sizeof k);
  return id;
}

// Console output of a stretch of work: standard output and error go to a
// file meanwhile; the bytes written there.
class Capture {
 public:
  explicit Capture(const std::string& path) {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = ::dup(1);
    err_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    path_ = path;
  }
  uint64_t End() {
    utils::plainlog::FlushAsync(std::chrono::seconds(5));
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
    return std::filesystem::file_size(path_);
  }

 private:
  int out_ = -1, err_ = -1;
  std::string path_;
};

struct Store {
  std::filesystem::path dir;
  std::shared_ptr<utils::LedisDB> db;
  std::unique_ptr<imdb::IMStore> im;
  void Open() {
    auto [d, err] = utils::CreateLedisDB(dir.string());
    if (err) {
      std::fprintf(stderr, "store: %s\n", err.c_str());
      std::exit(1);
    }
    db = d;
    im = std::make_unique<imdb::IMStore>(db);
  }
  void Close() {
    im.reset();
    db.reset();
  }
};

GroupMemberList List(const std::string& g, const std::vector<std::string>& members, int nonce) {
  GroupMemberList l;
  l.GroupId = g;
  l.Sign = std::string(64, 's');
  std::memcpy(l.Sign.data(), &nonce, sizeof nonce);  // each upload its own record
  for (const auto& m : members) {
    GroupMember e;
    e.GroupId = g;
    e.MemberId = m;
    e.NickName = "member";
    l.List.push_back(e);
  }
  return l;
}

UserMessage GroupMsg(const std::string& from, const std::string& g, int k) {
  UserMessage m;
  m.From = from;
  m.To = g;
  m.EDPuk = std::string(32, 'e');
  m.CurPuk = std::string(32, 'c');
  m.Sign = std::string(64, 'x');
  m.Content = "bench group message number " + std::to_string(k) + " with a body of some forty bytes";
  m.Time = static_cast<uint64_t>(std::time(nullptr));
  return m;
}

void PullFigures(const std::filesystem::path& root, int versions) {
  auto& log = marvok::engine::Log();
  const int startLevel = log.Level();
  log.SetLevel(marvok::engine::LevelError);
  Store s{root / ("pull" + std::to_string(versions))};
  s.Open();
  const std::string g = Id('G', versions), me = Id('M', 1);
  std::vector<std::string> members{me, Id('M', 2), Id('M', 3)};
  const int perVersion = kMessages / versions;
  uint64_t encoded = 0;
  auto t0 = Clock::now();
  int k = 0;
  for (int v = 1; v <= versions; v++) {
    // Each version its own list: one more former member each time.
    auto l = List(g, members, v);
    if (v > 1) {
      GroupMember e;
      e.GroupId = g;
      e.MemberId = Id('F', v);
      l.List.push_back(e);
    }
    (void)s.im->SaveGroupMemberList_DB(l);
    for (int i = 0; i < perVersion; i++) {
      auto m = GroupMsg(members[static_cast<size_t>(k) % members.size()], g, ++k);
      encoded += m.Proto().value.size();
      (void)s.im->SaveGroupMsg_DB(m);
    }
  }
  const double fillS = Ms(Clock::now() - t0) / 1000;
  const int64_t last = s.im->getGroupMsgVersion(g);
  const int64_t gv = s.im->getGroupMemberVer(g);

  // Console bytes of pulls at rest at the start-up level: 200 pulls over 2 s
  // (a member pulls every 300 ms), after 11 s without any.
  s.im->AddGroupMsgMemberVer(g, me, last);
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));
  log.SetLevel(startLevel);
  const int quietN = 200;
  Capture cap((root / "console").string());
  for (int i = 0; i < quietN; i++) {
    (void)s.im->GetGroupMsg_DB(UserMessage{.From = me, .To = g});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint64_t console = cap.End();
  log.SetLevel(marvok::engine::LevelError);

  // The best of five rounds: the machine is shared.
  auto timePulls = [&](int64_t mark, int n) {
    s.im->AddGroupMsgMemberVer(g, me, mark - 1);
    size_t got = 0;
    double best = 1e18;
    for (int round = 0; round < 5; round++) {
      got = 0;
      auto a = Clock::now();
      for (int i = 0; i < n; i++) {
        auto [page, err] = s.im->GetGroupMsg_DB(UserMessage{.From = me, .To = g});
        if (page) got += page->List.size();
      }
      best = std::min(best, Us(Clock::now() - a) / n);
    }
    return std::pair{best, got / static_cast<size_t>(n)};
  };
  auto [restUs, restGot] = timePulls(last + 1, 1000);
  auto [pageUs, pageGot] = timePulls(last - 99, 100);
  // The floor: the same page read straight from the store.
  const auto index = cfg::BuildDBKeyGroupMsg(g, gv);
  double floorUs = 1e18;
  for (int round = 0; round < 5; round++) {
    auto a = Clock::now();
    const int floorN = 100;
    for (int i = 0; i < floorN; i++) {
      auto [page, err] = s.db->GetZSetPage(index, last - 99, INT64_MAX, 100);
      for (const auto& e : page) (void)s.db->Find(cfg::BuildDBKeyGroupMsgMember(g, gv, e.score));
    }
    floorUs = std::min(floorUs, Us(Clock::now() - a) / floorN);
  }

  std::fprintf(out, "pull, %4d list versions, %d messages (filled in %.1f s): at rest %.1f us (%zu msgs), "
              "a page behind %.1f us (%zu msgs); floor (index range + bodies) %.1f us; console %llu B for 200 pulls at rest over 2 s\n",
              versions, kMessages, fillS, restUs, restGot, pageUs, pageGot, floorUs,
              static_cast<unsigned long long>(console));

  if (versions == 1) {
    s.Close();
    s.Open();
    const uint64_t disk = DirBytes(s.dir);
    // The landed filter is a hash, a bounded one a sorted set: count both.
    std::string dupHash("\x09", 1);
    dupHash += g;
    int64_t hashEntries = s.db->GetDB()->HLen(dupHash).value;
    std::string dupSet("\x21", 1);
    dupSet += g;
    int64_t setEntries = s.db->ZSetCard(dupSet);
    std::fprintf(out, "store after %d messages: %.1f MB on disk, %.1f B/message; the messages' encodings %.1f B/message "
                "(floor); duplicate filter entries %lld\n",
                kMessages, static_cast<double>(disk) / 1e6, static_cast<double>(disk) / kMessages,
                static_cast<double>(encoded) / kMessages, static_cast<long long>(hashEntries + setEntries));
  }
  s.Close();
  std::filesystem::remove_all(s.dir);
  log.SetLevel(startLevel);
}

// Every group at rest again (nothing new for a while): what the sets hold then.
void ShownRest(std::vector<std::unique_ptr<mobile::ShownSet>>& sets, double rss0) {
  const auto later = mobile::ShownSet::Clock::now() + std::chrono::minutes(2);
  auto a = Clock::now();
  for (auto& s : sets) s->Rest(later);
  std::fprintf(out, "; all at rest again %.1f ms, +%.1f MB", Ms(Clock::now() - a), RssMB() - rss0);
}

void ShownFigures(const std::filesystem::path& root, int groups) {
  const auto dir = root / ("shown" + std::to_string(groups));
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(7);
  // Full files: one short of the size at which a set rewrites its file.
  const size_t records = 2 * kShownCapacity - 1;
  std::vector<uint64_t> buf(records);
  for (int i = 0; i < groups; i++) {
    for (auto& d : buf) d = rng();
    FILE* f = std::fopen((dir / ("pulled-" + std::to_string(i))).c_str(), "wb");
    std::fwrite(buf.data(), 8, buf.size(), f);
    std::fclose(f);
  }
  // The floor: the files read whole.
  {
    auto a = Clock::now();
    std::vector<std::vector<uint64_t>> all(static_cast<size_t>(groups), std::vector<uint64_t>(records));
    for (int i = 0; i < groups; i++) {
      FILE* f = std::fopen((dir / ("pulled-" + std::to_string(i))).c_str(), "rb");
      if (std::fread(all[static_cast<size_t>(i)].data(), 8, records, f) != records) std::abort();
      std::fclose(f);
    }
    std::fprintf(out, "shown, %4d groups: floor (files read whole) %.1f ms\n", groups, Ms(Clock::now() - a));
  }
  const double rss0 = RssMB();
  auto a = Clock::now();
  std::vector<std::unique_ptr<mobile::ShownSet>> sets;
  for (int i = 0; i < groups; i++)
    sets.push_back(std::make_unique<mobile::ShownSet>(kShownCapacity, (dir / ("pulled-" + std::to_string(i))).string()));
  const double startMs = Ms(Clock::now() - a);
  const double rssStart = RssMB();
  a = Clock::now();
  for (int i = 0; i < groups; i++) (void)sets[static_cast<size_t>(i)]->Add("new message of group " + std::to_string(i));
  const double firstMs = Ms(Clock::now() - a);
  const double rssFirst = RssMB();
  std::fprintf(out, "shown, %4d groups with full files: start-up %.1f ms, +%.1f MB; one new message in every group "
              "%.1f ms, +%.1f MB in all",
              groups, startMs, rssStart - rss0, firstMs, rssFirst - rss0);
  ShownRest(sets, rss0);
  std::fprintf(out, "\n");
  sets.clear();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // The store's lines would drown the figures: the real standard output
  // takes the figures only.
  out = ::fdopen(::dup(1), "w");
  std::setvbuf(out, nullptr, _IOLBF, 0);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  ::close(devnull);
  keystore_test::TempDir tmp;
  const std::filesystem::path root = tmp.Path("bench");
  std::filesystem::create_directories(root);
  std::vector<int> groups;
  for (int i = 1; i < argc; i++) groups.push_back(std::atoi(argv[i]));
  if (groups.empty()) groups = {1, 1000};
  for (int v : {1, 1000}) PullFigures(root, v);
  for (int n : groups) ShownFigures(root, n);
  std::fflush(out);
  return 0;
}
