// Arbitrary messages through the command entry, as the listener hands them
// over: commands, indications and instrumentation replies from a
// management application, an instrumentation and the service layer's own
// process, with scripted handlers that read every request through the
// block view, place entries and hand gets of component 2 to an
// instrumentation. After each message the tasks run; a call that went out
// to the instrumentation is answered with the rest of the input.
//
// Input: byte 0 picks the sender and how the bytes travel (a whole message,
// or a command block wrapped in one); then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "servicelayer/runtime/dispatch/client_adapters.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/response/response.h"
#include "servicelayer/runtime/tasks/ci_calls.h"
#include "tests/servicelayer/runtime/dispatch/fake_env.h"

namespace {

CiRegistrationPtr gCi;

uint32_t dbHandler(BlockView& b, TmData&) {
  BlockRequest r;
  const bool set = b.code() != 0x300;
  for (uint32_t i = 0; i < b.requestCount() && i < 64; ++i) {
    if (!b.Request(i, set, &r)) break;
    BlockKey k;
    for (uint32_t j = 0; j < r.keyCount && j < 8; ++j) (void)b.Key(r.keyOffset, r.keyCount, j, &k);
    BlockBytes v;
    (void)b.Value(r.valueOffset, 8, &v);
  }
  if (b.code() == 0x300 && b.component() == 2 && gCi != nullptr) {
    CmdFreeArea free;
    if (!CmdResponseFreeEnd(b, &free)) return kTmComplete;
    TmData d;
    d.ci = gCi;
    TmSetNextHandler(kTmHandlerCiWait, d);
    return kTmContinue;
  }
  static const uint8_t kName[] = {4, 0, 0, 0, 'n', 'a', 'm', 'e'};
  if (CmdResponseLayout(b.code()) != nullptr) (void)CmdAppendEntry(b, {{kName, 8}, {kName, 8}});
  return kTmComplete;
}

uint32_t installHandler(BlockView& b, TmData&) {
  BlockBytes s;
  const uint32_t n = b.Get32(68);
  for (uint32_t i = 0; i < n && i < 16; ++i) (void)b.CountedString(b.Get32(76 + 8 * i), &s);
  (void)OsConfirmCommandToClient(b);
  return kTmFinished;
}

ShmMessage wrap(const uint8_t* data, size_t size, uint32_t kind) {
  ShmMessage m;
  m.length = static_cast<uint32_t>(size < 52 ? 52 : size);
  const uint32_t confirm = size >= 20 ? bytes::Get32(data + 16) % 70000 : 0;
  m.size = size_t{m.length} + (kind == shm::SHMMSG_COMMAND ? confirm : 0);
  m.bytes = std::make_unique<uint8_t[]>(m.size);
  std::memset(m.bytes.get(), 0, m.size);
  std::memcpy(m.bytes.get(), data, size);
  bytes::Put32(m.bytes.get(), kind);
  if (kind == shm::SHMMSG_COMMAND) bytes::Put32(m.bytes.get() + 16, confirm);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  fake::Scope scope;
  TmSetHandler(kTmHandlerDb, &dbHandler);
  TmSetHandler(kTmHandlerInstall, &installHandler);
  TmSetHandler(kTmHandlerUninstall, &installHandler);
  ShmClientRef ma = fake::Client(10);
  ShmClientRef ci = fake::Client(20);
  ShmClientRef own = fake::Client(30, 1, true);
  const uint32_t handle = fake::RegisterMa(ma);
  auto reg = std::make_shared<CiRegistration>();
  reg->handle = 900;
  reg->component = 2;
  reg->accessFn = 1;
  reg->cancelFn = 2;
  reg->items.push_back({0, 0});
  reg->client = ci;
  gCi = reg;

  const uint8_t how = data[0];
  const ShmClientRef& from = (how & 3) == 0 ? ma : (how & 3) == 1 ? ci : own;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  if ((how & 4) != 0) {
    // A command block (its handle made valid half the time) in a message.
    std::vector<uint8_t> block(body, body + n);
    if (block.size() >= 16 && (how & 8) != 0) bytes::Put32(block.data() + 12, handle);
    // The listener allocates what header +16 says; keep that small here.
    const int64_t confirm = block.size() >= 32 ? bytes::Get32(block.data() + 28) % 70000 : 0;
    (void)DispMessage(fake::Command(block, *from, (how & 16) != 0 ? "name" : "", 1, confirm),
                      from);
  } else {
    static const uint32_t kKinds[] = {shm::SHMMSG_COMMAND, shm::SHMMSG_CI_INDICATE,
                                      shm::SHMMSG_CI_RESPONSE, shm::SHMMSG_DISCARD, 0x77000077};
    (void)DispMessage(wrap(body, n, kKinds[(how >> 3) % 5]), from);
  }
  fake::RunAll(200);
  // Answer an outstanding instrumentation call with the input.
  if (uint32_t task = TmFindWaiting(2)) {
    ShmMessage reply = wrap(body, n, shm::SHMMSG_CI_RESPONSE);  // wrap pads to 52
    bytes::Put32(reply.bytes.get() + shm::kHdrOffTag, task);
    (void)DispMessage(std::move(reply), (how & 32) != 0 ? ci : ma);
    fake::RunAll(200);
  }
  DispDropConnection(ci);
  fake::RunAll(200);
  gCi.reset();
  TmSetHandler(kTmHandlerDb, nullptr);
  TmSetHandler(kTmHandlerInstall, nullptr);
  TmSetHandler(kTmHandlerUninstall, nullptr);
  return 0;
}
