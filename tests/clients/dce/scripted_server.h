// Test helper: a stand-in remote server on an ncalrpc endpoint of the
// local RPC folder that speaks just enough of the protocol (bind, then
// requests) to answer each management opnum with a scripted reply stub,
// counting the requests it got. A latched opnum holds its reply until
// Unlatch. Each connection is served on a thread of its own.
#ifndef TESTS_CLIENTS_DCE_SCRIPTED_SERVER_H_
#define TESTS_CLIENTS_DCE_SCRIPTED_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/pdu.h"
#include "platform/rpc/transport.h"

namespace dcetest {

using namespace platform::rpc;

class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& endpoint) {
    std::vector<Listener> ls;
    ok_ = ListenLocal(endpoint, &ls) == kRpcOk && ls.size() == 1;
    if (!ok_) return;
    listener_ = std::move(ls[0]);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedServer() {
    stop_.Raise();
    Unlatch();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (Socket* s : open_) s->Shutdown();
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }
  [[nodiscard]] bool ok() const { return ok_; }

  void Script(uint16_t opnum, std::vector<uint8_t> stub) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[opnum] = std::move(stub);
  }
  void Latch(uint16_t opnum) {
    std::lock_guard<std::mutex> lock(mu_);
    latched_ = opnum;
    open_latch_ = false;
  }
  void Unlatch() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_latch_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a latched call arrived.
  void WaitLatched() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return waiting_ > 0; });
  }
  [[nodiscard]] uint32_t requests() const { return requests_.load(); }
  [[nodiscard]] uint32_t connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      std::string peer;
      Socket s = Accept(listener_, stop_, &peer);
      if (!s.valid()) return;
      ++connections_;
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, sock = std::move(s)]() mutable { Serve(std::move(sock)); });
    }
  }

  bool ReadPdu(Socket& s, std::vector<uint8_t>* pdu, PduHeader* h) {
    pdu->resize(kPduHeaderSize);
    if (s.ReadExact(pdu->data(), kPduHeaderSize, kNoLimit, &stop_) != kRpcOk) return false;
    if (!ParsePduHeader(*pdu, h)) return false;
    pdu->resize(h->fragLength);
    return h->fragLength == kPduHeaderSize ||
           s.ReadExact(pdu->data() + kPduHeaderSize, h->fragLength - kPduHeaderSize, kNoLimit, &stop_) ==
               kRpcOk;
  }

  void Serve(Socket s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(&s);
    }
    std::vector<uint8_t> pdu;
    PduHeader h;
    while (ReadPdu(s, &pdu, &h)) {
      if (h.type == PduType::kBind || h.type == PduType::kAlterContext) {
        BindBody bind;
        if (!ParseBind(pdu, h, &bind)) break;
        BindAckBody ack;
        ack.assocGroupId = 1;
        for (const ContextElem& e : bind.contexts) {
          ContextResult r;
          r.transferSyntax = e.transferSyntaxes.empty() ? SyntaxId() : e.transferSyntaxes[0];
          ack.results.push_back(r);
        }
        auto out = BuildBindAck(h.type == PduType::kBind ? PduType::kBindAck : PduType::kAlterContextResp,
                                h.callId, ack);
        if (s.WriteAll(out.data(), out.size()) != kRpcOk) break;
        continue;
      }
      RequestBody req;
      if (h.type != PduType::kRequest || !ParseRequest(pdu, h, &req)) break;
      ++requests_;
      std::vector<uint8_t> stub;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (latched_ == req.opnum && !open_latch_) {
          ++waiting_;
          cv_.notify_all();
          cv_.wait(lock, [this] { return open_latch_; });
          --waiting_;
        }
        auto it = replies_.find(req.opnum);
        stub = it != replies_.end() ? it->second : std::vector<uint8_t>(4, 0);
      }
      ResponseBody body;
      body.allocHint = static_cast<uint32_t>(stub.size());
      body.contextId = req.contextId;
      body.stub = stub;
      auto out = BuildResponse(h.callId, kPfcFirstFrag | kPfcLastFrag, body);
      if (s.WriteAll(out.data(), out.size()) != kRpcOk) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_, &s);
  }

  static constexpr uint32_t kNoLimit = 0xFFFFFFFF;
  bool ok_ = false;
  Listener listener_;
  StopSignal stop_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::vector<Socket*> open_;
  std::map<uint16_t, std::vector<uint8_t>> replies_;
  int latched_ = -1;
  bool open_latch_ = true;
  int waiting_ = 0;
  std::atomic<uint32_t> requests_{0};
  std::atomic<uint32_t> connections_{0};
};

}  // namespace dcetest

#endif  // TESTS_CLIENTS_DCE_SCRIPTED_SERVER_H_
