// The control channel's messages: what encodes decodes back, and every
// malformed frame is refused with a reason instead of being half read.
#include "platform/wmi/control_protocol.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace platform::wmi {
namespace {

// Sets only the operation and a namespace; every other field stays empty, so each test adds just
// the fields its operation needs.
ControlRequest Request(ControlOp op) {
  ControlRequest r;
  r.op = op;
  r.nameSpace = "root\\cimv2";
  return r;
}

// A create request that the decoder accepts: it round-trips in RequestsRoundTrip, so each mutation
// in MalformedRequestsAreRefused is what makes its frame refused. The three values cover a quoted
// string, a number and a braced list.
ControlRequest CreateByValues() {
  ControlRequest r = Request(ControlOp::kCreateInstance);
  r.className = "Disk_Drive";
  r.pairs = {{"Name", "\"C:\""}, {"Size", "42"}, {"Tags", "{\"a\", \"b\"}"}};
  return r;
}

TEST(ControlProtocol, RequestsRoundTrip) {
  std::vector<ControlRequest> cases;
  cases.push_back(CreateByValues());
  ControlRequest mof = Request(ControlOp::kModifyInstance);
  mof.text = "instance of Disk { Name = \"C:\"; Size = 7; };\n";
  cases.push_back(mof);
  ControlRequest del = Request(ControlOp::kDeleteInstance);
  del.path = "Disk.Name=\"C:\"";
  cases.push_back(del);
  ControlRequest load = Request(ControlOp::kLoadMof);
  // The MOF text carries CR, LF and tab, and these must come back unchanged, although a line feed
  // in a pair's value is refused.
  load.text = "#pragma namespace(\"\\\\\\\\.\\\\root\\\\cimv2\")\r\nclass A {\tstring N; };";
  load.source = "disks.mof";
  cases.push_back(load);
  ControlRequest list = Request(ControlOp::kList);
  // A namespace written with forward slashes must round-trip as well as one written with
  // backslashes.
  list.nameSpace = "root/DmiNodes/MappedToDmi";
  cases.push_back(list);
  ControlRequest raise = Request(ControlOp::kRaiseEvent);
  raise.className = "DiskFull";
  // A value made of two- and four-byte UTF-8 sequences must come back byte for byte.
  raise.pairs = {{"Where", "caf\xc3\xa9 \xf0\x9f\x98\x80"}};
  cases.push_back(raise);

  for (const ControlRequest& in : cases) {
    // Tags any failure below with the operation's name, so it is clear which case broke.
    SCOPED_TRACE(std::string(ControlOpName(in.op)));
    std::vector<uint8_t> frame = EncodeRequest(in);
    ControlRequest out;
    std::string error;
    ASSERT_TRUE(DecodeRequest(frame.data(), frame.size(), &out, &error)) << error;
    EXPECT_EQ(in.op, out.op);
    EXPECT_EQ(in.nameSpace, out.nameSpace);
    EXPECT_EQ(in.className, out.className);
    EXPECT_EQ(in.path, out.path);
    EXPECT_EQ(in.text, out.text);
    EXPECT_EQ(in.source, out.source);
    EXPECT_EQ(in.pairs, out.pairs);
  }
}

TEST(ControlProtocol, FrameLayout) {
  ControlRequest r = Request(ControlOp::kList);
  std::vector<uint8_t> frame = EncodeRequest(r);
  // Worked number: a list request whose only non-empty string is the 10-byte namespace encodes to
  // the header plus 5*4 + 10 + 4 = 34 payload bytes.
  ASSERT_EQ(kControlHeaderSize + 5 * 4 + 10 + 4, frame.size());
  // Layout checked here: four magic bytes, a 16-bit version at 4, the op at 6 (6 for a list), the
  // payload size at 8, then a 32-bit length at 12 followed by the namespace bytes from 16.
  EXPECT_EQ(0, std::memcmp(frame.data(), "WMIQ", 4));
  EXPECT_EQ(kControlVersion, bytes::Get16(frame.data() + 4));
  EXPECT_EQ(6, bytes::Get16(frame.data() + 6));
  EXPECT_EQ(frame.size() - kControlHeaderSize, bytes::Get32(frame.data() + 8));
  EXPECT_EQ(10u, bytes::Get32(frame.data() + 12));
  EXPECT_EQ(0, std::memcmp(frame.data() + 16, "root\\cimv2", 10));
}

TEST(ControlProtocol, EveryTruncationIsRefused) {
  std::vector<uint8_t> frame = EncodeRequest(CreateByValues());
  // Tries every proper prefix of the frame, from 0 bytes up to one short of the full size, and
  // each one must be refused.
  for (size_t n = 0; n < frame.size(); ++n) {
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    // Keep the header's size honest so that the field reader itself is tested.
    if (n >= kControlHeaderSize) bytes::Put32(cut.data() + 8, static_cast<uint32_t>(n - kControlHeaderSize));
    // A prefix shorter than the header fails in the header check. From the header size on, the
    // size field is rewritten to match the cut, so the payload parser must find the missing field.
    // At n equal to the header size the payload is empty with size 0.
    ControlRequest out;
    std::string error;
    EXPECT_FALSE(DecodeRequest(cut.data(), cut.size(), &out, &error)) << n;
  }
}

// A request changed by `mutate` after encoding, and whether it is refused.
struct BadFrame {
  // Label printed with any failure.
  const char* what;
  // A plain function pointer, so only lambdas without captures fit.
  void (*mutate)(ControlRequest*);
};

TEST(ControlProtocol, MalformedRequestsAreRefused) {
  const BadFrame cases[] = {
      {"empty namespace", [](ControlRequest* r) { r->nameSpace.clear(); }},
      {"namespace with blank", [](ControlRequest* r) { r->nameSpace = "root\\ cimv2"; }},
      {"namespace ending in separator", [](ControlRequest* r) { r->nameSpace = "root\\"; }},
      {"class not a name", [](ControlRequest* r) { r->className = "1Disk"; }},
      {"class with a quote", [](ControlRequest* r) { r->className = "Disk\""; }},
      {"property not a name", [](ControlRequest* r) { r->pairs[0].first = "Na me"; }},
      {"property twice, other case", [](ControlRequest* r) { r->pairs[1].first = "NAME"; }},
      {"NUL in a value", [](ControlRequest* r) { r->pairs[0].second = std::string("a\0b", 3); }},
      {"line feed in a value", [](ControlRequest* r) { r->pairs[0].second = "a\nb"; }},
      {"bad UTF-8", [](ControlRequest* r) { r->pairs[0].second = "\xc3"; }},
      {"overlong UTF-8", [](ControlRequest* r) { r->pairs[0].second = "\xc0\xaf"; }},
      {"UTF-16 surrogate", [](ControlRequest* r) { r->pairs[0].second = "\xed\xa0\x80"; }},
      {"value too long", [](ControlRequest* r) { r->pairs[0].second.assign(kMaxValueLength + 1, 'x'); }},
      {"too many pairs",
       [](ControlRequest* r) {
         r->pairs.clear();
         // Using <= gives kMaxPairs + 1 pairs, one over the bound. The names P0, P1 and so on are
         // all distinct, so only the count can cause the refusal.
         for (uint32_t i = 0; i <= kMaxPairs; ++i) r->pairs.emplace_back("P" + std::to_string(i), "1");
       }},
      {"both text and class", [](ControlRequest* r) { r->text = "instance of A {};"; }},
      {"neither text nor class",
       [](ControlRequest* r) {
         // With text also empty, the create carries no content form at all.
         r->className.clear();
         r->pairs.clear();
       }},
      {"path on create", [](ControlRequest* r) { r->path = "A=@"; }},
      {"source on create", [](ControlRequest* r) { r->source = "a.mof"; }},
      {"delete with class and no keys",
       [](ControlRequest* r) {
         // The class from CreateByValues stays, so this is a delete by class that names no key
         // values.
         r->op = ControlOp::kDeleteInstance;
         r->pairs.clear();
       }},
      {"delete with path and class",
       [](ControlRequest* r) {
         // The pairs and class stay set next to the path, so both ways of naming the instance are
         // present.
         r->op = ControlOp::kDeleteInstance;
         r->path = "A=@";
       }},
      {"load without text", [](ControlRequest* r) { r->op = ControlOp::kLoadMof; }},
      {"list with values", [](ControlRequest* r) { r->op = ControlOp::kList; }},
      {"unknown operation", [](ControlRequest* r) { r->op = static_cast<ControlOp>(7); }},
      {"operation 0", [](ControlRequest* r) { r->op = static_cast<ControlOp>(0); }},
      {"event as MOF text",
       [](ControlRequest* r) {
         // An event may only be given as a class with values. The text form is cleared of both so
         // that the text alone is what gets refused.
         r->op = ControlOp::kRaiseEvent;
         r->className.clear();
         r->pairs.clear();
         r->text = "instance of E {};";
       }},
  };
  // Each case starts from a fresh valid request, so mutations never add up across cases.
  for (const BadFrame& c : cases) {
    ControlRequest r = CreateByValues();
    c.mutate(&r);
    std::vector<uint8_t> frame = EncodeRequest(r);
    ControlRequest out;
    std::string error;
    EXPECT_FALSE(DecodeRequest(frame.data(), frame.size(), &out, &error)) << c.what;
    // A refusal must also give a reason in the error text.
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(ControlProtocol, BadHeadersAreRefused) {
  const std::vector<uint8_t> good = EncodeRequest(CreateByValues());
  struct Case {
    const char* what;
    void (*mutate)(std::vector<uint8_t>*);
  };
  const Case cases[] = {
      {"reply magic", [](std::vector<uint8_t>* f) { (*f)[3] = 'R'; }},
      {"version 2", [](std::vector<uint8_t>* f) { bytes::Put16(f->data() + 4, 2); }},
      {"size one more", [](std::vector<uint8_t>* f) { bytes::Put32(f->data() + 8, bytes::Get32(f->data() + 8) + 1); }},
      {"trailing byte",
       [](std::vector<uint8_t>* f) {
         // The size field is updated to match the extra byte, so the header agrees and the refusal
         // has to come from the bytes left over after the request.
         f->push_back(0);
         bytes::Put32(f->data() + 8, static_cast<uint32_t>(f->size() - kControlHeaderSize));
       }},
  };
  for (const Case& c : cases) {
    // Each mutation works on its own copy of the good frame.
    std::vector<uint8_t> frame = good;
    c.mutate(&frame);
    ControlRequest out;
    std::string error;
    EXPECT_FALSE(DecodeRequest(frame.data(), frame.size(), &out, &error)) << c.what;
  }

  // A header announcing more than the bound is refused before any payload.
  uint8_t header[kControlHeaderSize];
  // Only the header is decoded here; DecodeHeader sees no payload at all.
  std::memcpy(header, good.data(), sizeof(header));
  uint16_t op = 0;
  uint32_t size = 0;
  // Boundary: a size of exactly kMaxRequestPayload passes, and one more is refused from the header
  // alone.
  bytes::Put32(header + 8, kMaxRequestPayload);
  EXPECT_TRUE(DecodeHeader(header, true, &op, &size));
  bytes::Put32(header + 8, kMaxRequestPayload + 1);
  EXPECT_FALSE(DecodeHeader(header, true, &op, &size));
  // The second argument picks the kind of frame: true for a request, false for a reply, as the
  // channel's client uses it when reading an answer.
  EXPECT_FALSE(DecodeHeader(header, false, &op, &size));  // a request is no reply
}

TEST(ControlProtocol, RepliesRoundTrip) {
  ControlReply in;
  // A value with the high bit set checks that the signed field survives encoding and decoding.
  in.hresult = static_cast<int32_t>(0x80041002);
  in.message = "not found";
  in.output = "line 1\nline 2\n";
  std::vector<uint8_t> frame = EncodeReply(in);
  ControlReply out;
  std::string error;
  ASSERT_TRUE(DecodeReply(frame.data(), frame.size(), &out, &error)) << error;
  EXPECT_EQ(in.hresult, out.hresult);
  EXPECT_EQ(in.message, out.message);
  EXPECT_EQ(in.output, out.output);
  // Dropping the last byte leaves the header's size one larger than the bytes present.
  frame.pop_back();
  EXPECT_FALSE(DecodeReply(frame.data(), frame.size(), &out, &error));
  // A well-formed request frame must still be refused by the reply decoder.
  std::vector<uint8_t> request = EncodeRequest(CreateByValues());
  EXPECT_FALSE(DecodeReply(request.data(), request.size(), &out, &error));
}

}  // namespace
}  // namespace platform::wmi
