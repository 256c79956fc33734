// The NTLMSSP readers and writers. One checked view of a message (Reader)
// hands out fields only after their bounds and overlaps are checked.
#include "platform/rpc/ntlm_message.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "platform/os/text.h"
#include "platform/rpc/ntlm_crypto.h"

namespace platform::rpc::ntlm {
namespace {

// Eight bytes, including the trailing NUL.
constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t kTypeNegotiate = 1;
constexpr uint32_t kTypeChallenge = 2;
constexpr uint32_t kTypeAuthenticate = 3;
constexpr size_t kNegotiateFixed = 16;
constexpr size_t kChallengeFixed = 48;
constexpr size_t kAuthenticateFixed = 64;
// The Authenticate fixed part grows to end after the MIC when one is present.
constexpr size_t kAuthenticateWithMic = kMicOffset + kMicSize;

struct Field {
  size_t offset = 0;
  size_t length = 0;
};

// A checked view of one message: the fields it gave out so far, to refuse
// overlaps.
class Reader {
 public:
  Reader(std::span<const uint8_t> msg, uint32_t type, size_t fixed) : msg_(msg), fixed_(fixed) {
    // The signature and the type at offset 8 fall within the 16-byte minimum fixed part, so these
    // reads stay in bounds once the size check passes.
    ok_ = msg.size() >= fixed && msg.size() <= kMaxMessageSize &&
          std::memcmp(msg.data(), kSignature, sizeof kSignature) == 0 && bytes::Get32(msg.data() + 8) == type;
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // Unchecked; callers read only offsets inside the fixed part.
  uint32_t U32(size_t off) const { return bytes::Get32(msg_.data() + off); }
  // The field described at `at`, within the message, after the fixed part
  // (which `fixed` may raise) and overlapping no other field taken.
  bool Take(size_t at, Field* f) {
    // A descriptor holds a 16-bit length at `at` and a 32-bit offset at `at` + 4; the 16-bit field
    // between them is ignored.
    size_t len = bytes::Get16(msg_.data() + at);
    size_t off = bytes::Get32(msg_.data() + at + 4);
    f->length = len;
    f->offset = off;
    // An empty field passes whatever its offset and is not recorded for overlap checks.
    if (len == 0) return true;
    // Written to avoid overflow: off is first capped at the size, then len is checked against what
    // remains. With size 100, off 90 and len 20, 20 > 10 refuses. Assigning ok_ makes one failure
    // stick for the whole Reader.
    if (off < fixed_ || off > msg_.size() || len > msg_.size() - off) return ok_ = false;
    for (const Field& g : taken_) {
      // Half-open ranges: [70,80) and [78,90) overlap because 78 < 80 and 70 < 90.
      if (off < g.offset + g.length && g.offset < off + len) return ok_ = false;
    }
    taken_.push_back(*f);
    return true;
  }
  // Raises the fixed part (a MIC found present); false when a field taken
  // already lies in it.
  bool RaiseFixed(size_t fixed) {
    if (msg_.size() < fixed) return ok_ = false;
    for (const Field& g : taken_) {
      // Fields only extend forward, so checking their starts is enough to keep them all out of the
      // larger fixed part.
      if (g.offset < fixed) return ok_ = false;
    }
    fixed_ = fixed;
    return true;
  }
  std::vector<uint8_t> Bytes(const Field& f) const {
    return {msg_.begin() + static_cast<ptrdiff_t>(f.offset),
            msg_.begin() + static_cast<ptrdiff_t>(f.offset + f.length)};
  }
  std::span<const uint8_t> View(const Field& f) const { return msg_.subspan(f.offset, f.length); }
  bool Text(const Field& f, std::string* out);

 private:
  std::span<const uint8_t> msg_;
  size_t fixed_;
  bool ok_ = true;
  std::vector<Field> taken_;
};

// UTF-16LE to UTF-8; false for an odd length, a NUL or an unpaired
// surrogate.
bool FromUtf16(std::span<const uint8_t> in, std::string* out) {
  if (in.size() % 2 != 0) return false;
  // Units are read little-endian before any check.
  std::u16string units(in.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(bytes::Get16(in.data() + 2 * i));
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must be followed by a low one, and the pair is stepped over together; a
      // low surrogate with no high one before it was refused above.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  *out = Utf8FromU16(units);
  return true;
}

bool Reader::Text(const Field& f, std::string* out) {
  if (!FromUtf16(View(f), out)) return ok_ = false;
  return true;
}

void PutHeader(std::vector<uint8_t>* m, uint32_t type, size_t fixed) {
  // The fixed part starts zeroed, so any field not written reads as empty.
  m->assign(fixed, 0);
  std::memcpy(m->data(), kSignature, sizeof kSignature);
  bytes::Put32(m->data() + 8, type);
}

// Appends `data` to the payload and describes it at `at`.
void PutField(std::vector<uint8_t>* m, size_t at, std::span<const uint8_t> data) {
  bytes::Put16(m->data() + at, static_cast<uint16_t>(data.size()));
  // Length and maximum length are both set to the data's size; the offset is the current message
  // size, so payloads follow in call order.
  bytes::Put16(m->data() + at + 2, static_cast<uint16_t>(data.size()));
  bytes::Put32(m->data() + at + 4, static_cast<uint32_t>(m->size()));
  m->insert(m->end(), data.begin(), data.end());
}

}  // namespace

bool AvPairsWellFormed(std::span<const uint8_t> av) {
  size_t off = 0;
  // Each pair has a 4-byte header (16-bit id, 16-bit length) before its value. For example, id 2
  // with length 6 at off 0 puts the next pair at 10. Bytes after EOL are ignored.
  while (off + 4 <= av.size()) {
    uint16_t id = bytes::Get16(av.data() + off);
    size_t len = bytes::Get16(av.data() + off + 2);
    if (len > av.size() - off - 4) return false;
    // EOL must have length 0 to count as the end.
    if (id == kAvEol) return len == 0;
    off += 4 + len;
  }
  return false;  // no EOL
}

bool FindAvPair(std::span<const uint8_t> av, uint16_t id, std::vector<uint8_t>* value) {
  // After this check the loop below always meets EOL within bounds, so it needs no size checks of
  // its own.
  if (!AvPairsWellFormed(av)) return false;
  for (size_t off = 0;;) {
    uint16_t got = bytes::Get16(av.data() + off);
    size_t len = bytes::Get16(av.data() + off + 2);
    // Searching for EOL itself always returns false; otherwise the first pair with the id wins.
    if (got == kAvEol) return false;
    if (got == id) {
      value->assign(av.begin() + static_cast<ptrdiff_t>(off + 4), av.begin() + static_cast<ptrdiff_t>(off + 4 + len));
      return true;
    }
    off += 4 + len;
  }
}

std::vector<uint8_t> BuildAvPairs(const std::vector<AvPair>& pairs) {
  std::vector<uint8_t> out;
  for (const AvPair& p : pairs) {
    uint8_t h[4];
    bytes::Put16(h, p.id);
    bytes::Put16(h + 2, static_cast<uint16_t>(p.value.size()));
    out.insert(out.end(), h, h + 4);
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  // Four zero bytes close the list.
  out.insert(out.end(), 4, 0);
  return out;
}

bool ParseNegotiate(std::span<const uint8_t> msg, Negotiate* out) {
  Reader r(msg, kTypeNegotiate, kNegotiateFixed);
  if (!r.ok()) return false;
  out->flags = r.U32(12);
  // The domain and workstation descriptors are read only when the message is long enough to hold
  // them.
  if (msg.size() >= 32) {
    // Domain and workstation, when present, must lie within the message;
    // their contents are not used.
    Field domain, workstation;
    if (!r.Take(16, &domain) || !r.Take(24, &workstation)) return false;
  }
  return true;
}

bool ParseChallenge(std::span<const uint8_t> msg, Challenge* out) {
  Reader r(msg, kTypeChallenge, kChallengeFixed);
  if (!r.ok()) return false;
  out->flags = r.U32(20);
  std::memcpy(out->serverChallenge.data(), msg.data() + 24, kChallengeSize);
  // With the version flag set, the 8 version bytes join the fixed part, so no field may claim
  // them.
  if ((out->flags & kNegotiateVersion) != 0 && !r.RaiseFixed(kChallengeFixed + 8)) return false;
  Field name, info;
  // Both fields are taken before either is read, so the overlap check covers them together.
  if (!r.Take(12, &name) || !r.Take(40, &info)) return false;
  if (!r.Text(name, &out->targetName)) return false;
  out->targetInfo = r.Bytes(info);
  // An empty target info is accepted; a non-empty one must be a well-formed AV list.
  return info.length == 0 || AvPairsWellFormed(out->targetInfo);
}

bool ParseAuthenticate(std::span<const uint8_t> msg, Authenticate* out) {
  Reader r(msg, kTypeAuthenticate, kAuthenticateFixed);
  if (!r.ok()) return false;
  out->flags = r.U32(60);
  Field lm, nt, domain, user, workstation, key;
  // All six fields are taken before any is copied, so overlaps are checked across all of them.
  if (!r.Take(12, &lm) || !r.Take(20, &nt) || !r.Take(28, &domain) || !r.Take(36, &user) ||
      !r.Take(44, &workstation) || !r.Take(52, &key)) {
    return false;
  }
  out->lmResponse = r.Bytes(lm);
  out->ntResponse = r.Bytes(nt);
  out->encryptedSessionKey = r.Bytes(key);
  if ((out->flags & kNegotiateUnicode) == 0) return false;  // OEM texts are not taken
  if (!r.Text(domain, &out->domain) || !r.Text(user, &out->user) || !r.Text(workstation, &out->workstation)) {
    return false;
  }
  out->hasMic = false;
  // A response longer than the NTLMv1 size is read as NTLMv2: the proof, then a blob that must
  // start with two bytes set to 1.
  if (out->ntResponse.size() > kNtV1ResponseSize) {
    // NTLMv2: the blob's fixed part, then AV pairs ending in EOL (what
    // follows EOL is padding).
    if (out->ntResponse.size() < kNtProofSize + kNtV2BlobFixed + 4) return false;
    const uint8_t* blob = out->ntResponse.data() + kNtProofSize;
    if (blob[0] != 1 || blob[1] != 1) return false;
    std::span<const uint8_t> av(out->ntResponse.data() + kNtProofSize + kNtV2BlobFixed,
                                out->ntResponse.size() - kNtProofSize - kNtV2BlobFixed);
    if (!AvPairsWellFormed(av)) return false;
    std::vector<uint8_t> flags;
    if (FindAvPair(av, kAvFlags, &flags)) {
      // The flags pair must be exactly 4 bytes; a pair of any other length refuses the message.
      if (flags.size() != 4) return false;
      out->hasMic = (bytes::Get32(flags.data()) & kAvFlagMicPresent) != 0;
    }
  }
  if (out->hasMic) {
    // The MIC is copied only after RaiseFixed confirms that no taken field overlaps it.
    if (!r.RaiseFixed(kAuthenticateWithMic)) return false;
    std::memcpy(out->mic.data(), msg.data() + kMicOffset, kMicSize);
  }
  return true;
}

std::vector<uint8_t> BuildNegotiate(uint32_t flags) {
  std::vector<uint8_t> m;
  PutHeader(&m, kTypeNegotiate, 32);
  // No version bytes are written, so the version flag is cleared; empty domain and workstation
  // fields point at offset 32, the end of the message.
  bytes::Put32(m.data() + 12, flags & ~kNegotiateVersion);
  bytes::Put32(m.data() + 20, 32);  // empty domain and workstation at the end
  bytes::Put32(m.data() + 28, 32);
  return m;
}

std::vector<uint8_t> BuildChallenge(const Challenge& c) {
  std::vector<uint8_t> m;
  PutHeader(&m, kTypeChallenge, kChallengeFixed);
  // The version flag is cleared because the 8 version bytes are not written.
  bytes::Put32(m.data() + 20, c.flags & ~kNegotiateVersion);
  std::memcpy(m.data() + 24, c.serverChallenge.data(), kChallengeSize);
  PutField(&m, 12, Utf16le(c.targetName));
  PutField(&m, 40, c.targetInfo);
  return m;
}

std::vector<uint8_t> BuildAuthenticate(const Authenticate& a) {
  std::vector<uint8_t> m;
  // With a MIC, the fixed part is extended to hold it, and payloads start after it.
  PutHeader(&m, kTypeAuthenticate, a.hasMic ? kAuthenticateWithMic : kAuthenticateFixed);
  bytes::Put32(m.data() + 60, a.flags);
  if (a.hasMic) std::memcpy(m.data() + kMicOffset, a.mic.data(), kMicSize);
  PutField(&m, 12, a.lmResponse);
  PutField(&m, 20, a.ntResponse);
  PutField(&m, 28, Utf16le(a.domain));
  PutField(&m, 36, Utf16le(a.user));
  PutField(&m, 44, Utf16le(a.workstation));
  PutField(&m, 52, a.encryptedSessionKey);
  return m;
}

}  // namespace platform::rpc::ntlm
