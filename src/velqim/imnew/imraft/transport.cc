/*
 * Forwards the election's network calls to either a message center or an Area, through one class
 * template that is instantiated once for each. Callers get it only as a `RaftTransport`, from the
 * two factories at the end, since the template sits in an unnamed namespace. Plain sends are
 * reduced to their error, waiting sends pass their result through unchanged, and request sends are
 * reduced to the hash that identifies their answer. The awaited requests also report that hash
 * while the send is still running. The adapter's one field is its shared pointer to the network.
 */
#include "velqim/imnew/imraft/transport.h"

#include "marvok/area.h"
#include "marvok/config/config.h"

namespace velqim::imnew::imraft {

namespace mc = marvok::message_center;

namespace {

// Overload resolution picks the right form inside the template, because the two networks expose
// their id differently. The id is read on each call and not cached.
AddressNet NetIdOf(const mc::MessageCenter& m) { return m.nodeManager().NodeSelf->IdInfo.Id; }
AddressNet NetIdOf(const marvok::Area& a) { return a.GetNetId(); }

// A send error wins. Without one, a missing message, a missing body or an empty hash becomes
// `ERROR_offline`, so a result without an error carries a non-empty hash.
utils::Result<utils::Bytes> HashOf(const std::optional<mc::Message>& m, const utils::Error& err) {
  if (err) return {{}, err};
  if (!m || !m->Body || m->Body->Hash.empty()) return {{}, utils::Error(marvok::config::ERROR_offline)};
  return {m->Body->Hash, {}};
}

// The election's sends over a message center or an Area: both offer the same
// calls, so one forwarder serves them.
template <class Net>
class NetTransport : public RaftTransport {
 public:
  // net must not be null: the calls dereference it unchecked.
  explicit NetTransport(std::shared_ptr<Net> n) : net_(std::move(n)) {}
  AddressNet GetNetId() const override { return NetIdOf(*net_); }
  utils::Error SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) override {
    // Drops the sent message, and its hash with it, so a caller that has to match an answer needs
    // one of the request calls.
    return net_->SendSearchSuperMsg(msgid, recvid, content).err;
  }
  mc::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                               std::chrono::nanoseconds timeout) override {
    return net_->SendSearchSuperMsgWaitRequest(msgid, recvid, content, timeout);
  }
  utils::Error SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) override {
    return net_->SendP2pMsg(msgid, recvid, content).err;
  }
  mc::P2pWaitResult SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                          std::chrono::nanoseconds timeout) override {
    return net_->SendP2pMsgWaitRequest(msgid, recvid, content, timeout);
  }
  utils::Error SendP2pReplyMsg(const mc::Message& request, uint64_t msgid, const Content& content) override {
    return net_->SendP2pReplyMsg(request, msgid, content);
  }
  utils::Result<utils::Bytes> SendP2pRequest(uint64_t msgid, const AddressNet& recvid,
                                             const Content& content) override {
    auto r = net_->SendP2pMsg(msgid, recvid, content);
    return HashOf(r.message, r.err);
  }
  utils::Result<utils::Bytes> SendSearchSuperRequest(uint64_t msgid, const AddressNet& recvid,
                                                     const Content& content) override {
    auto r = net_->SendSearchSuperMsg(msgid, recvid, content);
    return HashOf(r.message, r.err);
  }
  utils::Result<utils::Bytes> SendP2pRequestAwaited(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                                    const BeforeSend& before) override {
    // Capturing by reference is enough here, as `awaited` runs the lambda before it returns.
    return awaited(before, [&] { return net_->SendP2pMsg(msgid, recvid, content); });
  }
  utils::Result<utils::Bytes> SendSearchSuperRequestAwaited(uint64_t msgid, const AddressNet& recvid,
                                                            const Content& content,
                                                            const BeforeSend& before) override {
    return awaited(before, [&] { return net_->SendSearchSuperMsg(msgid, recvid, content); });
  }
  void Register_search_super(uint64_t msgid, mc::MsgHandler h) override {
    net_->Register_search_super(msgid, std::move(h));
  }
  void Register_p2p(uint64_t msgid, mc::MsgHandler h) override { net_->Register_p2p(msgid, std::move(h)); }

 private:
  // Sends a request through send, with its hash handed to before once it is
  // built and ahead of its first write, so that the answer is awaited before
  // it can come back.
  template <class Send>
  static utils::Result<utils::Bytes> awaited(const BeforeSend& before, Send send) {
    // The hook has to exist before send() starts and stay alive until it returns, hence a named
    // local.
    mc::OnRequestHash hook([&](const utils::Bytes& h) {
      // An empty before is allowed, and calling it unchecked would throw.
      if (before) before(h);
    });
    auto r = send();
    // The send can still fail after before has run, so a caller may get an error for a hash it has
    // already registered.
    return HashOf(r.message, r.err);
  }

  std::shared_ptr<Net> net_;
};

}  // namespace

std::shared_ptr<RaftTransport> AreaTransport(std::shared_ptr<marvok::Area> area) {
  // Instantiated here because the header only forward-declares Area.
  return std::make_shared<NetTransport<marvok::Area>>(std::move(area));
}

std::shared_ptr<RaftTransport> MessageCenterTransport(std::shared_ptr<mc::MessageCenter> m) {
  return std::make_shared<NetTransport<mc::MessageCenter>>(std::move(m));
}

}  // namespace velqim::imnew::imraft
