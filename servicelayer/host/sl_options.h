// The service host's process-wide options and its command-line scanning.
//
// `gSlOptions` starts all zero; SlParseOptions and the registry settings
// (sl_paths.h) set it on the start thread before any other thread runs, and
// from then on only `stopping` changes (atomic). Everything else is read
// freely.
//
// The scanner keeps one scan position for the process (it starts at word 1
// and is never reset, so a second scan over other words begins where the
// first ended); SlGetOpt is not thread-safe.
#ifndef SERVICELAYER_HOST_SL_OPTIONS_H_
#define SERVICELAYER_HOST_SL_OPTIONS_H_

#include <atomic>
#include <cstdint>

inline constexpr uint32_t kSlMaxWords = 32;
inline constexpr uint32_t kSlMaxWordLength = 127;
inline constexpr uint32_t kSlMaxPath = 259;  // characters, without the NUL
inline constexpr const char kSlOptionLetters[] = "t:scrimpfo:?";

struct SlOptions {
  bool processMode;        // "-c", or the dispatcher unavailable
  bool windowHidden;       // "-i"
  bool reinstallOwnMif;    // "-m"
  bool serviceProcess;     // "-p"
  bool shrinkAtStart;      // "-r" or the registry value "shrink"
  bool statistics;         // "-s"
  bool trace;              // "-t"
  char traceFile[kSlMaxPath + 1];  // the word after "-t", "" for the default
  bool installMode;        // "-o INSTALL"
  bool setReadOnly;        // "-o SET_READ_ONLY"
  bool recomputeChecksum;  // "-o SET_CHECKSUM"
  bool win9x;              // never set on this platform
  bool startFailed;        // SlServiceMain
  std::atomic<bool> stopping;  // SlShutdown
};
extern SlOptions gSlOptions;

// The command-line words: word 0 is always "Kestrin".
struct SlWords {
  uint32_t count;
  char words[kSlMaxWords][kSlMaxWordLength + 1];
};

// Splits `commandLine` (the arguments after the program name, joined by
// single blanks) into *words after word 0 "Kestrin": blanks and tabs
// separate, a word keeps at most 127 characters, at most 32 words.
void SlSplitCommandLine(const char* commandLine, SlWords* words);

// The next option of `words` whose letter is in `letters`: the letter, '?'
// for a letter not in the list, -1 at the end or at a word "-". The word
// after an option becomes its value (SlOptArg) when it exists, is not
// empty and does not begin with "-".
[[nodiscard]] int SlGetOpt(uint32_t count, char** words,
                           const char* letters);
// The value of the option SlGetOpt last returned, or null.
[[nodiscard]] const char* SlOptArg();

// Scans `words` with kSlOptionLetters into gSlOptions.
void SlParseOptions(uint32_t count, char** words);

// What "Kestrin --help" prints: the switches below.
extern const char kSlUsage[];

// The command line's conventions, checked on the program's own arguments
// before the scan: -1 to go on; 0 after printing kSlUsage on standard
// output for "--help" or "-h"; 2 after printing it on standard error for a
// word that begins with "--" (no switch of Kestrin). Single letters the scan
// does not know stay accepted and ignored, as service start parameters.
[[nodiscard]] int SlCheckCommandLine(int argc, const char* const* argv);

// Back to the state of a new process (options zero, scan at word 1). For
// tests.
void SlResetOptionsForTest();

#endif  // SERVICELAYER_HOST_SL_OPTIONS_H_
