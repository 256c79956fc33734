/*
 * Splits the host's command line into fixed-size words and scans them, getopt-style, into the
 * process-wide gSlOptions. SlParseOptions calls SlGetOpt over the words SlSplitCommandLine
 * produced. SlGetOpt keeps its position and last value in file-level state that only
 * SlResetOptionsForTest rewinds, so scans must run one at a time, and a second scan continues
 * where the first stopped. SlCheckCommandLine screens the raw arguments for help, version and long
 * options on its own.
 */
#include "servicelayer/host/sl_options.h"

#include <cstring>
#include <string>

#include "platform/os/program_usage.h"

SlOptions gSlOptions;

namespace {

// Index of the next word to examine; it starts at 1 so that word 0 is skipped.
uint32_t gSlOptPos = 1;
const char* gSlOptArg = nullptr;

bool slIsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void SlSplitCommandLine(const char* commandLine, SlWords* words) {
  std::memset(words, 0, sizeof(*words));
  std::strcpy(words->words[0], "Kestrin");
  words->count = 1;
  const char* p = commandLine != nullptr ? commandLine : "";
  // Stops at 32 words, word 0 included; any text left after that is dropped unread.
  while (*p != '\0' && words->count < kSlMaxWords) {
    while (slIsBlank(*p)) ++p;
    char* out = words->words[words->count++];
    uint32_t n = 0;
    for (; *p != '\0' && !slIsBlank(*p); ++p) {
      // Characters past 127 are consumed but not stored, so a 200-character word keeps its first
      // 127 and its tail does not become a new word.
      if (n < kSlMaxWordLength) out[n++] = *p;
    }
    out[n] = '\0';
  }
}

int SlGetOpt(uint32_t count, char** words, const char* letters) {
  gSlOptArg = nullptr;
  while (gSlOptPos < count && words[gSlOptPos][0] != '-') ++gSlOptPos;
  if (gSlOptPos >= count || words[gSlOptPos][1] == '\0') return -1;
  // Only the second character counts: "-ci" yields 'c', and the 'i' is never seen.
  const char letter = words[gSlOptPos][1];
  ++gSlOptPos;
  // An unknown letter takes no value, so the word after it is scanned as the next option.
  if (std::strchr(letters, letter) == nullptr) return '?';
  // Every known letter takes the following word as its value, not only those marked with ':'; "-c
  // foo" consumes "foo".
  if (gSlOptPos < count && words[gSlOptPos][0] != '\0' && words[gSlOptPos][0] != '-') {
    gSlOptArg = words[gSlOptPos];
    ++gSlOptPos;
  }
  return letter;
}

const char* SlOptArg() { return gSlOptArg; }

void SlParseOptions(uint32_t count, char** words) {
  int c;
  while ((c = SlGetOpt(count, words, kSlOptionLetters)) != -1) {
    const char* value = SlOptArg();
    switch (c) {
      case 'c': gSlOptions.processMode = true; break;
      case 'i': gSlOptions.windowHidden = true; break;
      case 'm': gSlOptions.reinstallOwnMif = true; break;
      case 'p': gSlOptions.serviceProcess = true; break;
      case 'r': gSlOptions.shrinkAtStart = true; break;
      case 's': gSlOptions.statistics = true; break;
      case 't':
        gSlOptions.trace = true;
        if (value != nullptr) {
          std::strncpy(gSlOptions.traceFile, value, kSlMaxPath);
          gSlOptions.traceFile[kSlMaxPath] = '\0';
        }
        break;
      case 'o':
        // Values are matched exactly, so one "-o" word sets at most one flag; any other value is
        // ignored.
        if (value == nullptr) break;
        if (std::strcmp(value, "INSTALL") == 0) gSlOptions.installMode = true;
        if (std::strcmp(value, "SET_READ_ONLY") == 0) gSlOptions.setReadOnly = true;
        if (std::strcmp(value, "SET_CHECKSUM") == 0) gSlOptions.recomputeChecksum = true;
        break;
      default:  // "-f", ":", "?" and unknown letters
        break;
    }
  }
}

const char kSlUsage[] =
    "usage: Kestrin [-c] [-i] [-m] [-r] [-s] [-t [FILE]] [-o INSTALL|SET_READ_ONLY|SET_CHECKSUM]\n"
    "  -c                run as a process (without it, as a service started by svcctl)\n"
    "  -i                no window shown\n"
    "  -m                reinstall the service layer's own MIF at start\n"
    "  -r                shrink the database at start\n"
    "  -s                refresh the statistics every 100 ms\n"
    "  -t [FILE]         trace commands, to FILE or to mifdb/trace.log\n"
    "  -o INSTALL        install mode\n"
    "  -o SET_READ_ONLY  read-only attributes may be set\n"
    "  -o SET_CHECKSUM   recompute the database checksum at start\n"
    "  -p, -f            accepted and ignored\n";

int SlCheckCommandLine(int argc, const char* const* argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kSlUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("Kestrin");
  for (int i = 1; i < argc; ++i) {
    // A bare "--" passes, because only words longer than two characters are refused.
    if (std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0') {
      std::string why = platform::UnknownOption(argv[i]);
      return platform::UsageError("Kestrin", kSlUsage, why.c_str());
    }
  }
  return -1;
}

void SlResetOptionsForTest() {
  gSlOptions.processMode = gSlOptions.windowHidden = gSlOptions.reinstallOwnMif = false;
  gSlOptions.serviceProcess = gSlOptions.shrinkAtStart = gSlOptions.statistics = false;
  gSlOptions.trace = gSlOptions.installMode = gSlOptions.setReadOnly = false;
  gSlOptions.recomputeChecksum = gSlOptions.win9x = gSlOptions.startFailed = false;
  gSlOptions.traceFile[0] = '\0';
  gSlOptions.stopping = false;
  // Rewinding the scan is needed; otherwise a test's second SlParseOptions would start after the
  // first one's last word.
  gSlOptPos = 1;
  gSlOptArg = nullptr;
}
