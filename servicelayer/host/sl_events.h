// How the service host reports a failure: an event index (with an optional
// insertion text) goes to the event log under the source "KestrinService"
// and, while it is open, to "errors.log"; in process mode a start failure is
// also shown in a message box, whose text comes from the message library
// the source names. Thread-safe.
#ifndef SERVICELAYER_HOST_SL_EVENTS_H_
#define SERVICELAYER_HOST_SL_EVENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char kSlEventSource[] = "KestrinService";
inline constexpr const char kSlMessageLibrary[] = "Ebbrook.dll";
inline constexpr uint32_t kSlMaxMessageLength = 259;

// One event: the event-log entry (type error, category 0, id =
// EventIdTable[index], the text as its one string when given) and the line
// "error# <index> <text> at <module>(<line>)" in "errors.log".
void SlReportEvent(uint32_t index, const char* sourceModule, int line, const char* text);
#define SL_REPORT_EVENT(index, text) SlReportEvent((index), __FILE__, __LINE__, (text))

// Registers the event source with the message library when the registry
// does not name one yet.
void SlRegisterEventSource();

// The message box of event `index`: its text in language `languageId`
// (falling back to 1033 when the library lacks that language, and to the
// "No Error Description" message when it lacks the message), cut to 259
// characters, and the caption in the language the text came in, without
// its line end. Both are empty when the library cannot be loaded.
void SlFormatErrorBox(uint32_t index, const char* text, uint16_t languageId, std::string* body,
                      std::string* caption);

// Shows the message box of event `index` in the thread's language; here the
// box is a line "<caption>: <text>" on standard error. Without `text`, the
// texts of the last kSlCausesShown events reported before it (the causes
// of a failed start, in words, with the files they concern) follow, one a
// line, indented by two blanks.
void SlErrorBox(uint32_t index, const char* text);
inline constexpr size_t kSlCausesShown = 8;

#endif  // SERVICELAYER_HOST_SL_EVENTS_H_
