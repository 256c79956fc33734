// CServedRecord: the mapper's durable list of the service provider's
// components it serves, each with the name the service provider listed for
// it, in a file of its own folder ("Tessaly.served"). A clean stop clears
// the current hot-wire list (table 5 of the own component), so only this
// file tells the next run which installed components were the mapper's: a
// component listed here whose view is gone by then is uninstalled, while
// it still carries the name it was served under.
//
// The file is an INI profile with one section, "Served", of lines
// "id=hex": the id in decimal, the name's bytes (the DmiString body as
// listed) in hexadecimal, so every name reads back byte for byte. Writes
// go through the profile functions: under the writers' lock, atomic and
// durable; a link or a file other accounts can change is refused and
// reads as empty.
//
// Thread-safety: Save from one thread at a time (the caller's lock).
#ifndef MAPPER_DMI_SERVED_RECORD_H_
#define MAPPER_DMI_SERVED_RECORD_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class CServedRecord {
 public:
  using Entries = std::map<uint32_t, std::string>;  // id -> name bytes

  // `path` empty: nothing is kept.
  explicit CServedRecord(std::string path) : path_(std::move(path)) {}

  // What the file lists; lines that do not read as an id and hex bytes
  // are passed.
  [[nodiscard]] Entries Load() const;
  // Makes the file list exactly `entries`, unless that is what it was
  // last made or read to list. False when the write failed (the next
  // Save tries again).
  bool Save(const Entries& entries);

 private:
  std::string path_;
  std::optional<Entries> written_;
};

#endif  // MAPPER_DMI_SERVED_RECORD_H_
