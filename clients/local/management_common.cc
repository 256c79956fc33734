// The shared parts of the management functions.
#include "clients/local/management_internal.h"

#include "clients/local/confirm_decoders.h"
#include "platform/os/global_lock_probe.h"

namespace lunmark {

uint32_t Begin(DmiHandle handle, Call* c) {
  // The global-lock check comes first, before the descriptor or the session is touched. c->dsc is
  // read once here, and the call's results are allocated through it.
  if (platform::CallerHoldsServiceGlobalLock()) return kStatusUnderGlobalLock;
  c->dsc = DmiGetMemDsc(0, nullptr);
  c->session = Session::Get();
  if (c->session == nullptr) return Session::NoSessionStatus();
  return c->session->Begin(handle, &c->reg);
}

CommandBlock NewBlock(const Call& c, uint32_t code) {
  // The block carries the registration's management handle and language. For is given the
  // generation the registration was made under, as in the listener's probe.
  return CommandBlock(code, c.reg.mgmtHandle, c.reg.language).For(c.reg.generation);
}

uint32_t SendGrowing(const Call& c, const std::function<CommandBlock()>& make, Reply* r,
                     bool allOrMore) {
  // Growth example: a 64 KiB start goes to 128 KiB, then 256 KiB, and so on. Once the next
  // doubling would pass kMaxBuffer, kStatusNoMemory is returned. With allOrMore, a more-data
  // answer also grows the buffer instead of being returned.
  uint64_t buffer = c.session->bufferBytes();
  for (;;) {
    const uint32_t st = c.session->Send(make(), static_cast<uint32_t>(buffer), r);
    if (st != kStatusBufferFull && !(allOrMore && st == kStatusMoreData)) return st;
    if (buffer * 2 > kMaxBuffer) return kStatusNoMemory;
    buffer *= 2;
  }
}

uint32_t RunWalk(const Call& c, const Walk& w) {
  if (w.mode > kDmiRequestNext) return kStatusBadArgument;
  // A first walk starts after id 0; a unique or next walk starts from w.id.
  uint32_t after = w.mode == kDmiRequestFirst ? 0 : w.id;
  uint32_t code = w.mode == kDmiRequestUnique ? w.exactCode
                  : w.mode == kDmiRequestFirst ? w.firstCode
                                               : w.nextCode;
  uint32_t found = 0;
  uint32_t result = 0;
  bool paged = false;
  for (;;) {
    Reply r;
    const uint32_t st = SendGrowing(c, [&] { return w.make(code, after); }, &r);
    if (!Succeeded(st) && st != kStatusMoreData) {
      // A not-found status after at least one entry means the walk ran past the end, so the
      // entries gathered stand. With none found, the status is returned.
      const bool end = st == kStatusAttributeNotFound || st == kStatusComponentNotFound ||
                       st == kStatusGroupNotFound;
      if (found != 0 && end) return result;
      return st;
    }
    // The default-language status stays the result even if later pages succeed plainly.
    if (st == kStatusDefaultLanguage) result = kStatusDefaultLanguage;
    const ConfirmReader rd(r.confirm.data(), r.confirm.size());
    std::optional<uint32_t> last;
    for (uint32_t i = 0; i < r.count; ++i) {
      // A maxCount of 0 means no limit. Otherwise the walk stops exactly at maxCount, even in the
      // middle of a page.
      if (w.maxCount != 0 && found == w.maxCount) return result;
      last = w.entry(rd, i);
      if (!last) return kStatusCorrupt;
      if (++found > kMaxWalkEntries) return kStatusCorrupt;
    }
    if (st != kStatusMoreData || w.mode == kDmiRequestUnique) return result;
    if (w.maxCount != 0 && found >= w.maxCount) return result;
    // The next page must start past this one.
    if (!last || (paged && *last <= after)) return kStatusCorrupt;
    after = *last;
    code = w.nextCode;
    paged = true;
  }
}

uint32_t AttributeInfo(const Call& c, DmiId comp, DmiId group, DmiId attr, uint32_t* type,
                       uint32_t* access) {
  Reply r;
  const uint32_t st = SendGrowing(c,
                                  [&] {
                                    CommandBlock b = NewBlock(c, kListAttribute);
                                    b.Put(kOffRequests, comp).Put(kOffRequests + 4, group);
                                    b.Put(kOffRequests + 8, attr);
                                    return b;
                                  },
                                  &r);
  if (!Succeeded(st) && st != kStatusMoreData) return st;
  // A confirm without any entry counts as corrupt even when its status is success.
  if (r.count == 0 || !DecodeAttributeType(ConfirmReader(r.confirm.data(), r.confirm.size()), type,
                                           access)) {
    return kStatusCorrupt;
  }
  return 0;
}

}  // namespace lunmark
