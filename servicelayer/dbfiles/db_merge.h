// The two merges that the install command runs after it has loaded a MIF
// as a new component under a temporary id: adding that component as a new
// language variant of an installed component, and adding its one group to
// an installed component. Both move records by relinking them and give up
// the temporary id (its directory slot is emptied; the id is never reused)
// and reset the lookup caches, whatever the outcome. Nothing is undone on
// failure: the caller took a snapshot before the load and restores it.
//
// MIF errors are reported through MifErrReport without a position.
//
// Results: 0; 513 (SLERR_ILL_FORMED_COMMAND) the asked group id is taken;
// 527 (SLERR_BAD_MIF_FILE) the MIF does not fit the installed component;
// 525 (SLERR_FILE_ERROR) a page access failed; the helpers also 0x102
// (DBERR_COMPONENT_NOT_FOUND) for an unreadable variant.
//
// Thread-safety: none; on the task thread under the global lock.
#ifndef SERVICELAYER_DBFILES_DB_MERGE_H_
#define SERVICELAYER_DBFILES_DB_MERGE_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/sl_status.h"

inline constexpr uint32_t kSlErrIllFormedCommand = SLERR_ILL_FORMED_COMMAND;
inline constexpr uint32_t kSlErrBadMifFile = SLERR_BAD_MIF_FILE;

inline constexpr uint16_t kMifErrLanguageGroupCount = 3651;
inline constexpr uint16_t kMifErrGroupMismatch = 3653;
inline constexpr uint16_t kMifErrLanguageInstalled = 3654;
inline constexpr uint16_t kMifErrGroupNotAdded = 3656;
inline constexpr uint16_t kMifErrNotOneGroup = 3929;

// The language buffer: the language string's u32 size (clipped to 16) and
// at most 16 bytes of its text.
inline constexpr uint32_t kDbLanguageBufferSize = 20;
inline constexpr uint32_t kDbLanguageBufferText = 16;

// Adds the temporary component as a language variant of the existing one:
// both must have the same number of groups (else 3651) and each temporary
// group a same-class group of equal definition and id in the existing
// component (else 3653), and the language must be new there (else 3654);
// all three give 527. The temporary variant is linked at the end of the
// existing chain and takes the existing id. With a buffer (20 bytes) it
// receives the language.
uint32_t DbAddLanguageVariant(uint32_t temporaryId, uint32_t existingId, uint8_t* languageBuffer);

// Links the temporary component as a further language variant of the
// existing one without the checks of DbAddLanguageVariant: for putting back
// a variant that was installed already (the shrink), whose groups may since
// have grown apart from the other variants' through group merges. Gives up
// the temporary id and resets the lookup caches like the merges. 0 or 525.
uint32_t DbLinkLanguageVariant(uint32_t temporaryId, uint32_t existingId);

// Adds the temporary component's one group (else 3929, 527) to the existing
// component's variant in the same language (none: 3656, 527). *groupId is
// the id asked for: when taken 3656 and 513; 0 keeps the group's own id or,
// when that is taken, gives the lowest free id. On success *groupId holds
// the id the group got. The group's paths, tables and enumerations move
// with it (the enumerations, so that every enumeration the variant's
// attributes use is on its chain); a group left with the class of another
// group of different definition gives 3653, 527.
uint32_t DbAddGroupToComponent(uint32_t temporaryId, uint32_t existingId, uint32_t* groupId);

// Appends the temporary variant's path chain to the existing variant's.
// 0, 0x102 the existing variant cannot be read, 525.
uint32_t DbMovePaths(DbRef existingVariant, DbRef temporaryVariant);
// The same for the table chains.
uint32_t DbMoveTables(DbRef existingVariant, DbRef temporaryVariant);
// The same for the enumeration chains.
uint32_t DbMoveEnums(DbRef existingVariant, DbRef temporaryVariant);
// Links the group into the variant's group chain in ascending id order.
// 0, 0x102 the variant cannot be read, 525.
uint32_t DbLinkGroup(DbRef variant, DbRef group, uint32_t groupId);
// Rewrites a named record's id (+14). 0 or 525.
uint32_t DbSetRecordId(DbRef record, uint32_t id);

#endif  // SERVICELAYER_DBFILES_DB_MERGE_H_
