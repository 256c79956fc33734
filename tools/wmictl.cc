// wmictl: feeds WMI data and events to the WMI stand-in of a running mapper
// over its control channel (platform/wmi/control_channel.h).
//
//   wmictl [OPTIONS] create CLASS NAME=VALUE...   a new instance
//   wmictl [OPTIONS] create --mof FILE            the "instance of" text in FILE, none of it there yet
//   wmictl [OPTIONS] modify CLASS KEY=VALUE... NAME=VALUE...
//   wmictl [OPTIONS] modify --mof FILE            replaces the instances of FILE whole, each there already
//   wmictl [OPTIONS] delete CLASS KEY=VALUE...
//   wmictl [OPTIONS] delete --path PATH           e.g. 'Disk.Name="C:"'
//   wmictl [OPTIONS] raise CLASS NAME=VALUE...    an extrinsic event
//   wmictl [OPTIONS] load FILE                    classes and instances of a MOF file
//   wmictl [OPTIONS] list [CLASS]                 what the namespace holds
//
// OPTIONS: --namespace NS (default root\cimv2), --endpoint NAME (default
// the mapper's, "wmi-control"). FILE "-" reads the standard input. A VALUE
// is "text" or text for strings, 42, 1.5, TRUE, NULL, {1, 2} for arrays;
// inside "text" only \" and \\ are escapes (a quote and a backslash): the
// other escapes of MOF (\n, \t, \x..) are not taken, so use --mof for
// them.
//
// Exit status 0 on success, 1 when the stand-in refused the request (its
// message on stderr), 2 for a usage error, 3 when the channel could not be
// reached.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/program_usage.h"
#include "platform/os/win32_error.h"
#include "platform/wmi/control_channel.h"
#include "platform/wmi/control_protocol.h"

namespace {

using platform::wmi::ControlOp;
using platform::wmi::ControlReply;
using platform::wmi::ControlRequest;

constexpr int kExitRefused = 1;
constexpr int kExitUsage = platform::kExitUsage;
constexpr int kExitChannel = 3;

constexpr char kUsage[] =
    "usage: wmictl [--namespace NS] [--endpoint NAME] COMMAND ...\n"
    "  create|modify CLASS NAME=VALUE... | create|modify --mof FILE\n"
    "  raise CLASS NAME=VALUE...\n"
    "  delete CLASS KEY=VALUE... | delete --path PATH\n"
    "  load FILE\n"
    "  list [CLASS]\n"
    "VALUE: \"text\" or text, 42, 1.5, TRUE, NULL, {1, 2}; inside \"text\" only \\\" and \\\\\n"
    "are escapes (other MOF escapes such as \\n: write the instance with --mof).\n";

int usage(const char* why) { return platform::UsageError("wmictl", kUsage, why); }

bool readInput(const std::string& file, std::string* out) {
  if (file != "-") return platform::ReadWholeFile(file, out);
  out->clear();
  char buf[65536];
  for (;;) {
    int64_t n = platform::FileRead(0, buf, sizeof(buf));
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > platform::wmi::kMaxRequestPayload) return true;  // refused below
  }
}

const char* channelError(uint32_t rc) {
  switch (rc) {
    case platform::kErrorFileNotFound: return "no mapper serves this endpoint";
    case platform::kErrorAccessDenied:
      return "access denied (only the mapper's account and root may use it)";
    case platform::kErrorWaitTimeout: return "the mapper did not answer in time";
    case platform::kErrorBrokenPipe: return "the mapper closed the connection";
    case platform::kErrorInvalidData: return "the mapper's answer is damaged";
    default: return "the channel failed";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("wmictl");
  std::vector<std::string> args(argv + 1, argv + argc);
  ControlRequest request;
  request.nameSpace = "root\\cimv2";
  std::string endpoint = platform::wmi::kControlEndpoint;
  size_t i = 0;
  // Each option takes the word after it as its value.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    if (args[i] != "--namespace" && args[i] != "--endpoint") {
      return usage(("unknown option " + args[i]).c_str());
    }
    if (i + 1 >= args.size()) return usage("an option needs a value");
    (args[i] == "--namespace" ? request.nameSpace : endpoint) = args[i + 1];
  }
  if (i >= args.size()) return usage("no command");
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  auto takeValues = [&](size_t from) -> bool {
    for (size_t k = from; k < rest.size(); ++k) {
      size_t eq = rest[k].find('=');
      if (eq == std::string::npos || eq == 0) return false;
      request.pairs.emplace_back(rest[k].substr(0, eq), rest[k].substr(eq + 1));
    }
    return true;
  };

  if (command == "create" || command == "modify" || command == "raise" || command == "delete") {
    request.op = command == "create"   ? ControlOp::kCreateInstance
                 : command == "modify" ? ControlOp::kModifyInstance
                 : command == "raise"  ? ControlOp::kRaiseEvent
                                       : ControlOp::kDeleteInstance;
    if (rest.empty()) return usage("a class or an option is missing");
    if (command == "delete" && rest[0] == "--path") {
      if (rest.size() != 2) return usage("--path takes one path");
      request.path = rest[1];
    } else if ((command == "create" || command == "modify") && rest[0] == "--mof") {
      if (rest.size() != 2) return usage("--mof takes one file");
      if (!readInput(rest[1], &request.text)) {
        std::fprintf(stderr, "wmictl: cannot read %s\n", rest[1].c_str());
        return kExitUsage;
      }
    } else {
      request.className = rest[0];
      if (!takeValues(1)) return usage("values are written NAME=VALUE");
    }
  } else if (command == "load") {
    request.op = ControlOp::kLoadMof;
    if (rest.size() != 1) return usage("load takes one file");
    if (!readInput(rest[0], &request.text)) {
      std::fprintf(stderr, "wmictl: cannot read %s\n", rest[0].c_str());
      return kExitUsage;
    }
    std::string_view name = rest[0];
    if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    request.source = std::string(name == "-" ? "stdin" : name);
  } else if (command == "list") {
    request.op = ControlOp::kList;
    if (rest.size() > 1) return usage("list takes at most a class");
    if (!rest.empty()) request.className = rest[0];
  } else {
    return usage(("unknown command " + command).c_str());
  }

  // The stand-in checks the same rules; checking here gives the reason
  // without a round trip.
  std::vector<uint8_t> frame = platform::wmi::EncodeRequest(request);
  if (frame.size() - platform::wmi::kControlHeaderSize > platform::wmi::kMaxRequestPayload) {
    return usage("the request is larger than the channel takes (1 MiB)");
  }
  ControlRequest checked;
  std::string error;
  if (!platform::wmi::DecodeRequest(frame.data(), frame.size(), &checked, &error)) {
    return usage(error.c_str());
  }

  ControlReply reply;
  uint32_t rc = platform::wmi::SendControlRequest(endpoint, request, &reply);
  if (rc != platform::kErrorSuccess) {
    std::fprintf(stderr, "wmictl: %s (error %" PRIu32 ")\n", channelError(rc), rc);
    return kExitChannel;
  }
  if (!reply.output.empty()) std::fwrite(reply.output.data(), 1, reply.output.size(), stdout);
  if (reply.hresult < 0) {
    std::fprintf(stderr, "wmictl: 0x%08" PRIX32 ": %s\n", static_cast<uint32_t>(reply.hresult),
                 reply.message.c_str());
    return kExitRefused;
  }
  if (!reply.message.empty()) std::fprintf(stderr, "%s\n", reply.message.c_str());
  return 0;
}
